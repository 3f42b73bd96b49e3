// The worker's receive path against the scripted SDK: the audio gate,
// playback progress, recording into MP4 through the ffmpeg tool (a stand-in
// script here) and the debug figures.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "timeutil.h"
#include "unitzrmedia.h"
#include "worker_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(uint8_t v, size_t n = 16) { return std::vector<uint8_t>(n, v); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RecvTest : public WorkerRig {
 protected:
  void SetUp() override {
    WorkerRig::SetUp();
    folder = fs::temp_directory_path() / ("nexa-recv-" + std::to_string(::getpid()));
    fs::create_directories(folder / "ffmpeg");
    TNexaCamera::SetProgramFolder(folder.string());
    // The stand-in tool notes its arguments and exits with the status in a file.
    const fs::path tool = folder / "ffmpeg" / "ffmpeg";
    std::ofstream(tool) << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args.txt\"\n"
                           "exit $(cat \"$d/status\")\n";
    fs::permissions(tool, fs::perms::owner_all);
    SetToolStatus(0);
    NexaHost().DecodeAudio = [this](const void*, int size, const std::string& codec) {
      std::lock_guard g(audioLock);
      decoded.push_back(codec + ":" + std::to_string(size));
    };
  }
  void TearDown() override {
    WorkerRig::TearDown();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void SetToolStatus(int status) { std::ofstream(folder / "ffmpeg" / "status") << status; }
  std::vector<std::string> ToolArgs() {
    std::vector<std::string> out;
    std::ifstream in(folder / "ffmpeg" / "args.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The copy of the recording base into MP4 has run (on a thread of its
  // own): the tool was given base's MP4 and its raw files are gone, or, when
  // the tool failed, kept and said so. Waits 10 s at most.
  bool Copied(const std::string& base, tessel::TraceCapture* failed = nullptr) {
    for (int i = 0; i < 10000; ++i) {
      const auto args = ToolArgs();
      const bool ran = !args.empty() && args.back() == base + ".mp4";
      if (ran &&
          (failed ? failed->Contains("raw files kept") : !fs::exists(base + ".H264") && !fs::exists(base + ".G711A")))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  size_t Decoded() {
    std::lock_guard g(audioLock);
    return decoded.size();
  }
  TNexaCamera* PlayingBack(const std::string& id) {
    TNexaCamera* w = Make(id, 0);
    w->SetDD(&dd);
    w->Connect();
    EXPECT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
    w->StartPlayback(1700000000, 1700003600);
    EXPECT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
    return w;
  }
  void Rec(TNexaCamera* w, int type, const std::vector<uint8_t>& data, int64_t ts, const char* codec = "H264") {
    sdk.RecFrame(w->Connector()->p2p(), type, data, 0, ts, codec);
  }

  fs::path folder;
  TZRDecoderDisplay dd{true};
  std::mutex audioLock;
  std::vector<std::string> decoded;
};

TEST_F(RecvTest, LiveAudioIsPlayedOnlyWhenListenedToOrInCall) {
  struct Case {
    const char* name;
    bool call, broadcastVisible, listen, selected;
    bool played;
  } cases[] = {
      {"nothing", false, false, false, false, false},
      {"listening to the selected tile", false, false, true, true, true},
      {"listening, tile not selected", false, false, true, false, false},
      {"in call", true, false, false, false, true},
      {"in call, broadcast window open", true, true, false, false, false},
  };
  sdk.callResult = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NexaHost().BroadcastTalkVisible = [&] { return c.broadcastVisible; };
    NexaHost().AudioListenOn = [&] { return c.listen; };
    TNexaCamera* w = Make(NewId("AUD"));
    w->SetSelected(c.selected);
    w->Connect();
    w->OpenStream(1);
    ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
    if (c.call) {
      w->Call();
      ASSERT_TRUE(Run([&] { return w->CallStatus(); }, 1000));
    }
    const size_t before = Decoded();
    sdk.LiveFrame(w->Connector()->p2p(), NEXA_FRAME_AUDIO, Bytes(1, 320), 0, 5000, "G711A");
    EXPECT_EQ(Decoded() - before, c.played ? 1u : 0u);
    Reset();
  }
}

// The progress carries the frames' device time (UTC) for cameras and
// recorders alike, whatever the local zone (run in several).
TEST_F(RecvTest, PlaybackProgressOncePerSecondWithTheDeviceTime) {
  for (bool recorder : {false, true}) {
    SCOPED_TRACE(recorder);
    NexaHost().IsNVRCamera = [recorder](TZRCamera*) { return recorder; };
    TNexaCamera* w = Make(NewId("PROG"));
    w->SetCamera(reinterpret_cast<TZRCamera*>(this));
    w->SetDD(&dd);
    w->Connect();
    ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
    w->StartPlayback(1700000000, 1700003600);
    ASSERT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
    const int64_t t0 = 1700000000000;
    Rec(w, NEXA_FRAME_VIDEO, Bytes(1), t0);  // before a key frame: not shown, no progress
    Rec(w, NEXA_FRAME_KEY, Bytes(2), t0 + 400);
    Rec(w, NEXA_FRAME_VIDEO, Bytes(3), t0 + 800);
    Rec(w, NEXA_FRAME_VIDEO, Bytes(3), t0 + 1000);  // play time 1 s
    Rec(w, NEXA_FRAME_VIDEO, Bytes(3), t0 + 1900);
    Rec(w, NEXA_FRAME_AUDIO, Bytes(4), t0 + 1950, "G711A");  // audio: always heard, no progress
    Rec(w, NEXA_FRAME_VIDEO, Bytes(3), t0 + 2040);           // play time 2 s
    EXPECT_EQ(log.Count("Progress", w), 2);
    EXPECT_EQ(w->PlayTime(), 2);
    EXPECT_EQ(w->TimeStamp(), 1700000002);
    EXPECT_EQ(Decoded(), 1u);
    Reset();
    std::lock_guard g(audioLock);
    decoded.clear();
  }
}

TEST_F(RecvTest, RecordingCopiesIntoMp4) {
  struct Case {
    const char* name;
    bool recorder;
    int toolStatus;
    bool withAudio;
    bool rawKept;
  } cases[] = {
      {"camera", false, 0, true, false},
      {"recorder camera: video only", true, 0, false, false},
      {"the tool fails: raw files kept", false, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NexaHost().IsNVRCamera = [&](TZRCamera*) { return c.recorder; };
    SetToolStatus(c.toolStatus);
    fs::remove(folder / "ffmpeg" / "args.txt");
    const std::string id = NewId("RECORD");
    TNexaCamera* w = PlayingBack(id);
    w->SetCamera(reinterpret_cast<TZRCamera*>(this));
    const std::string base =
        (fs::path(TNexaCamera::DownloadFolder(id)) / ("clip-" + std::to_string(c.toolStatus) + (c.recorder ? "r" : "")))
            .string();
    int64_t ts = 1700000000000;
    Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
    w->StartRecord(base);
    // Started between key frames: nothing is written until the next one.
    Rec(w, NEXA_FRAME_VIDEO, Bytes('p'), ts += 40);
    Rec(w, NEXA_FRAME_AUDIO, Bytes('a', 8), ts += 1, "G711A");
    Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
    Rec(w, NEXA_FRAME_AUDIO, Bytes('A', 8), ts += 1, "G711A");
    Rec(w, NEXA_FRAME_VIDEO, Bytes('P'), ts += 40);
    Rec(w, NEXA_FRAME_AUDIO, Bytes('B', 8), ts += 1, "G711A");
    EXPECT_TRUE(w->IsRecord());
    tessel::TraceCapture trace;
    // The stop closes the files and runs the copy; a frame after it adds nothing.
    w->StopRecord();
    ASSERT_TRUE(Copied(base, c.rawKept ? &trace : nullptr));
    Rec(w, NEXA_FRAME_VIDEO, Bytes('x'), ts += 40);
    std::vector<std::string> expected{"-y", "-f", "h264", "-i", base + ".H264"};
    if (c.withAudio) expected.insert(expected.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1", "-i", base + ".G711A"});
    expected.insert(expected.end(), {"-vcodec", "copy"});
    if (c.withAudio) expected.insert(expected.end(), {"-acodec", "aac"});
    expected.push_back(base + ".mp4");
    EXPECT_EQ(ToolArgs(), expected);
    EXPECT_EQ(fs::exists(base + ".H264"), c.rawKept);
    EXPECT_EQ(fs::exists(base + ".G711A"), c.rawKept);
    EXPECT_EQ(trace.Contains("raw files kept"), c.rawKept);
    if (c.rawKept) {
      EXPECT_EQ(ReadFile(base + ".H264"), std::string(16, 'K') + std::string(16, 'P'));
      EXPECT_EQ(ReadFile(base + ".G711A"), std::string(8, 'A') + std::string(8, 'B'));
    }
    Reset();
  }
}

// Each recording becomes an MP4 of its own under the name it was started
// with, written by the stop itself: stopped while the playback is paused, or
// while it plays and no further frame comes (paused right after the stop),
// and playing on adds nothing to it.
TEST_F(RecvTest, EveryRecordingIsWrittenUnderItsOwnNamePausedOrNot) {
  const std::string id = NewId("PAUSED");
  TNexaCamera* w = PlayingBack(id);
  const fs::path dir = TNexaCamera::DownloadFolder(id);
  const std::string first = (dir / "first").string(), second = (dir / "second").string(),
                    third = (dir / "third").string();
  auto inputs = [&] {
    std::vector<std::string> in;
    const auto args = ToolArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-i") in.push_back(args[i + 1]);
    return in;
  };
  int64_t ts = 1700000000000;
  w->StartRecord(first);
  Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
  Rec(w, NEXA_FRAME_AUDIO, Bytes('A', 8), ts += 1, "G711A");
  Rec(w, NEXA_FRAME_VIDEO, Bytes('P'), ts += 40);

  w->StopPlayback();  // paused
  ASSERT_TRUE(Run([&] { return !w->IsPlayBack(); }, 1000));
  w->StopRecord();
  EXPECT_FALSE(w->IsRecord());
  ASSERT_TRUE(Copied(first)) << fs::exists(first + ".H264");
  EXPECT_EQ(inputs(), (std::vector<std::string>{first + ".H264", first + ".G711A"}));

  // Playing on writes no raw file again.
  w->StartPlayback(1700000000, 1700003600);
  ASSERT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
  Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
  Rec(w, NEXA_FRAME_AUDIO, Bytes('A', 8), ts += 1, "G711A");
  Rec(w, NEXA_FRAME_VIDEO, Bytes('P'), ts += 40);
  EXPECT_FALSE(fs::exists(first + ".H264"));
  EXPECT_FALSE(fs::exists(first + ".G711A"));

  // Stopped while playing, no frame after it, then paused: written by the stop.
  w->StartRecord(second);
  Rec(w, NEXA_FRAME_KEY, Bytes('L'), ts += 40);
  w->StopRecord();
  ASSERT_TRUE(Copied(second)) << fs::exists(second + ".H264");
  EXPECT_EQ(inputs(), (std::vector<std::string>{second + ".H264"}));
  w->StopPlayback();
  ASSERT_TRUE(Run([&] { return !w->IsPlayBack(); }, 1000));

  // Played on and started again at once: the new recording is a file of its own.
  w->StartPlayback(1700000000, 1700003600);
  ASSERT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
  w->StartRecord(third);
  Rec(w, NEXA_FRAME_KEY, Bytes('M'), ts += 40);
  EXPECT_TRUE(fs::exists(third + ".H264"));
  EXPECT_FALSE(fs::exists(second + ".H264"));
  w->StopRecord();
  ASSERT_TRUE(Copied(third));
  EXPECT_EQ(inputs(), (std::vector<std::string>{third + ".H264"}));
  Rec(w, NEXA_FRAME_VIDEO, Bytes('x'), ts += 40);
  EXPECT_FALSE(fs::exists(third + ".H264"));
}

TEST_F(RecvTest, RecordRequestsNeedAPlayback) {
  TNexaCamera* w = Make(NewId("NOREC"));
  w->StartRecord((folder / "x").string());
  EXPECT_FALSE(w->IsRecord());
}

TEST(RecordingFileName, StaysInTheDevicesDownloadFolder) {
  struct Case {
    const char* folder;
    std::string fn;
    const char* confined;  // "" when refused
  } cases[] = {
      {"/p/download/DEV", "2026_12_17-051500", "/p/download/DEV/2026_12_17-051500"},
      {"/p/download/DEV", "a..b", "/p/download/DEV/a..b"},
      {"/p/download/DEV", "/p/download/DEV/clip", "/p/download/DEV/clip"},
      {"/p/download/DEV/", "/p/download/DEV/clip", "/p/download/DEV/clip"},
      {"/p/download/DEV", "/p/download/DEV/./clip", "/p/download/DEV/clip"},
      {"/p/download/DEV", "/p/download/DEV/../DEV/clip", "/p/download/DEV/clip"},
      {"/p/download/DEV", "/p/download/OTHER/clip", ""},
      {"/p/download/DEV", "/p/download/DEV/sub/clip", ""},
      {"/p/download/DEV", "/p/download/DEV/../clip", ""},
      {"/p/download/DEV", "/p/download/DEV/..", ""},
      {"/p/download/DEV", "/p/download/DEV/", ""},
      {"/p/download/DEV", "/etc/passwd", ""},
      {"/p/download/DEV", "../clip", ""},
      {"/p/download/DEV", "../../../etc/cron.d/x", ""},
      {"/p/download/DEV", "sub/clip", ""},
      {"/p/download/DEV", "..\\..\\clip", ""},
      {"/p/download/DEV", "clip\\x", ""},
      {"/p/download/DEV", "..", ""},
      {"/p/download/DEV", ".", ""},
      {"/p/download/DEV", "", ""},
      {"/p/download/DEV", std::string("cl\0ip", 5), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TNexaCamera::RecordingFileName(c.folder, c.fn), c.confined) << c.fn;
}

TEST_F(RecvTest, RecordingNameFromOutsideNeverLeavesTheDownloadFolder) {
  const std::string id = NewId("CONFINE");
  TNexaCamera* w = PlayingBack(id);
  int64_t ts = 1700000000000;
  for (const std::string& fn : {std::string("../escape"), (folder / "escape").string(), std::string("/tmp/escape")}) {
    SCOPED_TRACE(fn);
    tessel::TraceCapture trace;
    w->StartRecord(fn);
    EXPECT_FALSE(w->IsRecord());
    EXPECT_TRUE(trace.Contains("recording file name refused"));
    Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
  }
  EXPECT_FALSE(fs::exists(folder / "download" / "escape.H264"));
  EXPECT_FALSE(fs::exists(folder / "escape.H264"));
  // A plain name goes into the device's folder, made when missing.
  w->StartRecord("clip");
  EXPECT_TRUE(w->IsRecord());
  Rec(w, NEXA_FRAME_KEY, Bytes('K'), ts += 40);
  EXPECT_TRUE(fs::exists(folder / "download" / id / "clip.H264"));
}

TEST_F(RecvTest, DebugFiguresReplaceTheTitle) {
  NexaHost().mvDebug = [] { return 1; };
  TNexaCamera* w = Make(NewId("DBG"));
  w->SetDD(&dd);
  w->Connect();
  w->OpenStream(1);
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
  const std::string title = w->OSDString();
  nexa_handle_t h = w->Connector()->p2p();
  sdk.LiveFrame(h, NEXA_FRAME_KEY, Bytes(1, 100), 0, 10000);
  EXPECT_EQ(w->OSDString(), title);  // TT is 0 on the first frame
  Pass(3000, 500);
  sdk.LiveFrame(h, NEXA_FRAME_VIDEO, Bytes(1, 100), 0, 12000);
  EXPECT_EQ(w->OSDString(), "SPT:3,TT:2,BD:100");
  EXPECT_EQ(dd.OSDString(), title);  // handed over with the frame, before the figures
}

}  // namespace
