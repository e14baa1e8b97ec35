#include "platform/PlatformWriteDeath.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace qlb::platform {
namespace {

std::atomic<int64_t> gCount{0};
std::atomic<int64_t> gAt{0};
std::atomic<bool> gPartly{false};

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

void CountWrite(int handle, const unsigned char* bytes, int64_t count, int64_t offset) {
  const int64_t n = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != gAt.load(std::memory_order_relaxed)) return;
  constexpr int64_t kPage = 4096;
  if (gPartly.load(std::memory_order_relaxed) && count > kPage) {
    const int64_t pages = (count - 1) / kPage * kPage;
    for (int64_t done = 0; done < pages;) {
      const ssize_t put = ::pwrite(handle, bytes + done, static_cast<size_t>(pages - done), offset + done);
      if (put <= 0) break;
      done += put;
    }
  }
  ::kill(::getpid(), SIGKILL);
}

}  // namespace detail

bool ArmWriteDeath(int64_t at, bool partly) {
  if (!Allowed()) return false;
  detail::gWriteDeathArmed.store(false);
  gCount.store(0);
  gAt.store(at);
  gPartly.store(partly);
  detail::gWriteDeathArmed.store(true);
  return true;
}

int64_t WritesSinceArmed() { return gCount.load(); }

}  // namespace qlb::platform
