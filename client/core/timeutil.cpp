/*
 * Converts between UTC seconds, local seconds and date texts. The offset in force now comes from
 * the current clock and feeds the local clock and the device day functions. FormatLocalDateTime
 * instead takes the offset of the moment it prints, so the two can differ by an hour across a
 * daylight saving change.
 */
#include "timeutil.h"

#include <cstdio>

#include "clock.h"

namespace tessel {

namespace {

constexpr int64_t kDaySeconds = 86400;

// For a positive m the result is 0 to m - 1 even when a is negative: -1 modulo 86400 gives 86399,
// where % alone gives -1.
int64_t FloorMod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

}  // namespace

int64_t GetUTCOffsetSeconds() {
  std::time_t now = static_cast<std::time_t>(CurrentClock().UnixSeconds());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

int64_t GetUTCOffsetHours() { return GetUTCOffsetSeconds() / 3600; }

int64_t LocalNowSeconds() { return CurrentClock().UnixSeconds() + GetUTCOffsetSeconds(); }

std::string FormatDateTime(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatDateTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit the tm field.
  if (!gmtime_r(&t, &tm)) return {};
  return FormatDateTime(tm);
}

std::string FormatLocalDateTime(int64_t utcSeconds) {
  const std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatDateTime(tm);
}

int64_t LocalDayStartUtc(const LocalDay& day, int64_t utcOffset) {
  const int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  // For 1970-01-02 and offset 28800 this is 86400 - 28800 = 57600.
  return days * kDaySeconds - utcOffset;
}

int LocalSecondsOfDay(int64_t deviceSeconds, int64_t utcOffset) {
  return static_cast<int>(FloorMod(deviceSeconds + utcOffset, kDaySeconds));
}

int LocalSecondsOfDay(int64_t deviceSeconds) { return LocalSecondsOfDay(deviceSeconds, GetUTCOffsetSeconds()); }

int64_t DeviceDayStart(const LocalDay& day) { return LocalDayStartUtc(day, GetUTCOffsetSeconds()); }

int64_t DeviceDayStartOf(int64_t deviceSeconds) { return deviceSeconds - LocalSecondsOfDay(deviceSeconds); }

}  // namespace tessel
