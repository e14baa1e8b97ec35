#include "app/platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/PlatformCodePage.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"

namespace kestrix {
namespace fs = std::filesystem;

namespace {

// Bytes after which writes fail (TSafeFileFault); negative: never.
std::atomic<int64_t> gFaultAfter{-1};
// Set and cleared with gFaultAfter by the test's fault, on the test's thread.
std::function<void()> gAtFault;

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

// `written` counts the bytes of this copy so far (for the test fault).
bool WriteAll(int fd, const char* data, size_t size, uint64_t& written) {
  while (size > 0) {
    size_t chunk = size;
    if (const int64_t limit = gFaultAfter.load(); limit >= 0) {
      if (written >= static_cast<uint64_t>(limit)) {
        if (gAtFault) gAtFault();
        errno = EIO;
        return false;
      }
      chunk = std::min<uint64_t>(chunk, static_cast<uint64_t>(limit) - written);
    }
    const ssize_t n = ::write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    written += static_cast<uint64_t>(n);
  }
  return true;
}

// Returns 0 or the errno of the failed step; `failedOn` names it.
using TFiller = std::function<int(int fd, std::string& failedOn)>;

TFileResult ReplaceFile(const fs::path& target, const TFiller& fill, const TCopyCheck& check = {}) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The fresh file keeps the target's extension: the engine opens a store
  // copy only under its own extension when the check reads it.
  const std::string extension = target.extension().string();
  std::string temp = (folder / ("." + target.stem().string() + ".XXXXXX" + extension)).string();
  TFd out(::mkostemps(temp.data(), static_cast<int>(extension.size()), O_CLOEXEC));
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
  if (check) {
    if (std::string fault = check(fs::path(temp)); !fault.empty()) {
      return abandon({false, "The copy for " + target.string() + " is not usable: " + fault});
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Failure("Cannot replace", target, errno));
  // The rename is durable only once the folder is.
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) return Failure("Cannot flush the folder of", target, errno);
  return {};
}

}  // namespace

TFileResult SafeCopyFile(const fs::path& source, const fs::path& target) { return SafeCopyFile(source, target, {}); }

TFileResult SafeCopyFile(const fs::path& source, const fs::path& target, const TCopyCheck& check) {
  // Denying writers keeps another program from changing the store midway;
  // one that has it open for writing makes the open fail (error 32).
  TFd in(qlb::platform::FileOpen(qlb::platform::FromDiskName(source.string()),
                                 qlb::platform::kOpenRead | qlb::platform::kShareDenyWrite));
  if (in.Get() < 0) {
    const int32_t code = qlb::platform::LastError();
    return {false, "Cannot open " + source.string() + ": " + qlb::platform::SystemErrorMessage(code) + " (error " +
                       std::to_string(code) + ")"};
  }
  struct stat from {};
  struct stat to {};
  if (::fstat(in.Get(), &from) != 0) return Failure("Cannot read", source, errno);
  if (::stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    return {false, "Cannot copy " + source.string() + " onto itself"};
  }
  const TFiller copy = [&](int fd, std::string& failedOn) {
    uint64_t written = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        failedOn = "Cannot read " + source.string() + " to copy it to";
        return errno;
      }
      if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n), written)) {
        failedOn = "Cannot write the new copy of";
        return errno;
      }
    }
  };
  return ReplaceFile(target, copy, check);
}

TFileResult SafeWriteByName(const fs::path& target, const TNamedWriter& write, const std::function<bool()>& stopped) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string extension = target.extension().string();
  std::string temp = (folder / ("." + target.stem().string() + ".XXXXXX" + extension)).string();
  {
    TFd made(::mkostemps(temp.data(), static_cast<int>(extension.size()), O_CLOEXEC));
    if (made.Get() < 0) return Failure("Cannot create a file beside", target, errno);
  }
  struct TDropFresh {
    const std::string& Name;
    bool Kept = false;
    ~TDropFresh() {
      if (!Kept) ::unlink(Name.c_str());
    }
  } drop{temp};
  write(fs::path(temp));
  // A writer by name writes past the fault's count: a test's death comes
  // here, once the fresh file is whole and before it replaces the target.
  if (gFaultAfter.load() >= 0 && gAtFault) gAtFault();
  if (stopped && stopped()) return {false, {}, true};
  // The writer may have made the file again under the name: it is flushed
  // through the name.
  TFd written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (written.Get() < 0 || ::fsync(written.Get()) != 0) return Failure("Cannot flush the new copy of", target, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return Failure("Cannot replace", target, errno);
  drop.Kept = true;
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) return Failure("Cannot flush the folder of", target, errno);
  return {};
}

TFileResult SafeWriteFile(const fs::path& target, std::string_view bytes) {
  return ReplaceFile(target, [&](int fd, std::string& failedOn) {
    uint64_t written = 0;
    if (WriteAll(fd, bytes.data(), bytes.size(), written)) return 0;
    failedOn = "Cannot write the new copy of";
    return errno;
  });
}

TSafeFileFault::TSafeFileFault(uint64_t failAfterBytes, std::function<void()> atFault) {
  gAtFault = std::move(atFault);
  gFaultAfter.store(static_cast<int64_t>(failAfterBytes));
}

TSafeFileFault::~TSafeFileFault() {
  gFaultAfter.store(-1);
  gAtFault = nullptr;
}

TFileResult ReadWholeFile(const fs::path& file, std::string& bytes) {
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return Failure("Cannot open", file, errno);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) bytes.append(buffer, n);
  const bool ok = std::ferror(stream) == 0;
  std::fclose(stream);
  if (!ok) return Failure("Cannot read", file, EIO);
  return {};
}

bool ReadFileInside(const fs::path& folder, const fs::path& file, std::string& bytes) {
  // The engine's names are Windows-1252; its open turns them back into the
  // disk's names. (No Qt here: the text readers are fuzzed without it.)
  std::string read;
  if (!qlb::platform::ReadFileBeneath(qlb::platform::Utf8ToAnsi(folder.string()),
                                      qlb::platform::Utf8ToAnsi(file.string()), read)) {
    return false;
  }
  bytes += read;
  return true;
}

std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace kestrix
