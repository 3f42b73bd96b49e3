// event.h - a manual-reset event.
//
// Set() wakes every waiter and the event stays set until Reset(). Timed waits
// run on a Clock (CurrentClock() unless one is given), so tests with a
// FakeClock decide when a wait times out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "clock.h"

namespace tessel {

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet = false) : set_(initiallySet) {}
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet();
  // Blocks until the event is set.
  void Wait();
  // Blocks until the event is set (true) or timeoutMs passed on the clock (false).
  bool WaitFor(int64_t timeoutMs);
  bool WaitFor(int64_t timeoutMs, Clock& clock);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace tessel
