// Talk audio with injected buffers: microphone blocks, their conversion and
// routing to the cameras in call, decoded playback from many threads, no
// audio device at all, and the call buttons of UpdateAudio.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>

#include <atomic>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "clock.h"
#include "talkaudio.h"
#include "test_streams.h"
#include "tracelog.h"
#include "zr_media.h"

using namespace tessel;
using zr_media_test::EncodeAacAdts;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ramp(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

Bytes ToALaw(const Bytes& pcm) {
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  Bytes a(s.size());
  PCM2ALaw(a.data(), s.data(), static_cast<int32_t>(s.size()));
  return a;
}

Bytes ToPcm(const uint8_t* alaw, size_t n) {
  Bytes pcm(n * 2);
  std::vector<int16_t> s(n);
  ALaw2PCM(s.data(), alaw, static_cast<int32_t>(n));
  std::memcpy(pcm.data(), s.data(), pcm.size());
  return pcm;
}

// Records the blocks a camera worker's SendAudio would get.
struct Callee {
  std::vector<Bytes> blocks;
  TalkSender Sender() {
    return [this](const uint8_t* a, int n) { blocks.emplace_back(a, a + n); };
  }
};

TEST(TalkAudio, MicrophoneDataIsCutInto640ByteBlocks) {
  TTalkAudio audio({});
  std::vector<Bytes> blocks;
  TMicBlocks cutter([&](const uint8_t* b, int n) { blocks.emplace_back(b, b + n); });
  cutter.open(QIODevice::WriteOnly);
  const Bytes data = Ramp(2280);
  size_t at = 0;
  for (size_t piece : {100u, 1000u, 500u, 680u}) {
    EXPECT_EQ(cutter.write(reinterpret_cast<const char*>(data.data() + at), static_cast<qint64>(piece)),
              static_cast<qint64>(piece));
    at += piece;
  }
  ASSERT_EQ(blocks.size(), 3u);  // 360 bytes wait for the next write
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(blocks[i],
              Bytes(data.begin() + static_cast<long>(i * 640), data.begin() + static_cast<long>((i + 1) * 640)));
}

TEST(TalkAudio, BlocksGoAsALawToTheCalleesOfTheSurfaceInFront) {
  struct Case {
    const char* name;
    bool sendAudio, broadcast, popup, popupCamera, selectedCamera;
    // blocks expected at: broadcast callee 1, broadcast callee 2, pop-up, selected tile
    int b1, b2, pop, sel;
  } cases[] = {
      {"push-to-talk released", false, true, true, true, true, 0, 0, 0, 0},
      {"broadcast over pop-up", true, true, true, true, true, 1, 1, 0, 0},
      {"pop-up window", true, false, true, true, true, 0, 0, 1, 0},
      {"pop-up without camera", true, false, true, false, true, 0, 0, 0, 0},
      {"selected tile", true, false, false, true, true, 0, 0, 0, 1},
      {"no camera in the tile", true, false, false, true, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Callee b1, b2, pop, sel;
    TalkAudioHooks h;
    h.broadcastVisible = [&] { return c.broadcast; };
    h.broadcastCallees = [&] { return std::vector<TalkSender>{b1.Sender(), b2.Sender()}; };
    h.popupVisible = [&] { return c.popup; };
    h.popupCallee = [&] { return c.popupCamera ? pop.Sender() : TalkSender(); };
    h.selectedCallee = [&] { return c.selectedCamera ? sel.Sender() : TalkSender(); };
    TTalkAudio audio(h);
    audio.SetSendAudio(c.sendAudio);
    const Bytes block = Ramp(kMicBlockBytes);
    audio.AudioInBufferFull(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(static_cast<int>(b1.blocks.size()), c.b1) << c.name;
    EXPECT_EQ(static_cast<int>(b2.blocks.size()), c.b2) << c.name;
    EXPECT_EQ(static_cast<int>(pop.blocks.size()), c.pop) << c.name;
    EXPECT_EQ(static_cast<int>(sel.blocks.size()), c.sel) << c.name;
    for (Callee* k : {&b1, &b2, &pop, &sel})
      for (const Bytes& got : k->blocks) {
        ASSERT_EQ(got.size(), 320u) << c.name;
        EXPECT_EQ(got, ToALaw(block)) << c.name;
      }
  }
}

TEST(TalkAudio, MicrophoneDeviceDataReachesTheCallee) {
  Callee sel;
  TalkAudioHooks h;
  h.selectedCallee = [&] { return sel.Sender(); };
  TTalkAudio audio(h);
  audio.SetSendAudio(true);
  const Bytes data = Ramp(1600);
  audio.MicBlocks()->write(reinterpret_cast<const char*>(data.data()), 1600);
  ASSERT_EQ(sel.blocks.size(), 2u);
  EXPECT_EQ(sel.blocks[1], ToALaw(Bytes(data.begin() + 640, data.begin() + 1280)));
}

TEST(TalkAudio, G711FramesPlayAsTwiceTheirSizeInPcm) {
  struct Case {
    int frame;
    std::vector<int> played;
  } cases[] = {
      {320, {640}},
      {1, {2}},
      {2048, {4096}},
      {5000, {4096, 4096, 1808}},  // larger than one playback buffer: played in parts
  };
  for (const auto& c : cases) {
    TTalkAudio audio({});
    std::vector<Bytes> played;
    audio.SetPlaybackSink([&](const uint8_t* p, int n) { played.emplace_back(p, p + n); });
    const Bytes frame = Ramp(static_cast<size_t>(c.frame));
    for (const char* enc : {"G711A", "G711A1"}) {
      played.clear();
      audio.DecodeAudio(frame.data(), c.frame, enc);
      ASSERT_EQ(played.size(), c.played.size()) << c.frame << enc;
      Bytes all;
      for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(static_cast<int>(played[i].size()), c.played[i]) << c.frame << enc;
        all.insert(all.end(), played[i].begin(), played[i].end());
      }
      EXPECT_EQ(all, ToPcm(frame.data(), frame.size())) << c.frame << enc;
    }
  }
}

TEST(TalkAudio, OtherCodecsAndEmptyFramesPlayNothing) {
  TTalkAudio audio({});
  int calls = 0;
  audio.SetPlaybackSink([&](const uint8_t*, int) { ++calls; });
  const Bytes frame = Ramp(320);
  for (const char* enc : {"", "g711a", "PCM", "H264", "AAC2"}) audio.DecodeAudio(frame.data(), 320, enc);
  audio.DecodeAudio(nullptr, 320, "G711A");
  audio.DecodeAudio(frame.data(), 0, "G711A");
  audio.DecodeAudio(frame.data(), -5, "AAC");
  EXPECT_EQ(calls, 0);
}

TEST(TalkAudio, AacFramesDecodeThroughTheSharedDecoder) {
  ZR_Media_init();
  const auto frames = EncodeAacAdts(8000, 1, 12);
  ASSERT_FALSE(frames.empty());
  TTalkAudio audio({});
  size_t total = 0;
  int largest = 0;
  audio.SetPlaybackSink([&](const uint8_t*, int n) {
    total += static_cast<size_t>(n);
    largest = std::max(largest, n);
  });
  for (const auto& f : frames) audio.DecodeAudio(f.data(), static_cast<int>(f.size()), "AAC");
  EXPECT_GT(total, 0u);
  EXPECT_LE(largest, kPlaybackBufferBytes);
  EXPECT_EQ(total % 2, 0u);
}

TEST(TalkAudio, NoDeviceIsTracedAndPlaybackFromWorkerThreadsIsHarmless) {
  ZR_Media_init();
  TraceCapture trace;
  TTalkAudio audio({});
  audio.OpenDevices();
  if (QMediaDevices::audioInputs().isEmpty()) {
    EXPECT_FALSE(audio.InputOpen());
    EXPECT_TRUE(trace.Contains("talk audio: no microphone")) << trace.Text();
  }
  if (QMediaDevices::audioOutputs().isEmpty()) {
    EXPECT_FALSE(audio.OutputOpen());
    EXPECT_TRUE(trace.Contains("talk audio: no speaker")) << trace.Text();
  }
  // Several cameras' receive threads at once, G.711 and AAC, nowhere to play.
  const auto aac = EncodeAacAdts(8000, 1, 8);
  const Bytes g711 = Ramp(320);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2)
          audio.DecodeAudio(g711.data(), 320, "G711A");
        else
          audio.DecodeAudio(aac[static_cast<size_t>(i) % aac.size()].data(),
                            static_cast<int>(aac[static_cast<size_t>(i) % aac.size()].size()), "AAC1");
      }
    });
  for (auto& th : threads) th.join();
  // With a sink, every G.711 frame of every thread is played whole.
  std::atomic<size_t> bytes{0};
  audio.SetPlaybackSink([&](const uint8_t*, int n) { bytes += static_cast<size_t>(n); });
  threads.clear();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) audio.DecodeAudio(g711.data(), 320, "G711A");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bytes.load(), 4u * 50u * 640u);
  // And talk with no microphone still converts an injected block.
  audio.SetSendAudio(true);
  audio.AudioInBufferFull(g711.data(), 2);  // one sample, no callee: nothing to do
}

TEST(TalkAudio, TheSurfacesLearnWhichDevicesAreMissing) {
  ZR_Media_init();
  TTalkAudio audio({});
  SetTalkDevicesOpen({});  // as before any talk audio opened its devices
  EXPECT_EQ(TalkPrompt().toStdString(), "请说话");
  audio.OpenDevices(QAudioDevice(), QAudioDevice());  // neither device there
  EXPECT_FALSE(TalkDevicesOpen().microphone);
  EXPECT_FALSE(TalkDevicesOpen().speaker);
  // Push-to-talk does not promise what it cannot do.
  EXPECT_EQ(TalkPrompt().toStdString(), "没有可用的麦克风，对方听不到");
  SetTalkDevicesOpen({});
}

TEST(TalkAudio, SpeakerQueueKeepsTheNewestAudioInOrder) {
  TPcmQueue q(8, 8);
  const Bytes a = Ramp(6), b = Ramp(12);
  q.Append(a.data(), 6);
  EXPECT_EQ(q.Pending(), 6u);
  q.Append(b.data(), 6);  // 12 bytes: the oldest 4 go
  EXPECT_EQ(q.Pending(), 8u);
  char out[16];
  ASSERT_EQ(q.read(out, sizeof out), 8);
  Bytes expect(a.begin() + 4, a.end());
  expect.insert(expect.end(), b.begin(), b.begin() + 6);
  EXPECT_EQ(Bytes(out, out + 8), expect);
  EXPECT_EQ(q.read(out, sizeof out), 0);
}

TEST(TalkAudio, SpeakerQueueHoldsNoReadAheadOfOlderAudio) {
  // The device reads a little; what it has not read yet is in the queue
  // alone, so the queue's limit still drops it first.
  FakeClock clock;
  ScopedClock scoped(clock);
  TPcmQueue q(8, 8);
  const Bytes a = Ramp(8), b = Ramp(24);
  q.Append(a.data(), 8);
  char out[16];
  ASSERT_EQ(q.read(out, 2), 2);
  q.Append(b.data() + 16, 8);
  EXPECT_EQ(static_cast<QIODevice&>(q).bytesAvailable(), 8);
  clock.Advance(1000);  // the device has played the little it read
  ASSERT_EQ(q.read(out, sizeof out), 8);
  EXPECT_EQ(Bytes(out, out + 8), Bytes(b.begin() + 16, b.end()));
}

TEST(TalkAudio, SpeakerQueueWakesTheDeviceOnEveryAppendFromAnyThread) {
  // A pulling device that found the queue empty waits for readyRead; the
  // receive threads append, and the signal reaches the queue's own thread.
  TPcmQueue q;
  QObject receiver;
  int wakes = 0;
  QObject::connect(&q, &QIODevice::readyRead, &receiver, [&] { ++wakes; });
  const Bytes pcm = Ramp(640);
  q.Append(pcm.data(), 640);
  EXPECT_EQ(wakes, 1);
  std::thread([&] {
    q.Append(pcm.data(), 640);
    q.Append(pcm.data(), 640);
  }).join();
  EXPECT_EQ(wakes, 1);  // queued to the queue's thread
  QCoreApplication::processEvents();
  EXPECT_EQ(wakes, 3);
  q.Append(nullptr, 0);  // nothing appended: nothing to read
  QCoreApplication::processEvents();
  EXPECT_EQ(wakes, 3);
}

// A speaker as a sound server plays one, on the client's clock, a
// millisecond at a time: it holds up to 145 ms of what it took and plays 16
// bytes a millisecond of it; every 100 ms, and at once when woken after the
// queue gave it nothing (as it is at the start), it pulls 320-byte reads
// until it is full or the queue gives nothing.
struct ModelSpeaker {
  explicit ModelSpeaker(TPcmQueue& queue) : q(queue), scoped(clock) {}
  void Pull() {
    char buf[320];
    idle = false;
    while (kCapacity - held >= sizeof buf) {
      const qint64 n = q.read(buf, sizeof buf);
      if (n <= 0) {
        idle = true;
        break;
      }
      held += static_cast<size_t>(n);
    }
  }
  // A camera's frame of PCM arrives (readyRead wakes an idle speaker).
  void Arrive(size_t bytes) {
    const Bytes pcm(bytes, 1);
    q.Append(pcm.data(), static_cast<int>(bytes));
    if (idle && !stalled) Pull();
  }
  void Tick() {
    clock.Advance(1);
    ++now;
    if (held >= 16) {
      held -= 16;
      playing = true;
    } else {
      held = 0;
      if (playing) silentMs.push_back(now);
    }
    if (!stalled && now % 100 == 0) Pull();
  }
  // What a listener hears late: what waits in the queue and in the speaker.
  size_t Delay() { return q.Pending() + held; }

  static constexpr size_t kCapacity = 2320;
  TPcmQueue& q;
  FakeClock clock;
  ScopedClock scoped;
  size_t held = 0;
  int now = 0;
  bool idle = true;  // a device starts with a read that finds nothing
  bool playing = false, stalled = false;
  std::vector<int> silentMs;  // milliseconds without sound once it played
};

// AAC frames hold 128 ms (2048 bytes of PCM) and come one at a time: one
// that comes late, or in two pieces, finds sound still waiting, and the
// speaker never falls silent.
TEST(TalkAudio, SpeakerPlaysOnThroughLateAndSplitFrames) {
  TPcmQueue q;
  ModelSpeaker speaker(q);
  for (int frame = 0; frame < 80; ++frame) {
    const int due = frame * 128;
    const int late = frame % 5 == 4 ? 100 : 0;  // every fifth 100 ms late
    const bool split = frame % 7 == 3;          // every seventh in two pieces
    while (speaker.now < due + late) speaker.Tick();
    speaker.Arrive(split ? 1024 : 2048);
    if (split) {
      while (speaker.now < due + late + 50) speaker.Tick();
      speaker.Arrive(1024);
    }
  }
  EXPECT_TRUE(speaker.playing);
  EXPECT_TRUE(speaker.silentMs.empty()) << speaker.silentMs.size() << " ms silent, first at "
                                        << speaker.silentMs.front() << " ms";
}

// After a stall (the speaker pulls nothing for 1.2 s, or the frames stop and
// then come in a heap), listening lags no further behind than the margin and
// a frame: the sound that piled up meanwhile is dropped, oldest first.
TEST(TalkAudio, SpeakerDelayComesBackAfterAStall) {
  struct Case {
    const char* name;
    bool speakerStalls;
  } cases[] = {{"the speaker stalls", true}, {"the frames stall", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPcmQueue q;
    ModelSpeaker speaker(q);
    constexpr int kStallFrom = 3000, kStallMs = 1200;
    size_t worst = 0;
    for (int frame = 0; frame < 80; ++frame) {
      int at = frame * 128;
      const bool inStall = at >= kStallFrom && at < kStallFrom + kStallMs;
      if (inStall && !c.speakerStalls) at = kStallFrom + kStallMs;  // held back, then all at once
      while (speaker.now < at) {
        speaker.stalled = c.speakerStalls && speaker.now >= kStallFrom && speaker.now < kStallFrom + kStallMs;
        speaker.Tick();
      }
      speaker.Arrive(2048);
      // From two seconds after the stall on: the delay a listener hears.
      if (at >= kStallFrom + kStallMs + 2000) worst = std::max(worst, speaker.Delay());
    }
    EXPECT_GT(worst, 0u);
    EXPECT_LE(worst, kSpeakerMarginBytes + 2048) << worst / 16 << " ms behind";
  }
}

// Records what UpdateAudio did to each surface.
struct Surface {
  std::vector<std::string> log;
  bool panelVisible = true;
  TalkControls Controls() {
    TalkControls c;
    c.callButton = [this](const QString& t, bool e) { log.push_back("call:" + t.toStdString() + (e ? "+" : "-")); };
    c.hangupEnabled = [this](bool e) { log.push_back(std::string("hangup") + (e ? "+" : "-")); };
    c.speakImage = [this](bool up) { log.push_back(up ? "speak:up" : "speak:disabled"); };
    c.tipsEnabled = [this](bool e) { log.push_back(std::string("tips") + (e ? "+" : "-")); };
    c.talkPanelVisible = [this] { return panelVisible; };
    return c;
  }
};

TEST(TalkAudio, UpdateAudioChangesExactlyOneSurface) {
  const std::string kCall = "call:\xE5\x91\xBC\xE5\x8F\xAB";
  const std::string kCalling = "call:\xE5\x91\xBC\xE5\x8F\xAB\xE4\xB8\xAD-";
  const std::vector<std::string> up = {kCall + "-", "hangup+", "speak:up", "tips+"};
  const std::vector<std::string> down = {kCall + "+", "hangup-", "speak:disabled", "tips-"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool broadcast, popup, panelVisible, rotation;
    int status;
    std::vector<std::string> pane, side, bc;
    std::vector<std::string> bcStatus;
    int rotationEnds;
  } cases[] = {
      {"calling on the side panel", false, false, true, false, 1, {}, {kCalling}, {}, {}, 0},
      {"in call on the side panel", false, false, true, false, 2, {}, up, {}, {}, 0},
      {"ended on the side panel", false, false, true, false, 3, {}, down, {}, {}, 0},
      {"in call on the control pane", false, true, true, false, 2, up, {}, {}, {}, 0},
      {"in call, talk panel hidden", false, false, false, true, 2, {}, join(down, up), {}, {}, 1},
      {"hidden panel, no rotation", false, true, false, false, 2, join(down, up), {}, {}, {}, 0},
      {"broadcast in call", true, true, true, false, 2, {}, {}, {"hangup+", "speak:up", "tips+"}, {"2 D1"}, 0},
      {"broadcast ended", true, false, true, false, 3, {}, {}, {}, {"3 D1"}, 0},
  };
  for (const auto& c : cases) {
    Surface pane, side, bc;
    pane.panelVisible = side.panelVisible = c.panelVisible;
    std::vector<std::string> bcStatus;
    int rotationEnds = 0;
    TalkAudioHooks h;
    h.broadcastVisible = [&] { return c.broadcast; };
    h.popupVisible = [&] { return c.popup; };
    h.broadcastControls = bc.Controls();
    h.broadcastUpdateStatus = [&](int s, const std::string& id) { bcStatus.push_back(std::to_string(s) + " " + id); };
    h.controlPaneControls = pane.Controls();
    h.sidePanelControls = side.Controls();
    h.groupRotationRunning = [&] { return c.rotation; };
    h.endGroupRotationCall = [&] { ++rotationEnds; };
    TTalkAudio audio(h);
    audio.UpdateAudio(c.status, "D1");
    EXPECT_EQ(pane.log, c.pane) << c.name;
    EXPECT_EQ(side.log, c.side) << c.name;
    EXPECT_EQ(bc.log, c.bc) << c.name;
    EXPECT_EQ(bcStatus, c.bcStatus) << c.name;
    EXPECT_EQ(rotationEnds, c.rotationEnds) << c.name;
  }
}

}  // namespace
