// Whether a file name taken from stored data stays inside a folder, and the
// opens that keep it there: a confined file is opened relative to the opened
// folder, every symbolic link resolved by the kernel at the open itself, so
// that a link swapped in after any check of the name cannot lead out.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/PlatformFile.h"

namespace qlb::platform {

// True when the name (ANSI, "\" or "/"), resolved on disk, lies inside the
// folder, itself resolved. A name that does not exist yet is judged by its
// deepest existing parent; a link whose target does not exist is refused; a
// folder that does not exist holds nothing. A check of a name only: a reader
// opens the file with OpenBeneath.
bool PathStaysInside(const std::string& folder, const std::string& name);

// Opens `name` for reading (a path inside `folder`, or one relative to it)
// beneath the folder: the file must be a regular file that every link on the
// way leaves inside the folder, at the moment of the open. The descriptor
// (close with CloseBeneath), or -1 with the engine's error set.
int OpenBeneath(const std::string& folder, const std::string& name);
void CloseBeneath(int descriptor);
// True when `name` opened beneath `folder` (as OpenBeneath) is the file of
// that device and inode: a file opened elsewhere by its name is then the one
// a confined open finds now, not a link swapped in or leading out.
bool IsFileBeneath(const std::string& folder, const std::string& name, uint64_t device, uint64_t inode);
// The whole file opened by OpenBeneath; false when it cannot be opened or read.
bool ReadFileBeneath(const std::string& folder, const std::string& name, std::string& contents);
// True when the kernel resolves links at the open (links that stay inside
// are then followed); without it every link on the way is refused.
bool BeneathFollowsLinks();

}  // namespace qlb::platform
