// The millisecond clock behind clock_ms, with a replaceable time source so
// its arithmetic can be checked without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zr {

class MillisecondClock {
 public:
  using Source = int64_t (*)();  // microseconds from any fixed point

  explicit MillisecondClock(Source source) : m_source(source) {}

  // Milliseconds since the first reading, which reads 0. The base is fixed
  // exactly once, before any reading uses it, even when the first readings
  // come from several threads at once.
  int32_t Read() {
    std::call_once(m_baseOnce, [this] { m_base = m_source(); });
    return FromMicroseconds(m_source() - m_base);
  }

  // seconds x 1000 + remainder / 1000, in 32-bit arithmetic that wraps.
  static int32_t FromMicroseconds(int64_t us) {
    const auto seconds = static_cast<int32_t>(us / 1000000);
    const int64_t remainder = us - static_cast<int64_t>(seconds) * 1000000;
    return static_cast<int32_t>(static_cast<uint32_t>(seconds) * 1000u + static_cast<uint32_t>(remainder / 1000));
  }

 private:
  Source m_source;
  std::once_flag m_baseOnce;
  int64_t m_base = 0;
};

// Replaces the clock that the ring buffer's statistics read (null restores
// clock_ms); for tests that step time by hand.
void SetMediaBufferClock(int (*clock)());

}  // namespace zr
