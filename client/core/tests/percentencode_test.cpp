// The percent-encoding of request values.
#include <gtest/gtest.h>

#include <string>

#include "percentencode.h"

namespace tessel {
namespace {

// Encoding works on bytes, so é, two bytes in UTF-8, gives two escapes with upper-case digits. A
// percent sign is escaped even before hex digits: %41 becomes %2541, which decodes back to %41.
TEST(PercentEncode, OnlyUnreservedCharactersStayAsTheyAre) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"B&x=1;y", "B%26x%3D1%3By"},
      {"1 2+3", "1%202%2B3"},
      {"%41", "%2541"},
      {"é", "%C3%A9"},
      {"摄像机", "%E6%91%84%E5%83%8F%E6%9C%BA"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessel
