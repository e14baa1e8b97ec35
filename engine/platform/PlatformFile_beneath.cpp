// Files opened beneath a folder held open: the confined open of the file
// functions and of the path scope.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/PlatformFile.h"
#include "platform/PlatformSys.h"

namespace qlb::platform {

namespace {

// One component at a time, never following a link: the kernel without
// openat2 gives no way to follow a link and stay beneath.
int OpenWalking(int folder, const std::string& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string part = relative.substr(start, end - start);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  sys::TDescriptor current(folder < 0 ? -1 : sys::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (current.Get() < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = sys::openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.Reset(next);
  }
  return sys::openat(current.Get(), parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

bool RelativeToFolder(std::string folder, std::string name, std::string& relative) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (name.compare(0, folder.size(), folder) == 0 && (name.size() == folder.size() || name[folder.size()] == '/' ||
                                                      folder == "/")) {
    name.erase(0, folder.size());
  } else if (!name.empty() && name.front() == '/') {
    return false;
  }
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  relative = std::move(name);
  return !relative.empty();
}

int OpenAtBeneath(int folder, const std::string& relative, int flags, mode_t mode) {
  int fd = sys::openat2Beneath(folder, relative.c_str(), flags, mode);
  if (fd < 0 && errno == ENOSYS) fd = OpenWalking(folder, relative, flags, mode);
  // A link or ".." that leads out is a refusal like any other.
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = EACCES;
  return fd;
}

TConfinedFolder::TConfinedFolder(const std::string& folder, bool refuseLinks)
    : folder_(folder), diskFolder_(ToDiskPath(ExpandFileName(folder))), refuseLinks_(refuseLinks) {
  while (diskFolder_.size() > 1 && diskFolder_.back() == '/') diskFolder_.pop_back();
}

TConfinedFolder::~TConfinedFolder() {
  const int fd = descriptor_.load();
  if (fd >= 0) sys::close(fd);
}

bool TConfinedFolder::Holds(const std::string& name, std::string& relative) const {
  if (name.empty()) return false;
  // Lexically whole: a ".." cannot climb out past the comparison.
  const std::string disk = ToDiskPath(ExpandFileName(name));
  if (diskFolder_ == "/") {
    relative = disk.substr(1);
  } else {
    if (disk.size() <= diskFolder_.size() + 1 || disk.compare(0, diskFolder_.size(), diskFolder_) != 0 ||
        disk[diskFolder_.size()] != '/') {
      return false;
    }
    relative = disk.substr(diskFolder_.size() + 1);
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  return !relative.empty();
}

int TConfinedFolder::Descriptor() {
  int fd = descriptor_.load();
  if (fd >= 0) return fd;
  const int opened = sys::open(diskFolder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  // Two threads may open it at once: the first one kept serves both.
  if (descriptor_.compare_exchange_strong(fd, opened)) return opened;
  sys::close(opened);
  return fd;
}

bool TConfinedFolder::Identity(const std::string& relative, uint64_t& device, uint64_t& inode) {
  const int folder = Descriptor();
  if (folder < 0) return false;
  struct stat info {};
  // A file right in the folder that is no link is found without a link
  // followed: one look at it does. Any other is opened beneath.
  const bool direct = relative.find('/') == std::string::npos && relative != "." && relative != "..";
  if (direct && sys::fstatat(folder, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!direct || S_ISLNK(info.st_mode)) {
    sys::TDescriptor file(OpenAtBeneath(folder, relative, O_PATH | O_CLOEXEC, 0));
    if (file.Get() < 0 || sys::fstat(file.Get(), &info) != 0) return false;
  }
  if (!S_ISREG(info.st_mode)) return false;
  device = static_cast<uint64_t>(info.st_dev);
  inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

}  // namespace qlb::platform
