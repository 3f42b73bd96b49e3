// The worker on the real SDK against the device simulator: connect and sign
// in, streams into a tile that shows the simulator's colour bars, snapshot,
// record search, playback with recording, talk and every set-up message;
// events arrive on the UI thread in order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nexahost.h"
#include "p2pconnect.h"
#include "media.hpp"
#include "simulator.hpp"
#include "tilewindow.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

namespace fs = std::filesystem;

namespace {

// The tests lean on these values: model, firmware, magic and people counts are compared one by
// one, and the sub stream's 320 by 180 tells it from the main stream. Ports given as 0 are read
// back from the running simulator. The recorder has its relay switched off, so its test reaches it
// by address.
const char* kConfig = R"({
  "relay_port": 0, "control_port": -1, "loop_seconds": 1,
  "devices": [
    {"id": "SIMCAM01", "password": "123456", "title": "Front", "model": "X5-T-E", "firmware": "3.8.0.0",
     "magic": "7", "sub": {"width": 320, "height": 180, "fps": 25}, "main": {"width": 640, "height": 360, "fps": 25},
     "people_counts": [3, 5, 2],
     "recordings": {"days": 2, "per_day": 4, "length_s": 600, "types": [1, 4]}},
    {"id": "SIMNVR01", "type": "recorder", "channels": 2, "password": "654321", "relay": false, "port": 0,
     "model": "XVR-4", "firmware": "5.0.1.0", "sub": {"width": 320, "height": 180, "fps": 25},
     "main": {"width": 320, "height": 180, "fps": 25},
     "recorder_channels": [{"enabled": true, "connected": true}, {"enabled": false, "connected": false}]}
  ]})";

// Runs the UI thread's queue until pred holds (bounded real time).
bool Pump(const std::function<bool()>& pred, int ms = 20000) {
  // The steady clock keeps the limit right when the wall clock is changed. The time is looked at
  // only after pred has failed, so a condition that already holds passes whatever the limit.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Queued worker callbacks run inside this call, on the test's own thread, which is why pred
    // can read what they stored without a lock. The short sleep after it leaves time to the other
    // threads.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The pictures compared have been through video coding and perhaps scaling, so exact colours can't
// be expected. A channel may be off by 39 at most; 40 already fails.
bool Near(QRgb got, devsim::Rgb want) {
  return std::abs(qRed(got) - want.r) < 40 && std::abs(qGreen(got) - want.g) < 40 && std::abs(qBlue(got) - want.b) < 40;
}

// The simulator's picture: eight vertical bars in the upper three quarters,
// the dark grey band at the top of the lower quarter.
void ExpectPattern(const QImage& image, const char* what) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. It guards the pixel
  // reads below against an empty picture.
  ASSERT_FALSE(image.isNull()) << what;
  const int w = image.width(), h = image.height();
  for (int i = 0; i < 8; ++i) {
    // Samples the middle of each bar. At 320 by 180 a bar is 40 wide, so x is 20 for bar 0 and 300
    // for bar 7; y is 67, half way down the 135 rows of bars.
    const QRgb got = image.pixel(w * (2 * i + 1) / 16, h * 3 / 8);
    EXPECT_TRUE(Near(got, devsim::kBarColours[static_cast<size_t>(i)]))
        << what << " bar " << i << ": " << std::hex << got;
  }
  // At 180 rows this is row 135 + 5 = 140, just inside the band. The columns near both edges and
  // in the middle show that the band spans the whole width.
  for (int x : {2, w / 2, w - 3}) EXPECT_TRUE(Near(image.pixel(x, h * 3 / 4 + h / 32), devsim::kBandColour)) << what;
}

// One callback as it arrived. The thread is noted inside the callback itself, since it can't be
// told afterwards.
struct Seen {
  std::string name;
  bool onUi;
};

// Runs a fresh simulator for each test and gathers what the workers report. The callbacks capture
// the fixture, so a worker must be gone before the fixture is; the tests keep theirs as locals of
// the test body.
class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devsim::SimConfig cfg;
    std::string error;
    // The simulator is given the present time, and the record search later asks for a span counted
    // back from the same clock.
    ASSERT_TRUE(devsim::parseConfig(kConfig, static_cast<int64_t>(std::time(nullptr)), cfg, error)) << error;
    sim = std::make_unique<devsim::Simulator>(cfg);
    ASSERT_TRUE(sim->start(error)) << error;
    // The simulator has to be started first, because its relay port is known only then. The last
    // argument 1 replaces a value already in the environment.
    setenv("NEXA_RELAY", ("127.0.0.1:" + std::to_string(sim->relayPort())).c_str(), 1);
    setenv("NEXA_TIMEOUT_MS", "3000", 1);
    SetNexaSdk(nullptr);
    P2PConnectStartup();
    // The process id keeps test runs going on at the same time out of each other's files.
    folder = fs::temp_directory_path() / ("nexa-devsim-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    TNexaCamera::SetProgramFolder(folder.string());
    // NEXA_TEST_TRACE=1 shows the worker's trace lines.
    tessel::TraceSink sink;
    if (std::getenv("NEXA_TEST_TRACE"))
      sink = [](const std::string& m, int) { std::fprintf(stderr, "%s\n", m.c_str()); };
    // With the variable unset an empty sink is installed. The earlier sink is kept so that
    // TearDown can put it back.
    previousSink = tessel::SetTraceSink(sink);
    NexaHost().UpdateAudio = [this](int state, const std::string&) {
      talkStates.push_back(state);
      seen.push_back({"UpdateAudio", tessel::IsUiThread()});
    };
  }
  void TearDown() override {
    // Drops all the host hooks at once, among them UpdateAudio, which points into this fixture and
    // must not outlive it.
    NexaHost() = TNexaHost{};
    tessel::SetTraceSink(previousSink);
    sim.reset();
    std::error_code ec;
    // With NEXA_TEST_KEEP set the folder stays for inspection. The error code overload reports a
    // failed removal through ec instead of throwing, and the result is ignored.
    if (!std::getenv("NEXA_TEST_KEEP")) fs::remove_all(folder, ec);
  }

  void Wire(TNexaCamera& w) {
    // Builds a callback that notes only its name and thread. The pointer is kept, not the text, so
    // name must live as long as the worker; the string literals used below do.
    auto note = [this](const char* name) {
      return [this, name](TNexaCamera*) { seen.push_back({name, tessel::IsUiThread()}); };
    };
    w.OnConnect = note("Connect");
    w.OnDisconnect = note("Disconnect");
    w.OnOpenStream = note("OpenStream");
    w.OnCloseStream = note("CloseStream");
    w.OnConnecting = note("Connecting");
    w.OnHibernate = note("Hibernate");
    w.OnServerLimited = note("ServerLimited");
    w.OnPlaybackComplete = note("PlaybackComplete");
    w.OnGetRecordCallback = [this](TNexaCamera*, const std::vector<TRecordEntry>& st, const std::vector<TRecordEntry>&,
                                   int error) {
      records = st;
      recordError = error;
      seen.push_back({"RecordList", tessel::IsUiThread()});
    };
    w.OnSetFacefeature = [this](TNexaCamera*, int error) {
      faceResult = error;
      seen.push_back({"FaceFeature", tessel::IsUiThread()});
    };
    w.OnFaceCount = [this](TNexaCamera*, const std::vector<int>& c) {
      faces = c;
      seen.push_back({"FaceCount", tessel::IsUiThread()});
    };
    // Progress is counted apart from seen: how many reports come depends on timing and would upset
    // the exact event list that Names() is compared with.
    w.OnPlaybackProgress = [this](TNexaCamera*, int64_t, int64_t) { progress++; };
    w.OnSaveSnapshot = [this](TNexaCamera*, const std::string& fn) {
      snapshot = fn;
      seen.push_back({"SaveSnapshot", tessel::IsUiThread()});
    };
  }
  int Count(const std::string& name) {
    int n = 0;
    for (const auto& s : seen) n += s.name == name;
    return n;
  }
  // The events in order of arrival. UpdateAudio is left out because the talk states are checked
  // through talkStates.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& s : seen)
      if (s.name != "UpdateAudio") out.push_back(s.name);
    return out;
  }
  nlohmann::json Stats(const std::string& id) { return sim->stats(id); }

  std::unique_ptr<devsim::Simulator> sim;
  fs::path folder;
  tessel::TraceSink previousSink;
  std::vector<Seen> seen;
  std::vector<TRecordEntry> records;
  // The results start at -1 so that a 0 can only have come from a callback. For the same reason
  // faces starts as a list holding the single value -1.
  int recordError = -1, faceResult = -1, progress = 0;
  std::vector<int> faces{-1};
  std::vector<int> talkStates;
  std::string snapshot;
};

// One worker goes through a whole session, each step waiting for the result of the one before, so
// that the order of events at the end is fixed.
TEST_F(DevsimTest, CameraEndToEnd) {
  // The tile: its decoder and display (run here, pass by pass) flips to a
  // headless tile window.
  TTileWindow tile;
  tile.resize(320, 180);
  tile.show();
  TZRDecoderDisplay dd(true);
  dd.SetHandle(tile.Handle());
  {
    // The inner scope destroys the worker before the event list is checked, while the tile and the
    // decoder, declared outside, outlive it.
    TNexaCamera w;
    Wire(w);
    w.SetID("SIMCAM01");
    w.SetPassword("123456");
    w.SetChannel(0);
    w.SetOSDString("Front");
    w.SetDD(&dd);

    // Connect, sign in, record days and device information.
    w.Connect();
    // Asked for without waiting for the connection: the request has to be held until sign-in is
    // done. The events expected at the end show Connect before OpenStream.
    w.OpenStream(1);
    ASSERT_TRUE(Pump([&] { return Count("OpenStream") == 1; }));
    EXPECT_TRUE(w.IsConnected());
    EXPECT_EQ(w.FirmwareVersion(), "3.8.0.0");
    EXPECT_EQ(w.Model(), "X5-T-E");
    EXPECT_EQ(w.Magic(), "7");
    EXPECT_FALSE(w.DayList().empty());
    EXPECT_TRUE(w.GetIsTwoWayTalk());
    // The simulator's own view: one open stream, channel 0 with stream 1. The width of 320 checked
    // below confirms that it is the sub stream, as the main one is 640 wide.
    EXPECT_EQ(Stats("SIMCAM01")["open_streams"], nlohmann::json::parse("[[0,1]]"));

    // Frames reach the ring from a key frame on; the tile decodes them and
    // a snapshot of the picture lands in the download folder.
    ASSERT_TRUE(Pump([&] {
      dd.ReadAndShow();
      return dd.Display() != nullptr;
    }));
    EXPECT_EQ(dd.VideoWidth(), 320);
    // The window shows the simulator's pattern once the decoder's first
    // pictures are out.
    ASSERT_TRUE(Pump([&] {
      dd.ReadAndShow();
      return tile.Handle()->PresentCount() > 10;
    }));
    tile.repaint();  // paints the newest flipped picture now
    ExpectPattern(tile.ShownFrame(), "tile window");
    w.SaveBmp();
    // The snapshot is taken from decoded pictures, so the wait has to keep the decoder going;
    // nothing else runs it in this test.
    ASSERT_TRUE(Pump([&] {
      dd.ReadAndShow();
      return Count("SaveSnapshot") == 1;
    }));
    {
      // The tile is smaller than the picture, whose full size the snapshot
      // wrote into the surface.
      std::lock_guard g(DecoderLock);
      ExpectPattern(dd.Display()->Surface()->GetDDrawSurface()->Image(), "surface");
    }
    EXPECT_EQ(fs::path(snapshot).parent_path(), folder / "download" / "SIMCAM01");
    EXPECT_TRUE(fs::exists(snapshot));
    EXPECT_TRUE(fs::is_directory(folder / "snapshot"));
    ExpectPattern(QImage(QString::fromStdString(snapshot)), "snapshot");

    w.CloseStream();
    ASSERT_TRUE(Pump([&] { return Count("CloseStream") == 1; }));
    // The worker's event and the simulator's bookkeeping are separate, so the device side is
    // polled on its own.
    ASSERT_TRUE(Pump([&] { return Stats("SIMCAM01")["open_streams"].empty(); }, 5000));

    // Record search over the last two days.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // From 172800 seconds back to an hour ahead, so that recordings reaching up to the present
    // fall inside the span.
    w.GetRecordList(now - 2 * 86400, now + 3600);
    ASSERT_TRUE(Pump([&] { return Count("RecordList") == 1; }));
    EXPECT_EQ(recordError, 0);
    ASSERT_FALSE(records.empty());

    // Playback of the first recording, recorded into MP4.
    const int64_t st = std::stoll(records[0].Text);
    w.StartPlayback(st, st + 600);
    // A recording can be started only during playback, so this wait must come before StartRecord.
    ASSERT_TRUE(Pump([&] { return w.IsPlayBack(); }));
    // A plain file name: the recording goes into the device's download folder.
    w.StartRecord("clip");
    const fs::path clip = folder / "download" / "SIMCAM01" / "clip";
    const fs::path rawAudio = clip.string() + ".G711A";
    // G.711 takes 8000 bytes a second, so 4000 bytes are about half a second of sound. Together
    // with two progress reports this gives the MP4 something to hold in both tracks.
    ASSERT_TRUE(Pump([&] {
      dd.ReadAndShow();
      std::error_code ec;
      return progress >= 2 && fs::exists(rawAudio) && fs::file_size(rawAudio, ec) > 4000;
    }));
    w.StopRecord();
    // The raw files go once the copy into MP4 has succeeded.
    ASSERT_TRUE(Pump([&] { return !fs::exists(rawAudio) && !fs::exists(clip.string() + ".H264"); }));
    EXPECT_TRUE(fs::exists(clip.string() + ".mp4"));
    w.StopPlayback();
    ASSERT_TRUE(Pump([&] { return !w.IsPlayBack(); }));

    // Talk.
    w.Call();
    ASSERT_TRUE(Pump([&] { return !talkStates.empty(); }));
    EXPECT_EQ(talkStates[0], 2);
    // Each block of 640 bytes reaches the device as 320, half the size, as when 16-bit samples are
    // coded into one byte each.
    std::vector<uint8_t> block(640, 0x55);
    for (int i = 0; i < 5; ++i) w.SendAudio(block.data(), 640);
    ASSERT_TRUE(Pump([&] { return Stats("SIMCAM01")["talk"]["blocks"].get<int>() == 5; }));
    EXPECT_EQ(Stats("SIMCAM01")["talk"]["last_size"].get<int>(), 320);
    w.hangup();
    ASSERT_TRUE(Pump([&] { return Stats("SIMCAM01")["talk"]["hangups"].get<int>() == 1; }));

    // Set-up messages.
    w.GetFaceCount();
    ASSERT_TRUE(Pump([&] { return Count("FaceCount") == 1; }));
    EXPECT_EQ(faces, (std::vector<int>{3, 5, 2}));
    w.SetFaceFeature("Visitor", "QUJD", "1");
    ASSERT_TRUE(Pump([&] { return Count("FaceFeature") == 1; }));
    EXPECT_EQ(faceResult, 0);
    w.SetOSDString("Front gate");
    // The capture must exist before SetOSD is called, or the line traced for the answer could be
    // missed. The text looked for holds the new title set just above.
    tessel::TraceCapture trace;
    w.SetOSD();  // on the UI thread, as the side panel calls it; answered later
    EXPECT_TRUE(Pump([&] { return trace.Contains("SIMCAM01:Front gate:SetOSD ------- "); }));

    w.Disconnect();
    ASSERT_TRUE(Pump([&] { return !w.IsConnected(); }));
    w.SetDD(nullptr);
  }
  // No Disconnect is expected although Disconnect() was called: closing on request raises no such
  // event here, unlike the refused sign-in in WrongPasswordStopsTheAttempts.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Connecting", "Connect", "OpenStream", "SaveSnapshot", "CloseStream",
                                               "RecordList", "FaceCount", "FaceFeature"}));
  // Goes through seen itself, so the talk states that Names() leaves out are checked for their
  // thread too.
  for (const auto& s : seen) EXPECT_TRUE(s.onUi) << s.name;
  // The recording: an MP4 with a video track, the raw files removed.
  const std::string probe = (folder / "probe.txt").string();
  // ffprobe prints the type of each stream on a line. The output goes through a file because
  // std::system returns only a status, and the quotes keep a path with spaces in one piece.
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                          (folder / "download" / "SIMCAM01" / "clip.mp4").string() + "' > '" + probe + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(probe);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("video"), std::string::npos);
  EXPECT_NE(text.find("audio"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "download" / "SIMCAM01" / "clip.H264"));
}

// Takes the place of the program's recorder object and keeps what the hooks report. The flags
// start as true, so a false shows that a hook has set it.
struct Recorder {
  std::vector<bool> addto = std::vector<bool>(2, true);
  std::vector<bool> connected = std::vector<bool>(2, true);
  int updates = 0;
  bool updatedOnUi = false;
};

TEST_F(DevsimTest, RecorderByAddressSharesOneConnection) {
  Recorder rec;
  // The address serves only as a mark to hand round: the hooks below compare it or ignore it and
  // work on rec directly. The same address later stands for the camera, where IsNVRCamera asks
  // just that it isn't null.
  auto* nvr = reinterpret_cast<TZRNVR*>(&rec);
  // The configuration leaves the port open, so the real one is asked for. Both workers get this
  // same text as their ID, and GetNVR answers to it alone.
  const std::string id = "127.0.0.1:" + std::to_string(sim->devicePort("SIMNVR01"));
  NexaHost().IsNVRCamera = [](TZRCamera* c) { return c != nullptr; };
  NexaHost().GetNVR = [&](const std::string& which) { return which == id ? nvr : nullptr; };
  NexaHost().NVRCameraCount = [](TZRNVR*) { return 2; };
  NexaHost().SetAddtoNVR = [&](TZRNVR*, int i, bool on) { rec.addto[i] = on; };
  NexaHost().SetConnectToNVR = [&](TZRNVR*, int i, bool on) { rec.connected[i] = on; };
  NexaHost().UpdateNVRStatus = [&](TZRNVR*) {
    rec.updates++;
    rec.updatedOnUi = tessel::IsUiThread();
  };
  TZRDecoderDisplay dd0(true), dd1(true);
  {
    TNexaCamera w0, w1;
    int channel = 0;
    for (TNexaCamera* w : {&w0, &w1}) {
      Wire(*w);
      w->SetID(id);
      w->SetPassword("654321");
      w->SetChannel(channel++);
      w->SetCamera(reinterpret_cast<TZRCamera*>(&rec));
    }
    w0.SetDD(&dd0);
    w1.SetDD(&dd1);
    w0.Connect();
    w1.Connect();
    w0.OpenStream(1);
    w1.OpenStream(1);
    // Two streams but a single status update: the recorder's channel states are reported for the
    // shared connection, not once per worker.
    ASSERT_TRUE(Pump([&] { return Count("OpenStream") == 2 && rec.updates == 1; }));
    EXPECT_TRUE(rec.updatedOnUi);
    // Channel 1 is neither enabled nor connected in the configuration, so both of its flags must
    // have been turned to false.
    EXPECT_EQ(rec.addto, (std::vector<bool>{true, false}));
    EXPECT_EQ(rec.connected, (std::vector<bool>{true, false}));
    EXPECT_EQ(w0.Connector(), w1.Connector());
    // The equal connectors show the sharing inside the program; this count confirms it from the
    // device's side.
    EXPECT_EQ(Stats("SIMNVR01")["connections"].get<int>(), 1);
    // Channel 0 plays; channel 1, whose camera is switched off, has no pictures.
    ASSERT_TRUE(Pump([&] { return GetWriteCount(dd0.MediaBuf()) > 10; }));
    EXPECT_EQ(GetWriteCount(dd1.MediaBuf()), 0);
    w0.Disconnect();
    w1.Disconnect();
    ASSERT_TRUE(Pump([&] { return !w0.IsConnected() && !w1.IsConnected(); }));
    // The displays outlive the workers, so they are detached once both connections are down.
    w0.SetDD(nullptr);
    w1.SetDD(nullptr);
  }
  for (const auto& s : seen) EXPECT_TRUE(s.onUi) << s.name;
}

// A refused password ends in a single Disconnect with no Connect before it, and the simulator has
// counted one failed sign-in, so the worker hasn't tried the same password again by then.
TEST_F(DevsimTest, WrongPasswordStopsTheAttempts) {
  TNexaCamera w;
  Wire(w);
  w.SetID("SIMCAM01");
  w.SetPassword("nope");
  w.SetOSDString("Front");
  w.Connect();
  ASSERT_TRUE(Pump([&] { return Count("Disconnect") == 1; }));
  EXPECT_TRUE(w.ErrorPwd());
  EXPECT_EQ(Names(), (std::vector<std::string>{"Connecting", "Disconnect"}));
  EXPECT_EQ(Stats("SIMCAM01")["login_failures"].get<int>(), 1);
}

}  // namespace
