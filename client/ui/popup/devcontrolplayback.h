// devcontrolplayback.h - the times and names the control pane's playback
// works with, without widgets.
#pragma once

#include <QDate>

#include <cstdint>
#include <optional>
#include <string>

namespace tessel {

// A day of the device's recording-day list ("2026-5-6" or "2026-05-06");
// nothing for anything else.
std::optional<QDate> ParseRecordDay(const std::string& day);

// The file name a recording of the playback gets, from the local time:
// "yyyy_MM_dd-hhmmss".
std::string RecordFileName(int64_t localSeconds);

// The playback an alarm's picture starts: the record search of the alarm's
// local day (from its local midnight, in UTC), playing from 10 s before the
// alarm to the end of that day.
struct TAlarmPlayback {
  int64_t dayStartUtc;
  int64_t startUtc;
  int64_t endUtc;
};
TAlarmPlayback AlarmPlayback(int64_t alarmUtc, int64_t utcOffset);

}  // namespace tessel
