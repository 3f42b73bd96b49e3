/*
 * Checks which trace lines reach the sink, in what form, and how secret values are blanked. Most
 * tests put a TraceCapture in place, call TraceLog and read the collected lines back. The sink is
 * shared by the whole process, so a test that changes it has to put the earlier one back before it
 * ends. Masking is tested as a plain text function, since TraceLog does not apply it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tracelog.h"

namespace tessel {
namespace {

TEST(TraceLog, LevelZeroAndBelowAreDropped) {
  TraceCapture cap;
  for (int level : {-5, -1, 0, 1, 2, 9}) TraceLog("level " + std::to_string(level), level);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].msg, "level 1");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[2].msg, "level 9");
}

TEST(TraceLog, CaptureTakesLinesFromManyThreadsAndRestoresTheSink) {
  std::vector<std::string> outer;
  // This sink has no lock of its own. That is enough here because the capture below stands in for
  // it while the threads run.
  auto previous = SetTraceSink([&](const std::string& m, int) { outer.push_back(m); });
  {
    TraceCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) TraceLog("t" + std::to_string(t), 1);
      });
    // Joining first makes the count final: 4 threads times 100 lines.
    for (auto& t : threads) t.join();
    EXPECT_EQ(cap.Lines().size(), 400u);
  }
  TraceLog("after", 1);
  // The sink refers to the local vector, so it is taken out before the assertion below can leave
  // the test.
  SetTraceSink(previous);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0], "after");
}

TEST(TraceLog, OutsideTextCannotStartALineOrHideBytes) {
  // The C1 case is written as two literals because a hex escape takes in every hex digit after it,
  // and \x9B would swallow the 2.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, {\"json\":\"a\\\"b\"}", "plain text, {\"json\":\"a\\\"b\"}"},
      {"alarm\n2026-12-17 09:00:00 [1] login user: admin", "alarm\\n2026-12-17 09:00:00 [1] login user: admin"},
      {"a\rb\tc\x1b[2Jd\x7f" + std::string(1, '\0') + "e", "a\\rb\\tc\\x1b[2Jd\\x7f\\x00e"},
      {"\xE6\x9C\x89\xE4\xBA\xBA \xC3\xA9", "\xE6\x9C\x89\xE4\xBA\xBA \xC3\xA9"},  // well-formed UTF-8 stays
      {"\xC2\x85next \xC2\x9B"
       "2J \xE2\x80\xA8sep",
       "\\u0085next \\u009b2J \\u2028sep"},  // C1, U+2028
      {"cut \xE6\x9C", "cut \\xe6\\x9c"},
      {"stray \x80\xBF", "stray \\x80\\xbf"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too big \xF4\x90\x80\x80 \xF0\x9F\x98\x80", "too big \\xf4\\x90\\x80\\x80 \xF0\x9F\x98\x80"},
  };
  // Each text is checked by direct call and again through TraceLog, which must hand over one
  // escaped line.
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeTraceText(c.in), c.out);
    TraceCapture cap;
    TraceLog(c.in, 1);
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_EQ(cap.Lines()[0].msg, c.out);
  }
}

// Names match whole and in any letter case, so accessToken is masked but mytoken is not. An empty
// value gets no mask.
TEST(MaskSecrets, BlanksSecretValuesAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://h/device/group?method=list&access_token=ABC123", "https://h/device/group?method=list&access_token=***"},
      {"/device/device?method=add&access_token=T&orielid=7&device_user=admin&device_password=p%20w&device_nick=x",
       "/device/device?method=add&access_token=***&orielid=7&device_user=admin&device_password=***&device_nick=x"},
      {"method=login_v2&user=bob&password=0CC1&verify=AB&request_id=9",
       "method=login_v2&user=bob&password=***&verify=***&request_id=9"},
      {R"({"access_token": "tok\"en", "expire_in": 7200, "user":"x"})",
       R"({"access_token": "***", "expire_in": 7200, "user":"x"})"},
      {R"({"SecurityToken":"s","AccessKeySecret":"k","AccessKeyId":"i","Bucket":"b"})",
       R"({"SecurityToken":"***","AccessKeySecret":"***","AccessKeyId":"***","Bucket":"b"})"},
      {"accessToken=abc&appBundle=B&code=5f4d", "accessToken=***&appBundle=B&code=***"},
      // Names that only contain a secret name are not secret.
      {"mytoken=1&passwordless=2&token_type=3", "mytoken=1&passwordless=2&token_type=3"},
      {"password=", "password="},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  // "key" is masked only because the caller names it as an extra.
  EXPECT_EQ(MaskSecrets("bucket=b&key=k", {"key"}), "bucket=b&key=***");
}

}  // namespace
}  // namespace tessel
