// The upgrader in this process against the fake update service, with the
// stand-in program as the client to be ended and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <atomic>
#include <sstream>

#include "fakeupdate_fixture.h"
#include "process.h"
#include "standin_support.h"
#include "temp_folder.h"
#include "unitmain.h"
#include "zip_writer.h"

namespace tessel::upgrader {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;

// Both sides sign with this key: the fake service gets it as sign_key and RunUpgrader passes it by
// default, so a run given another key is answered with "bad signature".
constexpr char kKey[] = "Upgr@deK3y!";

// A file's permissions in octal, "-" when it is missing.
std::string Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "-";
  std::ostringstream s;
  // The mask drops the file type bits: a regular file's 0100644 prints as "644".
  s << std::oct << (st.st_mode & 07777);
  return s.str();
}

// What one run leaves behind for the checks. maximum and value stay -1 when the killSelf hook
// never ran. All of it is final once RunUpgrader returns, because the window's destructor joins
// the worker thread.
struct UpgradeRun {
  int rc = -1;
  std::vector<QString> messages;
  bool windowAtMessage = false;  // the window was showing when a message came
  std::atomic<bool> killedSelf = false;
  int maximum = -1, value = -1;  // the progress bar when the upgrader ended itself
  bool closeButton = true;
  QString caption;
};

// The service and the archives are made once for the suite, while each test gets its own program
// folder and running client. Tests that go through a table call TearDown and SetUp by hand between
// cases, so the two must work repeatedly within one test.
class Upgrader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder;
    const std::string client = ReadText(TESSEL_STANDIN);
    // Stored writable by everyone, as some archivers leave them.
    ASSERT_TRUE(testing::WriteZip(*files_ / "tessel-2.zip",
                                  {{kClientFileName, client, 0777}, {"data/readme.txt", "v2", 0666}}));
    // What Python's zipfile writes with ZIP_BZIP2, which minizip cannot inflate.
    ASSERT_TRUE(testing::WritePythonZip(
        *files_ / "bzip2.zip", {{kClientFileName, client, 0755, "bzip2"}, {"data/readme.txt", "v2", -1, "bzip2"}}));
    // The good entry comes first, so the test can tell that a bad entry further on keeps back the
    // ones before it too. Seen from app_, "../evil.txt" would be root_/evil.txt.
    ASSERT_TRUE(testing::WriteZip(*files_ / "slip.zip", {{"data/readme.txt", "v2"}, {"../evil.txt", "evil"}}));
    ASSERT_TRUE(testing::WriteZip(*files_ / "noclient.zip", {{"data/readme.txt", "v2"}}));
    // The client as a link, stored as one by Info-ZIP's -y.
    const fs::path linked = *files_ / "linked";
    fs::create_directories(linked / "data");
    WriteText(linked / "data" / "readme.txt", "v2");
    fs::create_symlink("/bin/sh", linked / kClientFileName);
    // link.zip lies beside the packed folder and not in it, so "." does not take in the archive
    // itself.
    ASSERT_TRUE(testing::RunInfoZip(linked, {"-q", "-r", "-y", (*files_ / "link.zip").string(), "."}));
    fake_ = new testing::FakeUpdate;
    ASSERT_TRUE(fake_->Start({{"sign_key", kKey},
                              {"app_bundle", "B"},
                              {"files",
                               {{"tessel-2.zip", {{"path", (*files_ / "tessel-2.zip").string()}}},
                                {"slip.zip", {{"path", (*files_ / "slip.zip").string()}}},
                                {"noclient.zip", {{"path", (*files_ / "noclient.zip").string()}}},
                                {"bzip2.zip", {{"path", (*files_ / "bzip2.zip").string()}}},
                                {"link.zip", {{"path", (*files_ / "link.zip").string()}}},
                                {"notzip.zip", {{"text", "not a zip archive"}}}}}}));
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete files_;
  }

  // The wait makes this client the first start on record, so a restart by the upgrader is the
  // second. Faults and log are cleared because the suite shares one service.
  void SetUp() override {
    app_ = root_ / "app";
    fs::create_directories(app_);
    testing::CopyStandin(TESSEL_STANDIN, app_, kClientFileName);
    client_ = testing::SpawnChild(app_ / kClientFileName);
    ASSERT_EQ(testing::WaitStarted(app_, 1).size(), 1u);
    WriteText(app_ / "option.ini", "[option]\nupdateurl=" + fake_->BaseUrl() + "\n");
    fake_->SetFaults(json::object());
    fake_->ClearLog();
  }

  void TearDown() override {
    // Every stand-in still running: the original client and restarted ones.
    for (pid_t pid : testing::StartedPids(app_)) process::KillTask(kClientFileName, pid);
    // A test that has already waited for its client sets client_ to -1, since a child can be
    // waited for only once.
    if (client_ > 0) testing::WaitChild(client_);
  }

  // Runs the upgrader with these arguments until its window closes or it ends itself.
  void RunUpgrader(UpgradeRun& run, const std::vector<std::string>& args, const std::string& key = kKey,
                   const std::string& caFile = {}) {
    UpgraderOptions o;
    o.http.caFile = caFile;
    o.programFolder = app_;
    o.signKey = key;
    o.restartDelayMs = 0;
    o.messageBox = [&run](const QString& text) {
      run.messages.push_back(text);
      // frmMain is still null when the arguments are refused, as no window has been made by then.
      run.windowAtMessage = frmMain != nullptr && frmMain->isVisible();
    };
    // The real action would end the test process. The hook closes the window instead, which emits
    // closed() and so ends the event loop in RunUpgrader.
    o.killSelf = [&run] {
      run.killedSelf = true;
      // The hook runs on the worker thread, where widgets must not be touched, so the reading is
      // queued to the window's thread. It lands behind the progress updates the worker queued
      // earlier, so the bar shows its final state.
      QMetaObject::invokeMethod(
          frmMain,
          [&run] {
            run.maximum = frmMain->pbProgress->maximum();
            run.value = frmMain->pbProgress->value();
            run.closeButton = frmMain->windowFlags().testFlag(Qt::WindowCloseButtonHint);
            run.caption = frmMain->windowTitle();
            frmMain->close();
          },
          Qt::QueuedConnection);
    };
    int argc = 1;
    char name[] = "tesselupgrade";
    char* argv[] = {name, nullptr};
    // Qualified, because the plain name would find this member function. The QApplication made in
    // main already exists, so argc and argv are not used for one.
    run.rc = upgrader::RunUpgrader(argc, argv, args, std::move(o));
  }

  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& e : fake_->Log()) out.push_back(e.value("method", "") + ":" + e["verdict"].get<std::string>());
    return out;
  }

  static TempFolder* files_;
  static testing::FakeUpdate* fake_;
  TempFolder root_;
  fs::path app_;
  pid_t client_ = -1;
};

TempFolder* Upgrader::files_ = nullptr;
testing::FakeUpdate* Upgrader::fake_ = nullptr;

// The arguments are checked before the window is made, and it is the window's constructor that
// ends the client, so the client must survive both runs.
TEST_F(Upgrader, FewerThanTwoArgumentsShowErrorParameterAndNoWindow) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{std::to_string(client_)}}) {
    UpgradeRun run;
    RunUpgrader(run, args);
    EXPECT_EQ(run.messages, std::vector<QString>{"Error Parameter!"});
    EXPECT_FALSE(run.windowAtMessage);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    EXPECT_NE(run.rc, 0);
  }
  EXPECT_TRUE(testing::ProcessExists(client_)) << "nothing was ended";
  EXPECT_TRUE(Methods().empty()) << "nothing was asked";
}

TEST_F(Upgrader, EndsTheClientUnpacksTheUpdateAndStartsTheClientAgain) {
  const std::string zip = ReadText(*files_ / "tessel-2.zip");
  // The bar counts whole KiB, so the archive must be several KiB long for its maximum to differ
  // clearly from the 0 of a reply without length.
  ASSERT_GT(zip.size(), 4096u);
  struct Case {
    const char* what;
    std::string pidArg;  // "client" for the running client's identifier
    bool oldArchive;     // tmp/<file> exists already, longer than the new one
    json faults;
    bool clientEnded;
    // The archive's size in KiB rounded down, so 5000 bytes would give 4. Without a length the
    // maximum is 0, and the value is clamped to it.
    int maximum;
  } cases[] = {
      {"plain run", "client", false, json::object(), true, static_cast<int>(zip.size() / 1024)},
      {"archive already in tmp", "client", true, json::object(), true, static_cast<int>(zip.size() / 1024)},
      {"reply without length", "client", false, {{"downloadfile", {{"nolength", true}}}}, true, 0},
      {"identifier not a number", "12abc", false, json::object(), false, static_cast<int>(zip.size() / 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest has set up only once for the whole table. TearDown finds the running programs through
    // app_, so it must come before the folder is removed.
    TearDown();
    fs::remove_all(app_);
    SetUp();
    if (c.oldArchive) {
      fs::create_directories(app_ / "tmp");
      // Twice the new length: if the download did not truncate the file, a tail of 'o' would
      // remain and the comparison with zip would fail.
      WriteText(app_ / "tmp" / "tessel-2.zip", std::string(zip.size() * 2, 'o'));
    }
    fake_->SetFaults(c.faults);
    UpgradeRun run;
    RunUpgrader(run, {c.pidArg == "client" ? std::to_string(client_) : c.pidArg, "tessel-2.zip"});

    EXPECT_TRUE(run.messages.empty()) << run.messages.front().toStdString();
    EXPECT_TRUE(run.killedSelf);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"getnonce:ok", "downloadfile:ok"}));
    EXPECT_EQ(ReadText(app_ / "tmp" / "tessel-2.zip"), zip) << "the archive stays in tmp";
    EXPECT_EQ(ReadText(app_ / "data" / "readme.txt"), "v2");
    EXPECT_EQ(ReadText(app_ / kClientFileName), ReadText(TESSEL_STANDIN));
    // The entries are stored as 0777 and 0666; without the write bits for group and others (022)
    // they become 755 and 644.
    EXPECT_EQ(Mode(app_ / kClientFileName), "755") << "writable by the owner alone";
    EXPECT_EQ(Mode(app_ / "data" / "readme.txt"), "644") << "writable by the owner alone";
    EXPECT_EQ(run.maximum, c.maximum);
    EXPECT_EQ(run.value, c.maximum);
    EXPECT_FALSE(run.closeButton);
    EXPECT_EQ(run.caption, "Upgrading...............");
    if (c.clientEnded) {
      EXPECT_EQ(testing::WaitChild(client_), "signal 9");
      client_ = -1;
    } else {
      EXPECT_TRUE(testing::ProcessExists(client_));
    }
    const auto started = testing::WaitStarted(app_, 2);
    ASSERT_EQ(started.size(), 2u) << "the client was not started again";
    EXPECT_EQ(process::ExecutableName(started[1]), kClientFileName);
  }
}

// However early the failure, the client has been ended already, because the window's constructor
// does that before the worker starts. Each case expects one message, a closed window and no
// restart.
TEST_F(Upgrader, FailuresShowUpdateFailAndLeaveTheClientEnded) {
  struct Case {
    const char* what;
    std::string file;
    json faults;
    std::string key;
    // Shows how far the run came: an empty list means the name was refused before a request was
    // sent. A verdict "ok" is not success, as the unknown file and the unusable archives have it
    // too.
    std::vector<std::string> methods;  // what the service saw
  } cases[] = {
      {"nonce status 500", "tessel-2.zip", {{"getnonce", {{"status", 500}}}}, kKey, {"getnonce:fault"}},
      {"nonce malformed", "tessel-2.zip", {{"getnonce", {{"body", "{\"nonce\""}}}}, kKey, {"getnonce:fault"}},
      {"nonce dropped", "tessel-2.zip", {{"getnonce", {{"drop", true}}}}, kKey, {"getnonce:dropped"}},
      {"download status 500",
       "tessel-2.zip",
       {{"downloadfile", {{"status", 500}}}},
       kKey,
       {"getnonce:ok", "downloadfile:fault"}},
      {"download dropped",
       "tessel-2.zip",
       {{"downloadfile", {{"drop", true}}}},
       kKey,
       {"getnonce:ok", "downloadfile:dropped"}},
      {"unknown file", "missing.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"signed with another key",
       "tessel-2.zip",
       json::object(),
       "Other!Key!1",
       {"getnonce:ok", "downloadfile:bad signature"}},
      {"not a ZIP archive", "notzip.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"entry leading outside", "slip.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"bzip2 entries", "bzip2.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"the client as a symbolic link", "link.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"client missing after the update", "noclient.zip", json::object(), kKey, {"getnonce:ok", "downloadfile:ok"}},
      {"file name with a path", "../tessel-2.zip", json::object(), kKey, {}},
      {"file name in a folder", "x/tessel-2.zip", json::object(), kKey, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(app_);
    SetUp();
    // The archive brings no client, so the old one must go as well or it would be there to start.
    // The process already running outlives its file.
    if (c.file == "noclient.zip") fs::remove(app_ / kClientFileName);
    fake_->SetFaults(c.faults);
    UpgradeRun run;
    RunUpgrader(run, {std::to_string(client_), c.file}, c.key);
    EXPECT_EQ(run.messages, std::vector<QString>{"Update Fail!"});
    EXPECT_TRUE(run.windowAtMessage);
    EXPECT_FALSE(run.killedSelf);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "the window closed";
    EXPECT_EQ(Methods(), c.methods);
    EXPECT_EQ(testing::WaitChild(client_), "signal 9");
    client_ = -1;
    EXPECT_EQ(testing::StartedPids(app_).size(), 1u) << "the client was started again";
    // Here the test took the client away itself, and the archive can be unpacked before the start
    // fails, so neither check applies.
    if (c.file != "noclient.zip") {
      EXPECT_FALSE(fs::exists(app_ / "data" / "readme.txt")) << "nothing unpacked";
      EXPECT_EQ(ReadText(app_ / kClientFileName), ReadText(TESSEL_STANDIN)) << "the client was not replaced";
    }
    EXPECT_FALSE(fs::exists(app_ / kWorkFolderName));
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(root_ / "tessel-2.zip"));
  }
}

TEST_F(Upgrader, AnHttpsUpdateAddressIsVerifiedAndUsed) {
  testing::FakeUpdate tls;
  ASSERT_TRUE(tls.Start({{"sign_key", kKey},
                         {"app_bundle", "B"},
                         {"files", {{"tessel-2.zip", {{"path", (*files_ / "tessel-2.zip").string()}}}}}},
                        true));
  // Replaces the address SetUp wrote; the window reads option.ini anew in each run.
  WriteText(app_ / "option.ini", "[option]\nupdateurl=" + tls.BaseUrl() + "\n");
  UpgradeRun untrusted;
  // Identifier 0 stands in for the client's, so client_ stays alive for the second run to end.
  RunUpgrader(untrusted, {"0", "tessel-2.zip"});  // the system's CAs do not know the test CA
  EXPECT_EQ(untrusted.messages, std::vector<QString>{"Update Fail!"});
  EXPECT_FALSE(fs::exists(app_ / "data" / "readme.txt"));

  UpgradeRun run;
  RunUpgrader(run, {std::to_string(client_), "tessel-2.zip"}, kKey, tls.CaFile());
  EXPECT_TRUE(run.messages.empty());
  EXPECT_TRUE(run.killedSelf);
  EXPECT_EQ(ReadText(app_ / "data" / "readme.txt"), "v2");
  EXPECT_EQ(testing::WaitChild(client_), "signal 9");
  client_ = -1;
  EXPECT_EQ(testing::WaitStarted(app_, 2).size(), 2u);
}

// The worker puts back an interrupted installation before its first request. The failing download
// therefore shows the recovery alone, and the good update shows that a new installation can follow
// it.
TEST_F(Upgrader, AnUpdateEndedPartWayIsPutBackBeforeTheNextOne) {
  // The installation of an update with a new readme and a broken client,
  // killed after the client was moved into place.
  TempFolder other;
  ASSERT_TRUE(testing::WriteZip(
      other / "half.zip", {{kClientFileName, "broken", 0755}, {"data/readme.txt", "half"}, {"lib/half.so", "half"}}));
  // The trial works on a copy of app_, so the folder itself stays as it is. The position of a step
  // in this list is the number InstallKilledAtStep counts to.
  const std::vector<std::string> steps = testing::InstallSteps(other / "half.zip", app_);
  const auto in = std::find(steps.begin(), steps.end(), std::string("in ") + kClientFileName);
  ASSERT_NE(in, steps.end());
  struct Case {
    const char* what;
    json faults;
    bool succeeds;
  } cases[] = {{"a failing download", {{"downloadfile", {{"status", 500}}}}, false},
               {"a good update", json::object(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(app_);
    SetUp();
    const testing::Snapshot installed = testing::TakeSnapshot(app_);
    ASSERT_EQ(testing::InstallKilledAtStep(other / "half.zip", app_, static_cast<int>(in - steps.begin())), "killed");
    ASSERT_EQ(ReadText(app_ / kClientFileName), "broken");

    fake_->SetFaults(c.faults);
    UpgradeRun run;
    RunUpgrader(run, {std::to_string(client_), "tessel-2.zip"});
    EXPECT_EQ(run.killedSelf, c.succeeds);
    EXPECT_FALSE(fs::exists(app_ / "lib")) << "the killed installation's new files are gone";
    EXPECT_FALSE(fs::exists(app_ / kWorkFolderName));
    EXPECT_EQ(ReadText(app_ / kClientFileName), ReadText(TESSEL_STANDIN));
    if (c.succeeds) {
      EXPECT_EQ(ReadText(app_ / "data" / "readme.txt"), "v2");
      EXPECT_EQ(testing::WaitStarted(app_, 2).size(), 2u);
    } else {
      testing::Snapshot now = testing::TakeSnapshot(app_);
      // The download opens its file in tmp before the reply arrives, so both exist even after a
      // status 500. started.log is left out on both sides, as it is no part of the installation.
      now.erase("tmp");
      now.erase("tmp/tessel-2.zip");
      now.erase("started.log");
      testing::Snapshot before = installed;
      before.erase("started.log");
      EXPECT_EQ(now, before);
    }
    EXPECT_EQ(testing::WaitChild(client_), "signal 9");
    client_ = -1;
  }
}

}  // namespace
}  // namespace tessel::upgrader
