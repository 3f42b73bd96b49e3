/*
 * Drives whole update checks against the fake service and compares what the operator would be
 * shown, what was traced and what the service logged. The fixture starts the service and selects a
 * folder without a language file. A test sets the service's reply, RunChecks starts the checks and
 * runs Qt's events until their finished hooks have been called, and the test then examines the
 * collected Outcome. The tests at the end need no service: they cover the prompt's text and the
 * start of the upgrader.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "fakeupdate_fixture.h"
#include "languagefile.h"
#include "temp_folder.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitcheckupgrade.h"

namespace tessel::update {
namespace {

using nlohmann::json;
using tessel::testing::TempFolder;

constexpr char kKey[] = "Upd@teK3y!1";
constexpr char kBundle[] = "TesselWall2026Client0001";
const QString kNoUpgrade = QStringLiteral("没有可用的版本更新");
const QString kFailed = QStringLiteral("检查更新失败\r\n");

// What the operator is shown.
enum class Shown { kNothing, kUpgrade, kNoUpgrade, kFailed };

struct Upgrade {
  std::string version, description, fileName;
  bool operator==(const Upgrade&) const = default;
};

// Filled by the hooks. One upgrade or message delivered off the UI thread leaves onUiThread false
// for the rest of the run.
struct Outcome {
  std::vector<Upgrade> upgrades;
  std::vector<QString> messages;
  bool onUiThread = true;
};

// Runs checks and the UI thread's events until every check has finished.
Outcome RunChecks(const CheckUpgradeConfig& config, int count = 1) {
  Outcome o;
  // Atomic, so the count is right whichever thread calls finished. The vectors in o have no such
  // protection: they rely on the other hooks running on the UI thread, which onUiThread records.
  std::atomic<int> finished = 0;
  CheckUpgradeHooks hooks;
  hooks.upgrade = [&](const std::string& v, const std::string& d, const std::string& f) {
    o.onUiThread = o.onUiThread && IsUiThread();
    o.upgrades.push_back({v, d, f});
  };
  hooks.showMessage = [&](const QString& text) {
    o.onUiThread = o.onUiThread && IsUiThread();
    o.messages.push_back(text);
  };
  hooks.finished = [&] { ++finished; };
  hooks.text = GetLangConst;
  for (int i = 0; i < count; ++i) TZRCheckUpgrade::CreateThread(config, hooks);
  // The bound only keeps a broken test from hanging.
  // processEvents returns at once when nothing is pending, so each round
  // also yields a little: on a busy machine a check may take seconds.
  for (int i = 0; i < 20000 && finished < count; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked again because the events just processed may have ended the last check, and then no
    // pause is needed. With 2 ms a round, 20000 rounds wait at least 40 seconds before giving up.
    if (finished < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(finished, count) << "a check did not finish";
  return o;
}

class CheckUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLanguageFolder(language_.path());  // no language file: built-in texts
    // A fatal failure here keeps the test body from running, while TearDown still runs and resets
    // the language folder.
    ASSERT_TRUE(fake_.Start({{"sign_key", kKey}, {"app_bundle", kBundle}}));
  }
  void TearDown() override { SetLanguageFolder({}); }
  CheckUpgradeConfig Config() const {
    CheckUpgradeConfig c;
    c.baseUrl = fake_.BaseUrl();
    c.appBundle = kBundle;
    c.signKey = kKey;
    return c;
  }

  TempFolder language_;
  testing::FakeUpdate fake_;
};

const json kNewer = {{"code", 200},
                     {"msg", ""},
                     {"data",
                      {{"havenewversion", true},
                       {"version", "1.2.0.0"},
                       {"description", "fix A\r\nfix B"},
                       {"filename", "tessel-1.2.0.0.zip"}}}};

TEST_F(CheckUpgrade, OutcomesOfTheServiceReplies) {
  // Lays single values over the data of the good reply: with an empty version, havenewversion and
  // filename stay as they were. A null replaces the value and does not remove the key, so the "no
  // file name" row sends "filename": null.
  auto newer = [](json data) {
    json r = kNewer;
    r["data"].update(data);
    return r;
  };
  // A row is a reply, or a fault for one method, with what must come of it. Close cases differ:
  // empty or absent data shows nothing, while havenewversion false or an empty version shows "no
  // upgrade"; a getnonce status of 204 is silent, while 503 is a failure.
  struct Case {
    const char* what;
    json check;   // the checkupgrade reply
    json faults;  // per method
    // When set, the client signs with this key while the service keeps kKey; empty leaves both the
    // same.
    std::string keyOverride;
    Shown shown;
    // Empty when the row expects no particular trace text.
    std::string traced;
    std::string reason;  // the failure's reason contains this
  } cases[] = {
      {"newer version", kNewer, json::object(), "", Shown::kUpgrade, "have new version!!!!-----tessel-1.2.0.0.zip", ""},
      {"no newer version",
       {{"code", 200}, {"data", {{"havenewversion", false}}}},
       json::object(),
       "",
       Shown::kNoUpgrade,
       "find data.havenewversion",
       ""},
      {"empty data",
       {{"code", 200}, {"data", json::object()}},
       json::object(),
       "",
       Shown::kNothing,
       "parse json ok & code=200",
       ""},
      {"no data", {{"code", 200}}, json::object(), "", Shown::kNothing, "parse json ok & code=200", ""},
      {"code 500",
       {{"code", 500}, {"msg", "maintenance"}},
       json::object(),
       "",
       Shown::kFailed,
       "check upgrade fail .....maintenance",
       "code 500, maintenance"},
      {"checkupgrade status 500",
       kNewer,
       {{"checkupgrade", {{"status", 500}}}},
       "",
       Shown::kFailed,
       "",
       "HTTP status 500"},
      {"checkupgrade malformed",
       kNewer,
       {{"checkupgrade", {{"body", "{\"code\":2"}}}},
       "",
       Shown::kFailed,
       "",
       "not a JSON object"},
      {"checkupgrade dropped", kNewer, {{"checkupgrade", {{"drop", true}}}}, "", Shown::kFailed, "", "checkupgrade"},
      {"getnonce status 503", kNewer, {{"getnonce", {{"status", 503}}}}, "", Shown::kFailed, "", "HTTP status 503"},
      {"getnonce status 204", kNewer, {{"getnonce", {{"status", 204}}}}, "", Shown::kNothing, "", ""},
      {"getnonce malformed",
       kNewer,
       {{"getnonce", {{"body", "{\"request_id\":"}}}},
       "",
       Shown::kFailed,
       "",
       "without request_id and nonce"},
      {"getnonce dropped", kNewer, {{"getnonce", {{"drop", true}}}}, "", Shown::kFailed, "", "getnonce"},
      {"signed with another key", kNewer, json::object(), "Other!Key!1", Shown::kFailed, "", "HTTP status 403"},
      {"file name with a path", newer({{"filename", "../tessel.zip"}}), json::object(), "", Shown::kFailed,
       "refused update file name ../tessel.zip", "../tessel.zip"},
      {"empty version", newer({{"version", ""}}), json::object(), "", Shown::kNoUpgrade, "", ""},
      {"no file name", newer({{"filename", nullptr}}), json::object(), "", Shown::kFailed, "", "filename"},
      {"havenewversion not true or false", newer({{"havenewversion", "yes"}}), json::object(), "", Shown::kFailed, "",
       "havenewversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one running service, so reply, faults and log are set anew for each;
    // otherwise the faults or log entries of one row would count in the next.
    fake_.SetCheck(c.check);
    fake_.SetFaults(c.faults);
    fake_.ClearLog();
    TraceCapture trace;
    CheckUpgradeConfig config = Config();
    if (!c.keyOverride.empty()) config.signKey = c.keyOverride;
    const Outcome o = RunChecks(config);
    EXPECT_TRUE(o.onUiThread);
    if (c.shown == Shown::kUpgrade) {
      EXPECT_EQ(o.upgrades, (std::vector<Upgrade>{{"1.2.0.0", "fix A\r\nfix B", "tessel-1.2.0.0.zip"}}));
    } else {
      EXPECT_TRUE(o.upgrades.empty());
    }
    if (c.shown == Shown::kFailed) {
      // A failure is never shown as "no update available".
      ASSERT_EQ(o.messages.size(), 1u);
      // The reason comes after the fixed text, and rows give just a part of it, so the start and
      // the contents are tested separately.
      EXPECT_TRUE(o.messages[0].startsWith(kFailed)) << o.messages[0].toStdString();
      EXPECT_TRUE(o.messages[0].contains(QString::fromStdString(c.reason))) << o.messages[0].toStdString();
    } else {
      // kNoUpgrade gives exactly one message; kUpgrade and kNothing must give none.
      EXPECT_EQ(o.messages, c.shown == Shown::kNoUpgrade ? std::vector<QString>{kNoUpgrade} : std::vector<QString>{});
    }
    if (!c.traced.empty()) {
      EXPECT_TRUE(trace.Contains(c.traced)) << trace.Text();
    }
    // The signed text ends with the key, so finding the key in the trace would give away that the
    // text was written there.
    EXPECT_FALSE(trace.Contains(config.signKey)) << "the signed text was traced";
    // Whatever the fake saw was in order and correctly signed, unless the key was wrong.
    for (const auto& entry : fake_.Log()) {
      // These entries were answered by the row's own fault, so they hold no verdict on the
      // signature.
      if (entry["verdict"] == "fault" || entry["verdict"] == "dropped") continue;
      // The getnonce request carries no signature. With the wrong key it is therefore still "ok",
      // and the request after it gets "bad signature".
      const bool wrongSign = !c.keyOverride.empty() && entry["method"] != "getnonce";
      EXPECT_EQ(entry["verdict"], wrongSign ? "bad signature" : "ok") << entry.dump();
    }
  }
}

TEST_F(CheckUpgrade, ServiceOutOfReachShowsTheFailure) {
  // A loopback port the system picked and nobody listens on any more.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system choose a free port; getsockname then reads
  // back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  CheckUpgradeConfig config = Config();
  // sin_port is in network byte order. Without ntohs, port 8080 (0x1F90) would read as 36895
  // (0x901F) on a little-endian machine.
  config.baseUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  const Outcome o = RunChecks(config);
  EXPECT_TRUE(o.upgrades.empty());
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_TRUE(o.messages[0].startsWith(kFailed)) << o.messages[0].toStdString();
  // The nonce is asked for first, so that is the request the reason has to name.
  EXPECT_TRUE(o.messages[0].contains("getnonce")) << o.messages[0].toStdString();
}

TEST_F(CheckUpgrade, SeveralChecksAtOnceEachReport) {
  fake_.SetCheck(kNewer);
  const Outcome o = RunChecks(Config(), 3);
  EXPECT_EQ(o.upgrades.size(), 3u);
  EXPECT_TRUE(o.messages.empty());
  // A nonce handed out and not used would keep this count above 0.
  EXPECT_EQ(fake_.State()["nonces"], 0) << "each check used its own nonce";
}

TEST_F(CheckUpgrade, TheLanguageFileReplacesTheMessages) {
  testing::WriteText(language_ / "language.dat",
                     "[const]\nNOUPGRADE=No update available\nCHECKUPGRADEFAIL=Update check failed\n");
  // SetUp named the same folder while it was empty; it is named again now that language.dat is
  // there, before a check asks for its texts.
  SetLanguageFolder(language_.path());
  fake_.SetCheck({{"code", 200}, {"data", {{"havenewversion", false}}}});
  Outcome o = RunChecks(Config());
  EXPECT_EQ(o.messages, std::vector<QString>{QStringLiteral("No update available")});
  fake_.SetCheck({{"code", 500}, {"msg", "down"}});
  o = RunChecks(Config());
  // The file's text has no line break, so the one in the message is put between the text and the
  // reason.
  EXPECT_EQ(o.messages, std::vector<QString>{QStringLiteral("Update check failed\r\ncheckupgrade: code 500, down")});
}

TEST(UpgradePrompt, TextAroundTheDescription) {
  TempFolder language;
  SetLanguageFolder(language.path());
  // The folder is empty, so the built-in texts are expected; the description keeps its own line
  // break.
  EXPECT_EQ(UpgradePromptText("1.2.0.0", "line 1\r\nline 2", GetLangConst),
            QStringLiteral("有新版本1.2.0.0\r\n更新点：\r\nline 1\r\nline 2\r\n是否确认更新?"));
  SetLanguageFolder({});
}

TEST(UpgradePrompt, TextsComeFromTheGivenLanguageOrAreBuiltIn) {
  // Returns the key in brackets and ignores the built-in text, so the result shows which key
  // supplies each piece and where it stands.
  const LangText keys = [](const QString& key, const QString&) { return "<" + key + ">"; };
  EXPECT_EQ(UpgradePromptText("1.2.0.0", "d", keys),
            QStringLiteral("<HAVEUPGRADE>1.2.0.0\r\n<UPDATEPOINT>\r\nd\r\n<CONFIRMUPDATE>"));
  EXPECT_EQ(UpgradePromptText("1.2.0.0", "d"), QStringLiteral("有新版本1.2.0.0\r\n更新点：\r\nd\r\n是否确认更新?"));
}

TEST(StartUpgrader, PassesTheClientIdentifierAndTheFileName) {
  TempFolder dir;
  // Stands in for the upgrader and writes its arguments one to a line, so a split or added
  // argument would show as another line. The rename makes args.txt appear complete, and the wait
  // below cannot read it half-written.
  testing::WriteText(
      dir / "tesselupgrade",
      "#!/bin/sh\ncd \"$(dirname \"$0\")\" && printf '%s\\n' \"$@\" > args.tmp && mv args.tmp args.txt\n");
  // Without the execute permission the script could not be started through its "#!" line.
  std::filesystem::permissions(dir / "tesselupgrade", std::filesystem::perms::owner_all);
  // The spaces and the "$(x)" would be split or expanded if the name went through a shell; it must
  // arrive as one unchanged argument.
  const process::ExecResult r = StartUpgrader("tessel 1.2 $(x).zip", dir.path());
  ASSERT_TRUE(r.started) << r.error;
  // started tells of the launch and not of the script's end, so the file is waited for: 2000
  // rounds of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir / "args.txt"); ++i) usleep(5000);
  EXPECT_EQ(testing::ReadText(dir / "args.txt"), std::to_string(getpid()) + "\ntessel 1.2 $(x).zip\n");

  // A folder that does not exist has to be reported as a failed start.
  EXPECT_FALSE(StartUpgrader("x.zip", dir / "missing").started);
}

}  // namespace
}  // namespace tessel::update
