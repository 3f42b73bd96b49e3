// Caller memory with guard bytes on both sides, to catch writes past it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zr_media_test {

// Allocates the requested bytes with 256 more on each side, all filled with 0xA5, and hands out
// only the middle part. A test passes data() to the code it checks, then asks whether the fill
// survived.
class Guarded {
 public:
  static constexpr size_t kGuard = 256;
  static constexpr uint8_t kFill = 0xA5;

  explicit Guarded(size_t size) : mem_(size + 2 * kGuard, kFill), size_(size) {}

  uint8_t* data() { return mem_.data() + kGuard; }
  const uint8_t* data() const { return mem_.data() + kGuard; }
  size_t size() const { return size_; }

  bool GuardsIntact() const {
    auto fill = [](uint8_t b) { return b == kFill; };
    return std::all_of(mem_.begin(), mem_.begin() + kGuard, fill) &&
           std::all_of(mem_.begin() + kGuard + size_, mem_.end(), fill);
  }
  // Covers the middle part too, for calls that must refuse before writing.
  bool Untouched() const {
    return std::all_of(mem_.begin(), mem_.end(), [](uint8_t b) { return b == kFill; });
  }

 private:
  std::vector<uint8_t> mem_;
  size_t size_;
};

}  // namespace zr_media_test
