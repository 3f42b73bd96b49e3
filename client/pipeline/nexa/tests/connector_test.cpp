// The connector and the connect cycle of the worker against the scripted SDK.
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "worker_fixture.h"

namespace {

// Whether thread tid of this process sleeps on a futex (a lock or a
// condition variable): the number of the system call it is blocked in, as
// /proc shows it ("running" while it runs).
bool SleepsInFutex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return tid != 0 && (f >> nr) && nr == SYS_futex;
}

TEST(ConnectorAddress, IdentifierPicksCloudOrAddressConnect) {
  DriveClock clock;
  tessel::ScopedClock scoped(clock);
  scripted::Sdk sdk;
  struct Case {
    std::string id;
    int result;
    std::string connectArgs;  // empty: no SDK connect
  } cases[] = {
      {"NXCLOUD77", 0, "NXCLOUD77,,0"},
      {"127.0.0.1:8000", 0, ",127.0.0.1,8000"},
      {"127.0.0.2:abc", 0, ",127.0.0.2,10000"},
      {"127.0.0.3: 9000", 0, ",127.0.0.3,9000"},
      {"127.0.0.4:", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TNexaConnector conn(c.id);
    const size_t before = sdk.Count("nexa_connect");
    EXPECT_EQ(conn.Connect(nullptr), c.result);
    auto calls = sdk.Calls("nexa_connect");
    if (c.connectArgs.empty()) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_EQ(conn.ConnectFailCount(), 1);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().args, c.connectArgs);
      EXPECT_TRUE(conn.IsConnected());
    }
    conn.close(nullptr);
  }
}

TEST_F(WorkerRig, ThirdFailureRefusesWhileAnotherCameraStaysAttached) {
  const std::string id = NewId("REF");
  TNexaCamera* other = Make(id);  // idle, only attached
  TNexaConnector* conn = ConnectorManager->GetConnector(id, other);
  sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_TIMEOUT; };
  tessel::TraceCapture trace;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->Connect(nullptr), NEXA_ERR_TIMEOUT);
  const size_t connects = sdk.Count("nexa_connect");
  EXPECT_EQ(conn->Connect(nullptr), -1);
  EXPECT_EQ(sdk.Count("nexa_connect"), connects);
  EXPECT_TRUE(trace.Contains(id + "---------------direct disconnect---"));
  // Once the list has been empty the count starts again.
  conn->close(other);
  EXPECT_EQ(conn->ConnectFailCount(), 0);
  EXPECT_EQ(ConnectorManager->GetConnector(id, nullptr), conn);
}

TEST_F(WorkerRig, ManagerIgnoresLetterCaseAndKeepsOneEntryPerWorker) {
  const std::string id = NewId("Case");
  TNexaCamera* a = Make(id);
  TNexaConnector* c1 = ConnectorManager->GetConnector(id, a);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  TNexaConnector* c2 = ConnectorManager->GetConnector(upper, a);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(c1->Cameras().size(), 1u);
  EXPECT_EQ(c1->Caption(), a->OSDString());
}

TEST_F(WorkerRig, DisconnectCallbackClearsCamerasExceptLocalReason) {
  const std::string id = NewId("DROP");
  TNexaCamera* w = Make(id);
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect") == 1; }, 2000));
  nexa_handle_t h = sdk.LastHandle();
  sdk.Disconnected(h, NEXA_REASON_LOCAL);
  Pass(100);
  EXPECT_TRUE(w->IsConnected());
  EXPECT_EQ(sdk.Count("nexa_close"), 0u);
  sdk.Disconnected(h, NEXA_REASON_PEER);
  // The worker sees the loss, closes and connects again.
  ASSERT_TRUE(Run([&] { return log.Count("Connect") == 2; }, 5000));
  EXPECT_EQ(sdk.Count("nexa_close"), 1u);
}

TEST_F(WorkerRig, ConnectStaggerSpreadsSimultaneousWorkers) {
  std::vector<TNexaCamera*> ws;
  for (int i = 0; i < 3; ++i) ws.push_back(Make(NewId("STAG")));
  for (auto* w : ws) w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect") == 3; }, 2000));
  std::vector<int64_t> waits;
  auto entries = log.All();
  for (auto* w : ws) {
    int64_t connecting = -1;
    for (const auto& e : entries)
      if (e.who == w && e.name == "Connecting") connecting = e.atMs;
    for (const auto& c : sdk.Calls("nexa_connect"))
      if (c.args.rfind(w->ID() + ",", 0) == 0) waits.push_back(c.atMs - connecting);
  }
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 150}));
}

TEST_F(WorkerRig, ConnectStaggerWrapsAfterFiveSeconds) {
  struct Case {
    int before;
    int64_t wait;
  } cases[] = {{0, 50}, {4900, 4950}, {4950, 5000}, {5000, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ConnectDelay.store(c.before);
    TNexaCamera* w = Make(NewId("WRAP"));
    const int64_t start = clock.NowMs();
    w->Connect();
    ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 6000));
    auto calls = sdk.Calls("nexa_connect");
    int64_t connecting = 0;
    for (const auto& e : log.All())
      if (e.who == w && e.name == "Connecting") connecting = e.atMs;
    EXPECT_GE(connecting, start);
    EXPECT_EQ(calls.back().atMs - connecting, c.wait);
    w->Disconnect();
    Reset();
  }
}

// The pauses between the SDK's connects, in clock time.
std::vector<int64_t> ConnectGaps(scripted::Sdk& sdk) {
  std::vector<int64_t> gaps;
  const auto connects = sdk.Calls("nexa_connect");
  for (size_t i = 1; i < connects.size(); ++i) gaps.push_back(connects[i].atMs - connects[i - 1].atMs);
  return gaps;
}

TEST_F(WorkerRig, AnUnreachableDeviceIsReportedOfflineOnceAndTriedAtGrowingPauses) {
  sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_TIMEOUT; };
  TNexaCamera* w = Make(NewId("DEAD"));
  w->Connect();
  w->OpenStream(1);  // on the wall while it is away
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_connect") == 10; }, 300000, 50));
  // Offline after the third failure, reported once; the attempts after it
  // leave the offline state on show.
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Connecting", "Connecting", "Disconnect"}));
  // 3 s after each of the first three failures, then 5 s doubling up to a
  // minute; each attempt also waits its connect stagger (50 ms more each).
  EXPECT_EQ(ConnectGaps(sdk), (std::vector<int64_t>{3000 + 100, 3000 + 150, 3000 + 200, 5000 + 250, 10000 + 300,
                                                    20000 + 350, 40000 + 400, 60000 + 450, 60000 + 500}));
  // Every failed attempt closes its handle (the last one's after its pause).
  EXPECT_EQ(sdk.Count("nexa_close"), 9u);
  EXPECT_FALSE(w->IsConnected());

  // The device is back: the next attempt, a minute after the last, connects
  // and shows the stream asked for.
  const int64_t lastAttempt = sdk.Calls("nexa_connect").back().atMs;
  sdk.connect = [](auto&, auto&, int) { return 0; };
  ASSERT_TRUE(Run([&] { return log.Count("OpenStream", w) == 1; }, 70000, 50));
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Connecting", "Connecting", "Disconnect", "Connect",
                                                    "OpenStream"}));
  EXPECT_EQ(sdk.Calls("nexa_connect").back().atMs - lastAttempt, 60000 + 550);
  EXPECT_TRUE(w->IsConnected());
}

TEST_F(WorkerRig, ARequestEndsTheRetryPauseOfAnOfflineDevice) {
  struct Case {
    const char* name;
    std::function<void(TNexaCamera*)> request;
    bool tries;  // another attempt follows at once
    std::vector<std::string> events;
  } cases[] = {
      // The operator's reconnect: a fresh start, reported as such.
      {"Connect",
       [](TNexaCamera* w) { w->Connect(); },
       true,
       {"Connecting", "Connecting", "Connecting", "Disconnect", "Connecting"}},
      // Taken off the wall: no more attempts.
      {"Disconnect",
       [](TNexaCamera* w) { w->Disconnect(); },
       false,
       {"Connecting", "Connecting", "Connecting", "Disconnect"}},
      // Given another camera: that one is tried at once.
      {"another device",
       [](TNexaCamera* w) { w->SetID(NewId("OTHER")); },
       true,
       {"Connecting", "Connecting", "Connecting", "Disconnect", "Connecting"}},
  };
  sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_TIMEOUT; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewId("AWAY");
    TNexaCamera* w = Make(id);
    w->Connect();
    // Into the 40 s pause that follows the seventh failure.
    auto attempts = [&] {
      size_t n = 0;
      for (const auto& call : sdk.Calls("nexa_connect")) n += call.args.rfind(id + ",", 0) == 0;
      return n;
    };
    ASSERT_TRUE(Run([&] { return attempts() == 7; }, 120000, 50));
    Pass(1000, 50);
    const size_t connects = sdk.Count("nexa_connect");
    c.request(w);
    // Within the next attempt's stagger (well under a second here), and
    // before the 3 s pause that would follow it.
    Pass(c.tries ? 2000 : 120000, 50);
    EXPECT_EQ(sdk.Count("nexa_connect"), connects + (c.tries ? 1 : 0));
    EXPECT_EQ(log.Names(w), c.events);
    w->Disconnect();
    Reset();
  }
}

TEST_F(WorkerRig, AnOfflineDeviceGetsOneRealAttemptPerRetryPause) {
  // Several cameras of a recorder keep trying; the device sees one attempt
  // per retry pause, and is tried again as soon as the pause is over.
  const std::string id = NewId("GATE");
  TNexaCamera* other = Make(id);  // stays attached all along
  TNexaConnector* conn = ConnectorManager->GetConnector(id, other);
  sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_TIMEOUT; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->Connect(nullptr), NEXA_ERR_TIMEOUT);
  struct Step {
    int64_t after;  // ms of clock time since the step before
    int result;
    size_t connects;  // SDK connects so far
  } steps[] = {
      {0, -1, 3},
      {2999, -1, 3},
      {1, NEXA_ERR_TIMEOUT, 4},  // 3 s after the third failure
      {4999, -1, 4},
      {1, NEXA_ERR_TIMEOUT, 5},  // then 5 s
      {9999, -1, 5},
      {1, NEXA_ERR_TIMEOUT, 6},  // then 10 s
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.connects);
    clock.Advance(s.after);
    EXPECT_EQ(conn->Connect(nullptr), s.result);
    EXPECT_EQ(sdk.Count("nexa_connect"), s.connects);
  }
  EXPECT_EQ(conn->RetryAtMs(), clock.NowMs() + 20000);
  // Back: the attempt after the pause connects, and the count starts afresh.
  sdk.connect = [](auto&, auto&, int) { return 0; };
  clock.Advance(20000);
  EXPECT_EQ(conn->Connect(nullptr), 0);
  EXPECT_EQ(conn->ConnectFailCount(), 0);
  EXPECT_EQ(conn->RetryAtMs(), 0);
  conn->close(other);
}

TEST_F(WorkerRig, WrongPasswordIsRememberedPerDevice) {
  const std::string bad = NewId("PWD");
  const std::string good = NewId("PWDOK");
  sdk.login = [](const std::string& pw) { return pw == "right" ? 0 : NEXA_ERR_PASSWORD; };
  TNexaCamera* w = Make(bad, 0, "wrong");
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect", w) == 1; }, 5000));
  Pass(10000, 100);
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Disconnect"}));
  EXPECT_TRUE(w->ErrorPwd());
  EXPECT_EQ(sdk.Count("nexa_login"), 1u);

  // Another worker of that device with the same password is refused at
  // once, without asking the device.
  TNexaCamera* w2 = Make(bad, 1, "wrong");
  w2->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect", w2) == 1; }, 5000));
  EXPECT_EQ(sdk.Count("nexa_login"), 1u);
  EXPECT_TRUE(w2->ErrorPwd());

  // Another device is not affected.
  TNexaCamera* w3 = Make(good, 0, "right");
  w3->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w3) == 1; }, 5000));
  EXPECT_FALSE(w3->ErrorPwd());
}

TEST_F(WorkerRig, ACorrectedPasswordIsTriedOnTheDevice) {
  // The operator corrects the password of a device that refused the old
  // one, and reconnects: the device is asked with the new password.
  const std::string id = NewId("PWDFIX");
  sdk.login = [](const std::string& pw) { return pw == "right" ? 0 : NEXA_ERR_PASSWORD; };
  TNexaCamera* w = Make(id, 0, "wrong");
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect", w) == 1; }, 5000));
  w->SetPassword("right");
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 10000));
  const auto logins = sdk.Calls("nexa_login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].args, "admin,right");
  EXPECT_FALSE(w->ErrorPwd());
  EXPECT_TRUE(w->IsConnected());
}

TEST_F(WorkerRig, TheSamePasswordIsAskedAgainWhenTheRefusedWorkerIsToldToConnect) {
  // The device refused the password, then accepts it again (it was reset
  // on the device). Another worker of the device is still refused without
  // asking it; a worker that met the refusal and is told to connect again
  // (the operator's reconnect) asks the device, and signs in.
  const std::string id = NewId("PWDBACK");
  std::atomic<bool> accepts{false};
  sdk.login = [&](const std::string&) { return accepts.load() ? 0 : NEXA_ERR_PASSWORD; };
  TNexaCamera* w = Make(id, 0, "same");
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect", w) == 1; }, 5000));
  accepts = true;
  TNexaCamera* other = Make(id, 1, "same");
  other->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect", other) == 1; }, 5000));
  EXPECT_EQ(sdk.Count("nexa_login"), 1u);

  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 10000));
  EXPECT_EQ(sdk.Count("nexa_login"), 2u);
  EXPECT_FALSE(w->ErrorPwd());
  EXPECT_TRUE(w->IsConnected());
}

TEST_F(WorkerRig, AReconnectAskedForWhileTheRefusalIsReportedIsCarriedOut) {
  // The operator reconnects as soon as the wrong password shows, before
  // the worker has gone on from reporting it: the reconnect stands, the
  // device is asked again and signs the camera in.
  std::atomic<int> logins{0};
  sdk.login = [&](const std::string&) { return logins.fetch_add(1) == 0 ? NEXA_ERR_PASSWORD : 0; };
  TNexaCamera* w = Make(NewId("PWDNOW"), 0, "pw");
  w->OnDisconnect = [this](TNexaCamera* s) {
    log.Add("Disconnect", s);
    if (log.Count("Disconnect", s) == 1) s->Connect();
  };
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 10000));
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Disconnect", "Connecting", "Connect"}));
  EXPECT_EQ(logins.load(), 2);
  EXPECT_TRUE(w->IsConnected());
}

TEST_F(WorkerRig, SdkExceptionsInTheConnectorAreTracedAndAbsorbedOrPassedOn) {
  // Connect, close and remote set-up trace an SDK exception and absorb it;
  // the other wrappers pass it on to the worker, which traces it. Either
  // way the connector's lock is free again.
  struct Case {
    const char* call;  // the SDK call that throws
    std::function<int(TNexaConnector*, TNexaCamera*)> run;
    bool absorbed;
    int result;          // when absorbed
    const char* traced;  // after the camera's title, when absorbed
  } cases[] = {
      {"nexa_connect", [](TNexaConnector* c, TNexaCamera* w) { return c->Connect(w); }, true, -1,
       " TNexaConnector.Connect exception: boom"},
      {"nexa_remote_setup", [](TNexaConnector* c, TNexaCamera* w) { return c->remote_setup("{}", 2, w); }, true, -1,
       " nexa_remote_setup exception: boom"},
      {"nexa_close",
       [](TNexaConnector* c, TNexaCamera* w) {
         c->close(w);
         return 0;
       },
       true, 0, " nexa_close exception: boom"},
      {"nexa_login", [](TNexaConnector* c, TNexaCamera* w) { return c->login("admin", "pw", w); }, false, 0, ""},
      {"nexa_open_stream", [](TNexaConnector* c, TNexaCamera* w) { return c->open_stream(0, 1, w); }, false, 0, ""},
      {"nexa_ptz_ctrl", [](TNexaConnector* c, TNexaCamera*) { return c->ptz_ctrl(0, 2, 7, 0); }, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string id = NewId("THROW");
    TNexaCamera* w = Make(id);  // idle: the test makes the calls
    TNexaConnector* conn = ConnectorManager->GetConnector(id, w);
    if (std::string(c.call) != "nexa_connect") {
      ASSERT_EQ(conn->Connect(w), 0);
    }
    tessel::TraceCapture trace;
    sdk.throwAt = [call = std::string(c.call)](const std::string& name) {
      if (name == call) throw std::runtime_error("boom");
    };
    if (c.absorbed) {
      EXPECT_EQ(c.run(conn, w), c.result);
      EXPECT_TRUE(trace.Contains(w->OSDString() + c.traced)) << trace.Text();
    } else {
      EXPECT_THROW(c.run(conn, w), std::runtime_error);
    }
    sdk.throwAt = [](const std::string&) {};
    // A connect that threw leaves the flags and the count as they were;
    // a close that threw still forgets the handle.
    if (std::string(c.call) == "nexa_connect") {
      EXPECT_FALSE(conn->IsConnected());
      EXPECT_EQ(conn->ConnectFailCount(), 0);
    }
    if (std::string(c.call) == "nexa_close") {
      EXPECT_EQ(conn->p2p(), nullptr);
    }
    // The lock is free: another thread gets through.
    auto other = std::async(std::launch::async, [&] { return conn->vop2p_hangup(); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the lock stayed taken";
    other.wait();
    conn->close(w);
    Reset();
  }
}

TEST_F(WorkerRig, CameraListChangesWhileCallbacksWalkIt) {
  // Frames, talk results and disconnect notices walk the list on "SDK"
  // threads while workers attach and detach; the walks see whole lists and
  // never call out under the list's lock (a receiver may take the
  // connector's lock, as the UI's PTZ calls do).
  const std::string id = NewId("LIST");
  std::vector<TNexaCamera*> cams;
  for (int i = 0; i < 4; ++i) cams.push_back(Make(id, i % 2));
  TNexaConnector* conn = ConnectorManager->GetConnector(id, cams[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::vector<std::thread> sdkThreads;
  for (int t = 0; t < 2; ++t) {
    sdkThreads.emplace_back([&, t] {
      std::vector<uint8_t> frame(32, 1);
      while (!stop) {
        conn->DoFrame(t == 1, NEXA_FRAME_VIDEO, frame.data(), 32, t, 1000, 320, 180, 0, 0, 0, 0, "H264");
        conn->DoTalkResult(-1);
        conn->ptz_ctrl(0, 0, 0, 0);
        walks++;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    for (auto* c : cams) ConnectorManager->GetConnector(id, c);
    EXPECT_LE(conn->Cameras().size(), 4u);
    for (auto* c : cams) conn->close(c);
  }
  while (walks < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : sdkThreads) t.join();
  EXPECT_TRUE(conn->Cameras().empty());
}

// A client whose frame delivery stays inside the connector until the test
// lets it go.
struct HeldClient : TNexaConnectorClient {
  int ThreadIndex() const override { return -100; }
  int Channel() const override { return 0; }
  std::string OSDString() const override { return "held"; }
  void SetIsConnectedFlag(bool) override {}
  void DoRecvFrame(int, const void*, int, uint32_t, int64_t, int, int, int, int, int, const char*) override {
    if (frames++ == 0) {
      inside.set_value();
      release.get_future().wait();
    }
  }
  void DoRecvRecFrame(int, const void*, int, uint32_t, int64_t, int, int, int, int, int, uint32_t,
                      const char*) override {}
  void DoCallResult(int) override {}
  void DoRemoteSetupResult(const char*, int) override {}
  void Wake() override {}
  void CallbackEnter() override {}
  void CallbackLeave() override {}

  std::atomic<int> frames{0};
  std::promise<void> inside, release;
};

TEST_F(WorkerRig, AConnectorThatGoesWaitsForTheCallbackRunningOnIt) {
  // The SDK's threads end on their own and may still be inside a callback
  // after the device's handle was closed. A connector that goes (here with
  // its manager, as at process exit) closes its handle and waits for such a
  // callback; a callback that comes for it afterwards is dropped.
  auto manager = std::make_unique<TNexaConnectorManager>();
  HeldClient client;
  TNexaConnector* conn = manager->GetConnector(NewId("GONE"), &client);
  ASSERT_EQ(conn->Connect(&client), 0);
  const nexa_handle_t h = sdk.LastHandle();
  const std::vector<uint8_t> frame(16, 1);
  auto deliverFrame = [&] {
    NexaCallbacks().on_frame(h, conn, NEXA_FRAME_VIDEO, frame.data(), 16, 0, 1000, 320, 180, 0, 0, 0, "H264");
  };
  std::thread sdkThread(deliverFrame);
  client.inside.get_future().wait();

  std::atomic<bool> gone{false};
  std::atomic<pid_t> takeDownThread{0};
  std::thread takeDown([&] {
    takeDownThread = gettid();
    manager.reset();
    gone = true;
  });
  // The take-down has closed the handle and sleeps, or it is over. Bounded
  // only so that a broken take-down cannot hang the test.
  bool asleep = false;
  for (int i = 0; i < 10000 && !gone && !asleep; ++i) {
    asleep = sdk.Count("nexa_close") == 1 && SleepsInFutex(takeDownThread);
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sdk.Count("nexa_close"), 1u);
  EXPECT_FALSE(gone) << "the connector went while a callback was running on it";
  client.release.set_value();
  sdkThread.join();
  takeDown.join();
  EXPECT_TRUE(gone);

  deliverFrame();
  NexaCallbacks().on_disconnect(h, conn, NEXA_REASON_PEER);
  EXPECT_EQ(client.frames, 1);
}

}  // namespace
