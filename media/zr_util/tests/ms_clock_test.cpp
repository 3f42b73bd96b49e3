/*
 * Checks the conversion of microseconds to wrapped 32-bit milliseconds, the base a clock takes
 * from its first reading, and the exported clock_ms. The clock is given its time source as a
 * function, so the fake sources keep their time in namespace-scope atomics, which the concurrent
 * test advances from several threads.
 */
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ms_clock.h"
#include "zr_util.h"

namespace {

TEST(MillisecondClock, ConvertsMicrosecondsAndWrapsIn32Bits) {
  const struct {
    int64_t us;
    int32_t ms;
  } cases[] = {
      {0, 0},
      {999, 0},
      {1000, 1},
      {1'000'000, 1000},
      {1'234'567, 1234},
      {2'147'483'647'000, INT32_MAX},  // about 24.8 days
      {2'147'483'648'000, INT32_MIN},  // then negative
      {4'294'967'296'000, 0},          // about 49.7 days: wrapped
      {4'294'967'296'000 + 1'500'000, 1500},
  };
  for (const auto& c : cases) EXPECT_EQ(zr::MillisecondClock::FromMicroseconds(c.us), c.ms) << c.us;
}

std::atomic<int64_t> g_fakeUs{0};
int64_t FakeSource() { return g_fakeUs.load(); }

TEST(MillisecondClock, FirstReadingIsZeroAndLaterOnesCountFromIt) {
  g_fakeUs = 5'000'000'000;  // a source far from zero
  zr::MillisecondClock clock(FakeSource);
  EXPECT_EQ(clock.Read(), 0);
  g_fakeUs += 1'000'000;
  EXPECT_EQ(clock.Read(), 1000);
  // In total 1,002,500 microseconds have passed since the base; the half millisecond is cut off,
  // not rounded, which gives 1002.
  g_fakeUs += 2'500;
  EXPECT_EQ(clock.Read(), 1002);
}

std::atomic<int64_t> g_tickingUs{7'000'000'000};
int64_t TickingSource() { return g_tickingUs.fetch_add(1); }

TEST(MillisecondClock, SimultaneousFirstReadingsAllUseTheBase) {
  zr::MillisecondClock clock(TickingSource);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // No correct reading is -1, so a slot that was never filled fails the check. Each thread writes
  // only its own element, so the vector needs no lock.
  std::vector<int32_t> readings(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Holds every thread until all eight have started, so that their first calls of Read
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      readings[static_cast<size_t>(t)] = clock.Read();
    });
  for (auto& t : threads) t.join();
  // The source moves one microsecond per call: every reading is within the
  // first millisecond, none counted from an unset base.
  for (int32_t r : readings) EXPECT_EQ(r, 0);
}

TEST(MillisecondClock, ExportedClockNeverRunsBackwards) {
  int32_t last = clock_ms();
  EXPECT_GE(last, 0);
  for (int i = 0; i < 1000; ++i) {
    const int32_t now = clock_ms();
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
