// Camera audio heard at a real sound server: the program as BuildProgram puts
// it together, with its speaker and microphone open on a PulseAudio daemon of
// the test's own whose default output is a null sink, recorded from the
// sink's monitor. The simulated cameras send a 1 kHz tone (G.711 A-law, or
// AAC at 8, 16 or 48 kHz) while a stream is open. Listening to the selected
// tile's camera is heard at the tone's pitch and without a break, also while
// the program's UI thread is busy, and lags no further behind after the
// sound stalled on the way; a call from the pop-up window is heard; the calls
// of the broadcast dialog are not.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fakecloud_fixture.h"
#include "nexasdk.h"
#include "panel_fixture.h"
#include "pulse_sink.h"
#include "simulator.hpp"
#include "tracelog.h"
#include "unitbroadcast.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

constexpr double kToneHz = 1000;  // the simulator's tone
// Heard: this much of the tone at the sink's monitor.
constexpr double kHeardSeconds = 1.0;
// The simulator's G.711 sound comes in frames of 40 ms.
constexpr uint64_t kFramesPerSecond = 25;
// Sound handed to the speaker reaches the sink's monitor within this much
// of the sink's playing: the speaker's limit (0.5 s), what the sound server
// holds and the recorder's own latency.
constexpr size_t kPlayingLagSamples = PulseNullSink::kRecordRate * 8 / 10;

// Cameras that differ in their sound's codec and rate.
struct CameraSpec {
  const char* id;
  const char* audio;
  int rate;
};
constexpr CameraSpec kCameras[] = {
    {"ALAW01", "G711A", 8000}, {"AAC02", "AAC", 8000}, {"AAC16K", "AAC", 16000}, {"AAC48K", "AAC", 48000}};

class Sound : public PanelFixture {
 protected:
  static void SetUpTestSuite() {
    serverFolder = std::make_unique<TempFolder>();
    server = std::make_unique<PulseNullSink>();
    std::string error;
    if (!server->Start(serverFolder->path(), error)) {
      serverError = error;
      return;
    }
    // Before the program first looks for an audio device.
    server->SetClientEnvironment();
  }
  static void TearDownTestSuite() {
    server.reset();
    serverFolder.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(serverError.empty()) << serverError;
    PanelFixture::SetUp();
    json devices = json::array();
    const json video = {{"width", 160}, {"height", 96}, {"fps", 5}};
    for (const auto& c : kCameras)
      devices.push_back({{"id", c.id},
                         {"password", "pw"},
                         {"audio", c.audio},
                         {"audio_rate", c.rate},
                         {"sub", video},
                         {"main", video}});
    devsim::SimConfig cfg;
    std::string error;
    ASSERT_TRUE(devsim::parseConfig(
        json{{"relay_port", 0}, {"control_port", -1}, {"loop_seconds", 1}, {"devices", devices}}.dump(),
        static_cast<int64_t>(std::time(nullptr)), cfg, error))
        << error;
    sim = std::make_unique<devsim::Simulator>(cfg);
    ASSERT_TRUE(sim->start(error)) << error;
    setenv("NEXA_RELAY", ("127.0.0.1:" + std::to_string(sim->relayPort())).c_str(), 1);
    setenv("NEXA_TIMEOUT_MS", "3000", 1);
    SetNexaSdk(nullptr);
    TraceSink sink;
    if (std::getenv("TESSEL_TEST_TRACE"))
      sink = [](const std::string& m, int) { std::fprintf(stderr, "%s\n", m.c_str()); };
    previousSink = SetTraceSink(sink);
  }
  void TearDown() override {
    server->StopRecording();
    window.reset();
    SetTraceSink(previousSink);
    sim.reset();
    PanelFixture::TearDown();
  }

  // Signs in to an account with both cameras, with the program's audio
  // devices opened as the running program opens them, and waits until both
  // cameras' own workers are connected.
  void SignIn() {
    json list = json::array();
    json devices = json::array();
    int n = 0;
    for (const auto& c : kCameras) {
      list.push_back(c.id);
      ++n;
      devices.push_back({{"orielid", c.id},
                         {"device_id", 100 + n},
                         {"nickname", c.id},
                         {"device_password", "pw"},
                         {"channel_count", 1},
                         {"cameralist", {{{"camera_id", 1000 + n}, {"name", "CH1"}}}}});
    }
    ASSERT_TRUE(cloud.Start({{"app_bundle", "TSLTEST0A1B2C3D4E5F6G7H8"},
                             {"api_code", "APICODE0123456789"},
                             {"status_app_id", "STAT0123456789abcdefghij"},
                             {"expire_in", 7200},
                             {"accounts", {{{"user", "alice"}, {"password", "plain"}, {"devices", list}}}},
                             {"devices", devices}}));
    std::ofstream(folder.path() / "option.ini") << "[option]\nroot=Home\n";
    TMainWindowConfig c = Config();
    c.oriel = cloud.Config();
    c.settings.appBundle = c.oriel.appBundle;
    c.settings.apiCode = c.oriel.apiCode;
    c.newWorker = nullptr;  // real workers on the real SDK
    groupFileAnswer = [](bool, std::function<void(int, const std::string&)>& done) { done(1, ""); };
    trap.pass = true;
    TProgramConfig pc = ProgramConfig(c);
    pc.openAudioDevices = true;
    Make(pc);
    Panel().edtUser->setEditText("alice");
    Panel().edtPwd->setText("plain");
    Panel().btnLoginClick();
    ASSERT_TRUE(WaitFor([&] {
      if (window->IDList().size() != std::size(kCameras)) return false;
      for (const auto& e : window->IDList())
        if (!(e.camera->Device && e.camera->Device->IsConnected())) return false;
      return true;
    })) << "messages: "
        << (messages.empty() ? "" : messages[0]);
  }

  TZRCamera* Cam(const std::string& id) { return window->GetCamera(id, 1); }

  // Plays the camera on the selected tile (tile 0) and waits for its stream.
  void Play(TZRCamera* cam) {
    cam->OnVideoPlayClick();
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() == cam && cam->Device->IsOpenStream(); }));
  }

  void Record() {
    std::string error;
    ASSERT_TRUE(server->StartRecording(error)) << error;
  }
  // Serves the program until the tone has been heard at the sink's monitor.
  bool ToneHeard() {
    return WaitFor([&] { return ToneSeconds(server->Recorded(), kToneHz) >= kHeardSeconds; });
  }
  // Serves the program until the recording holds `seconds` from the first
  // tone heard on; those samples, empty when no tone came.
  std::vector<int16_t> HeardFromFirstTone(double seconds) {
    std::vector<int16_t> heard;
    const auto n = static_cast<size_t>(seconds * PulseNullSink::kRecordRate);
    WaitFor([&] {
      const auto recorded = server->Recorded();
      const auto first = FirstTone(recorded, kToneHz);
      if (!first || recorded.size() < *first + n) return false;
      heard.assign(recorded.begin() + static_cast<std::ptrdiff_t>(*first),
                   recorded.begin() + static_cast<std::ptrdiff_t>(*first + n));
      return true;
    });
    return heard;
  }
  // Serves the program until the sink has been quiet for a while: nothing
  // the program played before is still to come.
  bool Quiet() {
    Record();
    constexpr size_t kQuiet = PulseNullSink::kRecordRate * 3 / 10;  // 300 ms
    return WaitFor([&] {
      const auto recorded = server->Recorded();
      return recorded.size() >= kQuiet && SilenceFrom(recorded, recorded.size() - kQuiet, 300).has_value();
    });
  }

  static inline std::unique_ptr<TempFolder> serverFolder;
  static inline std::unique_ptr<PulseNullSink> server;
  static inline std::string serverError;
  test::FakeCloud cloud;
  std::unique_ptr<devsim::Simulator> sim;
  TraceSink previousSink;
};

// Whatever the camera's codec and rate, its tone is heard at its own pitch
// and without a break: over 3 s from when it is first heard, in at least
// 90 % of 40 ms windows, and never silent for more than 20 ms.
TEST_F(Sound, ListeningToTheSelectedCameraIsHeardWithoutABreak) {
  SignIn();
  ASSERT_TRUE(program->Talk().OutputOpen());
  for (const auto& c : kCameras) {
    SCOPED_TRACE(std::string(c.audio) + " at " + std::to_string(c.rate) + " Hz");
    TZRCamera* cam = Cam(c.id);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(Quiet());
    Play(cam);
    Record();
    Panel().btnAudioCtrlClick();
    ASSERT_TRUE(Panel().ListenOn());
    const std::vector<int16_t> heard = HeardFromFirstTone(3.0);
    ASSERT_FALSE(heard.empty()) << "no tone; peak " << Peak(server->Recorded());
    EXPECT_GE(ToneSeconds(heard, kToneHz), 0.9 * 3.0);
    EXPECT_LE(LongestSilenceMs(heard), 20);
    Panel().btnAudioCtrlClick();
    ASSERT_FALSE(Panel().ListenOn());
    // A click on the playing camera closes its stream and frees the tile.
    cam->OnVideoPlayClick();
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() == nullptr; }));
  }
}

// The program's UI thread is busy for 1.2 s while the operator listens:
// the speaker, fed on a thread of its own, plays on without a break.
TEST_F(Sound, ListeningGoesOnWhileTheProgramIsBusy) {
  SignIn();
  TZRCamera* cam = Cam(kCameras[1].id);
  Play(cam);
  Record();
  Panel().btnAudioCtrlClick();
  ASSERT_TRUE(ToneHeard()) << "peak " << Peak(server->Recorded());
  const size_t from = server->Recorded().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the UI thread's work
  const size_t n = 2 * PulseNullSink::kRecordRate;
  std::vector<int16_t> heard;
  ASSERT_TRUE(WaitFor([&] {
    const auto recorded = server->Recorded();
    if (recorded.size() < from + n) return false;
    heard.assign(recorded.begin() + static_cast<std::ptrdiff_t>(from),
                 recorded.begin() + static_cast<std::ptrdiff_t>(from + n));
    return true;
  }));
  EXPECT_LE(LongestSilenceMs(heard), 20);
  EXPECT_GE(ToneSeconds(heard, kToneHz), 0.9 * 2.0);
  Panel().btnAudioCtrlClick();
}

// The camera's sound stalls for 1.2 s on the way (the network holds it back,
// then delivers it all at once): afterwards listening lags no further behind
// than the speaker allows. When the camera falls silent, the tone stops
// within that delay, not a second later.
TEST_F(Sound, ListeningLagsNoFurtherBehindAfterTheSoundStalled) {
  SignIn();
  const char* id = kCameras[1].id;
  TZRCamera* cam = Cam(id);
  Play(cam);
  Record();
  Panel().btnAudioCtrlClick();
  ASSERT_TRUE(ToneHeard()) << "peak " << Peak(server->Recorded());
  std::string error;
  const size_t stalled = server->Recorded().size();
  ASSERT_TRUE(sim->setFault(id, "stall_ms", "1200", error)) << error;
  // The speaker runs dry meanwhile; then the tone comes back and goes on
  // for a second.
  std::optional<size_t> broke;
  ASSERT_TRUE(WaitFor([&] { return (broke = SilenceFrom(server->Recorded(), stalled, 200)).has_value(); }));
  ASSERT_TRUE(WaitFor([&] {
    const auto recorded = server->Recorded();
    const auto back = FirstTone(
        std::vector<int16_t>(recorded.begin() + static_cast<std::ptrdiff_t>(*broke), recorded.end()), kToneHz);
    return back && recorded.size() >= *broke + *back + PulseNullSink::kRecordRate;
  }));
  ASSERT_TRUE(sim->setFault(id, "silent", "on", error)) << error;
  const size_t fellSilent = server->Recorded().size();
  std::optional<size_t> stopped;
  ASSERT_TRUE(WaitFor([&] { return (stopped = SilenceFrom(server->Recorded(), fellSilent, 300)).has_value(); }));
  // What was queued when the camera fell silent: at most the speaker's
  // limit (0.5 s), what the sound server holds, and the recorder's own
  // latency.
  const size_t lagMs = (*stopped - fellSilent) * 1000 / PulseNullSink::kRecordRate;
  EXPECT_LE(lagMs, 800u);
  sim->clearFaults(id);
  Panel().btnAudioCtrlClick();
}

TEST_F(Sound, ACallFromThePopupWindowIsHeard) {
  SignIn();
  TZRCamera* cam = Cam(kCameras[0].id);
  Play(cam);
  ASSERT_FALSE(Panel().ListenOn());  // not listening: only the call plays
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    EXPECT_TRUE(WaitFor([&] { return cam->Device->IsOpenStream(); }));
    pane->btnCallClick();
    EXPECT_TRUE(WaitFor([&] { return pane->btnHangup()->isEnabled(); }));
    Record();
    EXPECT_TRUE(ToneHeard()) << "peak " << Peak(server->Recorded());
    pane->btnHangupClick();
  });
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(modalRuns, 1);
  EXPECT_GE(sim->stats(kCameras[0].id)["talk"].value("calls", 0), 1);
}

TEST_F(Sound, TheBroadcastDialogsCallsAreNotPlayed) {
  SignIn();
  TZRCamera* cam = Cam(kCameras[0].id);
  Play(cam);  // its stream is open: the camera sends its sound
  OnModal<TfrmBroadCast>([&](TfrmBroadCast& dialog) {
    TDevPanel* tile = nullptr;
    for (const auto& [id, t] : dialog.mvAudio)
      if (t->Camera() == cam) tile = t;
    ASSERT_NE(tile, nullptr);
    tile->FCheck->setChecked(true);
    dialog.btnCallClick();
    ASSERT_TRUE(WaitFor([&] { return dialog.btnHangup->isEnabled() && cam->Device->IsOpenStream(); }));
    // The call is up and the camera's sound keeps coming: nothing is played,
    // neither while a second of it arrives nor as long afterwards as the
    // speaker and the sound server may hold it back.
    Record();
    const uint64_t arrived = cam->Device->AudioFramesReceived();
    ASSERT_TRUE(WaitFor([&] { return cam->Device->AudioFramesReceived() >= arrived + kFramesPerSecond; }))
        << "the camera's sound did not arrive";
    const size_t recorded = server->Recorded().size();
    ASSERT_TRUE(WaitFor([&] { return server->Recorded().size() >= recorded + kPlayingLagSamples; }));
    const auto during = server->Recorded();
    EXPECT_EQ(ToneSeconds(during, kToneHz), 0.0);
    EXPECT_LT(Peak(during), 64);
    // The sound did arrive all along: listening to the selected tile plays it.
    Panel().btnAudioCtrlClick();
    EXPECT_TRUE(ToneHeard()) << "peak " << Peak(server->Recorded());
    Panel().btnAudioCtrlClick();
  });
  Panel().btnBroadcastClick();
  EXPECT_EQ(modalRuns, 1);
  EXPECT_GE(sim->stats(kCameras[0].id)["talk"].value("calls", 0), 1);
}

}  // namespace
}  // namespace tessel::testing
