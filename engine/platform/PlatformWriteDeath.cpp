/*
 * Counts file writes once armed and, at a chosen one, either kills the process or starts refusing
 * writes. Arm sets the shared atomics and raises gWriteDeathArmed last. WriteAboutToBeMade reads
 * that flag and calls CountWrite, which compares the running count with gAt.
 */
#include "platform/PlatformWriteDeath.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace qlb::platform {
namespace {

std::atomic<int64_t> gCount{0};
std::atomic<int64_t> gAt{0};
std::atomic<bool> gPartly{false};
std::atomic<bool> gRefuse{false};

bool Allowed() {
  static const bool allowed = [] {
    const char* value = std::getenv("QLB_TEST_WRITE_DEATH");
    return value != nullptr && *value != '\0';
  }();
  return allowed;
}

}  // namespace

namespace detail {

std::atomic<bool> gWriteDeathArmed{false};

bool CountWrite(int handle, const unsigned char* bytes, int64_t count, int64_t offset) {
  const int64_t n = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t at = gAt.load(std::memory_order_relaxed);
  // ArmWriteFailure(3) lets writes 1 and 2 pass and refuses the third and later ones.
  if (gRefuse.load(std::memory_order_relaxed)) return at <= 0 || n < at;
  if (n != at) return true;
  constexpr int64_t kPage = 4096;
  if (gPartly.load(std::memory_order_relaxed) && count > kPage) {
    // The last page is held back even when it is whole: 8192 bytes give 8191 / 4096 * 4096 = 4096
    // written, 10000 give 8192.
    const int64_t pages = (count - 1) / kPage * kPage;
    for (int64_t done = 0; done < pages;) {
      const ssize_t put = ::pwrite(handle, bytes + done, static_cast<size_t>(pages - done), offset + done);
      if (put <= 0) break;
      done += put;
    }
  }
  ::kill(::getpid(), SIGKILL);
  return true;
}

}  // namespace detail

namespace {

bool Arm(int64_t at, bool partly, bool refuse) {
  if (!Allowed()) return false;
  detail::gWriteDeathArmed.store(false);
  gCount.store(0);
  gAt.store(at);
  gPartly.store(partly);
  gRefuse.store(refuse);
  detail::gWriteDeathArmed.store(true);
  return true;
}

}  // namespace

bool ArmWriteDeath(int64_t at, bool partly) { return Arm(at, partly, false); }

bool ArmWriteFailure(int64_t from) { return Arm(from, false, true); }

int64_t WritesSinceArmed() { return gCount.load(); }

}  // namespace qlb::platform
