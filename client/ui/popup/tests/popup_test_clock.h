// The tests' clock: real monotonic time and sleeps (the workers run as
// usual), but a fixed time of day.
#pragma once

#include <ctime>

#include "clock.h"

// 2026-05-06 12:00:00 local, in whichever zone the tests run in (CTest runs
// them in several).
inline const int64_t kTestNow = [] {
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 4;
  noon.tm_mday = 6;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&noon));
}();
// 2026-05-06 00:00:00 local in UTC seconds, with the offset in force at noon
// (the client's rule for a local day).
inline const int64_t kTestDayStart = kTestNow - 12 * 3600;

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
