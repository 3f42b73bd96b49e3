// The control pane's data without its widgets: reading a message-list page,
// where a row's picture comes from, and the times and names of playback.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "alarmpage.h"
#include "devcontrolplayback.h"

using namespace tessel;

namespace {

// The built-in alarm texts, without any language file.
const LangText kBuiltIn = [](const QString&, const QString& builtIn) { return builtIn; };

// Seconds east of UTC, 28800, handed to the parser and to AlarmPlayback as the offset that turns
// UTC into local time.
constexpr int64_t kEightHours = 8 * 3600;

// Each reply here has to end in an empty result rather than a page without rows or an exception,
// whether the data member is absent, is text, or the whole reply is an array or null.
TEST(AlarmPage, RepliesWithoutMessagesGiveNoPage) {
  const nlohmann::json replies[] = {
      {{"data", {{"count", "0"}, {"list", {{{"dev_time", "5"}}}}}}},  // "0" wins over a list
      {{"result", "fail"}},
      nlohmann::json::array(),
      {{"data", "text"}},
      nlohmann::json(),
  };
  for (const auto& r : replies) EXPECT_FALSE(ParseAlarmPage(r, 0, kBuiltIn)) << r.dump();
}

// The numbers arrive both as JSON numbers and as text ("count" 4, "dev_time" as either), and both
// forms have to read the same. The offset affects only the displayed time; devTime keeps the UTC
// seconds as text.
TEST(AlarmPage, ReadsRowsCredentialsAndThePageTime) {
  const nlohmann::json reply = {
      {"data",
       {{"count", 4},  // a number works as well as text
        {"readToken", {{"appReadId", "id"}, {"appReadSecret", "secret"}, {"appReadToken", "tok"}}},
        {"list",
         {{{"dev_time", "1778025605"}, {"type", "md"}, {"time", "900"}, {"endpoint", "oss.example"}},
          "no message",
          {{"dev_time", 1778025665},
           {"type", "fd_black_list"},
           {"time", 800},
           {"extraParam", {{"description", "Ann"}}}},
          {{"dev_time", "1778025725"}, {"type", "hd"}}}}}}};  // no "time": the page time stays 800
  const auto page = ParseAlarmPage(reply, kEightHours, kBuiltIn);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->count, 4);
  EXPECT_EQ(page->readToken.id, "id");
  EXPECT_EQ(page->readToken.secret, "secret");
  EXPECT_EQ(page->readToken.token, "tok");
  // The list has four entries but gives three rows: the bare string is skipped without spoiling
  // its neighbours. The count is the server's own figure and stays 4, so it can differ from the
  // number of rows.
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->lastTime, 800);

  const TAlarmRow& md = page->rows[0];
  EXPECT_EQ(md.devTime, "1778025605");
  EXPECT_EQ(md.when.toStdString(), "2026-05-06 08:00:05");  // UTC 00:00:05 plus eight hours
  EXPECT_EQ(md.detail, QString::fromUtf8("移动侦测"));
  EXPECT_FALSE(md.faceList);
  EXPECT_TRUE(md.hasPicture);
  EXPECT_EQ(md.message["type"], "md");

  const TAlarmRow& face = page->rows[1];
  EXPECT_EQ(face.devTime, "1778025665");
  EXPECT_EQ(face.detail, QString::fromUtf8("黑名单:Ann出现"));
  EXPECT_TRUE(face.faceList);
  // This message carries no "endpoint", while the first row has one and counts as having a
  // picture.
  EXPECT_FALSE(face.hasPicture);
}

// The path is built from the device id and the row's devTime, so both become parts of a file name.
// An accepted pair also gets its folder created, which lets a download write to the file straight
// away.
TEST(AlarmPage, PictureFileIsMadeReadyOnlyForSafeNames) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path root = dir.path().toStdString();
  TAlarmRow row;
  row.devTime = "1778025605";
  const auto file = PrepareAlarmPictureFile(root, "dev1", row);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, root / "dev1" / "alarmimage" / "1778025605.jpg");
  EXPECT_TRUE(std::filesystem::is_directory(file->parent_path()));

  // One bad part is enough to refuse the pair: a device id that climbs out of the folder, a time
  // with a separator in it, and an empty time that would leave no file name.
  const std::pair<std::string, std::string> unsafe[] = {{"../up", "1778025605"}, {"dev1", "12/34"}, {"dev1", ""}};
  for (const auto& [id, devTime] : unsafe) {
    row.devTime = devTime;
    EXPECT_FALSE(PrepareAlarmPictureFile(root, id, row)) << id << " " << devTime;
  }
  EXPECT_FALSE(std::filesystem::exists(root / "up"));
}

// The bucket goes in front of the endpoint to form the host, and project_name is the path below
// it: "pics" and "oss.example" become pics.oss.example.
TEST(AlarmPage, PictureLinkIsSignedForTheObject) {
  TAlarmRow row;
  row.message = {{"bucket", "pics"}, {"endpoint", "oss.example"}, {"project_name", "alarms/5.jpg"}};
  const std::string url = AlarmPictureUrl(row, {"id", "secret", "tok"});
  EXPECT_EQ(url.rfind("http://pics.oss.example/", 0), 0u) << url;
  EXPECT_NE(url.find("OSSAccessKeyId=id"), std::string::npos) << url;
  EXPECT_NE(url.find("Signature="), std::string::npos) << url;
  EXPECT_EQ(url.find("secret"), std::string::npos) << url;  // the secret signs, it never travels
}

// The result is empty unless the text holds three numeric parts that form a real date. 2026-02-30
// has the right shape and still fails, because February has no such day.
TEST(Playback, RecordDaysWithOrWithoutLeadingZeros) {
  const std::pair<std::string, std::optional<QDate>> cases[] = {
      {"2026-5-6", QDate(2026, 5, 6)}, {"2026-05-06", QDate(2026, 5, 6)}, {"2026-02-30", std::nullopt},
      {"2026-05", std::nullopt},       {"x-5-6", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [text, day] : cases) EXPECT_EQ(ParseRecordDay(text), day) << text;
}

// The function formats the seconds it is given without adding an offset, so the caller passes time
// already shifted to local. In the second case 8 h + 1 h + 62 s on top of 00:00:05 gives 09:01:07.
TEST(Playback, RecordingFileIsNamedAfterTheLocalTime) {
  EXPECT_EQ(RecordFileName(1778025605), "2026_05_06-000005");
  EXPECT_EQ(RecordFileName(1778025605 + kEightHours + 3600 + 62), "2026_05_06-090107");
}

TEST(Playback, AnAlarmPlaysItsLocalDayFromTenSecondsBefore) {
  // 2026-05-06 local (UTC+8) starts at 2026-05-05 16:00 UTC.
  const int64_t dayStartUtc = 1778025600 - kEightHours;
  // An alarm, the zone's offset and the UTC second at which the alarm's local day must begin. In
  // the third case the alarm is at 23:59:59 local, so the day begins 86400 seconds earlier.
  struct Case {
    int64_t alarmUtc;
    int64_t offset;
    int64_t dayStartUtc;
  } cases[] = {
      {dayStartUtc + 2 * 3600, kEightHours, dayStartUtc},         // 02:00 local
      {dayStartUtc, kEightHours, dayStartUtc},                    // local midnight itself
      {dayStartUtc - 1, kEightHours, dayStartUtc - 86400},        // one second before: the day before
      {1778025600 + 5 * 3600, -5 * 3600, 1778025600 + 5 * 3600},  // west of UTC: midnight at 05:00 UTC
  };
  for (const Case& c : cases) {
    const TAlarmPlayback p = AlarmPlayback(c.alarmUtc, c.offset);
    EXPECT_EQ(p.dayStartUtc, c.dayStartUtc) << c.alarmUtc;
    // The ten seconds are not cut off at the start of the day: for the alarm at local midnight the
    // playback starts ten seconds before dayStartUtc.
    EXPECT_EQ(p.startUtc, c.alarmUtc - 10);
    EXPECT_EQ(p.endUtc, c.dayStartUtc + 86399);
  }
}

}  // namespace
