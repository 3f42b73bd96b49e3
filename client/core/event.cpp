/*
 * Keeps one flag under a mutex; waits test the flag itself, so a Set() made before the wait begins
 * still counts.
 */
#include "event.h"

namespace tessel {

void ManualResetEvent::Set() {
  {
    std::lock_guard g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard g(m_);
  set_ = false;
}

bool ManualResetEvent::IsSet() {
  std::lock_guard g(m_);
  return set_;
}

void ManualResetEvent::Wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return set_; });
}

bool ManualResetEvent::WaitFor(int64_t timeoutMs) { return WaitFor(timeoutMs, CurrentClock()); }

bool ManualResetEvent::WaitFor(int64_t timeoutMs, Clock& clock) {
  // m_ must not be held here, because WaitUntil locks it itself.
  return clock.WaitUntil(m_, cv_, clock.NowMs() + timeoutMs, [this] { return set_; });
}

}  // namespace tessel
