/*
 * Two advisory flock locks, one on a program folder and one on a store, share the same steps: open
 * the lock file, try the lock once, then either write this process's word or read the holder's.
 * The lock goes with the descriptor in fd_ and lasts until the destructor closes it. The text in
 * the file only informs; the kernel's lock alone decides who holds.
 */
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

// Reads with pread from offset 0, so the descriptor's own position plays no part. Reading stops
// once more than 256 bytes are in, which in chunks of 64 means at most 320.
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

// Takes the leading digits only: "4312" followed by a line break gives 4312, while an empty text,
// a leading letter or "0" gives nullopt.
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

// Opens the file and tries its exclusive lock once: the descriptor (>= 0)
// when held; else -1 with `elsewhere` set when another holds it, or `error`.
int OpenLocked(const fs::path& file, bool& elsewhere, std::string& error, std::string* holderText) {
  elsewhere = false;
  // O_NOFOLLOW: a link put in the lock's place is not followed to a file elsewhere.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "Cannot open " + file.string() + ": " + std::strerror(errno);
    return -1;
  }
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      elsewhere = true;
      // flock is advisory, so the holder's text can be read without the lock.
      if (holderText != nullptr) *holderText = ReadAll(fd);
    } else {
      error = "Cannot lock " + file.string() + ": " + std::strerror(errno);
    }
    ::close(fd);
    return -1;
  }
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  return fd;
}

// Emptied first, because a shorter text would leave the old tail: 77 and a line break written over
// 12345 would leave 45 on a second line.
bool Rewrite(int fd, const std::string& text) {
  const bool ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  (void)::fsync(fd);
  return ok;
}

}  // namespace

TProgramLock::TProgramLock(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / kProgramLockName;
  bool elsewhere = false;
  std::string holderText;
  fd_ = OpenLocked(file, elsewhere, error_, &holderText);
  if (fd_ < 0) {
    if (elsewhere) {
      state_ = TState::HeldElsewhere;
      holder_ = PidIn(holderText);
    }
    return;
  }
  state_ = TState::Held;
  // Must come before Rewrite, which puts this process's own id in the file and would make every
  // session look unclosed.
  lastUnclosed_ = !ReadAll(fd_).empty();
  if (!Rewrite(fd_, std::to_string(::getpid()) + "\n")) {
    // The lock holds all the same; only the next start's word on this session is lost.
    error_ = "Cannot write " + file.string() + ": " + std::strerror(errno);
  }
}

// Leaves the text in place: unless MarkClosed ran before, the next start finds this session
// unclosed.
TProgramLock::~TProgramLock() {
  if (fd_ >= 0) ::close(fd_);
}

void TProgramLock::MarkClosed() {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) == 0) (void)::fsync(fd_);
}

TStoreLock::TStoreLock(const fs::path& store, const fs::path& programFolder) {
  const fs::path file = fs::path(store.string() + kStoreLockSuffix);
  bool elsewhere = false;
  std::string holderText;
  fd_ = OpenLocked(file, elsewhere, error_, &holderText);
  if (fd_ < 0) {
    if (elsewhere) {
      state_ = TState::HeldElsewhere;
      holder_ = PidIn(holderText);
      // The folder is the second line of the holder's text; without a line break it stays empty.
      if (const size_t line = holderText.find('\n'); line != std::string::npos) {
        holderFolder_ = holderText.substr(line + 1);
        if (const size_t end = holderFolder_.find('\n'); end != std::string::npos) holderFolder_.resize(end);
      }
    }
    return;
  }
  state_ = TState::Held;
  if (!Rewrite(fd_, std::to_string(::getpid()) + "\n" + programFolder.string() + "\n")) {
    error_ = "Cannot write " + file.string() + ": " + std::strerror(errno);
  }
}

TStoreLock::~TStoreLock() {
  if (fd_ < 0) return;
  // The next holder writes its own word; an empty file says none is running.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

}  // namespace kestrix
