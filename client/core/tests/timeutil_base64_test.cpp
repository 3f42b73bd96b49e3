// The shared time texts and Base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base64.h"
#include "clock.h"
#include "timeutil.h"

namespace tessel {
namespace {

// One byte left over gives two characters and "==", two give three and "=", and a full group of
// three needs no padding.
TEST(Base64, StandardAlphabetAndPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("$.Channel:admin:123456"), "JC5DaGFubmVsOmFkbWluOjEyMzQ1Ng==");
}

TEST(Base64, HighBytesAndEmbeddedZeros) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\x00\x01", 4)), "//4AAQ==");
  // These 24 bits split into four groups of 111110, which is 62, the index of '+'.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xef\xbe", 3)), "++++");
}

TEST(FormatDateTime, SecondsReadWithoutZoneConversion) {
  EXPECT_EQ(FormatDateTime(int64_t{0}), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(int64_t{1'709'453'109}), "2024-03-03 08:05:09");
  EXPECT_EQ(FormatDateTime(int64_t{1'709'453'109} + 28'800), "2024-03-03 16:05:09");
  EXPECT_EQ(FormatDateTime(int64_t{951'868'799}), "2000-02-29 23:59:59");
}

TEST(FormatDateTime, LocalTimeUsesTheOffsetOfThatMoment) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // POSIX zone texts count westward, so XST-8 lies eight hours east of UTC.
  setenv("TZ", "XST-8", 1);
  tzset();
  EXPECT_EQ(FormatLocalDateTime(1'709'453'109), "2024-03-03 16:05:09");
  setenv("TZ", "XST+5:30", 1);
  tzset();
  EXPECT_EQ(FormatLocalDateTime(1'709'453'109), "2024-03-03 02:35:09");
  {
    FakeClock clock(1'000, 1'709'453'109);
    ScopedClock use(clock);
    EXPECT_EQ(GetUTCOffsetSeconds(), -19'800);
    // -19800 / 3600 is -5.5, cut towards zero to -5.
    EXPECT_EQ(GetUTCOffsetHours(), -5);
    EXPECT_EQ(LocalNowSeconds(), 1'709'453'109 - 19'800);
    EXPECT_EQ(FormatDateTime(LocalNowSeconds()), FormatLocalDateTime(1'709'453'109));
  }
  // An unset TZ is not the same as an empty one, so each is restored in its own way.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tessel
