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
    if (fd_ >= 0) ::close(fd_);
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
int OpenWalking(int folder, const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string part = relative.substr(start, end - start);
    if (part == "..") return FailOpen(EXDEV);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return FailOpen(ENOENT);
  TDescriptor current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (current.Get() < 0) return FailOpen(errno);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return FailOpen(errno);
    current.Reset(next);
  }
  const int fd = ::openat(current.Get(), parts.back().c_str(), kFileFlags | O_NOFOLLOW);
  return fd < 0 ? FailOpen(errno) : fd;
}

int OpenResolvingBeneath(int folder, const std::string& relative, bool& unsupported) {
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof(how));
  unsupported = fd < 0 && errno == ENOSYS;
  return fd < 0 ? FailOpen(errno) : static_cast<int>(fd);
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

int OpenBeneath(const std::string& folder, const std::string& name) {
  std::string relative;
  const std::string diskFolder = ToDiskPath(folder);
  if (!RelativeToFolder(diskFolder, ToDiskPath(name), relative)) return FailOpen(EXDEV);
  TDescriptor root(::open(diskFolder.empty() ? "." : diskFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return FailOpen(errno);
  bool unsupported = false;
  TDescriptor file(OpenResolvingBeneath(root.Get(), relative, unsupported));
  if (unsupported) file.Reset(OpenWalking(root.Get(), relative));
  if (file.Get() < 0) return -1;
  // The file opened is what is judged, not the name.
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return FailOpen(errno);
  if (!S_ISREG(info.st_mode)) return FailOpen(EACCES);
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return file.Release();
}

void CloseBeneath(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

bool IsFileBeneath(const std::string& folder, const std::string& name, uint64_t device, uint64_t inode) {
  TDescriptor file(OpenBeneath(folder, name));
  if (file.Get() < 0) return false;
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return FailOpen(errno) >= 0;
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
    const ssize_t got = ::read(file.Get(), block, sizeof(block));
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
