/*
 * Feeds clock_ms from monotonic time, which setting the system clock does not move.
 */
#include "ms_clock.h"

#include <time.h>

#include "zr_util.h"

namespace {
int64_t MonotonicMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

extern "C" ZR_UTIL_API int clock_ms(void) {
  // Static, so all calls count from one base.
  static zr::MillisecondClock clock(MonotonicMicroseconds);
  return clock.Read();
}
