// Finding a directory entry whose name differs from a wanted one only in
// letter case, for the engine's names that are case-insensitive on the system
// it was designed for. PlatformFile calls it when an exact name misses; it
// calls the operating system (directory reads, inotify, statfs).
//
// Each such miss used to read the whole directory. The module keeps, for a
// few directories, the list of their names and a kernel change watch on each:
// every lookup first takes in the changes queued since the last one (this
// process's own creates, renames and deletes as much as any other process's),
// so a listing answers exactly as a fresh read of the directory would. A
// listing is kept only where the watch sees every change: on local file
// systems (a network file system reports only this machine's changes) and
// for directories of moderate size; elsewhere, or when the kernel has no
// watch to give, each lookup reads the directory as before. A forked child
// starts with no listings and a watch of its own.
#pragma once

#include <string>

namespace qlb::platform {

// Windows-1252 upper case of one byte, for names compared without regard to case.
unsigned char FoldAnsi(unsigned char c);

// For a missing on-disk path (UTF-8, "/" separators), the path of an entry in
// the same directory whose name differs only in letter case: the smallest
// such name, so that the choice does not depend on directory order. False
// when there is none or the directory cannot be read; `directorySeen` tells
// whether the directory was there to look in. Leaves errno as it was.
bool FindCaseVariant(const std::string& diskPath, std::string& variant, bool& directorySeen);

}  // namespace qlb::platform
