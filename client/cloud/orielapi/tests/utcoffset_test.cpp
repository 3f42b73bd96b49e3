// Run once per time zone (the TZ variable is set by the test's definition).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "clock.h"
#include "timeutil.h"
#include "unitorielapi.h"

namespace tessel {
namespace {

using namespace std::chrono;

struct Zone {
  int64_t winter;  // offset on 2024-01-15 12:00 UTC
  int64_t summer;  // offset on 2024-07-15 12:00 UTC
  int64_t winterHours;
};

const std::map<std::string, Zone> kZones = {
    {"Asia/Shanghai", {28800, 28800, 8}},
    {"America/New_York", {-18000, -14400, -5}},
    {"XST+5:30", {-19800, -19800, -5}},  // 5 h 30 min west, no daylight saving
};

const Zone& CurrentZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || kZones.count(tz) == 0) {
    ADD_FAILURE() << "run with TZ set to one of the zones of this test";
    static Zone none{};
    return none;
  }
  return kZones.at(tz);
}

TEST(UtcOffset, OffsetInForceAtTheClocksTime) {
  const Zone& zone = CurrentZone();
  FakeClock clock;
  ScopedClock scope(clock);
  clock.SetUnixSeconds(1705320000);  // 2024-01-15 12:00 UTC
  EXPECT_EQ(GetUTCOffsetSeconds(), zone.winter);
  EXPECT_EQ(GetUTCOffsetHours(), zone.winterHours);
  clock.SetUnixSeconds(1721044800);  // 2024-07-15 12:00 UTC
  EXPECT_EQ(GetUTCOffsetSeconds(), zone.summer);
}

TEST(UtcOffset, MessageListDayBoundsUseTheOffsetInForceNow) {
  const Zone& zone = CurrentZone();
  FakeClock clock;
  ScopedClock scope(clock);
  clock.SetUnixSeconds(1721044800);  // summer: the summer offset applies to a winter day too
  LocalDay day = year{2024} / 1 / 15;
  Fields f = BuildMessageListForm("n", "r", "D", day, 0, GetUTCOffsetSeconds(), "code");
  int64_t midnightAsUtc = 1705276800;  // 2024-01-15 00:00 read as UTC
  EXPECT_EQ(f[4].second, std::to_string(midnightAsUtc - zone.summer));
  EXPECT_EQ(f[5].second, std::to_string(midnightAsUtc + 86400 - zone.summer));
}

}  // namespace
}  // namespace tessel
