// Local time helpers shared by the client: the zone's offset from UTC, the
// local wall clock, and the one date-and-time text the client writes.
#pragma once

#include <chrono>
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

// A day of the local calendar.
using LocalDay = std::chrono::year_month_day;

// UTC Unix seconds of the local midnight starting day, with the given offset
// (the local midnight read as if it were UTC, minus the offset).
int64_t LocalDayStartUtc(const LocalDay& day, int64_t utcOffset);

// ---- Device time
//
// Every time the client exchanges with a device through the SDK is UTC, for
// cameras and recorders alike: record search ranges, the recordings' starts
// and ends, playback ranges (Unix seconds) and playback frames' time stamps
// (Unix milliseconds). Only what the operator sees is local, converted with
// the offset in force now (GetUTCOffsetSeconds), as every local time of the
// client is: the day a search covers, the time bar's day and its marker. (The
// record-day query is a set-up message of its own, counted in local
// date-times.)

// A playback frame's time stamp in device seconds.
inline int64_t DeviceSecondsOfFrame(int64_t timestampMs) { return timestampMs / 1000; }
// Seconds of the local day (0 .. 86399) at a device time, with the given
// offset or with the offset in force now.
int LocalSecondsOfDay(int64_t deviceSeconds, int64_t utcOffset);
int LocalSecondsOfDay(int64_t deviceSeconds);
// The device time of the local midnight starting day, and of the local
// midnight starting the day of a device time; offset in force now.
int64_t DeviceDayStart(const LocalDay& day);
int64_t DeviceDayStartOf(int64_t deviceSeconds);

}  // namespace tessel
