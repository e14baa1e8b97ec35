// Operating-system file calls that a file shared by several processes needs
// beside the ones in PlatformFile: an open that creates a missing file without
// ever truncating an existing one, and a test and a delete of the directory
// entry that names an open handle's file. The lock file of a table calls
// them; they call PlatformFile and the operating system (stat, unlink).
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatformFile.h"

namespace qlb::platform {

// Opens the file with the mode as FileOpen does (a missing name is looked up
// again ignoring letter case), or creates it empty when it is missing. An
// existing file is never truncated, and two processes racing to create it
// end up with the same file. A new file gets the permissions the process's
// umask leaves. Fails with FileOpen's and FileCreateNew's errors; a name inside
// the confined folder is opened or created beneath it as they do.
FileHandle FileOpenOrCreate(const std::string& name, uint32_t mode, TConfinedFolder* confined = nullptr);

// True when the name, or a name in its directory that differs only in letter
// case, is a directory entry of the file open as `handle`: false once that
// file has been deleted or replaced under the name.
bool NameRefersToHandle(const std::string& name, FileHandle handle);

// Removes the directory entry (the name, or a case variant of it) of the file
// open as `handle`, even while handles are open on it: the caller's own
// protocol decides that no other process needs the name any more. An entry
// that names another file is never removed; then the call fails with 2.
bool DeleteEntryOfHandle(const std::string& name, FileHandle handle);

// The two above for the file of a known identity (FileIdentity's device and
// inode), without a call on a handle. NameRefersToFile also gives the size
// the file has now.
bool NameRefersToFile(const std::string& name, uint64_t device, uint64_t inode, int64_t& size);
bool DeleteEntryOfFile(const std::string& name, uint64_t device, uint64_t inode);

}  // namespace qlb::platform
