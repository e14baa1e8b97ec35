#include "platform/PlatformRandom.h"
#include "platform/PlatformTime.h"

#include <gtest/gtest.h>

#include <set>

namespace qlb::platform {
namespace {

TEST(TicksElapsed, ComparesAcrossTheWrap) {
  struct Case { uint32_t now, then, interval; bool elapsed; };
  const Case cases[] = {
      {100, 50, 50, true},
      {99, 50, 50, false},
      {10, 0xFFFFFFF0u, 26, true},   // wrapped: 26 ms passed
      {10, 0xFFFFFFF0u, 27, false},
      {0xFFFFFFF0u, 10, 50, true},   // far in the "past" by unsigned difference
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicksElapsed(c.now, c.then, c.interval), c.elapsed) << c.now << " " << c.then;
  }
}

TEST(TickCountMs, AdvancesWhileSleeping) {
  const uint32_t start = TickCountMs();
  SleepMs(20);
  EXPECT_TRUE(TicksElapsed(TickCountMs(), start, 15));
}

// A budget measured on this clock is never cut short: after a sleep of n ms
// it has moved on n ms at least, however loaded the machine. The tick
// counter fails this in most rounds.
TEST(PreciseTickMs, NeverFallsBehindASleep) {
  for (int round = 0; round < 50; ++round) {
    const uint32_t start = PreciseTickMs();
    SleepMs(3);
    ASSERT_TRUE(TicksElapsed(PreciseTickMs(), start, 3)) << "round " << round;
  }
}

TEST(RandomBelow, StaysInRangeAndVaries) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = RandomBelow(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 5u);
  EXPECT_EQ(RandomBelow(0), 0u);
}

}  // namespace
}  // namespace qlb::platform
