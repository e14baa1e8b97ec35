// Whether a file name taken from stored data stays inside a folder, and the
// opens that keep it there: a confined file is opened relative to the opened
// folder, every symbolic link resolved by the kernel at the open itself, so
// that a link swapped in after any check of the name cannot lead out.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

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
// A folder held open, beneath which the files of a directory database are
// opened: a name that lies inside it (by its text) is opened relative to the
// folder's descriptor, so that every link on the way, swapped in at any time,
// is judged by the kernel at the open itself. Safe to share between threads.
class TConfinedFolder {
 public:
  // The folder as the engine names it; relative to the working folder of now.
  explicit TConfinedFolder(const std::string& folder);
  ~TConfinedFolder();
  TConfinedFolder(const TConfinedFolder&) = delete;
  TConfinedFolder& operator=(const TConfinedFolder&) = delete;

  // The name's on-disk path below the folder ("a/b") when the name lies
  // inside it; false for a name elsewhere.
  bool Holds(const std::string& name, std::string& relative) const;
  // The folder's descriptor, opened at the first use that finds the folder;
  // -1 with errno set while it cannot be opened.
  int Descriptor();
  // Device and inode of the regular file at `relative` (as Holds gives it)
  // opened beneath the folder; false when there is none there.
  bool Identity(const std::string& relative, uint64_t& device, uint64_t& inode);
  // The folder as it was given.
  const std::string& Folder() const { return folder_; }
  // The folder as an absolute on-disk path, without "/" at the end.
  const std::string& DiskFolder() const { return diskFolder_; }

 private:
  std::string folder_;
  std::string diskFolder_;  // absolute, "/" separators, none at the end
  std::atomic<int> descriptor_{-1};
};

// open(2) of `relative` beneath the folder descriptor with open's flags and
// mode (O_CREAT among them): the descriptor, or -1 with errno set, EACCES
// for a link or ".." that leads out. For the platform's own file code.
int OpenAtBeneath(int folder, const std::string& relative, int flags, mode_t mode);

// True when the kernel resolves links at the open (links that stay inside
// are then followed); without it every link on the way is refused.
bool BeneathFollowsLinks();

}  // namespace qlb::platform
