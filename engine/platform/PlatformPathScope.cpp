#include "platform/PlatformPathScope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/PlatformFile.h"
#include "platform/PlatformSys.h"

namespace qlb::platform {

namespace {

bool Resolve(const std::string& diskPath, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(diskPath.c_str(), nullptr), &std::free);
  if (!real) return false;
  resolved = real.get();
  return true;
}

bool IsLink(const std::string& diskPath) {
  struct stat info {};
  return ::lstat(diskPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A descriptor that is closed however the open ends.
class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : fd_(fd) {}
  ~TDescriptor() { Reset(-1); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int FailOpen(int err) {
  SetLastError(MapErrno(err));
  return -1;
}

// The name as a path below the folder ("a/b"): a name that starts with the
// folder has it taken off; any other absolute name lies outside.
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

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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
  TDescriptor current(folder < 0 ? -1 : sys::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (current.Get() < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = sys::openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.Reset(next);
  }
  return sys::openat(current.Get(), parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

bool PathStaysInside(const std::string& folder, const std::string& name) {
  std::string root;
  if (!Resolve(ToDiskPath(folder), root)) return false;
  std::string path = ToDiskPath(name);
  std::string rest;
  std::string resolved;
  while (!Resolve(path, resolved)) {
    // A link whose target is missing could be made to lead anywhere.
    if (IsLink(path)) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string part = path.substr(slash + 1);
    // A missing part cannot be a link, but ".." after it would climb.
    if (part == "..") return false;
    rest = "/" + part + rest;
    path.resize(slash);
  }
  resolved += rest;
  if (root == "/") return true;
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 && resolved[root.size()] == '/';
}

bool BeneathFollowsLinks() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how));
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

int OpenAtBeneath(int folder, const std::string& relative, int flags, mode_t mode) {
  int fd = sys::openat2Beneath(folder, relative.c_str(), flags, mode);
  if (fd < 0 && errno == ENOSYS) fd = OpenWalking(folder, relative, flags, mode);
  // A link or ".." that leads out is a refusal like any other.
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = EACCES;
  return fd;
}

int OpenBeneath(const std::string& folder, const std::string& name) {
  std::string relative;
  const std::string diskFolder = ToDiskPath(folder);
  if (!RelativeToFolder(diskFolder, ToDiskPath(name), relative)) return FailOpen(EXDEV);
  TDescriptor root(sys::open(diskFolder.empty() ? "." : diskFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return FailOpen(errno);
  TDescriptor file(OpenAtBeneath(root.Get(), relative, kFileFlags, 0));
  if (file.Get() < 0) return FailOpen(errno);
  // The file opened is what is judged, not the name.
  struct stat info {};
  if (sys::fstat(file.Get(), &info) != 0) return FailOpen(errno);
  if (!S_ISREG(info.st_mode)) return FailOpen(EACCES);
  const int flags = sys::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) sys::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return file.Release();
}

TConfinedFolder::TConfinedFolder(const std::string& folder)
    : folder_(folder), diskFolder_(ToDiskPath(ExpandFileName(folder))) {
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
    TDescriptor file(OpenAtBeneath(folder, relative, O_PATH | O_CLOEXEC, 0));
    if (file.Get() < 0 || sys::fstat(file.Get(), &info) != 0) return false;
  }
  if (!S_ISREG(info.st_mode)) return false;
  device = static_cast<uint64_t>(info.st_dev);
  inode = static_cast<uint64_t>(info.st_ino);
  return true;
}

void CloseBeneath(int descriptor) {
  if (descriptor >= 0) sys::close(descriptor);
}

bool IsFileBeneath(const std::string& folder, const std::string& name, uint64_t device, uint64_t inode) {
  TDescriptor file(OpenBeneath(folder, name));
  if (file.Get() < 0) return false;
  struct stat info {};
  if (sys::fstat(file.Get(), &info) != 0) return FailOpen(errno) >= 0;
  if (static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode) return true;
  SetLastError(kErrorAccessDenied);
  return false;
}

bool ReadFileBeneath(const std::string& folder, const std::string& name, std::string& contents) {
  contents.clear();
  TDescriptor file(OpenBeneath(folder, name));
  if (file.Get() < 0) return false;
  char block[65536];
  for (;;) {
    const ssize_t got = sys::read(file.Get(), block, sizeof(block));
    if (got < 0) {
      if (errno == EINTR) continue;
      FailOpen(errno);
      return false;
    }
    if (got == 0) return true;
    contents.append(block, static_cast<size_t>(got));
  }
}

}  // namespace qlb::platform
