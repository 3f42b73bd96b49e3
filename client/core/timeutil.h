// Local time helpers shared by the client: the zone's offset from UTC, the
// local wall clock, and the one date-and-time text the client writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tessel {

// The local zone's offset from UTC in force now (per CurrentClock()), in
// seconds, positive east of UTC. Callers apply it to any date they convert,
// past days included.
int64_t GetUTCOffsetSeconds();
// GetUTCOffsetSeconds() / 3600, truncated towards zero.
int64_t GetUTCOffsetHours();
// Local date and time now (per CurrentClock()), counted as seconds since 1970
// without zone conversion: the UTC seconds plus GetUTCOffsetSeconds().
int64_t LocalNowSeconds();

// "yyyy-MM-dd hh:nn:ss" (24-hour clock) of a broken-down time.
std::string FormatDateTime(const std::tm& tm);
// The same of seconds since 1970 read without zone conversion (UTC seconds,
// or local seconds such as UTC seconds plus an offset); empty when the value
// is out of range.
std::string FormatDateTime(int64_t seconds);
// The same of the local time at utcSeconds, with the zone's offset at that
// moment.
std::string FormatLocalDateTime(int64_t utcSeconds);

}  // namespace tessel
