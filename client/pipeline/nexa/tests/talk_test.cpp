// The talk call and its sender against the scripted SDK.
#include <thread>

#include "worker_fixture.h"

namespace {

// The sender thread runs on its own: wait (bounded) for what it does.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class TalkTest : public WorkerRig {
 protected:
  void SetUp() override {
    WorkerRig::SetUp();
    NexaHost().UpdateAudio = [this](int state, const std::string& id) {
      std::lock_guard g(statesLock);
      states.push_back({state, id});
    };
  }
  TNexaCamera* InCall(const std::string& id, int channel = 0) {
    TNexaCamera* w = Make(id, channel);
    w->Connect();
    EXPECT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
    w->Call();
    EXPECT_TRUE(Run([&] { return w->CallStatus(); }, 1000));
    return w;
  }
  std::vector<std::pair<int, std::string>> States() {
    std::lock_guard g(statesLock);
    return states;
  }
  std::mutex statesLock;
  std::vector<std::pair<int, std::string>> states;
};

TEST_F(TalkTest, BuffersBecome320ByteBlocks) {
  sdk.callResult = 0;
  const std::string id = NewId("TALK");
  TNexaCamera* w = InCall(id, 2);
  EXPECT_EQ(sdk.Calls("nexa_vop2p_call").back().args, "2");
  EXPECT_EQ(States(), (std::vector<std::pair<int, std::string>>{{2, id}}));

  std::vector<uint8_t> big(640), small(100, 0x42);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  w->SendAudio(big.data(), 640);
  w->SendAudio(small.data(), 100);
  w->SendAudio(big.data(), 320);
  ASSERT_TRUE(Eventually([&] { return sdk.SentAudio().size() == 3; }));
  auto sent = sdk.SentAudio();
  EXPECT_EQ(sent[0], std::vector<uint8_t>(big.begin(), big.begin() + 320));
  std::vector<uint8_t> padded(small);
  padded.resize(320, kALawSilence);
  EXPECT_EQ(sent[1], padded);
  EXPECT_EQ(sent[2], sent[0]);
  EXPECT_EQ(sdk.Calls("nexa_vop2p_send")[0].args, "320,40,G711A,8000,16,1,2.000000");

  // Hang-up stops the sender, then the device is told.
  w->hangup();
  ASSERT_TRUE(Run([&] { return sdk.Count("nexa_vop2p_hangup") == 1; }, 1000));
  EXPECT_FALSE(w->CallStatus());
  w->SendAudio(big.data(), 320);
  // A late "call up" after the hang-up reports nothing.
  sdk.TalkResult(w->Connector()->p2p(), 0);
  EXPECT_EQ(States().size(), 1u);
  EXPECT_EQ(sdk.SentAudio().size(), 3u);
}

TEST_F(TalkTest, FailedCallReportsStateThreeAndDropsAudio) {
  sdk.callResult = -9;
  const std::string id = NewId("TALKF");
  TNexaCamera* w = Make(id);
  w->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 2000));
  w->Call();
  ASSERT_TRUE(Run([&] { return !States().empty(); }, 1000));
  Pass(50);
  EXPECT_EQ(States(), (std::vector<std::pair<int, std::string>>{{3, id}}));
  EXPECT_FALSE(w->CallStatus());
  std::vector<uint8_t> block(320, 1);
  w->SendAudio(block.data(), 320);
  // A new call is possible and works.
  sdk.callResult = 0;
  w->Call();
  ASSERT_TRUE(Run([&] { return States().size() == 2; }, 1000));
  EXPECT_EQ(States()[1].first, 2);
  w->SendAudio(block.data(), 320);
  ASSERT_TRUE(Eventually([&] { return sdk.SentAudio().size() == 1; }));
  EXPECT_EQ(sdk.Count("nexa_vop2p_call"), 2u);
}

TEST_F(TalkTest, ResultReachesOnlyTheCameraOnTheCallsChannel) {
  const std::string id = NewId("TALKNVR");
  TNexaCamera* w0 = Make(id, 0);
  TNexaCamera* w1 = Make(id, 1);
  w0->Connect();
  w1->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect") == 2; }, 3000));
  sdk.callResult = -9;
  w1->Call();
  ASSERT_TRUE(Run([&] { return !States().empty(); }, 1000));
  Pass(50);
  EXPECT_EQ(States().size(), 1u);  // once, from the channel-1 worker
}

TEST_F(TalkTest, SenderNeverUsesAClosedHandle) {
  sdk.callResult = 0;
  const std::string id = NewId("TALKC");
  TNexaCamera* w = InCall(id);
  TNexaCamera* other = Make(id, 1);
  std::atomic<bool> stop{false};
  std::thread mic([&] {
    std::vector<uint8_t> block(320, 7);
    while (!stop) {
      w->SendAudio(block.data(), 320);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(Eventually([&] { return sdk.SentAudio().size() > 5; }));
  // Another worker of the device leaves while this call is up: the handle
  // stays, and so does the call.
  other->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", other) == 1; }, 3000));
  other->Disconnect();
  ASSERT_TRUE(Run([&] { return !other->IsConnected(); }, 3000));
  const size_t sentBefore = sdk.SentAudio().size();
  EXPECT_TRUE(Eventually([&] { return sdk.SentAudio().size() > sentBefore + 5; }));
  EXPECT_EQ(sdk.Count("nexa_close"), 0u);
  EXPECT_TRUE(w->CallStatus());
  // This worker's own connection cycle ends with the call up: the call is
  // hung up, then the handle closed, and nothing is sent after that.
  w->Disconnect();
  ASSERT_TRUE(Run([&] { return !w->IsConnected(); }, 3000));
  EXPECT_FALSE(w->CallStatus());
  std::vector<std::string> ending;
  for (const auto& c : sdk.Calls())
    if (c.name == "nexa_vop2p_hangup" || c.name == "nexa_close") ending.push_back(c.name);
  EXPECT_EQ(ending, (std::vector<std::string>{"nexa_vop2p_hangup", "nexa_close"}));
  Pass(100);
  stop = true;
  mic.join();
  EXPECT_EQ(sdk.SendsOnClosedHandle(), 0);
}

}  // namespace
