#include "platform/PlatformTime.h"

#include <ctime>
#include <thread>

namespace qlb::platform {

namespace {

uint32_t MillisecondsOf(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace

// The coarse clock (a few milliseconds of resolution, like the tick count
// callers expect) costs a seventh of the precise one; unlocks read it on
// every call.
uint32_t TickCountMs() { return MillisecondsOf(CLOCK_MONOTONIC_COARSE); }

uint32_t PreciseTickMs() { return MillisecondsOf(CLOCK_MONOTONIC); }

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SleepUs(uint32_t us) {
  if (us == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

LocalTime NowLocal() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min, parts.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), parts.tm_wday};
}

}  // namespace qlb::platform
