#include "clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tessel {

void Clock::SleepMs(int64_t ms) {
  std::mutex m;
  std::condition_variable cv;
  WaitUntil(m, cv, NowMs() + ms, [] { return false; });
}

int64_t SystemClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool SystemClock::WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                            const std::function<bool()>& pred) {
  using namespace std::chrono;
  std::unique_lock lk(m);
  auto deadline = steady_clock::time_point(milliseconds(deadlineMs));
  return cv.wait_until(lk, deadline, pred);
}

FakeClock::FakeClock(int64_t startMs, int64_t unixSeconds) : nowMs_(startMs), unixMs_(unixSeconds * 1000) {}

int64_t FakeClock::NowMs() { return nowMs_.load(); }

int64_t FakeClock::UnixSeconds() { return unixMs_.load() / 1000; }

void FakeClock::SetUnixSeconds(int64_t s) { unixMs_.store(s * 1000); }

bool FakeClock::WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                          const std::function<bool()>& pred) {
  // Lock order: regMutex_ before a waiter's mutex (Advance takes both), so
  // the waiter registers and unregisters without holding its own mutex.
  Waiter self{&m, &cv};
  {
    std::lock_guard g(regMutex_);
    waiters_.push_back(&self);
  }
  regCv_.notify_all();
  bool result;
  {
    std::unique_lock lk(m);
    // Advance() changes the time before it takes m to notify, so a change
    // after the time was read here cannot be missed.
    while (!(result = pred()) && nowMs_.load() < deadlineMs) cv.wait(lk);
  }
  {
    std::lock_guard g(regMutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  regCv_.notify_all();
  return result;
}

void FakeClock::Advance(int64_t ms) {
  std::lock_guard g(regMutex_);
  nowMs_ += ms;
  unixMs_ += ms;
  for (Waiter* w : waiters_) {
    // Taking the waiter's mutex makes sure it is either inside cv.wait()
    // or has not yet compared the time.
    std::lock_guard wl(*w->m);
    w->cv->notify_all();
  }
}

size_t FakeClock::Waiters() {
  std::lock_guard g(regMutex_);
  return waiters_.size();
}

bool FakeClock::WaitForWaiters(size_t n) {
  std::unique_lock lk(regMutex_);
  return regCv_.wait_for(lk, std::chrono::seconds(10), [&] { return waiters_.size() >= n; });
}

namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};
}  // namespace

Clock& CurrentClock() { return *gClock.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(Clock& c) : previous_(gClock.exchange(&c)) {}
ScopedClock::~ScopedClock() { gClock.store(previous_); }

}  // namespace tessel
