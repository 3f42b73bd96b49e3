// jsonread.h - lenient readers for members of cloud replies and stored files.
//
// Replies and files come from outside: a member may be missing or carry
// another type than expected. These readers never throw; they take the value
// when it can stand for the wanted type (a whole number written as a number
// or as decimal text, a text written as a string or as a number) and report
// whether they did, so that callers keep what they can and trace the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonguard.h"

namespace tessel {

// The JSON type the account model keeps: objects keep their members in the
// order they were read or written, so a file written back keeps its layout.
using TJson = nlohmann::ordered_json;

// A text member: a string as it stands, a whole number in decimal.
std::optional<std::string> JsonText(const TJson& obj, const char* key);
// A whole-number member: an integer (or a float with no fraction) or decimal
// text, within int64 range.
std::optional<int64_t> JsonInt(const TJson& obj, const char* key);
// JsonInt limited to the range of uint32.
std::optional<uint32_t> JsonUInt32(const TJson& obj, const char* key);

// The same for a value rather than a member.
std::optional<std::string> JsonTextValue(const TJson& v);
std::optional<int64_t> JsonIntValue(const TJson& v);

}  // namespace tessel
