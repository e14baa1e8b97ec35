#include "app/platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <vector>

namespace kestrix {
namespace fs = std::filesystem;

namespace {

// Owns a descriptor.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // 0, or the errno of a failed close.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

TFileResult Failure(const std::string& what, const fs::path& path, int error) {
  return {false, what + " " + path.string() + ": " + std::system_category().message(error)};
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns 0 or the errno of the failed step; `failedOn` names it.
using TFiller = std::function<int(int fd, std::string& failedOn)>;

TFileResult ReplaceFile(const fs::path& target, const TFiller& fill) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  TFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.Get() < 0) return Failure("Cannot create a file beside", target, errno);
  auto abandon = [&](TFileResult result) {
    out.Close();
    ::unlink(temp.c_str());
    return result;
  };
  std::string failedOn;
  if (const int error = fill(out.Get(), failedOn); error != 0) return abandon(Failure(failedOn, target, error));
  if (::fsync(out.Get()) != 0) return abandon(Failure("Cannot flush the new copy of", target, errno));
  if (const int error = out.Close(); error != 0) return abandon(Failure("Cannot close the new copy of", target, error));
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Failure("Cannot replace", target, errno));
  // The rename is durable only once the folder is.
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) return Failure("Cannot flush the folder of", target, errno);
  return {};
}

}  // namespace

TFileResult SafeCopyFile(const fs::path& source, const fs::path& target) {
  TFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Failure("Cannot open", source, errno);
  struct stat from {};
  struct stat to {};
  if (::fstat(in.Get(), &from) != 0) return Failure("Cannot read", source, errno);
  if (::stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    return {false, "Cannot copy " + source.string() + " onto itself"};
  }
  return ReplaceFile(target, [&](int fd, std::string& failedOn) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        failedOn = "Cannot read " + source.string() + " to copy it to";
        return errno;
      }
      if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
        failedOn = "Cannot write the new copy of";
        return errno;
      }
    }
  });
}

TFileResult SafeWriteFile(const fs::path& target, std::string_view bytes) {
  return ReplaceFile(target, [&](int fd, std::string& failedOn) {
    if (WriteAll(fd, bytes.data(), bytes.size())) return 0;
    failedOn = "Cannot write the new copy of";
    return errno;
  });
}

}  // namespace kestrix
