// Alarm messages without a broker: parsing, the shown time and text, what a
// message does with each option, the pop-up's click, the broker setting.
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>

#include "alarm_test_support.h"
#include "alarmpush.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitorielapi.h"

using namespace tessel;
using alarmtest::MainWindowStandIn;
using alarmtest::ProgramFolder;

namespace {

// UTF-8 spelled out byte by byte, three bytes to a character, so the value does not depend on how
// the compiler reads this source.
const std::string kPerson = "\xE6\x9C\x89\xE4\xBA\xBA\xE6\xB4\xBB\xE5\x8A\xA8";  // 有人活动
const std::string kScreen = "\xE7\x94\xBB\xE9\x9D\xA2\xE5\x8F\x98\xE5\x8C\x96";  // 画面变化

// The time may be a number or a string of digits, the keys may come in any order, further keys are
// ignored and an empty warning is allowed. 253402300799 is the last second of the year 9999 and
// the largest time accepted.
TEST(ParseAlarmMessage, AcceptsWhatThePushCarries) {
  struct Case {
    std::string text;
    std::string id;
    int64_t time;
    std::string warning;
  } cases[] = {
      {R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})", "TSL001", 1700000000, "x"},
      {R"({"orielid":"TSL001","time":"1700000000","warningMsg":"x"})", "TSL001", 1700000000, "x"},
      {R"({"warningMsg":")" + kPerson + R"(","time":0,"orielid":"10.0.0.5:9000","extra":[1,2]})", "10.0.0.5:9000", 0,
       kPerson},
      {R"({"orielid":"a","time":253402300799,"warningMsg":""})", "a", 253402300799, ""},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto m = ParseAlarmMessage(c.text, &problem);
    ASSERT_TRUE(m) << c.text << ": " << problem;
    EXPECT_EQ(m->orielid, c.id);
    EXPECT_EQ(m->time, c.time);
    EXPECT_EQ(m->warningMsg, c.warning);
  }
}

// Each text must be refused with a reason, since the handler traces that reason.
TEST(ParseAlarmMessage, RefusesMalformedOrIncompleteMessages) {
  // The times probe the edges: 253402300800 is one past the limit, 1234567890123 is all digits but
  // too large, and 18446744073709551615 would turn into -1 if it were narrowed to a signed 64-bit
  // number unchecked. "17e8" is a number to a lenient parser but not a string of digits.
  const std::string cases[] = {
      "",
      "not json",
      R"({"orielid":"a","time":1,"warningMsg":"x")",  // cut off
      R"(["orielid","a"])",
      R"("orielid")",
      R"({"time":1,"warningMsg":"x"})",
      R"({"orielid":17,"time":1,"warningMsg":"x"})",
      R"({"orielid":null,"time":1,"warningMsg":"x"})",
      R"({"orielid":"a","warningMsg":"x"})",
      R"({"orielid":"a","time":1.5,"warningMsg":"x"})",
      R"({"orielid":"a","time":-1,"warningMsg":"x"})",
      R"({"orielid":"a","time":"-1","warningMsg":"x"})",
      R"({"orielid":"a","time":"17e8","warningMsg":"x"})",
      R"({"orielid":"a","time":"","warningMsg":"x"})",
      R"({"orielid":"a","time":"1234567890123","warningMsg":"x"})",
      R"({"orielid":"a","time":253402300800,"warningMsg":"x"})",
      R"({"orielid":"a","time":18446744073709551615,"warningMsg":"x"})",
      R"({"orielid":"a","time":true,"warningMsg":"x"})",
      R"({"orielid":"a","time":1})",
      R"({"orielid":"a","time":1,"warningMsg":{"t":"x"}})",
  };
  for (const auto& text : cases) {
    std::string problem;
    EXPECT_FALSE(ParseAlarmMessage(text, &problem)) << text;
    EXPECT_FALSE(problem.empty()) << text;
  }
}

// The offset is in seconds and is added before the date is split up, so it can change the day:
// 1700000000 is 2023-11-14 22:13:20 in UTC, and eight hours more lands on the 15th at 06:13:20.
// 1709164800 is midnight of a leap day, shown with a half-hour offset.
TEST(FormatAlarmTime, ShowsLocalTimeOfTheUtcMoment) {
  struct Case {
    int64_t utc, offset;
    const char* shown;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {1700000000, 8 * 3600, "2023-11-15 06:13:20"},   // eight hours east: next day
      {1700000000, -5 * 3600, "2023-11-14 17:13:20"},  // west of UTC
      {1709164800, 5 * 3600 + 1800, "2024-02-29 05:30:00"},
      {253402300799, 0, "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAlarmTime(c.utc, c.offset), c.shown) << c.utc << " " << c.offset;
}

TEST(AlarmText, CloudTextsBecomeLanguageTextsOthersStayAsTheyAre) {
  ProgramFolder folder(false);
  SetLanguageFolder(folder.path);
  // The language file has not been written yet, so both known texts come back unchanged.
  EXPECT_EQ(AlarmText(kScreen), QString::fromUtf8(kScreen.c_str()));
  EXPECT_EQ(AlarmText(kPerson), QString::fromUtf8(kPerson.c_str()));
  {
    std::ofstream f(folder.path / "language.dat");
    f << "[const]\nSCREENCHANGE=Picture changed\nSOMEONEACTIVE=Someone is there\n";
  }
  // The folder is not set again after the file appears, so the earlier lookups must not have fixed
  // the untranslated texts for good.
  EXPECT_EQ(AlarmText(kScreen), "Picture changed");
  EXPECT_EQ(AlarmText(kPerson), "Someone is there");
  // Only an exact match is translated; one trailing space is enough to leave the text alone.
  EXPECT_EQ(AlarmText(kPerson + " "), QString::fromUtf8((kPerson + " ").c_str()));
  // Format marks in a message pass through as plain characters.
  EXPECT_EQ(AlarmText("%s%n {0}"), "%s%n {0}");
  // The folder outlives this test, so it is reset before other tests look up texts.
  SetLanguageFolder({});
}

TEST(AlarmPushConfig, BrokerHostIsASettingWithAFixedPortAndPath) {
  EXPECT_EQ(AlarmPushConfig{}.Url(), "ws://push.orielcloud.com:8083/mqtt");
  struct Case {
    std::optional<std::string> value;
    std::string url;
    bool problem;
  } cases[] = {
      {std::nullopt, "ws://push.orielcloud.com:8083/mqtt", false},
      {"", "ws://push.orielcloud.com:8083/mqtt", false},
      {"mq.example.net", "ws://mq.example.net:8083/mqtt", false},
      {"127.0.0.1:1883", "ws://127.0.0.1:1883/mqtt", false},
      {"mq.example.net/evil", "ws://push.orielcloud.com:8083/mqtt", true},
      {"wss://mq.example.net", "ws://push.orielcloud.com:8083/mqtt", true},
      {"user@mq.example.net", "ws://push.orielcloud.com:8083/mqtt", true},
      {"mq.example.net:0", "ws://push.orielcloud.com:8083/mqtt", true},
      {"mq.example.net:65536", "ws://push.orielcloud.com:8083/mqtt", true},
      {"mq.example.net:", "ws://push.orielcloud.com:8083/mqtt", true},
      {"-x", "ws://push.orielcloud.com:8083/mqtt", true},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto config = AlarmPushConfig::FromLookup(
        [&](const std::string& key) -> std::optional<std::string> {
          // Other keys find nothing, so the cases pass only if the host is looked up under this
          // very key.
          return key == "pushhost" ? c.value : std::nullopt;
        },
        &problem);
    EXPECT_EQ(config.Url(), c.url) << c.value.value_or("(none)");
    EXPECT_EQ(!problem.empty(), c.problem) << c.value.value_or("(none)");
  }
}

// A message handed to the handler as the MQTT client would.
class AlarmHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win.cameras["TSL001"] = "Front door";
    push = win.MakePush(AlarmPushConfig{}, folder.path);
  }
  // Calls the handler directly on the test's thread, so the tests can check the pop-up and the
  // sound as soon as this returns.
  void Publish(const std::string& text) { push->mqttAlarmMQTTPublish(BindCode(win.token), text); }

  ProgramFolder folder;
  MainWindowStandIn win;
  std::unique_ptr<TAlarmPush> push;
};

TEST(AlarmHandler, EachOptionDecidesItsOwnPart) {
  struct Case {
    bool popup, audio;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    // Everything is built anew for each case, so the counts below start at zero.
    ProgramFolder folder;
    MainWindowStandIn win;
    win.popupChecked = c.popup;
    win.audioChecked = c.audio;
    auto push = win.MakePush(AlarmPushConfig{}, folder.path);
    push->mqttAlarmMQTTPublish(BindCode(win.token), R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})");
    EXPECT_EQ(push->mvPopup()->ShownCount(), c.popup ? 1 : 0) << c.popup << c.audio;
    EXPECT_EQ(push->mvPopup()->isVisible(), c.popup) << c.popup << c.audio;
    // An ASSERT, because the next check reads the first element.
    ASSERT_EQ(win.sound->played.size(), c.audio ? 1u : 0u) << c.popup << c.audio;
    if (c.audio) {
      EXPECT_EQ(win.sound->played[0], folder.path / "alarm.wav");
    }
    // An option may be turned off by a playback failure, but not by an ordinary message.
    EXPECT_EQ(win.unchecks, 0);
  }
}

TEST_F(AlarmHandlerTest, PopupShowsCameraLocalTimeAndLanguageText) {
  ProgramFolder lang(false);
  {
    std::ofstream f(lang.path / "language.dat");
    f << "[const]\nSOMEONEACTIVE=Someone is there\n";
  }
  SetLanguageFolder(lang.path);
  // The time comes as a string here; the expected text is the same as for the number 1700000000,
  // shown eight hours ahead of UTC.
  Publish(R"({"orielid":"TSL001","time":"1700000000","warningMsg":")" + kPerson + R"("})");
  // The text was looked up during Publish, so the folder can be reset before the checks.
  SetLanguageFolder({});
  TPopupNotifier* p = push->mvPopup();
  EXPECT_EQ(p->Title(), "Front door");
  EXPECT_EQ(p->Text(), "2023-11-15 06:13:20\r\nSomeone is there");
  EXPECT_EQ(p->URL(), "TSL001");
}

// Run with TZ=Asia/Shanghai (a test of its own): without an offset hook the
// machine's own offset applies.
TEST(AlarmHandler, MachineEightHoursEastShowsTheTimeEightHoursOn) {
  const char* tz = std::getenv("TZ");
  if (!tz || std::string(tz) != "Asia/Shanghai") GTEST_SKIP() << "needs TZ=Asia/Shanghai";
  ProgramFolder folder;
  MainWindowStandIn win;
  AlarmPushHooks hooks = win.Hooks();
  hooks.utcOffsetSeconds = nullptr;
  TAlarmPush push(AlarmPushConfig{}, hooks, std::make_unique<alarmtest::RecordingSound>(win.sound), folder.path);
  // The topic "t" is not the account's bind code, yet the pop-up is expected: the handler does not
  // filter by topic and relies on the subscription for that.
  push.mqttAlarmMQTTPublish("t", R"({"orielid":"X","time":1700000000,"warningMsg":"x"})");
  EXPECT_EQ(push.mvPopup()->Text(), "2023-11-15 06:13:20\r\nx");
}

// A device without a known name still raises the alarm; only the title is empty, and the link line
// keeps the id for the click.
TEST_F(AlarmHandlerTest, UnknownDeviceShowsAnEmptyTitle) {
  Publish(R"({"orielid":"NOT-OURS","time":1700000000,"warningMsg":"x"})");
  EXPECT_EQ(push->mvPopup()->ShownCount(), 1);
  EXPECT_EQ(push->mvPopup()->Title(), "");
  EXPECT_EQ(push->mvPopup()->URL(), "NOT-OURS");
}

TEST_F(AlarmHandlerTest, APayloadCannotForgeTraceLines) {
  // Anyone who can publish on the topic chooses these bytes.
  TraceCapture trace;
  Publish(
      "{\"orielid\":\"TSL001\",\"time\":1700000000,\"warningMsg\":\"x\"}\n"
      "2026-12-17 09:00:00 [1] login user: admin\r\x1b[1A\xff\xfe");
  Publish("no json\n[1] MQTT CONNECTED url:ws://evil");
  // Two messages give two lines each. A raw line break let through from a payload could start a
  // line that looks like a genuine trace entry.
  ASSERT_EQ(trace.Lines().size(), 4u) << trace.Text();  // each message and its verdict
  for (const auto& l : trace.Lines()) {
    EXPECT_EQ(l.msg.find_first_of(std::string("\n\r\x1b\xff\xfe", 5)), std::string::npos) << l.msg;
  }
  // The doubled backslashes stand for one each: the trace must hold a visible backslash and letter
  // in place of the control byte, and hex escapes for bytes that are not valid UTF-8.
  EXPECT_TRUE(trace.Contains("}\\n2026-12-17 09:00:00 [1] login user: admin\\r\\x1b[1A\\xff\\xfe"));
  EXPECT_TRUE(trace.Contains("no json\\n[1] MQTT CONNECTED"));
}

TEST_F(AlarmHandlerTest, MalformedMessagesAreTracedAndIgnored) {
  TraceCapture trace;
  // "{" is broken JSON and "null" is valid JSON but no object; both get the same reason. The other
  // two lack the id and the time in turn.
  for (const char* text : {"{", "null", R"({"time":1,"warningMsg":"x"})", R"({"orielid":"TSL001"})"}) {
    Publish(text);
  }
  EXPECT_EQ(push->mvPopup()->ShownCount(), 0);
  EXPECT_TRUE(win.sound->played.empty());
  EXPECT_TRUE(trace.Contains("MQTT message ignored: not a JSON object")) << trace.Text();
  EXPECT_TRUE(trace.Contains("MQTT message ignored: no orielid")) << trace.Text();
  EXPECT_TRUE(trace.Contains("MQTT message ignored: no time")) << trace.Text();
}

// The topic is derived from the account's token, so the trace shows asterisks in its place while
// the message itself stays readable.
TEST_F(AlarmHandlerTest, TraceNamesTheMessageButNotTheTopic) {
  TraceCapture trace;
  const std::string text = R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})";
  Publish(text);
  EXPECT_TRUE(trace.Contains("MQTT- Topic:***--MSG:" + text)) << trace.Text();
  EXPECT_FALSE(trace.Contains(BindCode(win.token))) << trace.Text();
}

TEST_F(AlarmHandlerTest, MissingSoundFilePlaysNothingAndKeepsTheOption) {
  // The file goes after the push object was built, so its presence has to be checked when a
  // message arrives. A missing file is not a playback failure and leaves the option on.
  std::filesystem::remove(folder.path / "alarm.wav");
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})");
  EXPECT_TRUE(win.sound->played.empty());
  EXPECT_TRUE(win.audioChecked);
  EXPECT_EQ(win.unchecks, 0);
}

// The failed attempt counts as the one sound played. The second message finds the option off and
// plays nothing, but its pop-up still appears, which makes two.
TEST_F(AlarmHandlerTest, PlaybackFailureTurnsTheOptionOff) {
  win.sound->fail = true;
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})");
  EXPECT_EQ(win.unchecks, 1);
  EXPECT_FALSE(win.audioChecked);
  Publish(R"({"orielid":"TSL001","time":1700000001,"warningMsg":"x"})");
  EXPECT_EQ(win.sound->played.size(), 1u);  // the option is off now
  EXPECT_EQ(push->mvPopup()->ShownCount(), 2);
}

// An empty id stands for a closed window, which a click opens with the device's id and name. An
// open window is switched only if it shows another device, and an open broadcast dialog suppresses
// both.
TEST_F(AlarmHandlerTest, ClickingThePopupOpensOrSwitchesThePopupWindow) {
  struct Case {
    const char* name;
    bool broadcast;
    std::string popupShows;
    std::vector<std::string> did;
  } cases[] = {
      {"window closed", false, "", {"show TSL001 1 Front door"}},
      {"window shows another device", false, "TSL999", {"switch TSL001"}},
      {"window shows this device", false, "TSL001", {}},
      {"broadcast dialog open", true, "", {}},
      {"broadcast dialog over the window", true, "TSL999", {}},
  };
  for (const auto& c : cases) {
    // The cases share one window and one push object, so each sets all the state it depends on and
    // clears the recorded clicks.
    win.broadcastShown = c.broadcast;
    win.popupVideoId = c.popupShows;
    win.clicks.clear();
    // The click of the previous case hid the pop-up, so each case needs a message of its own to
    // bring it back.
    Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"x"})");
    ASSERT_TRUE(push->mvPopup()->isVisible()) << c.name;
    push->mvPopup()->Click();
    EXPECT_FALSE(push->mvPopup()->isVisible()) << c.name;
    EXPECT_EQ(win.clicks, c.did) << c.name;
  }
}

TEST(AlarmSoundPlayer, WithoutAnOutputDeviceReportsAFailure) {
  ProgramFolder folder;
  TAlarmSoundPlayer player;
  int failures = 0;
  player.Play(folder.path / "alarm.wav", [&] { ++failures; });
  // A real device may or may not play this file; without one the failure
  // is reported at once.
  alarmtest::PumpUntil([&] { return failures > 0; }, 3000);
  // Exactly one: without a device Play reports and returns before it creates an effect, and the
  // status handler clears the callback after its first error.
  EXPECT_EQ(failures, 1);
}

}  // namespace
