/*
 * Judges whether a name stays within a folder, and opens and reads files beneath it.
 * PathStaysInside compares resolved paths and opens nothing, so its answer describes the moment of
 * the call, while OpenBeneath confines the open itself. IsFileBeneath and ReadFileBeneath both go
 * through OpenBeneath and close its descriptor on return; a direct caller owns the descriptor and
 * hands it to CloseBeneath.
 */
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

int FailOpen(int err) {
  SetLastError(MapErrno(err));
  return -1;
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; OpenBeneath clears it again
// once the file proves to be regular.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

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
    // Missing parts are gathered back to front: for /data/db/new/t.dat with only /data/db present,
    // rest grows from /t.dat to /new/t.dat and is then put behind the resolved /data/db.
    rest = "/" + part + rest;
    path.resize(slash);
  }
  resolved += rest;
  if (root == "/") return true;
  // The separator check keeps /data/db2 from passing as inside /data/db, and the size check
  // refuses the folder itself.
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 && resolved[root.size()] == '/';
}

bool BeneathFollowsLinks() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof(how));
  if (fd >= 0) ::close(static_cast<int>(fd));
  // Any error but ENOSYS counts as the kernel having the call; on ENOSYS, OpenAtBeneath falls back
  // to a walk that follows no link.
  return fd >= 0 || errno != ENOSYS;
}

int OpenBeneath(const std::string& folder, const std::string& name) {
  std::string relative;
  const std::string diskFolder = ToDiskPath(folder);
  if (!RelativeToFolder(diskFolder, ToDiskPath(name), relative)) return FailOpen(EXDEV);
  sys::TDescriptor root(sys::open(diskFolder.empty() ? "." : diskFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return FailOpen(errno);
  sys::TDescriptor file(OpenAtBeneath(root.Get(), relative, kFileFlags, 0));
  if (file.Get() < 0) return FailOpen(errno);
  // The file opened is what is judged, not the name.
  struct stat info {};
  if (sys::fstat(file.Get(), &info) != 0) return FailOpen(errno);
  if (!S_ISREG(info.st_mode)) return FailOpen(EACCES);
  const int flags = sys::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) sys::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return file.Release();
}

void CloseBeneath(int descriptor) {
  if (descriptor >= 0) sys::close(descriptor);
}

bool IsFileBeneath(const std::string& folder, const std::string& name, uint64_t device, uint64_t inode) {
  sys::TDescriptor file(OpenBeneath(folder, name));
  if (file.Get() < 0) return false;
  struct stat info {};
  // FailOpen returns -1, so the comparison records the error and yields false.
  if (sys::fstat(file.Get(), &info) != 0) return FailOpen(errno) >= 0;
  if (static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode) return true;
  SetLastError(kErrorAccessDenied);
  return false;
}

bool ReadFileBeneath(const std::string& folder, const std::string& name, std::string& contents) {
  contents.clear();
  sys::TDescriptor file(OpenBeneath(folder, name));
  if (file.Get() < 0) return false;
  char block[65536];
  for (;;) {
    const ssize_t got = sys::read(file.Get(), block, sizeof(block));
    if (got < 0) {
      if (errno == EINTR) continue;
      // A read error midway leaves the bytes read so far in contents, so only a true result means
      // the whole file.
      FailOpen(errno);
      return false;
    }
    if (got == 0) return true;
    contents.append(block, static_cast<size_t>(got));
  }
}

}  // namespace qlb::platform
