#include "timeutil.h"

#include <cstdio>

#include "clock.h"

namespace tessel {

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
  if (!gmtime_r(&t, &tm)) return {};
  return FormatDateTime(tm);
}

std::string FormatLocalDateTime(int64_t utcSeconds) {
  const std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatDateTime(tm);
}

}  // namespace tessel
