// clock.h - the replaceable clock of the client's workers and watchdogs.
//
// Workers read time and sleep through a Clock instead of the system clock, so
// that tests can swap in a FakeClock and drive 10 s, 30 s or 600 s rules by
// advancing it, without waiting for real.
//
//   NowMs()        monotonic milliseconds (only differences mean anything)
//   UnixSeconds()  wall-clock UTC seconds since 1970, as request times use
//   SleepMs(ms)    blocks for ms on this clock
//   WaitUntil(..)  waits on a caller's mutex and condition variable until a
//                  predicate holds or the clock reaches a deadline
//
// CurrentClock() is the process-wide clock (the system clock unless a test
// installed another with ScopedClock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tessel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  virtual int64_t UnixSeconds() = 0;

  // Waits until pred() holds or NowMs() >= deadlineMs. Called without m
  // held; pred runs with m held; whoever makes pred true must change its
  // state under m and notify cv. Returns the last value of pred().
  virtual bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                         const std::function<bool()>& pred) = 0;

  void SleepMs(int64_t ms);
};

// The operating system's steady clock and time of day.
class SystemClock final : public Clock {
 public:
  int64_t NowMs() override;
  int64_t UnixSeconds() override;
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override;
};

// A clock that moves only when told. Threads that sleep or wait on it block
// until Advance() carries its time past their deadline (or their predicate
// becomes true).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t startMs = 1'000'000, int64_t unixSeconds = 1'700'000'000);
  int64_t NowMs() override;
  int64_t UnixSeconds() override;
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override;

  // Moves both the monotonic time and the time of day forward.
  void Advance(int64_t ms);
  void SetUnixSeconds(int64_t s);
  // Number of threads currently blocked on this clock.
  size_t Waiters();
  // Blocks until at least n threads are blocked on this clock; a safety
  // limit of 10 s real time keeps a broken test from hanging (false then).
  bool WaitForWaiters(size_t n);

 private:
  struct Waiter {
    std::mutex* m;
    std::condition_variable* cv;
  };
  std::mutex regMutex_;  // guards waiters_; taken before a waiter's mutex
  std::condition_variable regCv_;
  std::vector<Waiter*> waiters_;
  std::atomic<int64_t> nowMs_;
  std::atomic<int64_t> unixMs_;
};

Clock& CurrentClock();

// Installs a clock as CurrentClock() for the lifetime of this object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

inline int64_t NowMs() { return CurrentClock().NowMs(); }
inline void SleepMs(int64_t ms) { CurrentClock().SleepMs(ms); }

}  // namespace tessel
