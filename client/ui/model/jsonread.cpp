/*
 * Reads JSON values as text or whole numbers and gives an empty optional where a value does not
 * fit. The member readers find a key in an object and hand its value to the value readers, and the
 * uint32 reader narrows the int64 result.
 */
#include "jsonread.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tessel {

std::optional<std::string> JsonTextValue(const TJson& v) {
  if (v.is_string()) return v.get<std::string>();
  // Tested before the signed case, because the library's integer test is also true for unsigned
  // values and a large one would turn negative as int64.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> JsonIntValue(const TJson& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds lie just inside the int64 range, so the cast cannot overflow; 3.0 gives 3, 3.5 is
    // refused.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // from_chars accepts no leading plus sign.
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    // The whole text must be used up, so "12x" and "" are refused.
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> JsonText(const TJson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return JsonTextValue(*it);
}

std::optional<int64_t> JsonInt(const TJson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return JsonIntValue(*it);
}

std::optional<uint32_t> JsonUInt32(const TJson& obj, const char* key) {
  auto v = JsonInt(obj, key);
  if (!v || *v < 0 || *v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace tessel
