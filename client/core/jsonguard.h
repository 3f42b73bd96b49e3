// jsonguard.h - the one gate that JSON text from outside passes before it is
// read: device set-up replies, cloud and storage replies, pushed alarm
// messages, the group file, the update service's replies.
//
// Such text may be hostile. Writing a value back as text (dump), copying or
// comparing it recurses once per nesting level, so a reply of a few hundred
// kilobytes of nested arrays would overflow the stack and end the program;
// some versions of the JSON library also recurse while they build or free
// the tree. The gate therefore counts the nesting on the raw text, without
// recursion, before the parser sees it, and refuses text nested deeper than
// kMaxJsonNesting levels.
//
// Numbers are read through JsonNumberAs / JsonWholeNumber, never through the
// library's get<int>(): a value such as 1e300 does not fit an int, and
// converting it would be undefined.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tessel {

// How deep arrays and objects may nest in JSON read from outside: far more
// than any reply or file of the services needs (the group tree shows groups
// up to 64 levels deep, about 130 JSON levels of the private group file),
// and far less than a stack can take.
inline constexpr int kMaxJsonNesting = 256;

// True when no array or object in text nests deeper than maxDepth levels
// (brackets inside strings do not count). Text that is not JSON may pass:
// the parser still judges it.
bool JsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonNesting);

// Parses JSON text that came from outside. nullopt when it is refused for its
// nesting or does not parse; why then says which, naming at most the position
// of the fault, never the text (it may carry passwords or tokens).
template <class Json = nlohmann::json>
std::optional<Json> TryParseOutsideJson(std::string_view text, std::string* why = nullptr);

// TryParseOutsideJson that traces why a text was refused, as "what: why", at
// the given trace level.
template <class Json = nlohmann::json>
std::optional<Json> ParseOutsideJson(std::string_view text, const std::string& what, int level = 1);

// A JSON number as a whole number of type Int: an integer, or a floating
// number without a fraction, within Int's range; nullopt for anything else.
template <class Int, class Json>
std::optional<Int> JsonNumberAs(const Json& v);

// JsonNumberAs, or a string of decimal digits (an optional sign before them)
// within Int's range.
template <class Int, class Json>
std::optional<Int> JsonWholeNumber(const Json& v);

// ---------------------------------------------------------------------------

namespace jsonguard_detail {
std::string NestingRefusal();
std::string ParseRefusal(const nlohmann::json::exception& e);
void Trace(const std::string& line, int level);
}  // namespace jsonguard_detail

template <class Json>
std::optional<Json> TryParseOutsideJson(std::string_view text, std::string* why) {
  if (!JsonNestingWithin(text)) {
    if (why) *why = jsonguard_detail::NestingRefusal();
    return std::nullopt;
  }
  try {
    return Json::parse(text.data(), text.data() + text.size());
  } catch (const nlohmann::json::exception& e) {
    if (why) *why = jsonguard_detail::ParseRefusal(e);
    return std::nullopt;
  }
}

template <class Json>
std::optional<Json> ParseOutsideJson(std::string_view text, const std::string& what, int level) {
  std::string why;
  std::optional<Json> j = TryParseOutsideJson<Json>(text, &why);
  if (!j) jsonguard_detail::Trace(what + ": " + why, level);
  return j;
}

template <class Int, class Json>
std::optional<Int> JsonNumberAs(const Json& v) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using Limits = std::numeric_limits<Int>;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.template get<int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i < static_cast<int64_t>(Limits::min()) || i > static_cast<int64_t>(Limits::max())) return std::nullopt;
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    }
    return static_cast<Int>(i);
  }
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    // The bounds are powers of two or exact, so the comparisons are exact:
    // max() + 1 as a double is the first value that does not fit.
    const double low = static_cast<double>(Limits::min());
    const double high = static_cast<double>(Limits::max()) + 1.0;
    if (!std::isfinite(d) || d != std::trunc(d) || d < low || d >= high) return std::nullopt;
    return static_cast<Int>(d);
  }
  return std::nullopt;
}

template <class Int, class Json>
std::optional<Int> JsonWholeNumber(const Json& v) {
  if (!v.is_string()) return JsonNumberAs<Int>(v);
  const std::string& s = v.template get_ref<const std::string&>();
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return std::nullopt;
  Int out{};
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

}  // namespace tessel
