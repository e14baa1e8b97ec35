// The operating-system side of the engine's log files: the user's private
// folder that holds a session's log (and its temporary tables) when the host
// names none, a log file created without following a symbolic link, and
// writes at a file's current position. The session services and the page
// cache's log-line writer call it; it calls the operating system.
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatformFile.h"

namespace qlb::platform {

// The user's private folder for the engine's own files, as an engine path
// (ANSI, "\" separators, with a trailing "\"): "quillbase" under
// $XDG_CACHE_HOME, else under ~/.cache. Missing folders are made with mode
// 0700; an existing "quillbase" must be a real directory (not a symbolic link)
// owned by the user, and loses any group or other permission bits. Empty, with
// LastError set, when no such folder can be had.
std::string UserPrivateDirectory();

// Creates (or empties) a file for writing at its end, mode 0600. A symbolic
// link or anything but a regular file at the name is refused with
// kErrorAccessDenied.
FileHandle CreateLogFile(const std::string& name);

// Writes all `count` bytes at the handle's current position; false (LastError
// set) when not all of them could be written.
bool FileWriteAtPosition(FileHandle handle, const void* buffer, int64_t count);

}  // namespace qlb::platform
