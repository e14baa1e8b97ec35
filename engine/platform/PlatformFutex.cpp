#include "platform/PlatformFutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qlb::platform {

namespace {

// The word's own address: the lock-free atomic is the plain word.
uint32_t* Address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  // Private: the word is never shared with another process.
  if (::syscall(SYS_futex, Address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0) == 0) return true;
  return errno == EAGAIN || errno == EINTR;
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, Address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qlb::platform
