// The program as BuildProgram puts it together, end to end against the device
// simulator (real SDK, relay and a device reached by address), the fake cloud
// services and the fake object storage: sign-in fills both trees and connects
// every device with its right password, the device-list export, the cloud's
// groups become the group file, a group rotation cycles the tiles on the test
// clock, a group played alone and the pop-up window's hand-over with the
// rotation, the plain loop pages, the pop-up window lists the day's alarms,
// counts people, searches a day and plays it back for a pre-connected camera,
// closing during the loop stops it first, and the library-loop mode.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "clock.h"
#include "fakecloud_fixture.h"
#include "fakeoss_fixture.h"
#include "groupvideo.h"
#include "loaddevdata.h"
#include "nexasdk.h"
#include "panel_fixture.h"
#include "simulator.hpp"
#include "tracelog.h"
#include "treerow.h"
#include "unitBackendService.h"
#include "unitdevcontrol.h"
#include "unitgroup.h"
#include "unitloopgroup.h"
#include "unitpopupvideo.h"
#include "zrtimebar.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

// The client's clock with real time and waits, whose time of day a test moves
// forward (the group rotation reads its switches from it).
class ShiftClock final : public Clock {
 public:
  int64_t NowMs() override { return sys_.NowMs(); }
  int64_t UnixSeconds() override { return sys_.UnixSeconds() + shift_.load(); }
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override {
    return sys_.WaitUntil(m, cv, deadlineMs, pred);
  }
  void Shift(int64_t seconds) { shift_ += seconds; }

 private:
  SystemClock sys_;
  std::atomic<int64_t> shift_{0};
};

constexpr char kToken[] = "0f1e2d3c4b5a69788796a5b4ACCT0001";  // its folder: "ACCT0001"
constexpr char kListedExclusive[] = "abc123";                  // the exclusively bound device's listed password

json Video() { return json{{"width", 320}, {"height", 180}, {"fps", 10}}; }

// The simulator's devices: an exclusively bound camera (whose password is the
// derived one), a plain camera, a two-channel recorder, all reached through
// the relay, and a camera reached by address only.
std::string SimulatorConfig() {
  const std::string derived =
      DerivedDevicePassword("EXCL01", kListedExclusive, TModelConfig::DefaultDevicePasswordSalt());
  json devices = json::array();
  devices.push_back({{"id", "EXCL01"},
                     {"password", derived},
                     {"title", "Door"},
                     {"model", "IPC-740"},
                     {"people_counts", {4, 7, 1}},
                     {"sub", Video()},
                     {"main", Video()},
                     {"recordings", {{"days", 1}, {"per_day", 24}, {"length_s", 900}, {"types", {1, 4}}}}});
  devices.push_back({{"id", "CAM02"}, {"password", "pw0002"}, {"title", "Yard"}, {"sub", Video()}, {"main", Video()}});
  devices.push_back(
      {{"id", "NVR03"},
       {"type", "recorder"},
       {"channels", 2},
       {"password", "pw0003"},
       {"model", "XVR-4"},
       {"sub", Video()},
       {"main", Video()},
       {"recorder_channels", {{{"enabled", true}, {"connected", true}}, {{"enabled", true}, {"connected", true}}}}});
  devices.push_back({{"id", "IPCAM4"},
                     {"password", "pw0004"},
                     {"title", "Lobby"},
                     {"relay", false},
                     {"port", 0},
                     {"sub", Video()},
                     {"main", Video()}});
  return json{{"relay_port", 0}, {"control_port", -1}, {"loop_seconds", 1}, {"devices", devices}}.dump();
}

class ProgramTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    scopedClock = std::make_unique<ScopedClock>(clock);
    devsim::SimConfig cfg;
    std::string error;
    ASSERT_TRUE(devsim::parseConfig(SimulatorConfig(), static_cast<int64_t>(std::time(nullptr)), cfg, error)) << error;
    sim = std::make_unique<devsim::Simulator>(cfg);
    ASSERT_TRUE(sim->start(error)) << error;
    setenv("NEXA_RELAY", ("127.0.0.1:" + std::to_string(sim->relayPort())).c_str(), 1);
    setenv("NEXA_TIMEOUT_MS", "3000", 1);
    SetNexaSdk(nullptr);
    ipPort = std::to_string(sim->devicePort("IPCAM4"));
    TraceSink sink;
    if (std::getenv("TESSEL_TEST_TRACE"))
      sink = [](const std::string& m, int) { std::fprintf(stderr, "%s\n", m.c_str()); };
    previousSink = SetTraceSink(sink);
  }
  void TearDown() override {
    // The workers read the clock until they end with the window.
    window.reset();
    scopedClock.reset();
    SetTraceSink(previousSink);
    sim.reset();
    PanelFixture::TearDown();
  }

  std::string IPCameraID() const { return "127.0.0.1:" + ipPort; }

  json CloudScenario() const {
    json accountDevices = {"EXCL01", "CAM02", "NVR03"};
    for (const auto& d : extraDevices) accountDevices.push_back(d["orielid"]);
    json account = {
        {"user", "alice"},
        {"password", "plain"},
        {"token", kToken},
        {"devices", accountDevices},
        {"groups",
         {{{"group_id", 31}, {"name", "Cloud yard"}, {"cameralist", {{{"orielid", "CAM02"}, {"channel", 0}}}}},
          {{"group_id", 32},
           {"name", "Cloud recorder"},
           {"cameralist", {{{"orielid", "NVR03"}, {"channel", 0}}, {{"orielid", "NVR03"}, {"channel", 1}}}}}}},
        {"private_store",
         {{"ipList",
           {{{"orielid", "127.0.0.1"},
             {"port", ipPort},
             {"pwd", "pw0004"},
             {"nickname", "Lobby"},
             {"channel_count", 1}}}}}}};
    json devices = json::array();
    devices.push_back({{"orielid", "EXCL01"},
                       {"device_id", 101},
                       {"nickname", "Door"},
                       {"device_password", kListedExclusive},
                       {"monopoly", 1},
                       {"serial_id", "ZRA0001"},
                       {"channel_count", 1},
                       {"cameralist", {{{"camera_id", 1010}, {"name", "CH1"}}}}});
    devices.push_back({{"orielid", "CAM02"},
                       {"device_id", 102},
                       {"nickname", "Yard"},
                       {"device_password", "pw0002"},
                       {"channel_count", 1},
                       {"cameralist", {{{"camera_id", 1020}, {"name", "CH1"}}}}});
    devices.push_back(
        {{"orielid", "NVR03"},
         {"device_id", 103},
         {"nickname", "Recorder"},
         {"device_password", "pw0003"},
         {"channel_count", 2},
         {"status", 3},
         {"cameralist", {{{"camera_id", 1030}, {"name", "Hall"}}, {{"camera_id", 1031}, {"name", "Stairs"}}}}});
    for (const auto& d : extraDevices) devices.push_back(d);
    // One alarm of the exclusive camera today, a minute ago (or just after
    // midnight).
    const int64_t midnight = QDate::currentDate().startOfDay().toSecsSinceEpoch();
    const int64_t alarm = std::max<int64_t>(midnight + 1, std::time(nullptr) - 60);
    // The program's own application values, as a settings file without
    // them leaves it: the cloud and the storage-token node know one API code.
    const SettingsConfig builtIn = SettingsConfig::Defaults();
    return {{"app_bundle", builtIn.appBundle},
            {"api_code", builtIn.apiCode},
            {"status_app_id", "STAT0123456789abcdefghij"},
            {"expire_in", 7200},
            {"accounts", {account}},
            {"devices", devices},
            {"messages", {{{"orielid", "EXCL01"}, {"time", alarm}, {"type", "pir"}}}}};
  }

  // The account's group file: "Front" (the exclusive camera and the plain
  // one) and "Back" (both recorder channels and the camera by address) with
  // a nested empty "Inner".
  std::string GroupFile() const {
    json front = {{"groupid", 11},
                  {"name", "Front"},
                  {"cameralist",
                   {{{"orielid", "EXCL01"}, {"channel", 0}, {"name", "Door"}},
                    {{"orielid", "CAM02"}, {"channel", 0}, {"name", "Yard"}}}}};
    json back = {{"groupid", 12},
                 {"name", "Back"},
                 {"cameralist",
                  {{{"orielid", "NVR03"}, {"channel", 0}, {"name", "Hall"}},
                   {{"orielid", "NVR03"}, {"channel", 1}, {"name", "Stairs"}},
                   {{"orielid", IPCameraID()}, {"channel", 0}, {"name", "Lobby"}}}},
                 {"grouplist", {{{"groupid", 13}, {"name", "Inner"}, {"cameralist", json::array()}}}}};
    return json{{"grouplist", {front, back}}}.dump();
  }

  static constexpr char kGroupObject[] = "groups/tessel/ACCT0001/group3.json";

  // Starts the fake services (with or without the group file in storage),
  // makes the program against them and signs in. Every service the program
  // asks is one of the fakes: the SIM-card and log services are those of
  // the storage fake, named in option.ini, which knows the program's own
  // keys (ossScenario adds its SIM cards and battery logs).
  TfrmMain& SignIn(bool withGroupFile, const std::string& options = {}, const json& cloudFaults = {},
                   const std::function<void()>& beforeSignIn = {}) {
    EXPECT_TRUE(cloud.Start(CloudScenario()));
    if (!cloudFaults.is_null()) cloud.SetFaults(cloudFaults);
    json objects = json::object();
    if (withGroupFile) objects[kGroupObject] = {{"text", GroupFile()}};
    const BackendConfig lookUps;
    json storage = {{"api_code", SettingsConfig::Defaults().apiCode},
                    {"buckets", {"groups"}},
                    {"objects", objects},
                    {"sim_app_id", lookUps.simAppId},
                    {"sim_salt", lookUps.simSalt},
                    {"log_key_id", lookUps.logKeyId},
                    {"log_key_secret", lookUps.logKeySecret}};
    storage.update(ossScenario);
    EXPECT_TRUE(oss.Start(storage));
    std::ofstream(folder.path() / "option.ini")
        << "[option]\nroot=Home\ndefaultmode=2\n"
        << "simurl=https://localhost:" << oss.Port("sim") << "/IotCardManage/getTrafficBalance\n"
        << "logproject=http://localhost:" << oss.Port("log") << "\ncafile=" << oss.CaFile() << "\n"
        << options;
    TMainWindowConfig c = Config();
    c.oriel = cloud.Config();
    c.newWorker = nullptr;          // real workers on the real SDK
    c.groupFileTransfer = nullptr;  // the group file goes through object storage
    c.ossConfig.nodeBase = "http://127.0.0.1:" + std::to_string(oss.Port("node"));
    c.ossConfig.endpoint = "localhost:" + std::to_string(oss.Port("oss"));
    c.ossConfig.bucket = "groups";
    trap.pass = true;
    TfrmMain& w = Make(c);
    if (beforeSignIn) beforeSignIn();
    Panel().edtUser->setEditText("alice");
    Panel().edtPwd->setText("plain");
    Panel().btnLoginClick();
    return w;
  }

  TZRCamera* Cam(const std::string& id, int ch = 1) { return window->GetCamera(id, ch); }

  // Every camera of the account is listed and its worker (own, or borrowed
  // when shown) is connected.
  bool AllOwnWorkersConnected() {
    if (window->IDList().size() != 5) return false;
    for (const auto& e : window->IDList())
      if (e.camera->IsPreConnect && !(e.camera->Device && e.camera->Device->IsConnected())) return false;
    return true;
  }

  // The camera a tile shows, with its worker's stream open.
  bool Showing(int tile, TZRCamera* cam) {
    TZRDecoderDisplay* dd = window->FDD(tile);
    return dd->Camera() == cam && cam && cam->Device && cam->Device->IsOpenStream();
  }

  std::string RowPicture(TZRGroup* g, const char* element) {
    TTreeRow* row = Panel().Row(g->TreeItem);
    return row ? row->Picture(element).toStdString() : std::string();
  }

  TZRGroup* Group(const std::string& name) {
    for (const auto& [n, g] : window->DevGroupList())
      if (n == name) return g;
    return nullptr;
  }

  ShiftClock clock;
  std::unique_ptr<ScopedClock> scopedClock;
  // Devices of the account besides the simulator's (which then never
  // connect), and what the storage fake's scenario adds.
  json extraDevices = json::array();
  json ossScenario = json::object();
  test::FakeCloud cloud;
  test::FakeOss oss;
  std::unique_ptr<devsim::Simulator> sim;
  std::string ipPort;
  TraceSink previousSink;
};

TEST_F(ProgramTest, SignInFillsBothTreesAndConnectsEveryDeviceWithItsPassword) {
  // The private store answers late: the group file is there first, and its
  // groups still find the camera reached by address.
  TfrmMain& w = SignIn(true, {}, {{"rest:/user/privateStore", {{"delay", 1}}}});
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden() && window->IDList().size() == 5; }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  // The device tree: the two cameras, the recorder with its channels, then
  // the camera reached by address from the private store.
  ASSERT_EQ(p.mvRootItem->childCount(), 4);
  EXPECT_EQ(p.Row(p.mvRootItem->child(2))->Style().toStdString(), "nvritem");
  EXPECT_EQ(p.mvRootItem->child(2)->childCount(), 2);
  EXPECT_EQ(p.Row(p.mvRootItem->child(3))->Text("name").toStdString(), "Lobby");
  ASSERT_NE(Cam(IPCameraID()), nullptr);
  // The exclusively bound device signs in with the derived password.
  EXPECT_EQ(Cam("EXCL01")->Password,
            DerivedDevicePassword("EXCL01", kListedExclusive, TModelConfig::DefaultDevicePasswordSalt()));
  EXPECT_EQ(Cam("CAM02")->Password, "pw0002");
  // Every channel is pre-connected and connects.
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  for (const auto& e : window->IDList()) {
    SCOPED_TRACE(e.camera->ID);
    EXPECT_TRUE(e.camera->IsPreConnect);
    EXPECT_FALSE(e.camera->ShowStatus) << e.camera->StatusTxt;
  }
  for (const char* id : {"EXCL01", "CAM02", "NVR03", "IPCAM4"}) {
    const json stats = sim->stats(id);
    EXPECT_GE(stats.value("logins", 0), 1) << id << " " << stats.dump();
    EXPECT_EQ(stats.value("login_failures", 0), 0) << id << " " << stats.dump();
  }
  ASSERT_TRUE(WaitFor([&] { return p.mvRootItem->text(0).toStdString() == "Home (5/5)"; }))
      << p.mvRootItem->text(0).toStdString();
  // The group tree from the group file in storage: nested groups, the
  // cameras found in the account (the one by address included).
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3; }));
  ASSERT_EQ(p.mvGroupRootItem->childCount(), 2);
  TZRGroup* back = Group("Back");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->CameraList.size(), 3u);
  EXPECT_EQ(back->CameraList[2].second, Cam(IPCameraID()));
  EXPECT_EQ(back->ScreenMode(), 2);
  EXPECT_TRUE(back->TreeItem->isExpanded());
  // Its rows: three cameras and the nested group.
  EXPECT_EQ(back->TreeItem->childCount(), 4);
  // The cloud's groups are not asked for while the file exists.
  for (const auto& e : cloud.Log()) EXPECT_NE(e.value("path", ""), "/device/group");
}

// Cameras of the account that are switched off: when their workers give up,
// the program asks the SIM-card service (and, for a battery camera whose card
// says nothing against it, the log service) why, and the rows say so.
TEST_F(ProgramTest, AnOfflineCameraShowsWhyFromTheSimAndBatteryServices) {
  constexpr int64_t kPast = 1'000'000, kFuture = 4'000'000'000;
  const auto card = [&](int64_t total, int64_t used) {
    return json{{"totalFlow", total}, {"usedFlow", used}, {"packageName", "Plan A"}, {"iccid", "898600ICCID"},
                {"cardStatus", 0},    {"canRecharge", 1}, {"startTime", kPast},      {"stopTime", kFuture}};
  };
  struct Case {
    const char* id;
    const char* serial;  // "ZRB..." is a battery camera
    json card;           // null: no SIM card
    json logs;           // the camera's battery records, newest first
    const char* status;  // the row's status text; empty: none
    bool simMark;
    bool batteryAsked;
  } cases[] = {
      {"SIM4G1", "ZRA0201", card(100, 100), json::array(), "卡无流量", true, false},
      {"BATT01", "ZRB0202", card(1024, 10), {{{"Battry", "5"}}}, "已无电量", true, true},
      {"BATT02", "ZRB0203", nullptr, {{{"Battry", "85"}}}, "", false, true},
  };
  json cards = json::object(), logs = json::object();
  int64_t number = 201;
  for (const auto& c : cases) {
    extraDevices.push_back({{"orielid", c.id},
                            {"device_id", number},
                            {"nickname", c.id},
                            {"device_password", "pw"},
                            {"serial_id", c.serial},
                            {"channel_count", 1},
                            {"cameralist", {{{"camera_id", number * 10}, {"name", "CH1"}}}}});
    ++number;
    if (!c.card.is_null()) cards[c.id] = c.card;
    if (!c.logs.empty()) logs[c.id] = c.logs;
  }
  ossScenario = {{"sim_cards", cards}, {"logs", logs}};
  SignIn(true, {}, {}, [&] {
    // The program's own look-ups, not the fixture's recorders.
    Panel().Hooks.check4GTraffic = nullptr;
    Panel().Hooks.checkBattery = nullptr;
  });

  const auto asked = [&](const std::string& server, const std::string& id) {
    for (const auto& e : oss.Log(server)) {
      const std::string text = e.dump();
      if (text.find(id) != std::string::npos) return e.value("verdict", "") == "ok";
    }
    return false;
  };
  // Workers give up after a few failed attempts; the limit only keeps a
  // broken test from hanging.
  QElapsedTimer t;
  t.start();
  const auto answered = [&] {
    for (const auto& c : cases) {
      TZRCamera* cam = Cam(c.id);
      if (!cam || !asked("sim", c.id) || (c.batteryAsked && !asked("log", c.id))) return false;
      if (*c.status && cam->StatusTxt != c.status) return false;
    }
    return true;
  };
  while (!answered() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(answered()) << oss.Log().dump(1);
  // The battery result comes on the UI thread after the fake has answered.
  ProcessFor(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TZRCamera* cam = Cam(c.id);
    TTreeRow* row = Panel().Row(cam->TreeItem);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(cam->IsConnected);
    EXPECT_EQ(cam->ShowStatus, *c.status != 0);
    EXPECT_EQ(row->IsVisible("statusgroup"), *c.status != 0);
    if (*c.status) {
      EXPECT_EQ(row->Text("txtstatus").toStdString(), c.status);
    }
    EXPECT_EQ(cam->Is4GIPC, c.simMark);
    if (c.simMark) {
      EXPECT_EQ(row->Picture("imgNet").toStdString(), "img4G_2");
    }
    EXPECT_EQ(asked("log", c.id), c.batteryAsked);
  }
}

TEST_F(ProgramTest, ALogoDoubleClickExportsTheDeviceListAsListed) {
  SignIn(true, {}, {}, [&] { Panel().imgLogoDblClick(); });
  ASSERT_TRUE(WaitFor([&] { return WasPosted(WM_BINDALARM); }));
  std::ifstream in(folder.path() / "devlst.csv", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  // The listed password of the exclusively bound device, never the derived one.
  EXPECT_EQ(text.str(), "Door,EXCL01,\"abc123\"\r\nYard,CAM02,\"pw0002\"\r\nRecorder,NVR03,\"pw0003\"\r\n");
}

TEST_F(ProgramTest, WithoutAGroupFileTheCloudGroupsBecomeIt) {
  TfrmMain& w = SignIn(false);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden() && window->DevGroupList().size() == 2; }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_EQ(p.mvGroupRootItem->childCount(), 2);
  ASSERT_NE(Group("Cloud recorder"), nullptr);
  EXPECT_EQ(Group("Cloud recorder")->CameraList.size(), 2u);
  // The private store was read as well: the camera by address is there.
  ASSERT_TRUE(WaitFor([&] { return Cam(IPCameraID()) != nullptr; }));
  // The new group file in storage.
  bool found = false;
  ASSERT_TRUE(WaitFor([&] {
    oss.Object(kGroupObject, &found);
    return found;
  }));
  const json file = json::parse(oss.Object(kGroupObject, &found));
  ASSERT_EQ(file["grouplist"].size(), 2u);
  EXPECT_EQ(file["grouplist"][1]["groupid"], 32);
  EXPECT_EQ(file["grouplist"][1]["cameralist"][1]["orielid"], "NVR03");
  EXPECT_EQ(file["grouplist"][1]["cameralist"][1]["channel"], 1);
}

TEST_F(ProgramTest, GroupLoopCyclesTheTilesOnTheTestClock) {
  // Two channels get workers of their own; the rest borrow the pools' and
  // the status service marks them.
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  EXPECT_TRUE(Cam("CAM02")->IsPreConnect);
  EXPECT_FALSE(Cam("NVR03", 1)->IsPreConnect);
  // The status service's answer (status 3) marked the recorder's first channel online.
  EXPECT_TRUE(Cam("NVR03", 1)->IsConnected);
  TZRGroup* front = Group("Front");
  TZRGroup* back = Group("Back");
  ASSERT_TRUE(front && back);

  // The loop dialog: both groups with cameras, ten seconds each.
  int dialogs = 0;
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
    if (!dialog) return 0;
    ++dialogs;
    d->setResult(0);
    d->show();
    EXPECT_EQ(dialog->mvGroup.size(), 2u);  // "Inner" has no camera
    dialog->btnSelectAllClick();
    dialog->spnbxLoop->setValue(10);
    dialog->btnLoopClick();
    return d->result();
  };
  p.btnGroupLoopClick();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(p.GroupLoopTag(), 1);
  ASSERT_NE(window->GroupDisplay(), nullptr);
  EXPECT_FALSE(p.btnLoop->isEnabled());
  // Front on the wall: its cameras on their own workers.
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("EXCL01")) && Showing(1, Cam("CAM02")); }));
  EXPECT_EQ(window->Mode(), 2);
  EXPECT_EQ(RowPicture(front, "btnplay"), "imgstopvideo");
  // A tile click hands the selection to the rotation and selects the camera's row.
  window->pnlVideo1Click(window->Video(1));
  EXPECT_EQ(window->GroupDisplay()->Selected(), 1);
  EXPECT_EQ(p.tvDevices->currentItem(), Cam("CAM02")->TreeItem);

  // The clock moves past the loop time: Back comes, on the second pool.
  clock.Shift(11);
  ASSERT_TRUE(WaitFor(
      [&] { return Showing(0, Cam("NVR03", 1)) && Showing(1, Cam("NVR03", 2)) && Showing(2, Cam(IPCameraID())); }));
  EXPECT_EQ(Cam("NVR03", 1)->Device, window->Connector2()[0]);
  EXPECT_EQ(Cam(IPCameraID())->Device, window->Connector2()[2]);
  ASSERT_TRUE(WaitFor([&] { return RowPicture(back, "btnplay") == "imgstopvideo"; }));
  EXPECT_EQ(RowPicture(front, "btnplay"), "imgPlay");
  EXPECT_FALSE(Cam("EXCL01")->Device->IsOpenStream());

  // And again: Front returns.
  clock.Shift(11);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("EXCL01")) && Showing(1, Cam("CAM02")); }));

  // Stopping ends the rotation and empties the wall.
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_TRUE(window->GroupList().empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(window->FDD(i)->Camera(), nullptr) << i;
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(window->tmrRefreshVideo()->isActive());
}

TEST_F(ProgramTest, PopupPausesTheRotationAndGivesTheCameraBackToItsTile) {
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  TZRGroup* back = Group("Back");
  ASSERT_NE(back, nullptr);
  // "Back" alone from its row's play button: the recorder's channels and the
  // camera by address on pooled workers.
  back->OnVideoPlayClick();
  EXPECT_TRUE(back->PlayGroup);
  ASSERT_NE(window->GroupDisplay(), nullptr);
  EXPECT_FALSE(p.btnLoop->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("NVR03", 1)) && Showing(2, Cam(IPCameraID())); }));
  TZRCamera* lobby = Cam(IPCameraID());
  TNexaCamera* pooled = lobby->Device;
  EXPECT_EQ(pooled, window->Connector1()[2]);
  // Playing a group while a rotation runs is refused.
  Group("Front")->OnVideoPlayClick();
  EXPECT_EQ(messages, std::vector<std::string>{"正在轮巡视频，请先停止轮巡再播放视频分组"});

  // A double click on the camera by address: the pop-up window shows it with
  // its own worker while the rotation waits.
  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    EXPECT_EQ(popup->mvDD()->Camera(), lobby);
    EXPECT_EQ(lobby->Device, popup->mvSelfConnector());
    EXPECT_EQ(window->PopupCamera(), lobby);
    EXPECT_TRUE(WaitFor([&] { return popup->mvSelfConnector()->IsOpenStream(); }));
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(2));
  EXPECT_EQ(popups, 1);
  // Back on its tile with the pooled worker it had.
  EXPECT_EQ(lobby->Device, pooled);
  ASSERT_TRUE(WaitFor([&] { return Showing(2, lobby); }));

  // A group played alone is never switched; its second click ends it.
  clock.Shift(40);
  ProcessFor(300);
  EXPECT_TRUE(Showing(0, Cam("NVR03", 1)));
  back->OnVideoPlayClick();
  EXPECT_FALSE(back->PlayGroup);
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_EQ(RowPicture(back, "btnplay"), "imgPlay");
  // The pooled workers of the group are given back.
  EXPECT_EQ(lobby->Device, nullptr);
}

TEST_F(ProgramTest, PopupPausesTheGroupLoop) {
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
    if (!dialog) return 0;
    d->setResult(0);
    d->show();
    dialog->btnSelectAllClick();
    dialog->spnbxLoop->setValue(10);
    dialog->btnLoopClick();
    return d->result();
  };
  p.btnGroupLoopClick();
  TZRCamera* door = Cam("EXCL01");
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door) && Showing(1, Cam("CAM02")); }));
  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    EXPECT_EQ(popup->mvDD()->Camera(), door);
    // Paused: the loop time passes and nothing switches.
    clock.Shift(11);
    ProcessFor(500);
    EXPECT_EQ(window->FDD(1)->Camera(), Cam("CAM02"));
    EXPECT_TRUE(Cam("CAM02")->Device->IsOpenStream());
    clock.Shift(-11);
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(popups, 1);
  // The camera goes back to its tile in the group on the wall, and the
  // rotation goes on: the next switch comes with the clock.
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
  clock.Shift(11);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("NVR03", 1)) && Showing(2, Cam(IPCameraID())); }));
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
}

TEST_F(ProgramTest, PlainLoopPagesThroughTheOnlineCameras) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected() && p.mvRootItem->text(0).endsWith("(5/5)"); }));
  // A camera on the wall first: the loop empties the wall.
  Cam("CAM02")->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("CAM02")); }));
  // 2 x 2: five online cameras make two groups.
  p.btn1Click(2);
  p.btnLoopClick();
  EXPECT_EQ(p.LoopTag(), 1);
  EXPECT_EQ(p.btnLoop->text().toStdString(), "停止轮巡");
  ASSERT_EQ(window->GroupList().size(), 2u);
  EXPECT_EQ(window->GroupList()[0].first, "分组1");
  EXPECT_TRUE(p.btnNextPage->isEnabled());
  EXPECT_FALSE(p.btnScreen[3]->isEnabled());
  const auto& ids = window->IDList();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[0].camera) && Showing(3, ids[3].camera); }));
  // A play click on a camera is refused while the loop runs.
  ids[4].camera->OnVideoPlayClick();
  EXPECT_EQ(window->FDD(0)->Camera(), ids[0].camera);

  p.btnNextPageClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[4].camera); }));
  // Paging back at once: the first group's streams, whose close may still be
  // on its way, open again.
  p.btnPrevPageClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[0].camera) && Showing(1, ids[1].camera); }));

  p.btnLoopClick();
  EXPECT_EQ(p.LoopTag(), 0);
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(window->FDD(i)->Camera(), nullptr) << i;
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
}

TEST_F(ProgramTest, PopupSearchesADayAndPlaysItBackForAPreConnectedCamera) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  door->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
  TNexaCamera* own = door->Device;

  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    TfrmDevControl* pane = popup->DevControl();
    // The camera is shown through its own worker, attached to the window's decoder.
    EXPECT_EQ(popup->mvDD()->Camera(), door);
    EXPECT_EQ(door->Device, own);
    EXPECT_EQ(window->PopupCamera(), door);
    EXPECT_TRUE(WaitFor([&] { return own->IsOpenStream(); }));
    // The day's alarm list, and the people count the camera's own worker reports.
    EXPECT_TRUE(WaitFor([&] { return pane->lvMessage()->count() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return popup->FaceCountBars().size() == 3; }));
    EXPECT_FALSE(popup->pnlChart()->isHidden());
    if (popup->FaceCountBars().size() == 3) {
      EXPECT_EQ(popup->FaceCountBars()[1].value, 7);
    }
    // Today's recordings onto the time bar.
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
    pane->calPlaybackDaySelect(QDate::currentDate());
    EXPECT_TRUE(WaitFor([&] { return !popup->mvTimeBar()->TimeBlock().empty() && pane->calPlayback()->isEnabled(); }));
    EXPECT_TRUE(pane->aniPlayback()->isHidden());
    EXPECT_FALSE(popup->mvTimeBar()->isHidden());
    if (popup->mvTimeBar()->TimeBlock().empty()) {
      popup->reject();
      return popup->result();
    }
    // Playback from the middle of the first recording, with its progress.
    const auto& block = *popup->mvTimeBar()->TimeBlock().begin()->second;
    const uint32_t at = (block.StarTime() + block.EndTime()) / 2;
    popup->TimeBarCurrentTimeChange(at);
    EXPECT_TRUE(WaitFor([&] { return own->IsPlayBack() && pane->btnPause()->isEnabled() && popup->mvPlayTime != 0; }));
    EXPECT_GE(popup->mvPlayTime, static_cast<uint32_t>(block.UTCStartTime()));
    EXPECT_GE(sim->stats("EXCL01").value("playbacks", 0), 1);
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(window->PopupCamera(), nullptr);
  // Closed during the playback: the playback stops and the camera is back
  // on its tile with its live stream.
  EXPECT_FALSE(own->IsPlayBack());
  EXPECT_EQ(door->Device, own);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
}

TEST_F(ProgramTest, ClosingDuringThePlainLoopStopsItFirst) {
  TfrmMain& w = SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected() && p.mvRootItem->text(0).endsWith("(5/5)"); }));
  p.btnLoopClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, window->IDList()[0].camera); }));
  // The first close stops the loop and is refused.
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.WillClose());
  EXPECT_EQ(p.LoopTag(), 0);
  EXPECT_EQ(w.GroupDisplay(), nullptr);
  EXPECT_EQ(killSelfCalls, 0);
  // Once the tiles are repainted the window closes itself and the process ends.
  ASSERT_TRUE(WaitFor([&] { return killSelfCalls == 1; }));
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

class LibraryLoop : public PanelFixture {};

TEST_F(LibraryLoop, AChannelListStartsTheRotationWithNoGroupAndNoSignIn) {
  std::ofstream(folder.path() / "channelListForTSL.json") << "[]";
  // A remembered user with automatic sign-in: still nothing is signed in.
  {
    OptionSettings settings(Config().settings);
    std::vector<RememberedUser> users;
    ASSERT_TRUE(settings.WriteAfterSignIn({"bob", "bobpw", true, true}, users));
  }
  TMainWindowConfig c = Config();
  c.args = {"-S", "9"};
  TfrmMain& w = Make(c);
  ASSERT_NE(w.GroupDisplay(), nullptr);
  EXPECT_TRUE(w.GroupList().empty());
  // The rotation waits: nothing is playing.
  ProcessFor(200);
  EXPECT_EQ(w.GroupDisplay()->Status(), 1);
  EXPECT_FALSE(w.Oriel().IsLogined());
  EXPECT_TRUE(Panel().grpLogin->isEnabled());
  // Ending it (as the loop buttons do) leaves no rotation.
  w.UninitLoop();
  EXPECT_EQ(w.GroupDisplay(), nullptr);
}

}  // namespace
}  // namespace tessel::testing
