// Signed links and request signatures against answers computed
// independently, picture paths, and the alarm-word texts.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "clock.h"
#include "cloudhttp.h"
#include "languagefile.h"
#include "ossclient.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitoss.h"

namespace tessel {
namespace {

// The expiry is the fixed clock plus 3600 seconds: 1700000000 becomes 1700003600. In the link the
// key's space and "+" turn into "%20" and "%2B", and the token's "+/=" into "%2B%2F%3D", while the
// signature is computed over the plain forms.
TEST(OssSignedUrl, KnownAnswerWithKeyEncodedButSignedAsItStands) {
  FakeClock clock(1'000, 1'700'000'000);
  ScopedClock use(clock);
  TraceCapture trace;
  const std::string url = GetOSSSignedURL("alarm-pics", "oss-cn.example.com", "D1/2024/a b+c.jpg", "LTAIid",
                                          "s3cr3tKey", "tok+/=abc", "GET");
  EXPECT_EQ(url,
            "http://alarm-pics.oss-cn.example.com/D1/2024/a%20b%2Bc.jpg"
            "?security-token=tok%2B%2F%3Dabc&OSSAccessKeyId=LTAIid&Expires=1700003600"
            "&Signature=o4jHOZU9E3Vk0sbKoxC%2FjbHQ9oE%3D");
  // Whatever of the string to sign and the link reaches the trace carries
  // no credentials.
  for (const char* secret : {"tok+/=abc", "tok%2B", "o4jHOZU9", "LTAIid", "s3cr3tKey"})
    EXPECT_FALSE(trace.Contains(secret)) << secret << "\n" << trace.Text();
}

// Sets the process's time zone for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv() below, which may invalidate the pointer getenv() returned. The flag
    // keeps an unset variable apart from one set to an empty text, so the destructor can restore
    // either state.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable for its local time functions.
    tzset();
  }
  ~ScopedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(OssSignedUrl, ExpiresAnHourAfterNowInUtcWhateverTheZone) {
  // The link's expiry is UTC-based: in a zone west of UTC it must still lie ahead.
  FakeClock clock(1'000, 1'710'000'000);
  ScopedClock use(clock);
  // POSIX zone texts count westward: "XST+5" is five hours behind UTC and "XST-8" eight hours
  // ahead. Local time mistaken for UTC would shift the expiry by those hours.
  for (const char* zone : {"XST+5", "XST-8", "UTC0"}) {
    ScopedZone z(zone);
    const std::string url = GetOSSSignedURL("b", "e.example.com", "k", "id", "sec", "tok", "GET");
    // The "&" on both sides makes the whole number match, not just a part of a longer one.
    EXPECT_NE(url.find("&Expires=1710003600&"), std::string::npos) << zone << " " << url;
  }
}

TEST(LocalNowSeconds, IsTheLocalTimeReadAsUtc) {
  FakeClock clock(1'000, 1'710'000'000);
  ScopedClock use(clock);
  // The offsets are the reverse of the sign in the zone text: "XST-8" gives 8 * 3600 = 28800, and
  // "XST+5:30" gives -(5 * 3600 + 1800) = -19800.
  const std::pair<const char*, int64_t> zones[] = {{"XST-8", 28'800}, {"XST+5:30", -19'800}, {"UTC0", 0}};
  for (const auto& [zone, offset] : zones) {
    ScopedZone z(zone);
    EXPECT_EQ(LocalNowSeconds(), 1'710'000'000 + offset) << zone;
  }
}

TEST(OssSignature, HeaderStringToSignAndSignature) {
  // The empty MD5 still takes up its line, hence the two newlines after PUT in the expected text.
  const std::string toSign = OssHeaderStringToSign("PUT", "", "application/octet-stream", HttpDateGmt(1'700'000'000),
                                                   "TOKEN1", "tessel-private-groups", "tessel/acct7/group3.json");
  EXPECT_EQ(toSign,
            "PUT\n\napplication/octet-stream\nTue, 14 Nov 2023 22:13:20 GMT\nx-oss-security-token:TOKEN1\n"
            "/tessel-private-groups/tessel/acct7/group3.json");
  EXPECT_EQ(HmacSha1Base64("sec2", toSign), "LoGg6aAYgUUWm4XKvCk3s0wCfyQ=");
  EXPECT_EQ(OssUrlStringToSign("GET", 42, "b", "a/b c", "t"), "GET\n\n\n42\n/b/a/b c?security-token=t");
}

TEST(OssSignature, KeyEncodingAndDates) {
  // Dots are unreserved, so "../up" passes through unchanged and encoding alone does not stop a
  // path from being folded. The Chinese character is encoded byte by byte from its three UTF-8
  // bytes.
  const std::pair<const char*, const char*> keys[] = {
      {"tessel/acct/group3.json", "tessel/acct/group3.json"},
      {"a b", "a%20b"},
      {"x+y=z&q?#", "x%2By%3Dz%26q%3F%23"},
      {"中", "%E4%B8%AD"},
      {"../up", "../up"},
  };
  for (const auto& [key, want] : keys) EXPECT_EQ(OssEncodeKey(key), want) << key;
  EXPECT_EQ(HttpDateGmt(1'709'453'109), "Sun, 03 Mar 2024 08:05:09 GMT");
  EXPECT_EQ(HttpDateGmt(1'709'453'109, false), "Sun, 3 Mar 2024 08:05:09 GMT");
  // A two-digit day looks the same with the option off; just the leading zero of days 1 to 9 goes
  // away.
  EXPECT_EQ(HttpDateGmt(1'702'800'000, false), "Sun, 17 Dec 2023 08:00:00 GMT");
}

TEST(AlarmImagePath, StaysInsideTheDevicesFolder) {
  const std::filesystem::path base = "/opt/tessel";
  struct Case {
    const char* id;
    const char* devTime;
    const char* want;  // nullptr: refused
  };
  // A device id may hold dots and a colon, as in an address with a port, but not be "." or "..",
  // be empty or contain either kind of slash. The time must be plain digits: a sign, a fraction or
  // a path is refused, and so is the 21-digit number, which exceeds 64 bits.
  const Case cases[] = {
      {"D1", "1710000100", "/opt/tessel/D1/alarmimage/1710000100.jpg"},
      {"192.168.1.9:10000", "5", "/opt/tessel/192.168.1.9:10000/alarmimage/5.jpg"},
      {"..", "1", nullptr},
      {".", "1", nullptr},
      {"../../etc", "1", nullptr},
      {"a/b", "1", nullptr},
      {"a\\b", "1", nullptr},
      {"", "1", nullptr},
      {"D1", "../../x", nullptr},
      {"D1", "12.5", nullptr},
      {"D1", "", nullptr},
      {"D1", "-1", nullptr},
      {"D1", "123456789012345678901", nullptr},
  };
  for (const Case& c : cases) {
    auto p = AlarmImageFile(base, c.id, c.devTime);
    if (c.want) {
      ASSERT_TRUE(p.has_value()) << c.id << " " << c.devTime;
      EXPECT_EQ(p->string(), c.want);
    } else {
      EXPECT_FALSE(p.has_value()) << c.id << " " << c.devTime;
    }
  }
  EXPECT_EQ(AlarmImageFolder(base, "D1")->string(), "/opt/tessel/D1/alarmimage");
  // A control character in the id is refused as well.
  EXPECT_FALSE(AlarmImageFolder(base, std::string("D\n1")).has_value());
  EXPECT_EQ(GroupFileKey("acct7"), "tessel/acct7/group3.json");
}

TEST(OssSettings, ValuesFromTheSettingsOverTheBuiltInOnes) {
  auto lookup = [](const std::string& key) -> std::optional<std::string> {
    if (key == "ossbucket") return "other-bucket";
    return std::nullopt;
  };
  // The lookup answers for the bucket alone, so the endpoint and node address must fall back to
  // the built-in values.
  const OssConfig builtIn, c = OssConfig::FromLookup(lookup);
  EXPECT_EQ(c.bucket, "other-bucket");
  EXPECT_EQ(c.endpoint, builtIn.endpoint);
  EXPECT_EQ(c.nodeBase, builtIn.nodeBase);
  EXPECT_FALSE(builtIn.apiCode.empty());
  // rfind() with position 0 can match just at the start, so this checks the prefix.
  EXPECT_EQ(builtIn.nodeBase.rfind("http://", 0), 0u);
}

// Order of choice for the node address: "ossnodeurl" first, then "nodeurl", with the built-in
// value when neither is set.
TEST(OssSettings, AStorageTokenNodeOfItsOwnOverTheMessageNode) {
  auto lookup = [](const std::string& key) -> std::optional<std::string> {
    if (key == "nodeurl") return "http://msg.example";
    if (key == "ossnodeurl") return "http://sts.example";
    return std::nullopt;
  };
  EXPECT_EQ(OssConfig::FromLookup(lookup).nodeBase, "http://sts.example");
  auto nodeOnly = [](const std::string& key) -> std::optional<std::string> {
    if (key == "nodeurl") return "http://msg.example";
    return std::nullopt;
  };
  EXPECT_EQ(OssConfig::FromLookup(nodeOnly).nodeBase, "http://msg.example");
}

struct AlarmText {
  const char* word;
  const char* builtIn;
  const char* fromFile;  // with the test language file
  const char* traced;    // level-1 line, or nullptr
};

// The file text is the same for all three face lists because they share the key GRAYFACE, while
// their built-in texts differ. "hd" keeps its built-in text since the test file has no entry for
// it. Words are case-sensitive, so "MD" gives an empty text, as an unknown word does. The "%s" is
// returned unfilled.
const AlarmText kAlarmTexts[] = {
    {"md", "移动侦测", "Motion", nullptr},
    {"hd", "有人出现", "有人出现", nullptr},
    {"fd", "抓拍到人脸", "Face seen", nullptr},
    {"fd_gray_list", "识别到%s出现", "Known %s", "识别到普通人脸出现。。。。。。。。"},
    {"fd_white_list", "白名单:%s出现", "Known %s", "识别到白名单人脸出现。。。。。。。。"},
    {"fd_black_list", "黑名单:%s出现", "Known %s", "识别到黑名单人脸出现。。。。。。。。"},
    {"MD", "", "", nullptr},
    {"", "", "", nullptr},
    {"unknown", "", "", nullptr},
};

TEST(AlarmTypeText, BuiltInTextsAndLanguageFile) {
  QTemporaryDir empty, withFile;
  {
    // The inner block closes the stream, so the file is fully written before the first look-up
    // reads it.
    std::ofstream f(withFile.path().toStdString() + "/language.dat");
    f << "[const]\nALARMMD=Motion\nALARMFD=Face seen\nGRAYFACE=Known %s\n";
  }
  for (const auto& [dir, fromFile] : {std::pair{&empty, false}, std::pair{&withFile, true}}) {
    SetLanguageFolder(dir->path().toStdString());
    for (const AlarmText& t : kAlarmTexts) {
      // A new capture for each word, so the line count below belongs to a single call.
      TraceCapture trace;
      EXPECT_EQ(GetAlarmTypeText(t.word, GetLangConst).toStdString(), fromFile ? t.fromFile : t.builtIn) << t.word;
      auto lines = trace.Lines();
      if (t.traced) {
        ASSERT_EQ(lines.size(), 1u) << t.word;
        EXPECT_EQ(lines[0].msg, t.traced);
        EXPECT_EQ(lines[0].level, 1);
      } else {
        EXPECT_TRUE(lines.empty()) << t.word << ": " << trace.Text();
      }
    }
  }
  // The language folder is a process-wide setting that outlasts this test, whereas the temporary
  // folders are deleted at its end.
  SetLanguageFolder({});
}

TEST(AlarmTypeText, KeysGoToTheGivenTextsAndBuiltInTextsWithoutThem) {
  for (const AlarmText& t : kAlarmTexts) EXPECT_EQ(GetAlarmTypeText(t.word).toStdString(), t.builtIn) << t.word;
  // Returns the key and the built-in text joined by "|", which shows both arguments of the
  // look-up. An unknown word gives an empty text without the "|", so the look-up's result is not
  // used for it.
  const LangText keys = [](const QString& key, const QString& builtIn) { return key + "|" + builtIn; };
  EXPECT_EQ(GetAlarmTypeText("md", keys), QStringLiteral("ALARMMD|移动侦测"));
  EXPECT_EQ(GetAlarmTypeText("fd_black_list", keys), QStringLiteral("GRAYFACE|黑名单:%s出现"));
  EXPECT_EQ(GetAlarmTypeText("unknown", keys), QString());
}

}  // namespace
}  // namespace tessel
