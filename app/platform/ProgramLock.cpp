#include "app/platform/ProgramLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrix {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[64];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 256) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::optional<pid_t> PidIn(const std::string& text) {
  size_t at = 0;
  long long value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 1000000000) {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == 0 || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

TProgramLock::TProgramLock(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / kProgramLockName;
  // O_NOFOLLOW: a link put in the lock's place is not followed to a file elsewhere.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = "Cannot open " + file.string() + ": " + std::strerror(errno);
    return;
  }
  int locked = -1;
  do {
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      state_ = TState::HeldElsewhere;
      holder_ = PidIn(ReadAll(fd_));
    } else {
      error_ = "Cannot lock " + file.string() + ": " + std::strerror(errno);
    }
    ::close(fd_);
    fd_ = -1;
    return;
  }
  state_ = TState::Held;
  lastUnclosed_ = !ReadAll(fd_).empty();
  (void)::fchmod(fd_, S_IRUSR | S_IWUSR);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the next start's word on this session is lost.
    error_ = "Cannot write " + file.string() + ": " + std::strerror(errno);
  }
  (void)::fsync(fd_);
}

TProgramLock::~TProgramLock() {
  if (fd_ >= 0) ::close(fd_);
}

void TProgramLock::MarkClosed() {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) == 0) (void)::fsync(fd_);
}

}  // namespace kestrix
