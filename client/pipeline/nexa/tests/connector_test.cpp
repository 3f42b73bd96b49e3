// The connector and the connect cycle of the worker against the scripted SDK.
#include <future>
#include <thread>

#include "worker_fixture.h"

namespace {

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

TEST_F(WorkerRig, ThreeFailedConnectsRaiseDisconnectOnceAndIdle) {
  sdk.connect = [](auto&, auto&, int) { return NEXA_ERR_TIMEOUT; };
  TNexaCamera* w = Make(NewId("DEAD"));
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Disconnect") == 1; }, 20000));
  Pass(20000, 100);
  EXPECT_EQ(log.Names(w), (std::vector<std::string>{"Connecting", "Connecting", "Connecting", "Disconnect"}));
  auto connects = sdk.Calls("nexa_connect");
  ASSERT_EQ(connects.size(), 3u);
  // 3000 ms pause after each failure, then the stagger of the next attempt.
  EXPECT_EQ(connects[1].atMs - connects[0].atMs, 3000 + 100);
  EXPECT_EQ(connects[2].atMs - connects[1].atMs, 3000 + 150);
  // Every failed attempt closes its handle.
  EXPECT_EQ(sdk.Count("nexa_close"), 3u);
  EXPECT_FALSE(w->IsConnected());
  // A new Connect starts counting again.
  w->Connect();
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_connect") == 4; }, 2000));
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

  // Another worker of that device with the right password is refused at
  // once, without asking the device.
  TNexaCamera* w2 = Make(bad, 1, "right");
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
  std::thread takeDown([&] {
    manager.reset();
    gone = true;
  });
  // Bounded only so that a broken take-down cannot hang the test.
  for (int i = 0; i < 5000 && !gone && sdk.Count("nexa_close") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
