/*
 * Pins the exact strings that the request helpers produce: digests, ordered form fields, rewritten
 * URLs, percent-encoded bodies and configuration values. Everything is a pure comparison with
 * literals, with no server or clock involved, because times and offsets are passed in as
 * arguments. The digest cases come first and their results reappear as fields in the form cases,
 * so a broken digest fails in both places. Most tests walk a table of cases and report mismatches
 * with non-fatal checks, so one run shows every bad row.
 */
#include <gtest/gtest.h>

#include <map>

#include "unitorielapi.h"

namespace tessel {
namespace {

using namespace std::chrono;

// Both constants feed the expected digests, so changing either means recomputing the literals here
// and in the form tests. The salt literal in the status case is also cut from the app id below.
const std::string kApiCode = "Ts!9kQ2#vW7";
const std::string kStatusAppId = "ST8k2Qx7LmN4pR6tV9wY3zA5";

// Expected values below were computed independently of this code.
TEST(Digest, KnownAnswers) {
  struct Case {
    const char* name;
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {"md5 empty", Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E"},
      {"md5 lower", Md5Hex("abc", false), "900150983cd24fb0d6963f7d28e17f72"},
      // Nonce, trimmed user and request id upper-cased; API code as it is.
      {"login verify", LoginVerify("n0nceAb", "  alice ", "req-1x", kApiCode), "A0CB6FF90867B5F1FB8DB351BD809BDB"},
      {"message verify", MessageVerify("abcdef0123", "r-77", kApiCode), "DD852A8419B31F949DB508A19EF93497"},
      {"status sign", StatusSign("8k2Q", kStatusAppId, R"(["1001","1002"])", 1700000000),
       "36CD2BAE83084DB99CBBB4AF6A745311"},
      {"bind code", BindCode("tok123"), "28177d04188160204d3d5e2c44aad6c6"},
      // The password digest is over the UTF-8 bytes as typed (not trimmed, not upper-cased).
      {"password utf-8", Md5Hex("Pa ss wörd"), "FA9736D0870E2592EDD1A2D40BC5E510"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// The user name is trimmed and upper-cased only inside the digest; the form carries it with its
// spaces. The password field holds an upper-case MD5, not the typed text.
TEST(Builders, LoginFormFieldsInOrder) {
  Fields f = BuildLoginForm("n0nceAb", "req-1x", "  alice ", "secret", kApiCode, "BUNDLE");
  Fields expected = {
      {"method", "login_v2"},
      {"user", "  alice "},  // sent unchanged
      {"password", "5EF50BDFAEBA5BE9DABDC9804099A663"},
      {"verify", "A0CB6FF90867B5F1FB8DB351BD809BDB"},
      {"request_id", "req-1x"},
      {"app_bundle", "BUNDLE"},
      {"real_bundle", "BUNDLE"},
  };
  EXPECT_EQ(f, expected);
}

// The day start is midnight read as UTC minus the offset: 1710028800 - 28800 = 1710000000, and the
// end is 86400 seconds later. The page time passes through unchanged, here 400 seconds before the
// end.
TEST(Builders, MessageListFormSpansTheLocalDay) {
  // 2024-03-10 at UTC+8: 2024-03-09 16:00 UTC to 2024-03-10 16:00 UTC.
  Fields f = BuildMessageListForm("abcdef0123", "r-77", "D1", year{2024} / 3 / 10, 1710086000, 28800, kApiCode);
  Fields expected = {
      {"verify", "DD852A8419B31F949DB508A19EF93497"},
      {"request_id", "r-77"},
      {"orielid", R"(["D1"])"},
      {"type", ""},
      {"start_time", "1710000000"},
      {"end_time", "1710086400"},
      {"page_time", "1710086000"},
  };
  EXPECT_EQ(f, expected);
}

TEST(Builders, StatusFormWithSaltFromTheAppId) {
  OrielConfig c;
  c.statusAppId = kStatusAppId;
  // Fatal on purpose: the expected sign below holds only for this salt, so a wrong one would make
  // the later mismatch misleading.
  ASSERT_EQ(c.StatusSalt(), "8k2Q");  // third to sixth characters
  Fields f = BuildStatusForm({"1001", "1002"}, 1700000000, c.statusAppId, c.StatusSalt());
  Fields expected = {
      {"appBound", kStatusAppId},
      {"deviceIds", R"(["1001","1002"])"},
      {"timestamp", "1700000000"},
      {"sign", "36CD2BAE83084DB99CBBB4AF6A745311"},
  };
  EXPECT_EQ(f, expected);
  // Index 1 is the deviceIds field, so this check depends on field order. A single id is still
  // sent as an array.
  EXPECT_EQ(BuildStatusForm({"only"}, 1, "x", "y")[1].second, R"(["only"])");
  // Quotes and backslashes inside an id must be escaped, or the array would no longer be valid
  // JSON.
  EXPECT_EQ(JsonStringArray({R"(a"b\c)"}), R"(["a\"b\\c"])");
}

TEST(Builders, LocalDayStart) {
  struct Case {
    LocalDay day;
    int64_t offset;
    int64_t expected;
  };
  // A zone west of UTC has a negative offset, so its day starts later: 1710028800 + 18000 =
  // 1710046800. The last row covers a leap day with a half-hour offset.
  const Case cases[] = {
      {year{2024} / 3 / 10, 28800, 1710000000},
      {year{2024} / 3 / 10, -18000, 1710046800},
      {year{1970} / 1 / 1, 0, 0},
      {year{2024} / 2 / 29, -19800, 1709164800 + 19800},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalDayStartUtc(c.day, c.offset), c.expected);
}

TEST(Url, FullAddressOnlyByItsScheme) {
  // The scheme counts only at the very start and in either letter case. A relative path may carry
  // "http" or a whole address in its query, such as a device name or password, and must still be
  // treated as relative.
  const std::pair<const char*, bool> cases[] = {
      {"http://h/x", true},
      {"https://h/x", true},
      {"HTTPS://h/x", true},
      {"/device/device?method=add&device_nick=http-cam", false},
      {"/device/device?device_password=https://x", false},
      {"/http/path", false},
      {"httpx://h", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(IsFullUrl(path), expected) << path;
}

TEST(Url, NodeReplacesHostAndPortWithoutDoublingThePort) {
  struct Case {
    const char* url;
    const char* node;
    const char* expected;
  };
  // A node with a port replaces both host and port; a node without one keeps the port of the URL,
  // so 8090 survives in the third row. An empty node leaves the URL as it was.
  const Case cases[] = {
      {"http://msg.a.com/message/nonce?method=get", "n2.a.com", "http://n2.a.com/message/nonce?method=get"},
      {"http://msg.a.com:8090/message/nonce?method=get", "10.0.0.5:9000",
       "http://10.0.0.5:9000/message/nonce?method=get"},
      {"http://msg.a.com:8090/WarningAppApi/getMessageList", "n2.a.com",
       "http://n2.a.com:8090/WarningAppApi/getMessageList"},
      // The host name elsewhere in the address stays.
      {"http://msg.a.com/x?h=msg.a.com", "n2", "http://n2/x?h=msg.a.com"},
      {"http://msg.a.com:80/x", "[::1]:81", "http://[::1]:81/x"},
      {"http://msg.a.com/x", "", "http://msg.a.com/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceUrlHost(c.url, c.node), c.expected) << c.url << " " << c.node;
}

TEST(Url, NodeHostIsOnlyAHostAndPort) {
  // ReplaceUrlHost puts a node in the host position, so characters that would end the host or
  // start another URL part (slash, question mark, at sign, hash, space) must be refused, as must
  // an empty node.
  const std::pair<const char*, bool> cases[] = {
      {"n2.a.com", true},       {"10.0.0.5:9000", true}, {"[::1]:81", true}, {"", false},        {"evil.com/x?", false},
      {"user@evil.com", false}, {"http://n2", false},    {"n2 a", false},    {"n2#frag", false},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(IsValidNodeHost(node), expected) << node;
}

TEST(Url, PercentEncodingOfUtf8) {
  // Each UTF-8 byte is escaped on its own, so one Chinese character gives three groups. A space
  // becomes %20, not a plus sign, and ~ _ . - stay as they are.
  EXPECT_EQ(PercentEncode("摄像机 1/a+b&c=d~_.-"), "%E6%91%84%E5%83%8F%E6%9C%BA%201%2Fa%2Bb%26c%3Dd~_.-");
  // An empty value keeps its name and equals sign rather than being dropped.
  EXPECT_EQ(EncodeForm({{"a", "1 2"}, {"mac_token", ""}, {"orielid", R"(["x"])"}}),
            "a=1%202&mac_token=&orielid=%5B%22x%22%5D");
}

TEST(Config, LookupOverridesBuiltInDefaults) {
  std::map<std::string, std::string> values = {
      {"resturl", "https://localhost:1"}, {"appsecret", "S"}, {"statusappid", "ABCDEFGH"}, {"cafile", "/tmp/ca.pem"}};
  // An empty optional means the key is not set, and the built-in default then stays, as the
  // nodeBase and appBundle checks show.
  OrielConfig c = OrielConfig::FromLookup([&](const std::string& k) -> std::optional<std::string> {
    auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  });
  OrielConfig defaults;
  EXPECT_EQ(c.restBase, "https://localhost:1");
  EXPECT_EQ(c.apiCode, "S");
  // The salt follows the overridden app id: characters three to six of ABCDEFGH.
  EXPECT_EQ(c.StatusSalt(), "CDEF");
  EXPECT_EQ(c.caFile, "/tmp/ca.pem");
  EXPECT_EQ(c.nodeBase, defaults.nodeBase);
  EXPECT_EQ(c.appBundle, defaults.appBundle);
  // Only the lengths of the defaults are checked, so a cut-off constant fails but a different one
  // of equal length passes.
  EXPECT_EQ(defaults.appBundle.size(), 24u);
  EXPECT_EQ(defaults.apiCode.size(), 11u);
  EXPECT_EQ(defaults.statusAppId.size(), 24u);
}

}  // namespace
}  // namespace tessel
