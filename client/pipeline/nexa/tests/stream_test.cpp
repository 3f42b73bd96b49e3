// Streams, watchdogs, record search and playback of the worker against the
// scripted SDK, with the clock driven by the test; the channels of one device
// on its shared handle; PTZ; the worker's exception paths.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "unitzrmedia.h"
#include "worker_fixture.h"

namespace {

class StreamTest : public WorkerRig {
 protected:
  // A connected worker with its stream open.
  TNexaCamera* Streaming(const std::string& id, int channel = 0) {
    TNexaCamera* w = Make(id, channel);
    w->Connect();
    w->OpenStream(1);
    EXPECT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
    return w;
  }
  void Frame(TNexaCamera* w, int type, int64_t ts, uint32_t channel = 0) {
    sdk.LiveFrame(w->Connector()->p2p(), type, std::vector<uint8_t>(64, 0x11), channel, ts);
  }
  // The SDK's stream opens and closes, in order, from its call number `from` on.
  std::vector<std::string> StreamCalls(size_t from = 0) {
    std::vector<std::string> names;
    const auto calls = sdk.Calls();
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].name == "nexa_open_stream" || calls[i].name == "nexa_close_stream") names.push_back(calls[i].name);
    return names;
  }
};

enum class Outcome { Nothing, Reconnect, Limited, Hibernate };

TEST_F(StreamTest, LiveWatchdog) {
  struct Case {
    const char* name;
    bool battery;
    bool serverLimited;
    bool wakeup;
    int64_t framesUntilMs;  // after the stream opened
    int64_t watchMs;        // how long the case runs after that
    Outcome outcome;
  } cases[] = {
      {"mains, frames stop after 5 min", false, true, false, 300000, 15000, Outcome::Reconnect},
      {"mains, frames stop after 605 s", false, true, false, 605000, 60000, Outcome::Limited},
      {"mains, frames stop after 700 s", false, true, false, 700000, 15000, Outcome::Reconnect},
      {"mains, no relay limit, 605 s", false, false, false, 605000, 15000, Outcome::Reconnect},
      {"battery, silent 20 s", true, true, false, 0, 20000, Outcome::Nothing},
      {"battery, silent 31 s", true, true, false, 0, 40000, Outcome::Hibernate},
      {"battery with wake-up, silent 31 s", true, true, true, 0, 40000, Outcome::Reconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NexaHost().miBatteryIPCWakeup = [&] { return c.wakeup; };
    TNexaCamera* w = Make(NewId("WD"));
    w->SetIsBatteryIPC(c.battery);
    w->SetServerLimited(c.serverLimited);
    // Whether the camera was being watched when it was taken to be asleep.
    std::optional<bool> openAtHibernate;
    w->OnHibernate = [&](TNexaCamera* s) {
      openAtHibernate = s->IsOpenStream();
      log.Add("Hibernate", s);
    };
    w->Connect();
    w->OpenStream(1);
    ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
    const int64_t opened = clock.NowMs();
    const size_t callsOpened = sdk.Calls().size();
    Run(
        [&] {
          const int64_t t = clock.NowMs() - opened;
          if (t < c.framesUntilMs) Frame(w, NEXA_FRAME_VIDEO, 5000 + t);
          return false;
        },
        c.framesUntilMs + c.watchMs, 1000);
    int64_t reconnectAt = -1;
    for (const auto& e : log.All())
      if (e.who == w && e.name == "Connecting" && e.atMs > opened) reconnectAt = e.atMs - opened;
    switch (c.outcome) {
      case Outcome::Nothing:
        EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Connect", "OpenStream"}));
        EXPECT_TRUE(w->IsOpenStream());
        break;
      case Outcome::Reconnect:
        EXPECT_EQ(log.Count("Connecting", w), 2);
        EXPECT_EQ(log.Count("OpenStream", w), 2);  // the stream is opened again
        // The last frame came one step (1 s) before framesUntilMs.
        EXPECT_GT(reconnectAt, c.framesUntilMs - 1000 + (c.battery ? 30000 : 10000));
        EXPECT_LE(reconnectAt, c.framesUntilMs + (c.battery ? 32000 : 12000));
        break;
      case Outcome::Limited:
        EXPECT_EQ(log.Count("ServerLimited", w), 1);
        EXPECT_EQ(log.Count("Connecting", w), 1);
        EXPECT_TRUE(w->IsConnected());
        EXPECT_FALSE(w->IsOpenStream());
        // Closed on the device too; a new open request resumes it.
        EXPECT_EQ(StreamCalls(callsOpened), std::vector<std::string>{"nexa_close_stream"});
        w->OpenStream(1);
        EXPECT_TRUE(Run([&] { return log.Count("OpenStream", w) == 2; }, 2000));
        EXPECT_EQ(StreamCalls(callsOpened), (std::vector<std::string>{"nexa_close_stream", "nexa_open_stream"}));
        break;
      case Outcome::Hibernate:
        EXPECT_EQ(log.Count("Hibernate", w), 1);
        EXPECT_EQ(openAtHibernate, std::optional<bool>(true));
        EXPECT_EQ(log.Count("Connecting", w), 1);
        EXPECT_TRUE(w->IsHibernate());
        EXPECT_FALSE(w->IsConnected());
        EXPECT_FALSE(w->IsOpenStream());
        break;
    }
    Reset();
  }
}

TEST_F(StreamTest, AWorkerWithNothingToDoSleepsUntilARequestOrItsWatchdog) {
  TNexaCamera* idle = Make(NewId("IDLE"));
  TNexaCamera* w = Streaming(NewId("REST"));
  // 9 s of clock time in 10 ms steps without frames: neither the idle nor
  // the streaming worker wakes (the old loop passed every 10 ms).
  size_t before = clock.Sleeps();
  Pass(9000);
  EXPECT_LE(clock.Sleeps() - before, 2u);
  // A request is carried out at once, with no clock time passing.
  const int64_t t = clock.NowMs();
  w->CloseStream();
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", w) == 1; }, 1000));
  EXPECT_EQ(clock.NowMs(), t);
  idle->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", idle) == 1; }, 1000));
  EXPECT_LE(clock.NowMs() - t, 100);  // the connect stagger only (the second attempt: 100 ms)
  // A stream without frames still meets its watchdog after 10 s of silence.
  w->OpenStream(1);
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 2; }, 1000));
  const int64_t opened = clock.NowMs();
  before = clock.Sleeps();
  ASSERT_TRUE(Run([&] { return log.Count("Connecting", w) == 2; }, 12000));
  EXPECT_GT(clock.NowMs() - opened, 10000);
  EXPECT_LE(clock.NowMs() - opened, 10020);
  EXPECT_LE(clock.Sleeps() - before, 8u);
}

TEST_F(StreamTest, DisconnectThenConnectReopensTheStream) {
  TNexaCamera* w = Streaming(NewId("RE"));
  w->Disconnect();
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_close") == 1 && !w->IsConnected(); }, 1000));
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 2; }, 2000));
  auto opens = sdk.Calls("nexa_open_stream");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args, "0,1");
  EXPECT_EQ(opens[1].args, "0,1");
  EXPECT_EQ(log.Names(w),
            (std::vector<std::string>{"Connecting", "Connect", "OpenStream", "Connecting", "Connect", "OpenStream"}));
}

TEST_F(StreamTest, ACloseAskedJustBeforeTheWorkerLeavesItsDeviceIsCarriedOutThere) {
  // The worker is busy (a set-up waits for the device's answer) while the UI
  // asks it to close the stream and then to disconnect, or gives it another
  // device. The cycle ends on those before another pass: the close is still
  // carried out, on the device it was asked for; the worker then reports its
  // stream closed and opens nothing on the next device.
  struct Case {
    const char* name;
    std::function<void(TNexaCamera*)> leave;
    std::function<bool(TNexaCamera*)> left;
  } cases[] = {
      {"disconnected", [](TNexaCamera* w) { w->Disconnect(); }, [](TNexaCamera* w) { return !w->IsConnected(); }},
      {"given another device", [](TNexaCamera* w) { w->SetID(NewId("NEXT")); },
       [this](TNexaCamera* w) { return log.Count("Connect", w) == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNexaCamera* w = Streaming(NewId("BUSY"));
    const nexa_handle_t handle = w->Connector()->p2p();
    const auto answer = sdk.setupReply;
    sdk.setupReply = [](const std::string&) { return std::optional<std::string>(); };  // no answer
    const size_t setups = sdk.SetupRequests().size();
    w->GetFaceCount();
    ASSERT_TRUE(Run([&] { return sdk.SetupRequests().size() == setups + 1; }, 2000));
    sdk.setupReply = answer;
    const size_t from = sdk.Calls().size();
    w->CloseStream();
    EXPECT_TRUE(w->IsOpenStream());  // not carried out yet
    EXPECT_FALSE(w->IsOpenStreamRequested());
    c.leave(w);
    ASSERT_TRUE(Run([&] { return c.left(w); }, 20000));
    Pass(1000);
    EXPECT_FALSE(w->IsOpenStream());
    EXPECT_FALSE(w->IsOpenStreamRequested());
    EXPECT_EQ(log.Count("CloseStream", w), 1);
    std::vector<std::string> streamCalls;
    const auto calls = sdk.Calls();
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].name == "nexa_open_stream" || calls[i].name == "nexa_close_stream")
        streamCalls.push_back(calls[i].name + (calls[i].handle == handle ? " there" : " elsewhere"));
    EXPECT_EQ(streamCalls, std::vector<std::string>{"nexa_close_stream there"});
    Reset();
  }
}

TEST_F(StreamTest, ChangingTheIdConnectsToTheNewDeviceAndQueriesItsDays) {
  TNexaCamera* w = Streaming(NewId("OLD"));
  const std::string next = NewId("NEW");
  w->SetID(next);
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 2; }, 2000));
  auto connects = sdk.Calls("nexa_connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].args, next + ",,0");
  int dayQueries = 0;
  for (const auto& r : sdk.SetupRequests()) dayQueries += r.find("recordScheduleDateInfo") != std::string::npos;
  EXPECT_EQ(dayQueries, 2);
  EXPECT_EQ(w->Connector(), ConnectorManager->Find(next));
}

TEST_F(StreamTest, WallModeAndFullHdPickTheStream) {
  struct Case {
    int mode;
    bool fullHd;
    const char* opened;
    const char* line;
  } cases[] = {
      {2, true, "0,0", "视屏流高清播放"},
      {2, false, "0,1", "视屏流非高清播放"},
      {3, true, "0,1", "视屏流非高清播放"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    NexaHost().mvMode = [&] { return c.mode; };
    NexaHost().miFullHD = [&] { return c.fullHd; };
    tessel::TraceCapture trace;
    const size_t before = sdk.Count("nexa_open_stream");
    TNexaCamera* w = Streaming(NewId("HD"));
    EXPECT_EQ(sdk.Calls("nexa_open_stream")[before].args, c.opened);
    EXPECT_TRUE(trace.Contains(c.line));
    w->CloseStream();
    ASSERT_TRUE(Run([&] { return log.Count("CloseStream", w) == 1; }, 1000));
    EXPECT_EQ(sdk.Calls("nexa_close_stream").back().args, c.opened);
    EXPECT_FALSE(w->IsOpenStream());
    Reset();
  }
}

TEST_F(StreamTest, FramesReachOnlyTheWorkerOnTheirChannel) {
  const std::string id = NewId("NVR");
  TZRDecoderDisplay dd0(true), dd1(true);
  TNexaCamera* w0 = Make(id, 0);
  TNexaCamera* w1 = Make(id, 1);
  w0->SetDD(&dd0);
  w1->SetDD(&dd1);
  for (auto* w : {w0, w1}) {
    w->Connect();
    w->OpenStream(1);
  }
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream") == 2; }, 3000));
  EXPECT_EQ(w0->Connector(), w1->Connector());
  // Both cycles share the handle of the last connect.
  nexa_handle_t h = w0->Connector()->p2p();
  ASSERT_NE(h, nullptr);
  // P-frames before the first key frame are dropped; from it on all enter.
  sdk.LiveFrame(h, NEXA_FRAME_VIDEO, std::vector<uint8_t>(50, 1), 1, 1000);
  EXPECT_EQ(GetWriteCount(dd1.MediaBuf()), 0);
  sdk.LiveFrame(h, NEXA_FRAME_KEY, std::vector<uint8_t>(50, 2), 1, 1040);
  sdk.LiveFrame(h, NEXA_FRAME_VIDEO, std::vector<uint8_t>(50, 3), 1, 1080);
  sdk.LiveFrame(h, NEXA_FRAME_AUDIO, std::vector<uint8_t>(50, 4), 1, 1080);
  EXPECT_EQ(GetWriteCount(dd1.MediaBuf()), 2);
  EXPECT_EQ(GetWriteCount(dd0.MediaBuf()), 0);
  w0->SetDD(nullptr);
  w1->SetDD(nullptr);
  workers.clear();
}

TEST_F(StreamTest, RecordSearchCollectsBlocks) {
  auto block = [](std::vector<uint32_t> starts, uint32_t cnt) {
    nexa_rec_files_s b{};
    b.records_cnt = cnt;
    for (size_t i = 0; i < starts.size() && i < NEXA_REC_BLOCK_MAX; ++i)
      b.records[i] = {0, static_cast<uint32_t>(1u << (i % 4)), starts[i], starts[i] + 60, 1000};
    return b;
  };
  std::vector<uint32_t> hundred;
  for (uint32_t i = 0; i < 100; ++i) hundred.push_back(2000 + i);
  struct Case {
    const char* name;
    bool starts;
    std::vector<nexa_rec_files_s> blocks;
    int error;
    size_t found;
    size_t stops;
  } cases[] = {
      {"search does not start", false, {}, 3, 0, 0},
      {"two blocks then an empty one", true, {block({10, 20, 30}, 3), block({40, 50}, 2), block({}, 0)}, 0, 5, 1},
      {"blocks end with null", true, {block({10}, 1)}, 0, 1, 1},
      {"a count above 100 reads 100", true, {block(hundred, 150)}, 0, 100, 1},
  };
  TNexaCamera* w = Make(NewId("REC"), 2);
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.searchStarts = c.starts;
    sdk.blocks = c.blocks;
    const size_t stops = sdk.Count("nexa_rec_find_file_stop");
    const int lists = log.Count("RecordList", w);
    w->GetRecordList(1700000000u, 1700086400u);
    ASSERT_TRUE(Run([&] { return log.Count("RecordList", w) == lists + 1; }, 1000));
    EXPECT_EQ(sdk.Calls("nexa_rec_find_file_start").back().args, "1,2,1700000000,1700086400,15");
    EXPECT_EQ(recordError, c.error);
    EXPECT_EQ(records.size(), c.found);
    EXPECT_EQ(recordEnds.size(), c.found);
    EXPECT_EQ(sdk.Count("nexa_rec_find_file_stop") - stops, c.stops);
  }
  // The last case: starts and types of the records in order.
  EXPECT_EQ(records[0].Text, "2000");
  EXPECT_EQ(records[1].Type, 2u);
  EXPECT_EQ(recordEnds[99].Text, "2159");
}

TEST_F(StreamTest, PlaybackStartStopAndWatchdog) {
  TNexaCamera* w = Make(NewId("PB"), 1);
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));

  // A start the device refuses leaves no playback; the next start tries again.
  sdk.playbackStarts = false;
  w->StartPlayback(1700000000, 1700003600);
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_rec_play_start2") == 1; }, 1000));
  Pass(50);
  EXPECT_FALSE(w->IsPlayBack());
  sdk.playbackStarts = true;
  w->StartPlayback(1700000000, 1700003600);
  ASSERT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
  EXPECT_EQ(sdk.Calls("nexa_rec_play_start2").back().args, "1,1,1700000000,1700003600,15,0");

  // Stop on request.
  w->StopPlayback();
  ASSERT_TRUE(Run([&] { return !w->IsPlayBack(); }, 1000));
  EXPECT_EQ(sdk.Count("nexa_rec_play_stop"), 1u);
  EXPECT_EQ(log.Count("PlaybackComplete", w), 0);

  // Frames keep a playback alive; 10 s without one end it once.
  w->StartPlayback(1700000000, 1700003600);
  ASSERT_TRUE(Run([&] { return w->IsPlayBack(); }, 1000));
  const int64_t started = clock.NowMs();
  nexa_handle_t h = w->Connector()->p2p();
  Run(
      [&] {
        if (clock.NowMs() - started < 20000)
          sdk.RecFrame(h, NEXA_FRAME_VIDEO, std::vector<uint8_t>(10, 1), 1, clock.NowMs() - started + 1);
        return false;
      },
      20000, 500);
  EXPECT_TRUE(w->IsPlayBack());
  ASSERT_TRUE(Run([&] { return log.Count("PlaybackComplete", w) == 1; }, 12000, 500));
  EXPECT_GT(clock.NowMs() - started, 30000 - 500);
  Pass(20000, 500);
  EXPECT_EQ(log.Count("PlaybackComplete", w), 1);
  EXPECT_EQ(sdk.Count("nexa_rec_play_stop"), 2u);
  EXPECT_FALSE(w->IsPlayBack());
}

TEST_F(StreamTest, PtzIsSentByTheWorkerSoTheCallerNeverWaitsForTheDevice) {
  const std::string id = NewId("PTZ");
  TNexaCamera* w = Make(id, 3);
  w->CtrlPTZ(4);  // not connected yet: nothing
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
  EXPECT_EQ(sdk.Count("nexa_ptz_ctrl"), 0u);

  // Another camera of the device holds the connector (a set-up the device
  // takes long to answer; a reconnect holds it as long): the presses and
  // the release still return at once, and go out in order once it is free.
  std::promise<void> inSetup, answer;
  sdk.setupReply = [&](const std::string&) {
    inSetup.set_value();
    answer.get_future().wait();
    return std::optional<std::string>();
  };
  TNexaConnector* conn = w->Connector();
  std::thread sibling([&] { conn->remote_setup("{}", 2, nullptr); });
  inSetup.get_future().wait();
  std::promise<void> pressed;
  // The PTZ pad's commands: 4 left, 2 up.
  std::thread ui([&] {
    w->CtrlPTZ(4);
    w->StopPTZ();
    w->CtrlPTZ(2);
    w->StopPTZ();
    pressed.set_value();
  });
  // Bounded only so that a caller that waits cannot hang the test.
  const bool returned = pressed.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the caller waited for the device";
  answer.set_value();
  sibling.join();
  ui.join();
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_ptz_ctrl") == 4; }, 2000));
  std::vector<std::string> sent;
  for (const auto& c : sdk.Calls("nexa_ptz_ctrl")) sent.push_back(c.args);
  // They reach the SDK as its left and up, at speed 7, each release a stop.
  auto move = [](int command) { return "3," + std::to_string(command) + ",7,0"; };
  EXPECT_EQ(sent, (std::vector<std::string>{move(NEXA_PTZ_LEFT), "3,0,0,0", move(NEXA_PTZ_UP), "3,0,0,0"}));
}

TEST_F(StreamTest, AChannelThatLeavesLeavesTheDevicesHandleToTheOthers) {
  // Two channels of a recorder on the wall share its handle. However one
  // of them leaves, the other goes on streaming on the handle undisturbed.
  struct Case {
    const char* name;
    std::function<void(TNexaCamera*)> leave;  // null: its channel falls silent
    std::function<bool(TNexaCamera*)> left;
  } cases[] = {
      {"taken off the wall", [](TNexaCamera* w) { w->Disconnect(); }, [](TNexaCamera* w) { return !w->IsConnected(); }},
      {"its channel falls silent", nullptr, [this](TNexaCamera* w) { return log.Count("OpenStream", w) == 2; }},
      {"moved to another device", [](TNexaCamera* w) { w->SetID(NewId("ELSEWHERE")); },
       [this](TNexaCamera* w) { return log.Count("Connect", w) == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewId("NVR");
    TNexaCamera* a = Streaming(id, 0);
    TNexaCamera* b = Streaming(id, 1);
    TNexaConnector* conn = b->Connector();
    const nexa_handle_t handle = conn->p2p();
    ASSERT_EQ(a->Connector()->p2p(), handle);
    const size_t from = sdk.Calls().size();
    if (c.leave) c.leave(a);
    // Channel 1 keeps sending; channel 0 only while it is not to fall silent.
    ASSERT_TRUE(Run(
        [&] {
          sdk.LiveFrame(handle, NEXA_FRAME_VIDEO, std::vector<uint8_t>(64, 1), 1, clock.NowMs());
          if (c.leave) sdk.LiveFrame(handle, NEXA_FRAME_VIDEO, std::vector<uint8_t>(64, 1), 0, clock.NowMs());
          return c.left(a);
        },
        15000, 500));
    Pass(2000, 500);
    std::vector<std::string> onHandle;
    const auto calls = sdk.Calls();
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i].handle == handle && calls[i].name != "nexa_connect" && calls[i].name != "nexa_login")
        onHandle.push_back(calls[i].name + " " + calls[i].args);
    // Only the leaving channel's stream is closed; the handle stays.
    ASSERT_FALSE(onHandle.empty());
    EXPECT_EQ(onHandle[0], "nexa_close_stream 0,1");
    for (const auto& call : onHandle) {
      EXPECT_NE(call, "nexa_close ");
      EXPECT_NE(call, "nexa_close_stream 1,1");
    }
    EXPECT_EQ(conn->p2p(), handle);
    EXPECT_TRUE(b->IsConnected());
    EXPECT_TRUE(b->IsOpenStream());
    EXPECT_EQ(log.Names(b), (std::vector<std::string>{"Connecting", "Connect", "OpenStream"}));
    // The last camera to leave closes the handle.
    a->Disconnect();
    b->Disconnect();
    ASSERT_TRUE(Run([&] { return !a->IsConnected() && !b->IsConnected(); }, 2000));
    EXPECT_EQ(conn->p2p(), nullptr);
    Reset();
  }
}

TEST_F(StreamTest, AStreamTwoWorkersShowStaysOpenUntilTheLastClosesIt) {
  // The tile's worker and the pop-up window's both show channel 0's sub
  // stream of one device.
  const std::string id = NewId("TWICE");
  TNexaCamera* tile = Streaming(id, 0);
  TNexaCamera* popup = Streaming(id, 0);
  const size_t closes = sdk.Count("nexa_close_stream");
  tile->CloseStream();
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", tile) == 1; }, 2000));
  EXPECT_EQ(sdk.Count("nexa_close_stream"), closes);
  // The stream still reaches the other worker.
  EXPECT_TRUE(popup->IsOpenStream());
  popup->CloseStream();
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", popup) == 1; }, 2000));
  ASSERT_EQ(sdk.Count("nexa_close_stream"), closes + 1);
  EXPECT_EQ(sdk.Calls("nexa_close_stream").back().args, "0,1");
}

TEST_F(StreamTest, AWorkerThatNoticesALostConnectionLateLeavesTheNewHandleToItsSibling) {
  // The device drops the connection while one of its workers waits for a
  // set-up answer; its sibling connects again at once, on a new handle that
  // is signed in. The late one then leaves the old connection and joins the
  // new one: that handle stays, and the sibling's stream with it.
  const std::string id = NewId("LATE");
  TNexaCamera* a = Streaming(id, 0);
  TNexaCamera* late = Streaming(id, 1);
  const nexa_handle_t old = a->Connector()->p2p();
  const size_t creates = sdk.Count("nexa_create");
  sdk.setupReply = [](const std::string&) { return std::optional<std::string>(); };  // no answer
  const size_t setups = sdk.SetupRequests().size();
  late->GetFaceCount();
  ASSERT_TRUE(Run([&] { return sdk.SetupRequests().size() == setups + 1; }, 2000));
  sdk.Disconnected(old, NEXA_REASON_PEER);
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", a) == 2; }, 10000));
  const nexa_handle_t now = a->Connector()->p2p();
  EXPECT_NE(now, old);
  EXPECT_EQ(sdk.Calls("nexa_login").back().handle, now);
  // The set-up wait ends; the late worker reconnects. The sibling's
  // channel keeps sending all along.
  auto sending = [&](const std::function<bool()>& until) {
    return Run(
        [&] {
          Frame(a, NEXA_FRAME_VIDEO, clock.NowMs());
          return until();
        },
        30000, 100);
  };
  ASSERT_TRUE(sending([&] { return log.Count("OpenStream", late) == 2; }));
  sending([] { return false; });
  EXPECT_EQ(sdk.Count("nexa_create"), creates + 1);
  EXPECT_EQ(a->Connector()->p2p(), now);
  for (const auto& call : sdk.Calls("nexa_close")) EXPECT_NE(call.handle, now);
  EXPECT_EQ(log.Count("Connecting", a), 2);
  EXPECT_EQ(log.Count("OpenStream", a), 2);
  EXPECT_TRUE(a->IsConnected() && late->IsConnected());
}

TEST_F(StreamTest, ABatteryCameraThatLosesItsConnectionIsTriedAgainNotTakenToBeAsleep) {
  // Asleep means connected and silent (the watchdog's rule); a lost
  // connection says nothing of sleep: the camera is tried again, and
  // reported offline when it does not answer.
  struct Case {
    const char* name;
    bool answers;
    const char* outcome;
  } cases[] = {{"back at once", true, "OpenStream"}, {"unplugged", false, "Disconnect"}};
  NexaHost().miBatteryIPCWakeup = [] { return false; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.connect = [](auto&, auto&, int) { return 0; };
    const std::string id = NewId("BAT");
    TNexaCamera* w = Make(id);
    w->SetIsBatteryIPC(true);
    w->Connect();
    w->OpenStream(1);
    ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
    if (!c.answers) sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_UNREACHABLE; };
    sdk.Disconnected(w->Connector()->p2p(), NEXA_REASON_PEER);
    const int before = log.Count(c.outcome, w);
    ASSERT_TRUE(Run([&] { return log.Count(c.outcome, w) == before + 1; }, 20000));
    EXPECT_EQ(log.Count("Hibernate", w), 0);
    EXPECT_FALSE(w->IsHibernate());
    EXPECT_EQ(w->IsConnected(), c.answers);
    w->Disconnect();
    Reset();
  }
}

TEST_F(StreamTest, AnExceptionIsTracedAndTheWorkerConnectsAgain) {
  struct Case {
    const char* name;
    const char* call;  // the SDK call that throws, once
    std::vector<std::string> traced;
    bool stack;          // the line carries the thrower's stack
    int64_t maxRetryMs;  // the next attempt comes this soon after
  };
  const std::string id = NewId("BOOM");
  const Case cases[] = {
      // The connect steps: traced, and no failure pause before the next
      // attempt (only its stagger).
      {"signing in", "nexa_login", {"  Exception on nexa connect .....boom in nexa_login"}, false, 1000},
      // Inside the cycle: traced with the ID, the title, the message, a line
      // break and the stack of the throw; the stream asked for is opened
      // after the reconnect.
      {"opening the stream",
       "nexa_open_stream",
       // (the trace routine writes the line break as "\n")
       {"  Exception !!!!!!!!!!! ---" + id + "----cam-" + id + ":boom in nexa_open_stream\\n"},
       true,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessel::TraceCapture trace;
    std::atomic<bool> armed{true};
    sdk.throwAt = [&, call = std::string(c.call)](const std::string& name) {
      if (name == call && armed.exchange(false)) throw std::runtime_error("boom in " + call);
    };
    TNexaCamera* w = Make(id);
    w->Connect();
    w->OpenStream(1);
    ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 5000));
    sdk.throwAt = [](const std::string&) {};
    const std::string text = trace.Text();
    for (const auto& t : c.traced)
      EXPECT_NE(text.find(std::to_string(w->ThreadIndex()) + t), std::string::npos) << text;
    if (c.stack) {
      // The frames that threw are gone by the time the handler (in the
      // connection cycle) runs: only the stack recorded at the throw names
      // them.
      EXPECT_NE(text.find("TNexaConnector::open_stream("), std::string::npos) << text;
      EXPECT_NE(text.find("TNexaCamera::DoOpen("), std::string::npos) << text;
    }
    const auto connects = sdk.Calls("nexa_connect");
    ASSERT_GE(connects.size(), 2u);
    EXPECT_LE(connects[connects.size() - 1].atMs - connects[connects.size() - 2].atMs, c.maxRetryMs);
    EXPECT_EQ(log.Count("Disconnect", w), 0);
    EXPECT_TRUE(w->IsConnected());
    w->Disconnect();
    Reset();
  }
}

TEST_F(StreamTest, LagResyncClosesAndReopensOnceThe15SecondsArePassed) {
  struct Case {
    int64_t lagSeconds;
    int reopened;
  } cases[] = {{15, 0}, {16, 1}, {25, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lagSeconds);
    TNexaCamera* w = Streaming(NewId("LAG"));
    // The stream's time stands still while the clock runs on.
    const int64_t opened = clock.NowMs();
    Run(
        [&] {
          if (clock.NowMs() - opened <= c.lagSeconds * 1000) Frame(w, NEXA_FRAME_VIDEO, 7000);
          return false;
        },
        c.lagSeconds * 1000 + 500, 500);
    EXPECT_EQ(log.Count("CloseStream", w), c.reopened);
    EXPECT_EQ(log.Count("OpenStream", w), 1 + c.reopened);
    EXPECT_TRUE(w->IsOpenStream());
    EXPECT_EQ(log.Count("Connecting", w), 1);
    Reset();
  }
}

TEST_F(StreamTest, LagResyncWhileTheWorkerIsBusyLeavesTheStreamOpen) {
  TNexaCamera* w = Streaming(NewId("BUSY"));
  sdk.setupReply = [](const std::string&) { return std::optional<std::string>(); };
  const int64_t opened = clock.NowMs();
  bool asked = false;
  // Frames keep coming with a frozen time stamp; at 5 s the worker starts a
  // 15 s set-up exchange, during which the lag passes 15 s.
  Run(
      [&] {
        const int64_t t = clock.NowMs() - opened;
        Frame(w, NEXA_FRAME_VIDEO, 7000);
        if (t >= 5000 && !asked) {
          asked = true;
          w->GetFaceCount();
        }
        return false;
      },
      30000, 500);
  EXPECT_EQ(log.Count("FaceCount", w), 1);
  EXPECT_EQ(log.Count("CloseStream", w), 1);
  EXPECT_EQ(log.Count("OpenStream", w), 2);
  EXPECT_TRUE(w->IsOpenStream());
  EXPECT_EQ(StreamCalls(), (std::vector<std::string>{"nexa_open_stream", "nexa_close_stream", "nexa_open_stream"}));
}

TEST_F(StreamTest, StreamRequestsMadeWhileTheWorkerIsBusyAreCarriedOutInTheirOrder) {
  // The UI may close and open a stream in quick succession while the worker
  // is busy (here: waiting 15 s for a silent device); when it is free, the
  // requests are carried out in the order they were made.
  enum Request { Open, Close };
  struct Case {
    const char* name;
    bool streaming;  // the stream is open before the requests
    std::vector<Request> requests;
    bool endsOpen;
    std::vector<std::string> streamCalls;  // the SDK's, after the requests
  } cases[] = {
      {"close then open", true, {Close, Open}, true, {"nexa_close_stream", "nexa_open_stream"}},
      {"open then close", false, {Open, Close}, false, {"nexa_open_stream", "nexa_close_stream"}},
      {"open, close, open",
       false,
       {Open, Close, Open},
       true,
       {"nexa_open_stream", "nexa_close_stream", "nexa_open_stream"}},
      {"close, open, close",
       true,
       {Close, Open, Close},
       false,
       {"nexa_close_stream", "nexa_open_stream", "nexa_close_stream"}},
      {"open twice is one open", false, {Open, Open}, true, {"nexa_open_stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.setupReply = [](const std::string&) { return std::optional<std::string>("{\"Result\":0}"); };
    TNexaCamera* w = Make(NewId("ORDER"));
    w->Connect();
    if (c.streaming) w->OpenStream(1);
    ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1 && w->IsOpenStream() == c.streaming; }, 2000));
    sdk.setupReply = [](const std::string&) { return std::optional<std::string>(); };
    const size_t setups = sdk.SetupRequests().size();
    w->GetFaceCount();
    ASSERT_TRUE(Run([&] { return sdk.SetupRequests().size() == setups + 1; }, 1000));
    const size_t before = sdk.Calls().size();
    for (Request r : c.requests) r == Open ? w->OpenStream(1) : w->CloseStream();
    ASSERT_TRUE(Run([&] { return log.Count("FaceCount", w) == 1; }, 16000, 100));
    Pass(100);
    EXPECT_EQ(w->IsOpenStream(), c.endsOpen);
    EXPECT_EQ(StreamCalls(before), c.streamCalls);
    Reset();
  }
}

TEST_F(StreamTest, ACloseMadeAfterALagResyncWasAskedForIsNotUndoneByIt) {
  TNexaCamera* w = Streaming(NewId("LAGCLOSE"));
  sdk.setupReply = [](const std::string&) { return std::optional<std::string>(); };
  const int64_t opened = clock.NowMs();
  bool asked = false, closed = false;
  // Frozen time stamps: the lag passes 15 s at about 16 s, while the worker
  // waits (5 s to 20 s) for a silent device; the UI closes the stream at 18 s.
  Run(
      [&] {
        const int64_t t = clock.NowMs() - opened;
        Frame(w, NEXA_FRAME_VIDEO, 7000);
        if (t >= 5000 && !asked) {
          asked = true;
          w->GetFaceCount();
        }
        if (t >= 18000 && !closed) {
          closed = true;
          w->CloseStream();
        }
        return false;
      },
      25000, 500);
  EXPECT_EQ(log.Count("FaceCount", w), 1);
  EXPECT_FALSE(w->IsOpenStream());
  EXPECT_EQ(log.Names(w),
            (std::vector<std::string>{"Connecting", "Connect", "OpenStream", "FaceCount", "CloseStream"}));
}

TEST_F(StreamTest, ACloseMadeWhileTheConnectionIsDownHoldsAfterTheReconnect) {
  TNexaCamera* w = Streaming(NewId("DOWN"));
  // The UI closes the stream while the worker is connecting again.
  w->OnConnecting = [&](TNexaCamera* s) {
    log.Add("Connecting", s);
    if (log.Count("Connecting", s) == 2) s->CloseStream();
  };
  sdk.Disconnected(w->Connector()->p2p(), NEXA_REASON_PEER);
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", w) == 1; }, 2000));
  Pass(100);
  EXPECT_FALSE(w->IsOpenStream());
  // The stream that was open is opened again, then the close is carried out.
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Connect", "OpenStream", "Connecting", "Connect",
                                                    "OpenStream", "CloseStream"}));
}

// Holds the SDK call of one name inside the scripted device until released
// (at the latest when it goes out of scope), and says when a call is held.
class HeldCall {
 public:
  HeldCall(scripted::Sdk& sdk, std::string name) : sdk_(sdk) {
    sdk_.throwAt = [this, name = std::move(name)](const std::string& call) {
      if (call != name) return;
      std::unique_lock lk(m_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return released_; });
    };
  }
  ~HeldCall() {
    Release();
    sdk_.throwAt = [](const std::string&) {};
  }
  bool WaitHeld() {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard g(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  scripted::Sdk& sdk_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// Waits (10 s of real time at most) until pred holds, whatever the workers
// wait for meanwhile.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A tile goes from one camera to the next (a group rotation's switch): the
// stream before is asked to close first, but its worker carries the close
// out late, after the next camera's worker attached to the tile and sent its
// first frame there. The late close ends only its own stream: the next
// camera's frame stays on the tile to be shown. That camera's own close then
// ends its stream there.
TEST_F(StreamTest, ALateCloseLeavesTheTileToTheWorkerThatAttachedSince) {
  TZRDecoderDisplay dd(true);
  TNexaCamera* before = Make(NewId("LEAVING"));
  before->SetDD(&dd);
  before->Connect();
  before->OpenStream(1);
  TNexaCamera* next = Make(NewId("COMING"));
  next->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", before) == 1 && log.Count("Connect", next) == 1; }, 2000));
  Frame(before, NEXA_FRAME_KEY, 1000);
  ASSERT_EQ(dd.ReadAndShow(), MB_OK);

  {
    HeldCall close(sdk, "nexa_close_stream");
    before->StopDecoder();
    before->CloseStream();
    ASSERT_TRUE(close.WaitHeld());
    next->SetDD(&dd);
    next->OpenStream(1);
    ASSERT_TRUE(Eventually([&] { return log.Count("OpenStream", next) == 1; }));
    Frame(next, NEXA_FRAME_KEY, 2000);
    close.Release();
    ASSERT_TRUE(Eventually([&] { return log.Count("CloseStream", before) == 1; }));
  }
  EXPECT_EQ(dd.ReadAndShow(), MB_OK);
  EXPECT_EQ(dd.ReadAndShow(), MB_NO_DATA);

  Frame(next, NEXA_FRAME_VIDEO, 2040);
  next->CloseStream();
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", next) == 1; }, 1000));
  EXPECT_EQ(dd.ReadAndShow(), MB_NO_DATA);
}

// While the device has not yet answered a close (or an open), the requests
// made so far already say the stream is closed (open): a click on the
// camera's row meanwhile (a tour just stopped) puts it on the wall rather
// than taking it off.
TEST_F(StreamTest, ARequestUnderWayIsWhatTheRequestsLeave) {
  TNexaCamera* w = Streaming(NewId("UNDERWAY"));
  ASSERT_TRUE(w->IsOpenStreamRequested());
  {
    HeldCall close(sdk, "nexa_close_stream");
    w->CloseStream();
    ASSERT_TRUE(close.WaitHeld());
    EXPECT_FALSE(w->IsOpenStreamRequested());
    close.Release();
    ASSERT_TRUE(Run([&] { return log.Count("CloseStream", w) == 1; }, 2000));
  }
  EXPECT_FALSE(w->IsOpenStreamRequested());
  {
    HeldCall open(sdk, "nexa_open_stream");
    w->OpenStream(1);
    ASSERT_TRUE(open.WaitHeld());
    EXPECT_TRUE(w->IsOpenStreamRequested());
    open.Release();
    ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 2; }, 2000));
  }
  EXPECT_TRUE(w->IsOpenStreamRequested());
}

// The pop-up's tile goes with its window while the camera's stream, opened
// for that tile, is still open: the stream's later close leaves the gone
// tile alone. (The tile's memory is left looking as it did when it was
// alive, as freed memory often does, so that any touch of it shows.)
TEST_F(StreamTest, AStreamClosedAfterItsTileWentLeavesTheTileAlone) {
  alignas(TZRDecoderDisplay) unsigned char memory[sizeof(TZRDecoderDisplay)];
  auto* dd = new (memory) TZRDecoderDisplay(true);
  TNexaCamera* w = Make(NewId("POPUP"));
  w->SetDD(dd);
  w->Connect();
  w->OpenStream(1);
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 2000));
  w->StopDecoder();
  w->SetDD(nullptr);
  unsigned char alive[sizeof memory];
  std::memcpy(alive, memory, sizeof memory);
  dd->~TZRDecoderDisplay();
  std::memcpy(memory, alive, sizeof memory);
  w->CloseStream();
  ASSERT_TRUE(Run([&] { return log.Count("CloseStream", w) == 1; }, 2000));
  // Carried out to its end: the next open runs.
  w->OpenStream(1);
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 2; }, 2000));
  EXPECT_EQ(std::memcmp(memory, alive, sizeof memory), 0);
}

TEST(SnapshotFolder, DeviceIdentifierStaysOneFolderName) {
  struct Case {
    const char* id;
    const char* folder;
  } cases[] = {
      {"NX0001", "NX0001"},
      {"192.168.1.5:8000", "192.168.1.5:8000"},
      {"../../etc", ".._.._etc"},
      {"..", "_.."},
      {".", "_."},
      {"", "_"},
      {"a\\b/c", "a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(TNexaCamera::SafeFolderName(c.id), c.folder) << c.id;
}

}  // namespace
