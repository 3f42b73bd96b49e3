// The tests' clock: real monotonic time and sleeps (the workers run as
// usual), but a fixed time of day.
#pragma once

#include "clock.h"

// 2026-05-06 04:00:00 UTC, 12:00:00 in the tests' zone (UTC+8).
inline constexpr int64_t kTestNow = 1778040000;
// 2026-05-06 00:00:00 local (UTC+8) in UTC seconds.
inline constexpr int64_t kTestDayStart = kTestNow - 12 * 3600;

class FixedDateClock final : public tessel::Clock {
 public:
  int64_t NowMs() override { return sys_.NowMs(); }
  int64_t UnixSeconds() override { return kTestNow; }
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override {
    return sys_.WaitUntil(m, cv, deadlineMs, pred);
  }

 private:
  tessel::SystemClock sys_;
};
