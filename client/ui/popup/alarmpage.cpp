// alarmpage.cpp - the alarm message list's data, without widgets.
#include "alarmpage.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "languagefile.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitoss.h"

namespace tessel {

// The whole text must be used up: "12" gives 12, "12a" leaves end at 'a' and gives nothing.
// strtoll itself skips leading blanks and takes a sign, so " -5" passes as -5.
std::optional<int64_t> ParseWholeNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

QString FormatLocalSeconds(int64_t localSeconds) { return QString::fromStdString(FormatDateTime(localSeconds)); }

std::string MessageField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return {};
}

namespace {

bool IsFaceListAlarm(const std::string& type) {
  return type == "fd_gray_list" || type == "fd_white_list" || type == "fd_black_list";
}

TAlarmRow ReadRow(const nlohmann::json& msg, int64_t utcOffset, const LangText& lang) {
  TAlarmRow row;
  row.message = msg;
  row.devTime = MessageField(msg, "dev_time");
  const std::string type = MessageField(msg, "type");
  // A missing or unreadable dev_time counts as 0, so the row then shows the start of 1970 shifted
  // by the offset.
  row.when = FormatLocalSeconds(ParseWholeNumber(row.devTime).value_or(0) + utcOffset);
  row.detail = GetAlarmTypeText(type, lang);
  row.faceList = IsFaceListAlarm(type);
  if (row.faceList) {
    std::string name;
    // operator[] on a const object must not be used with a missing key, hence the contains test
    // before it. Without a description the placeholder is filled with an empty name.
    if (msg.contains("extraParam")) name = MessageField(msg["extraParam"], "description");
    row.detail = FillPlaceholders(row.detail, {{"%s", QString::fromStdString(name)}});
  }
  row.hasPicture = msg.contains("endpoint");
  return row;
}

}  // namespace

std::optional<TAlarmPage> ParseAlarmPage(const nlohmann::json& reply, int64_t utcOffset, const LangText& lang) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) return std::nullopt;
  const nlohmann::json& data = reply["data"];
  const std::string count = MessageField(data, "count");
  // Only a count that reads "0" ends here. A missing count comes back as empty text, gives
  // page.count 0 and still lets the list be read.
  if (count == "0") return std::nullopt;
  TAlarmPage page;
  page.count = static_cast<int>(ParseWholeNumber(count).value_or(0));
  if (data.contains("readToken") && data["readToken"].is_object()) {
    const nlohmann::json& token = data["readToken"];
    page.readToken = {MessageField(token, "appReadId"), MessageField(token, "appReadSecret"),
                      MessageField(token, "appReadToken")};
  }
  // The page is valid without a list: the caller gets the count and credentials with no rows.
  if (!data.contains("list") || !data["list"].is_array()) return page;
  for (const nlohmann::json& msg : data["list"]) {
    if (!msg.is_object()) {
      TraceLog("alarm list: an entry that is no message was skipped", 1);
      continue;
    }
    page.rows.push_back(ReadRow(msg, utcOffset, lang));
    // Overwritten row by row, so the last readable "time" in list order wins, not the largest. A
    // message without one leaves the earlier value: times 50, 40, none give 40.
    if (auto t = ParseWholeNumber(MessageField(msg, "time"))) page.lastTime = *t;
  }
  return page;
}

std::optional<std::filesystem::path> PrepareAlarmPictureFile(const std::filesystem::path& programDir,
                                                             const std::string& deviceId, const TAlarmRow& row) {
  // Both paths are built from text that came from outside, the device identifier and dev_time;
  // either may be refused, and then no folder is made.
  const auto folder = AlarmImageFolder(programDir, deviceId);
  const auto file = AlarmImageFile(programDir, deviceId, row.devTime);
  if (!folder || !file) {
    TraceLog("alarm picture skipped: no safe file name for it", 1);
    return std::nullopt;
  }
  std::error_code ec;
  // The error_code form keeps a failure from throwing. The path is returned either way, so having
  // it does not prove that the folder exists.
  std::filesystem::create_directories(*folder, ec);
  return file;
}

// Fields the message lacks go into the signing as empty text; hasPicture tells beforehand whether
// there is an endpoint at all.
std::string AlarmPictureUrl(const TAlarmRow& row, const TAlarmReadToken& token) {
  const nlohmann::json& msg = row.message;
  return GetOSSSignedURL(MessageField(msg, "bucket"), MessageField(msg, "endpoint"), MessageField(msg, "project_name"),
                         token.id, token.secret, token.token, "GET");
}

}  // namespace tessel
