// The program as BuildProgram puts it together, end to end against the device
// simulator (real SDK, relay and a device reached by address), the fake cloud
// services and the fake object storage: the fixture the program's end-to-end
// tests share. An account of five camera channels: an exclusively bound
// camera "Door", a plain camera "Yard", a two-channel recorder ("Hall",
// "Stairs") and a camera reached by address "Lobby"; the group file in
// storage is GroupFile() unless a test sets groupFileText.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#pragma once

#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "alarmpush.h"
#include "clock.h"
#include "fakecloud_fixture.h"
#include "fakeoss_fixture.h"
#include "groupvideo.h"
#include "loaddevdata.h"
#include "nexasdk.h"
#include "panel_fixture.h"
#include "popupnotifier.h"
#include "simulator.hpp"
#include "tracelog.h"
#include "unitBackendService.h"
#include "unitgroup.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"
#include "zrtimebar.h"

namespace tessel::testing {

using nlohmann::json;

// The files of a folder by name (none when it does not exist).
inline std::set<std::string> FilesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

inline uintmax_t SizeOf(const std::filesystem::path& p) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// The name (without extension) of a raw video file a recording writes in
// dir, not one of known, once it holds more than bytes; empty until then.
inline std::string GrowingRecording(const std::filesystem::path& dir, const std::set<std::string>& known = {},
                                    uintmax_t bytes = 0) {
  for (const auto& name : FilesIn(dir)) {
    const std::filesystem::path p(name);
    if (p.extension() == ".H264" && !known.count(p.stem().string()) && SizeOf(dir / name) > bytes)
      return p.stem().string();
  }
  return {};
}

// The client's clock with real time and waits, whose time of day a test moves
// forward (the group rotation reads its switches from it), and whose
// milliseconds a test makes jump (the workers' watchdogs and retry pauses
// read those; a wait notices a jump within a few milliseconds).
class ShiftClock final : public Clock {
 public:
  // Waits at least this long (a retry pause, a watchdog) are counted while
  // they run: see LongWaitsAhead.
  static constexpr int64_t kLongWaitMs = 500;

  int64_t NowMs() override { return sys_.NowMs() + jumpMs_.load(); }
  int64_t UnixSeconds() override { return sys_.UnixSeconds() + shift_.load(); }
  // Waits in slices of at most 5 ms, so that a wait under way ends soon
  // after a jump carries the clock past its deadline.
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override {
    const bool counted = deadlineMs - NowMs() >= kLongWaitMs;
    if (counted) {
      std::lock_guard g(waitsLock_);
      longWaits_.insert(deadlineMs);
    }
    bool result;
    {
      std::unique_lock lk(m);
      for (;;) {
        if ((result = pred())) break;
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0) break;
        cv.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(left, 5)));
      }
    }
    if (counted) {
      std::lock_guard g(waitsLock_);
      longWaits_.erase(longWaits_.find(deadlineMs));
    }
    return result;
  }
  void Shift(int64_t seconds) { shift_ += seconds; }
  void Jump(int64_t ms) { jumpMs_ += ms; }

  // The long waits under way whose deadline is still ahead: once the threads
  // a jump woke from theirs have done what was due and wait again, the count
  // is back where it was before the jump.
  size_t LongWaitsAhead() {
    std::lock_guard g(waitsLock_);
    return static_cast<size_t>(std::distance(longWaits_.upper_bound(NowMs()), longWaits_.end()));
  }

 private:
  SystemClock sys_;
  std::atomic<int64_t> shift_{0};
  std::atomic<int64_t> jumpMs_{0};
  std::mutex waitsLock_;
  std::multiset<int64_t> longWaits_;  // deadlines of the long waits under way
};

constexpr char kToken[] = "0f1e2d3c4b5a69788796a5b4ACCT0001";  // its folder: "ACCT0001"
constexpr char kListedExclusive[] = "abc123";                  // the exclusively bound device's listed password

inline json Video() { return json{{"width", 320}, {"height", 180}, {"fps", 10}}; }

// The simulator's devices: an exclusively bound camera (whose password is the
// derived one), a plain camera, a two-channel recorder, all reached through
// the relay, and a camera reached by address only.
inline std::string SimulatorConfig() {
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
  // Not in the account until a test adds it.
  devices.push_back(
      {{"id", "PORCH5"}, {"password", "pw0005"}, {"title", "Porch"}, {"sub", Video()}, {"main", Video()}});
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
    ASSERT_TRUE(devsim::parseConfig(SimulatorDevices(), static_cast<int64_t>(std::time(nullptr)), cfg, error)) << error;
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

  // The simulator's configuration (a test's fixture may vary the devices).
  virtual std::string SimulatorDevices() const { return SimulatorConfig(); }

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
    json scenario = CloudScenario();
    if (editScenario) editScenario(scenario);
    EXPECT_TRUE(cloud.Start(scenario));
    if (!cloudFaults.is_null()) cloud.SetFaults(cloudFaults);
    json objects = json::object();
    if (withGroupFile) objects[kGroupObject] = {{"text", groupFileText.empty() ? GroupFile() : groupFileText}};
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
    c.newWorker = newWorker;        // real workers on the real SDK (unless a test makes its own)
    c.groupFileTransfer = nullptr;  // the group file goes through object storage
    c.ossConfig.nodeBase = "http://127.0.0.1:" + std::to_string(oss.Port("node"));
    c.ossConfig.endpoint = "localhost:" + std::to_string(oss.Port("oss"));
    c.ossConfig.bucket = "groups";
    trap.pass = true;
    TProgramConfig pc = ProgramConfig(std::move(c));
    if (editProgram) editProgram(pc);
    TfrmMain& w = Make(std::move(pc));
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

  // The tile shows the camera and the camera's worker streams into the
  // tile's decoder.
  bool TileStreams(int tile, TZRCamera* cam) {
    return WaitFor([&] { return Showing(tile, cam) && cam->Device->DD() == window->FDD(tile); });
  }
  // ... and new pictures keep reaching the tile.
  bool TilePlays(int tile, TZRCamera* cam) {
    if (!TileStreams(tile, cam)) return false;
    const uint64_t before = window->Video(tile)->Handle()->PresentCount();
    return WaitFor([&] { return window->Video(tile)->Handle()->PresentCount() >= before + 3; });
  }

  // An alarm of the device arrives by push and the operator clicks its
  // notification.
  void AlarmClick(const std::string& id) {
    const json message = {{"orielid", id}, {"time", std::time(nullptr)}, {"warningMsg", "有人活动"}};
    program->Push().mqttAlarmMQTTPublish("alarms", message.dump());
    program->Push().mvPopup()->Click();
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

  // Serves the event loop while the clock jumps by stepMs at every pass,
  // until done() holds (true) or limitMs of clock time have passed. A pass
  // lasts realMs at least, and until the threads that its jump woke from a
  // long wait (a retry pause, a watchdog) wait again, however slow the
  // machine; 5 s at most, for a thread that went on to something else.
  bool JumpUntil(const std::function<bool()>& done, int64_t limitMs, int64_t stepMs = 1000, int realMs = 20) {
    const int64_t start = clock.NowMs();
    while (!done()) {
      if (clock.NowMs() - start > limitMs) return false;
      const size_t waiting = clock.LongWaitsAhead();
      clock.Jump(stepMs);
      ProcessFor(realMs);
      QElapsedTimer t;
      t.start();
      while (clock.LongWaitsAhead() < waiting && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  // Waits until the simulated device has gone quiet (a fault, silence or
  // the relay's limit, holds its frames back) and the worker has taken in the frames that were on
  // their way: none came for 100 ms. Each frame taken in later would restart
  // the worker's count of silence, which the clock's moves rely on.
  bool WaitForSilence(const std::string& device, const TNexaCamera* worker) {
    devsim::DeviceState* d = sim->find(device);
    if (!d) return false;
    const uint64_t withheld = d->framesWithheld.load();
    if (!WaitFor([&] { return d->framesWithheld.load() >= withheld + 2; })) return false;
    uint64_t received = worker->LiveFramesReceived();
    QElapsedTimer still, total;
    still.start();
    total.start();
    while (still.elapsed() < 100) {
      if (total.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (const uint64_t now = worker->LiveFramesReceived(); now != received) {
        received = now;
        still.restart();
      }
    }
    return true;
  }

  // Moves the workers' clock past the relay's time limit of a stream opened
  // a moment ago whose device has just gone quiet, and on in steps within
  // the limit's window until tipped() holds: a frame still on its way when
  // the device went quiet, however late it comes, restarts the count of
  // silence that the limit waits for.
  bool JumpPastRelayLimit(const std::function<bool()>& tipped) {
    clock.Jump(TNexaCamera::kRelayLimitFromMs + 5000);
    return JumpUntil(tipped, TNexaCamera::kRelayLimitToMs - TNexaCamera::kRelayLimitFromMs - 15000);
  }

  // Waits until the group rotation's thread has made a whole pass begun
  // after this call, and so has looked at the clock as it is now; poke, when
  // given, gives a rotation that sleeps until woken a reason to make one.
  bool RotationPassed(const std::function<void()>& poke = {}) {
    TZRDisplayVideo* rotation = window->GroupDisplay();
    if (!rotation) return false;
    const uint64_t begun = rotation->PassesBegun();
    if (poke) poke();
    return WaitFor([&] { return rotation->PassesDone() > begun; });
  }

  // The pictures a tile has presented.
  uint64_t Presented(int tile) { return window->Video(tile)->Handle()->PresentCount(); }

  // Whether a tile carries the tip of the given type.
  static bool Tipped(TVideoCtrl* tile, TShowRetryButtonType type) {
    return tile->ShowTips() && tile->ShowTipsType() == type;
  }

  // The pictures the pop-up window's tile has presented.
  static uint64_t PopupPresented(TfrmPopupVideo& popup) { return popup.mvVideo()->Handle()->PresentCount(); }

  // The window's camera streams into its decoder and new pictures reach its
  // tile.
  bool PopupPlays(TfrmPopupVideo& popup, TZRCamera* cam) {
    if (!WaitFor([&] {
          return popup.mvDD()->Camera() == cam && cam->Device && cam->Device->DD() == popup.mvDD() &&
                 cam->Device->IsOpenStream();
        }))
      return false;
    const uint64_t before = PopupPresented(popup);
    return WaitFor([&] { return PopupPresented(popup) >= before + 3; });
  }

  // Searches today's recordings from the pop-up window and plays the first
  // one back from a minute in, until its pictures reach the window's tile.
  bool PlayBackToday(TfrmPopupVideo& popup, TNexaCamera* worker) {
    TfrmDevControl* pane = popup.DevControl();
    TZRTimebar* bar = popup.mvTimeBar();
    if (!WaitFor([&] { return worker->IsOpenStream(); })) return false;
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
    pane->calPlaybackDaySelect(QDate::currentDate());
    if (!WaitFor([&] { return !bar->TimeBlock().empty() && pane->calPlayback()->isEnabled(); })) return false;
    popup.TimeBarCurrentTimeChange(bar->TimeBlock().begin()->second->StarTime() + 60);
    const uint64_t before = PopupPresented(popup);
    return WaitFor(
        [&] { return worker->IsPlayBack() && popup.mvPlayTime != 0 && PopupPresented(popup) >= before + 3; });
  }

  std::function<void(json&)> editScenario;           // changes the cloud's scenario before it starts
  std::function<void(TProgramConfig&)> editProgram;  // changes the program's configuration before it is built
  // Makes the model's workers when set (real TNexaCamera ones otherwise).
  std::function<std::unique_ptr<TNexaCamera>()> newWorker;
  // The group file in storage, when a test wants its own (GroupFile() else).
  std::string groupFileText;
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

}  // namespace tessel::testing
