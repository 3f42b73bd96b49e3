/*
 * Tests the fake clock and the manual-reset event, mostly by running a wait on a second thread and
 * moving the clock from the test thread. WaitForWaiters comes before each Advance that a sleeping
 * thread is to notice, because the thread takes its deadline from the clock's time when its wait
 * begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clock.h"
#include "event.h"

namespace tessel {
namespace {

TEST(FakeClock, SleepEndsOnlyWhenTheClockReachesTheDeadline) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread t([&] {
    clock.SleepMs(10'000);
    done = true;
  });
  // Advancing before the thread has read the time would push its deadline back too, and join()
  // below would hang.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9'999);
  ASSERT_TRUE(clock.WaitForWaiters(1));  // still asleep one millisecond short
  EXPECT_FALSE(done);
  clock.Advance(1);
  t.join();
  EXPECT_TRUE(done);
}

TEST(FakeClock, AdvanceMovesMonotonicAndUnixTime) {
  FakeClock clock(500, 1'700'000'000);
  clock.Advance(2'500);
  EXPECT_EQ(clock.NowMs(), 3'000);
  // 1'700'000'000 s plus 2'500 ms is cut to whole seconds, hence ...002.
  EXPECT_EQ(clock.UnixSeconds(), 1'700'000'002);
  clock.SetUnixSeconds(42);
  EXPECT_EQ(clock.UnixSeconds(), 42);
}

TEST(FakeClock, ScopedClockReplacesTheCurrentClockAndRestoresIt) {
  Clock* before = &CurrentClock();
  {
    FakeClock clock(7'000);
    // Declared after the clock, so it is destroyed first and CurrentClock() never points to a dead
    // FakeClock.
    ScopedClock scope(clock);
    EXPECT_EQ(&CurrentClock(), &clock);
    EXPECT_EQ(NowMs(), 7'000);
  }
  EXPECT_EQ(&CurrentClock(), before);
}

TEST(ManualResetEvent, StaysSetUntilReset) {
  struct Case {
    bool initial;
    bool set;
    bool reset;
    bool expected;
  };
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, true}, {false, true, false, true},
      {true, false, true, false},   {false, true, true, false},
  };
  // Never advanced: with a timeout of 0 the deadline is already reached, so each wait returns the
  // flag's state at once.
  FakeClock clock;
  for (const auto& c : cases) {
    ManualResetEvent ev(c.initial);
    if (c.set) ev.Set();
    if (c.reset) ev.Reset();
    // A set event lets every wait through, not only the first.
    EXPECT_EQ(ev.WaitFor(0, clock), c.expected);
    EXPECT_EQ(ev.WaitFor(0, clock), c.expected);
    EXPECT_EQ(ev.IsSet(), c.expected);
  }
}

TEST(ManualResetEvent, TimedWaitEndsByClockOrBySet) {
  FakeClock clock;
  ManualResetEvent ev;
  // -1 means the wait has not returned; a finished wait stores 0 or 1.
  std::atomic<int> result{-1};

  std::thread timesOut([&] { result = ev.WaitFor(15'000, clock); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(14'999);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(result, -1);
  clock.Advance(1);
  timesOut.join();
  EXPECT_EQ(result, 0);

  std::thread woken([&] { result = ev.WaitFor(15'000, clock); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // The clock stands still here, so only Set() can end this wait.
  ev.Set();
  woken.join();
  EXPECT_EQ(result, 1);
}

TEST(ManualResetEvent, SetWakesEveryWaiter) {
  ManualResetEvent ev;
  std::atomic<int> woken{0};
  std::thread a([&] {
    ev.Wait();
    ++woken;
  });
  std::thread b([&] {
    ev.Wait();
    ++woken;
  });
  // May run before either thread waits; both still get through because the flag stays set.
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace tessel
