// Time services of the operating system for the engine: the millisecond tick
// counter, thread sleep and the wall clock. Everything above this layer asks
// here instead of calling the C library's clocks itself.
#pragma once

#include <cstdint>

namespace qlb::platform {

// Milliseconds of a monotonic clock, wrapping at 32 bits. Compare two ticks
// only by unsigned difference: (now - then) >= interval.
uint32_t TickCountMs();

// The same from the precise monotonic clock. A wait with a budget measures
// it here: the tick counter lags real time by a scheduler tick, and on a
// loaded virtual machine by several, which let waits overrun their budget.
uint32_t PreciseTickMs();

// True when at least `intervalMs` milliseconds lie between `then` and `now`,
// correct across the 49.7-day wrap of the counter.
inline bool TicksElapsed(uint32_t now, uint32_t then, uint32_t intervalMs) {
  return static_cast<uint32_t>(now - then) >= intervalMs;
}

// Suspends the calling thread for about `ms` milliseconds (0 yields).
void SleepMs(uint32_t ms);
// The same in microseconds, for waits that poll faster than the tick.
void SleepUs(uint32_t us);

// Local wall-clock time broken into its fields.
struct LocalTime {
  int Year, Month, Day;            // 1-based month and day
  int Hour, Minute, Second, Milli;
  int DayOfWeek;                   // 0 = Sunday
};
LocalTime NowLocal();

}  // namespace qlb::platform
