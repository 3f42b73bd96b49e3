// alarmpage.h - the alarm message list's data, without widgets: reading a
// page of the cloud's message list, the texts each row shows, and where each
// row's picture comes from (the saved file, or a signed storage link to
// fetch it into that file).
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "langtext.h"

namespace tessel {

// A whole decimal number in text (as the cloud and the device write their
// times); nothing for anything else.
std::optional<int64_t> ParseWholeNumber(const std::string& s);

// "%0.4d-%0.2d-%0.2d %0.2d:%0.2d:%0.2d" of local seconds (UTC seconds plus
// the offset), read without a zone.
QString FormatLocalSeconds(int64_t localSeconds);

// A message field that may come as text or as a number, as text; empty when
// missing, of another kind, or when obj is no object.
std::string MessageField(const nlohmann::json& obj, const char* key);

// One message of a page as its list row shows it.
struct TAlarmRow {
  nlohmann::json message;   // the message as it came (kept in mvMsgList)
  std::string devTime;      // "dev_time" as text: names the picture file
  QString when;             // the local time of "dev_time"
  QString detail;           // the alarm text, a face's name filled in
  bool faceList = false;    // a gray, white or black face-list alarm: the detail in red
  bool hasPicture = false;  // the message names a stored picture ("endpoint")
};

// The read credentials of the picture storage a page comes with.
struct TAlarmReadToken {
  std::string id, secret, token;
};

struct TAlarmPage {
  int count = 0;  // "count" of the page
  TAlarmReadToken readToken;
  std::vector<TAlarmRow> rows;      // the page's messages in order; entries that are no message are left out
  std::optional<int64_t> lastTime;  // "time" of the last message that has one: the next page's time
};

// Reads a message-list reply ({"data": {"count", "list", "readToken"}}).
// Nothing when there is no "data" object or its count is "0": the list
// stays as it is. utcOffset turns "dev_time" into local time; lang gives the
// alarm texts.
std::optional<TAlarmPage> ParseAlarmPage(const nlohmann::json& reply, int64_t utcOffset, const LangText& lang);

// The file a row's picture is kept in (<programDir>/<device>/alarmimage/
// <dev_time>.jpg), its folder made when missing; nothing (traced) when the
// device identifier or dev_time cannot name a file.
std::optional<std::filesystem::path> PrepareAlarmPictureFile(const std::filesystem::path& programDir,
                                                             const std::string& deviceId, const TAlarmRow& row);

// The signed storage link of a row's picture ("bucket", "endpoint",
// "project_name" with the page's read credentials, verb "GET").
std::string AlarmPictureUrl(const TAlarmRow& row, const TAlarmReadToken& token);

}  // namespace tessel
