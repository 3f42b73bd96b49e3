#include "unitcrypstr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

using tessel::CrypStr;
using tessel::CrypStrError;

namespace {

bool IsUpperHex(const std::string& s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  }
  return true;
}

TEST(CrypStr, EveryTextRoundTrips) {
  const std::vector<std::string> texts = {
      "admin", "p@ss w0rd!~", "a",           "a text much longer than either key, so the key is reused from its start",
      "张三",  "监控密码123", "Ünïcödé ✓ 😀", std::string("\x01\x7F\x80\xFE", 4),
  };
  const std::vector<std::string> keys = {std::string(tessel::UsersCrypKey()), std::string(tessel::ServiceCrypKey()),
                                         "k", "\xFE\x01"};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      const std::string scrambled = CrypStr("E", text, key, 1);
      EXPECT_EQ(scrambled.size(), 2 * (text.size() + 1)) << text;
      EXPECT_TRUE(IsUpperHex(scrambled)) << scrambled;
      EXPECT_EQ(CrypStr("D", scrambled, key, 1), text) << "key " << key;
    }
  }
}

TEST(CrypStr, EmptyTextGivesEmptyText) {
  EXPECT_EQ(CrypStr("E", "", "abc", 1), "");
  EXPECT_EQ(CrypStr("D", "", "abc", 1), "");
  EXPECT_EQ(CrypStr("E", "", "", 1), "");
}

TEST(CrypStr, FixedStartVectors) {
  struct Case {
    const char* text;
    const char* key;
    unsigned start;
    const char* scrambled;
  };
  // Worked by hand: d := ((d + byte) mod 255) xor key byte, each d in hex.
  const std::vector<Case> cases = {
      {"Hi", "abc", 0x10, "1039C0"},
      {"A", "a", 0xFF, "FF20"},        // start 255: the sum wraps and g <= d on the way back
      {"中", "qz", 0x00, "00953490"},  // three UTF-8 bytes, key reused for the third
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessel::CrypStrScramble(c.text, c.key, c.start), c.scrambled) << c.text;
    EXPECT_EQ(CrypStr("D", c.scrambled, c.key, 1), c.text) << c.scrambled;
  }
  // Lower-case digits read as well.
  EXPECT_EQ(CrypStr("D", "1039c0", "abc", 1), "Hi");
  // The wrong key gives a wrong text, without an error.
  EXPECT_NE(CrypStr("D", "1039C0", "xbc", 1), "Hi");
}

TEST(CrypStr, StartValueIsRandomUnlessSeeded) {
  std::set<std::string> starts;
  for (int i = 0; i < 20; ++i) starts.insert(CrypStr("E", "same", "abc", 1).substr(0, 2));
  EXPECT_GT(starts.size(), 1u);

  const std::string first = CrypStr("E", "same", "abc", 4242);
  EXPECT_EQ(CrypStr("E", "same", "abc", 4242), first);
  EXPECT_EQ(CrypStr("D", first, "abc", 1), "same");
}

TEST(CrypStr, UndecodableInputRaisesAnError) {
  const std::vector<std::string> bad = {"1", "10", "G139", "1039CZ", "10 39", "10-1"};
  for (const auto& text : bad) {
    EXPECT_THROW(CrypStr("D", text, "abc", 1), CrypStrError) << text;
  }
  // A lone last digit counts as a pair of its own.
  EXPECT_EQ(CrypStr("D", "1039C", "abc", 1).size(), 2u);
  // Texts and keys the cipher cannot carry are refused rather than garbled.
  EXPECT_THROW(CrypStr("E", std::string("a\0b", 3), "abc", 1), CrypStrError);
  EXPECT_THROW(CrypStr("E", "a\xFF", "abc", 1), CrypStrError);
  EXPECT_THROW(CrypStr("E", "text", "", 1), CrypStrError);
  EXPECT_THROW(CrypStr("D", "1039C0", "", 1), CrypStrError);
}

TEST(CrypStr, UnknownModeGivesEmptyText) {
  for (const char* mode : {"e", "d", "", "X", "EE", "DE"}) {
    EXPECT_EQ(CrypStr(mode, "1039C0", "abc", 1), "") << mode;
  }
}

TEST(CrypStr, BuiltInKeysHaveTheirShape) {
  const auto users = tessel::UsersCrypKey();
  ASSERT_EQ(users.size(), 5u);
  for (char c : users) EXPECT_TRUE(c >= 'a' && c <= 'z');
  const auto service = tessel::ServiceCrypKey();
  ASSERT_EQ(service.size(), 11u);
  for (char c : service) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c)));
}

}  // namespace
