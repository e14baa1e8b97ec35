// A session's private folder for its temporary tables: a fresh folder made
// with mkdtemp (mode 0700) under $TMPDIR (else /tmp), so that no other user
// can place or read files in it, and random names drawn from the kernel for
// the files inside, which are created with O_EXCL (never over an existing
// name or through a symbolic link). The local session calls it; it calls the
// operating system and the platform's file layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlb::platform {

// Makes a new private folder named `prefix` followed by six random
// characters and answers it as an engine path (ANSI, "\" separators, a
// trailing "\"). Empty, with LastError set, when no folder can be made or
// its name has no ANSI form.
std::string MakePrivateTempDirectory(std::string_view prefix);

// Removes the folder when it is empty; false (LastError set) otherwise.
bool RemovePrivateTempDirectory(const std::string& directory);

// `count` random letters "a".."z" from the kernel's generator.
std::string RandomLetters(int32_t count);

// Creates the file new (O_CREAT | O_EXCL, mode 0600) and closes it again, so
// that the name is reserved for its creator. False with LastError set: 183
// when the name exists (a file, a folder or a link), otherwise the mapped
// error of the system.
bool CreateExclusiveFile(const std::string& name);

}  // namespace qlb::platform
