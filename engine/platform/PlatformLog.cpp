#include "platform/PlatformLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/PlatformCodePage.h"

namespace qlb::platform {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kLogFileMode = 0600;
constexpr char kPrivateFolderName[] = "quillbase";

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The folder under which the private folder is made: $XDG_CACHE_HOME, else
// the home directory's ".cache"; empty when neither is known.
std::string CacheBase() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (IsAbsolute(cache)) return cache;
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return std::string(home) + "/.cache";
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    return std::string(found->pw_dir) + "/.cache";
  }
  return {};
}

// Makes every missing folder of the absolute path with mode 0700.
bool MakePath(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::string UserPrivateDirectory() {
  const std::string base = CacheBase();
  if (base.empty()) {
    SetLastError(kErrorPathNotFound);
    return {};
  }
  const std::string diskPath = base + "/" + kPrivateFolderName;
  if (!MakePath(diskPath)) {
    SetLastError(MapErrno(errno));
    return {};
  }
  // The folder may have been there before: it must be ours and closed to others.
  struct stat st;
  if (::lstat(diskPath.c_str(), &st) != 0) {
    SetLastError(MapErrno(errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(kErrorAccessDenied);
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(diskPath.c_str(), kPrivateDirMode) != 0) {
    SetLastError(MapErrno(errno));
    return {};
  }
  // Engine paths are ANSI: a folder whose name has no ANSI form cannot be named.
  return EngineDirectoryName(diskPath);
}

FileHandle CreateLogFile(const std::string& name) {
  const std::string diskPath = ToDiskPath(name);
  // O_NONBLOCK keeps a FIFO at the name from holding the open.
  const int fd = ::open(diskPath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        kLogFileMode);
  if (fd < 0) {
    SetLastError(MapErrno(errno));
    return kInvalidHandle;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidHandle;
  }
  return fd;
}

bool FileWriteAtPosition(FileHandle handle, const void* buffer, int64_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t written = ::write(handle, bytes, static_cast<size_t>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      SetLastError(MapErrno(errno));
      return false;
    }
    if (written == 0) {
      SetLastError(kErrorDiskFull);
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

}  // namespace qlb::platform
