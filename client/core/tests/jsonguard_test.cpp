// The gate of JSON text from outside: nesting refused before the parser sees
// it, refusals that name no content, numbers that fit or are refused.
#include <gtest/gtest.h>

#include <string>

#include "jsonguard.h"
#include "tracelog.h"

namespace tessel {
namespace {

// Builds levels openers followed by as many closers: Nested(2) is "[[]]". With an opener such as
// {"a": the innermost object has no value, so the result is not valid JSON, which does not matter
// where the nesting is refused first.
std::string Nested(int levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The first text opens "{", "[" and "{", so it needs a limit of 3 and fails with 2. In
// "]]]]}}}}[[" the leading closers leave the depth at 0, so the two openers reach exactly 2.
TEST(JsonGuard, NestingIsCountedOnTheRawText) {
  const struct {
    std::string text;
    int limit;
    bool within;
  } cases[] = {
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},      // brackets in strings
      {R"(["\"[[[", "\\", [1]])", 2, true},  // escaped quotes and backslashes
      {R"(["\"[[[", "\\", [1]])", 1, false},
      {"]]]]}}}}[[", 2, true},  // not JSON: the parser judges it
      {"", 0, true},
      {Nested(kMaxJsonNesting), kMaxJsonNesting, true},
      {Nested(kMaxJsonNesting + 1), kMaxJsonNesting, false},
      {Nested(120000, "{\"a\":", "}"), kMaxJsonNesting, false},
  };
  // Failure messages show only 40 characters, since the longest text here runs to 720,000 bytes.
  for (const auto& c : cases)
    EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within) << c.text.substr(0, 40) << " " << c.limit;
}

// The expected byte positions count from 1 and point at the end of the token that failed: the
// control character is byte 16 of its text, and the unexpected "tail" string ends at byte 21. The
// control character sits in an ordinary literal of its own because a raw literal would not
// translate the escape, and joined to the "c" that follows it the escape would read as a longer
// hex number. "[1e400]" is well formed but overflows a double, which takes the out_of_range
// branch.
TEST(JsonGuard, RefusedTextSaysWhyWithoutItsContent) {
  const struct {
    std::string text;
    const char* why;  // empty: taken
  } cases[] = {
      {R"({"a":[1,2],"b":"x"})", ""},
      {Nested(kMaxJsonNesting), ""},
      // 240 KB of nested arrays: refused before the parser, which would
      // build a tree that writing back as text cannot take.
      {Nested(120000), "refused, arrays and objects nested deeper than 256 levels"},
      {"[" + Nested(120000, "{\"k\":", "}") + "]", "refused, arrays and objects nested deeper than 256 levels"},
      {R"({"password":"se)"
       "\x01"
       R"(cret"})",
       "not JSON (syntax error at byte 16)"},
      {R"({"token":"abc" "tail"})", "not JSON (syntax error at byte 21)"},
      {"[1e400]", "not JSON (a number out of range)"},
      {"", "not JSON (syntax error at byte 1)"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto j = TryParseOutsideJson(c.text, &why);
    EXPECT_EQ(j.has_value(), std::string(c.why).empty()) << c.text.substr(0, 40);
    EXPECT_EQ(why, c.why) << c.text.substr(0, 40);
    // These pieces stand right after or at a fault, where a message that quotes its input would be
    // likely to show them.
    EXPECT_EQ(why.find("cret"), std::string::npos);
    EXPECT_EQ(why.find("tail"), std::string::npos);
  }
  // The deepest text taken can be written back as text.
  const auto deepest = TryParseOutsideJson<nlohmann::ordered_json>(Nested(kMaxJsonNesting));
  ASSERT_TRUE(deepest);
  // dump() writes no spaces, so 256 nested empty arrays come back as exactly the same text.
  EXPECT_EQ(deepest->dump(), Nested(kMaxJsonNesting));
}

TEST(JsonGuard, RefusalsAreTracedUnderTheReadersName) {
  TraceCapture trace;
  EXPECT_TRUE(ParseOutsideJson(R"({"a":1})", "status reply"));
  // 300 levels exceed the limit of 256; no level is given, so the line is traced at the default 1.
  EXPECT_FALSE(ParseOutsideJson(Nested(300), "status reply"));
  EXPECT_FALSE(ParseOutsideJson("{]", "group file", 2));
  const auto lines = trace.Lines();
  // Three calls but two lines: text that parses traces nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, "status reply: refused, arrays and objects nested deeper than 256 levels");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[1].msg, "group file: not JSON (syntax error at byte 2)");
  EXPECT_EQ(lines[1].level, 2);
}

// Each text is read as three integer types and once through JsonWholeNumber, with values on both
// sides of the types' limits. 2147483648 is one too many for int but fits uint32_t, and 4294967296
// is one too many for uint32_t. As doubles, 2^63 equals the excluded upper bound of int64_t and is
// refused, while -2^63 equals the included lower bound and is taken.
TEST(JsonGuard, NumbersFitTheirTypeOrAreRefused) {
  using nlohmann::json;
  const struct {
    const char* text;
    std::optional<int> asInt;          // JsonNumberAs<int>
    std::optional<int64_t> asInt64;    // JsonNumberAs<int64_t>
    std::optional<uint32_t> asUInt32;  // JsonNumberAs<uint32_t>
    // Differs from asInt only for strings. One leading "+" is skipped because from_chars does not
    // accept it, so "+42" passes, while "+" leaves nothing to read and "++1" still begins with a
    // sign. "4 2" and "4.0" are refused because reading stops before the end of the text.
    std::optional<int> wholeInt;       // JsonWholeNumber<int>
  } cases[] = {
      {"42", 42, 42, 42u, 42},
      {"-7", -7, -7, std::nullopt, -7},
      {"1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"5.0", 5, 5, 5u, 5},
      {"5.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647},
      {"2147483648", std::nullopt, 2147483648LL, 2147483648u, std::nullopt},
      {"-2147483649", std::nullopt, -2147483649LL, std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, 4294967296LL, std::nullopt, std::nullopt},
      {"9223372036854775807", std::nullopt, INT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775808.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // 2^63
      {"-9223372036854775808.0", std::nullopt, INT64_MIN, std::nullopt, std::nullopt},
      {R"("42")", std::nullopt, std::nullopt, std::nullopt, 42},
      {R"("+42")", std::nullopt, std::nullopt, std::nullopt, 42},
      {R"("-42")", std::nullopt, std::nullopt, std::nullopt, -42},
      {R"("99999999999")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("4 2")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("4.0")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("+")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("++1")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // 1e300 fits a double, so the parser takes it; the refusal comes from the range check in
    // JsonNumberAs.
    const json v = json::parse(c.text);
    EXPECT_EQ(JsonNumberAs<int>(v), c.asInt) << c.text;
    EXPECT_EQ(JsonNumberAs<int64_t>(v), c.asInt64) << c.text;
    EXPECT_EQ(JsonNumberAs<uint32_t>(v), c.asUInt32) << c.text;
    EXPECT_EQ(JsonWholeNumber<int>(v), c.wholeInt) << c.text;
    // The readers are templates over the JSON type, so the ordered variant must give the same
    // answers.
    EXPECT_EQ(JsonWholeNumber<int>(nlohmann::ordered_json::parse(c.text)), c.wholeInt) << c.text;
  }
}

}  // namespace
}  // namespace tessel
