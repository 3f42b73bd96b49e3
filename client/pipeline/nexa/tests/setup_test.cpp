// The remote set-up exchanges of the worker against the scripted SDK.
#include <thread>

#include "base64.h"
#include "worker_fixture.h"

namespace {

using Reply = std::optional<std::string>;

// Two kinds of waiting are mixed in these tests: Run and Pass let the test clock move, while
// RealTimeWait leaves it alone, for work that another thread does without needing time to pass.
class SetupTest : public WorkerRig {
 protected:
  // Polls pred in real time (the clock stands still) for up to 5 s.
  static bool RealTimeWait(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  // The quote in the password checks its escaping in requests, and leaves "cret" as a piece that a
  // trace would show in escaped and plain form alike. The limit of 20000 leaves room for the 15 s
  // that a silent device holds the connect. EXPECT is used because ASSERT cannot return from a
  // function that has a result.
  TNexaCamera* Connected(const std::string& id, int channel = 0) {
    TNexaCamera* w = Make(id, channel, "se\"cret");
    w->SetVerify("V1");
    w->Connect();
    EXPECT_TRUE(Run([&] { return log.Count("Connect", w) == 1; }, 20000, 100));
    return w;
  }
};

// Each recordDay entry is a year and month followed by a hexadecimal mask in which bit 0 stands
// for day 1. So 0x5 gives days 1 and 3, a gives 2 and 4, and 0x40000000, which is bit 30, gives
// day 31. Of 0x00000001FF just 00000001 is read, which leaves day 1.
TEST(RecordDayReply, DaysAndDeviceInformation) {
  const std::string info = R"("DeviceInfo":{"FWVersion":"3.9.1.0","Model":"X5-T-E-4G","FWMagic":"9"})";
  struct Case {
    const char* name;
    int channel;
    std::string reply;
    std::vector<std::string> days;
    std::string firmware;  // after the reply ("1.0.0.0" = untouched)
    bool twoWay;
  } cases[] = {
      {"hex mask with 0x",
       0,
       R"({"CapabilitySet":{"twowayTalk":"TRUE"},"IPCam":{)" + info +
           R"(,"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-05-0x5"]}]}}})",
       {"2024-05-01", "2024-05-03"},
       "3.9.1.0",
       true},
      {"bare hex, blanks, two months",
       0,
       R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-06-a"," 2024 - 07 - 0x40000000"]}]}}})",
       {"2024-06-02", "2024-06-04", "2024-07-31"},
       "1.0.0.0",
       false},
      {"0x takes the next 8 characters only",
       0,
       R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-08-0x00000001FF"]}]}}})",
       {"2024-08-01"},
       "1.0.0.0",
       false},
      {"not hexadecimal counts as 0",
       0,
       R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-09-zz"]}]}}})",
       {},
       "1.0.0.0",
       false},
      {"the channel is the element index",
       1,
       R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-01-0x1"]},{"recordDay":["2024-02-0x2"]}]}}})",
       {"2024-02-02"},
       "1.0.0.0",
       false},
      {"device information only with the day array", 0, R"({"IPCam":{)" + info + R"(}})", {}, "1.0.0.0", false},
      {"empty filler members are removed",
       0,
       R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":[],"channelNum":0,"recordDay":["2024-03-0x1"]}]}}})",
       {"2024-03-01"},
       "1.0.0.0",
       false},
      {"a bad two-way flag keeps what was read before it",
       0,
       R"({"CapabilitySet":{"twowayTalk":"maybe"},"IPCam":{)" + info +
           R"(,"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-05-0x1"]}]}}})",
       {"2024-05-01"},
       "3.9.1.0",
       false},
      {"not JSON", 0, "{{{", {}, "1.0.0.0", false},
  };
  tessel::TraceSink previous = tessel::SetTraceSink({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNexaCamera w;
    w.SetChannel(c.channel);
    // Starts from a known firmware and no days for channels 0 and 1, so that a reply which changes
    // nothing can be told from one that is taken.
    w.ApplyRecordDayReply(
        R"({"IPCam":{"DeviceInfo":{"FWVersion":"1.0.0.0"},"recordInfo":{"recordScheduleDateInfo":[{"recordDay":[]},{"recordDay":[]}]}}})");
    w.ApplyRecordDayReply(c.reply);
    EXPECT_EQ(w.DayList(), c.days);
    EXPECT_EQ(w.FirmwareVersion(), c.firmware);
    EXPECT_EQ(w.GetIsTwoWayTalk(), c.twoWay);
  }
  tessel::SetTraceSink(previous);
}

// The day query is part of connecting, so the reply rule must be set before Connected. Silence,
// the request sent back and an empty text all leave the day list empty, and the connect still
// succeeds.
TEST_F(SetupTest, RecordDayQueryAfterConnect) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> device;
    std::vector<std::string> days;
  } cases[] = {
      {"answered",
       [](const std::string&) {
         return Reply(R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-05-0x5"]}]}}})");
       },
       {"2024-05-01", "2024-05-03"}},
      {"silent", [](const std::string&) { return Reply(); }, {}},
      {"echo", [](const std::string& req) { return Reply(req); }, {}},
      {"empty", [](const std::string&) { return Reply(""); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.setupReply = c.device;
    // Taken before connecting, because the reply wait falls inside the connect.
    const int64_t start = clock.NowMs();
    TNexaCamera* w = Connected(NewId("DAY"));
    EXPECT_EQ(w->DayList(), c.days);
    const auto req = sdk.SetupRequests().back();
    EXPECT_NE(req.find(R"("recordScheduleDateInfo":[{"chnNum":0,"beginTimeS":)"), std::string::npos);
    // Verify is empty here although Connected sets V1, unlike in the people count request. The
    // password's quote must arrive escaped.
    EXPECT_NE(req.find(R"("Authorization":{"Verify":"","username":"admin","password":"se\"cret"})"), std::string::npos);
    // A silent device holds the connect for the 15 s reply wait.
    const bool silent = c.days.empty() && std::string(c.name) == "silent";
    if (silent) {
      EXPECT_GE(clock.NowMs() - start, 15000);
    } else {
      EXPECT_LT(clock.NowMs() - start, 15000);
    }
    Reset();
  }
}

// A numeric text counts as a number, so [3,5,"2"] gives 3, 5, 2, but one bad element discards the
// whole list: [1,"x"] gives nothing, not 1. A failed exchange still raises the callback, with an
// empty list.
TEST_F(SetupTest, PeopleCount) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> device;
    std::vector<int> counts;
  } cases[] = {
      {"answered",
       [](const std::string&) { return Reply(R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[3,5,"2"]}}}})"); },
       {3, 5, 2}},
      {"silent", [](const std::string&) { return Reply(); }, {}},
      {"echo", [](const std::string& req) { return Reply(req); }, {}},
      {"no array", [](const std::string&) { return Reply(R"({"IPCam":{}})"); }, {}},
      {"bad element",
       [](const std::string&) { return Reply(R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[1,"x"]}}}})"); },
       {}},
  };
  TNexaCamera* w = Connected(NewId("PEOPLE"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.setupReply = c.device;
    tessel::TraceCapture trace;
    // The worker and its log are kept across the cases, so calls are counted from here.
    const int before = log.Count("FaceCount", w);
    w->GetFaceCount();
    ASSERT_TRUE(Run([&] { return log.Count("FaceCount", w) == before + 1; }, 20000, 100));
    Pass(1000, 100);
    EXPECT_EQ(log.Count("FaceCount", w), before + 1);
    EXPECT_EQ(faceCounts, c.counts);
    const auto req = sdk.SetupRequests().back();
    EXPECT_EQ(req, w->FaceCountRequest());
    EXPECT_NE(req.find(R"("Authorization":{"Verify":"V1","username":"admin","password":)"), std::string::npos);
    EXPECT_FALSE(trace.Contains("cret"));
  }
}

// The answer's Result text is arbitrary and still gives 0; silence and an echo give 1.
TEST_F(SetupTest, FaceFeature) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> device;
    int result;
  } cases[] = {
      {"answered", [](const std::string&) { return Reply(R"({"Result":"whatever"})"); }, 0},
      {"silent", [](const std::string&) { return Reply(); }, 1},
      {"echo", [](const std::string& req) { return Reply(req); }, 1},
  };
  TNexaCamera* w = Connected(NewId("FACE"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk.setupReply = c.device;
    tessel::TraceCapture trace;
    const int before = log.Count("FaceFeature", w);
    // The name mixes quotes with non-ASCII letters: the quotes must be escaped, the letters must
    // go out unchanged.
    w->SetFaceFeature("张 \"三\"", "AAEC", "1");
    ASSERT_TRUE(Run([&] { return log.Count("FaceFeature", w) == before + 1; }, 20000, 100));
    EXPECT_EQ(faceFeatureResult, c.result);
    const auto req = sdk.SetupRequests().back();
    EXPECT_NE(req.find(R"({"Feature":"AAEC","Description":"张 \"三\"","Type":"1"})"), std::string::npos);
    EXPECT_TRUE(trace.Contains("nexa_remote_setup Set Face Feature end"));
    EXPECT_FALSE(trace.Contains("cret"));
  }
}

TEST_F(SetupTest, TitleRuleComparesFirmwareTexts) {
  struct Case {
    bool battery;
    const char* model;
    const char* firmware;
    bool sent;
  } cases[] = {
      {false, "X5-T-E", "1.0.0.0", true},
      {true, "X5-T-E-4G", "3.7.4.0", true},  // "3.7.4.0" is not below "3.7.30.0" as text
      {true, "X5-T-E-4G", "3.7.29.0", false},
      {true, "X5-T-ES-4G", "4.0.10.0", false},  // below "4.0.4.0" as text
      {true, "X5-T-ES-4G", "4.1.0.0", true},
      {true, "X6-T-EP-4G", "4.1.1.9", false},
      {true, "X6-T-EP-4G", "4.1.2.0", true},
      {true, "X7-T-4G", "0.0.1", true},
      {true, "X5-T-E", "9.9.9.9", false},  // a battery camera without "-4G"
  };
  const std::string id = NewId("OSD");
  TNexaCamera* w = Connected(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
    w->SetIsBatteryIPC(c.battery);
    // Sets firmware and model without asking a device. The recordDay array has to be there, even
    // empty, since device information is taken only along with it.
    w->ApplyRecordDayReply(std::string(R"({"IPCam":{"DeviceInfo":{"FWVersion":")") + c.firmware + R"(","Model":")" +
                           c.model + R"("},"recordInfo":{"recordScheduleDateInfo":[{"recordDay":[]}]}}})");
    tessel::TraceCapture trace;
    const size_t before = sdk.SetupRequests().size();
    w->SetOSD();  // the test thread stands for the UI thread
    // A title that is sent is answered at once here.
    if (c.sent) {
      // Waiting for the answer's trace line makes the request count below final; a refused title
      // needs no wait, because its exit line is expected as soon as SetOSD returns.
      ASSERT_TRUE(RealTimeWait([&] { return trace.Contains(":SetOSD ------- "); })) << trace.Text();
    }
    EXPECT_EQ(sdk.SetupRequests().size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(trace.Contains("SetOSD Exit ------ "), !c.sent);
    if (c.sent) {
      EXPECT_EQ(sdk.SetupRequests().back(), w->OSDRequest());
    }
  }
  EXPECT_NE(w->OSDRequest().find(R"({"IPCam":{"Osd":{"Title":{"Str":"cam-)" + id +
                                 R"("}}},"Version":"1.0.0","Method":"set")"),
            std::string::npos);
}

// The device reports "Old name" while the worker's own title starts with "cam-", so the titles
// differ in both rounds and miUpdateOSD alone decides whether a set request follows.
TEST_F(SetupTest, DifferentTitleOnTheDeviceIsSetWhenAsked) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    // Captured by value, since the hook outlives this round's loop variable.
    NexaHost().miUpdateOSD = [update] { return update; };
    sdk.setupReply = [](const std::string& req) {
      // Set requests are told apart by their method; any other request gets one reply that holds
      // both the old title and an empty day list, so the connect does not have to sit out a silent
      // device.
      if (req.find("\"Method\":\"set\"") != std::string::npos) return Reply(R"({"Result":0})");
      return Reply(
          R"({"IPCam":{"Osd":{"Title":{"Str":"Old name"}},"recordInfo":{"recordScheduleDateInfo":[{"recordDay":[]}]}}})");
    };
    Connected(NewId("TITLE"));
    int titleSets = 0;
    for (const auto& r : sdk.SetupRequests()) titleSets += r.find(R"("Title":{"Str":"cam-)") != std::string::npos;
    EXPECT_EQ(titleSets, update ? 1 : 0);
    // The worker goes first, and only then is the list emptied for the next round's count.
    Reset();
    std::lock_guard g(sdk.mutex);
    sdk.setupRequests.clear();
  }
}

// Plays the recorder object of the main window. Its address is passed about as a TZRNVR pointer,
// purely as a token: the hooks below never look through it and write to this object instead.
struct FakeRecorder {
  // Four slots, indexed without a check, so Install must not be given more than 4 cameras.
  std::vector<bool> addto = std::vector<bool>(4, false);
  std::vector<bool> connected = std::vector<bool>(4, false);
  int updates = 0;

  // Makes the main window's look-ups find this recorder under `id` (read
  // when asked) with `cameras` cameras.
  void Install(const std::string& id, int cameras) {
    knownId = id;
    NexaHost().IsNVRCamera = [](TZRCamera*) { return true; };
    NexaHost().GetNVR = [this](const std::string& which) {
      return which == knownId ? reinterpret_cast<TZRNVR*>(this) : nullptr;
    };
    NexaHost().NVRCameraCount = [cameras](TZRNVR*) { return cameras; };
    NexaHost().SetAddtoNVR = [this](TZRNVR*, int i, bool on) { addto[i] = on; };
    NexaHost().SetConnectToNVR = [this](TZRNVR*, int i, bool on) { connected[i] = on; };
    NexaHost().UpdateNVRStatus = [this](TZRNVR*) { updates++; };
  }
  std::string knownId;
};

// The recorder is installed with 3 cameras while the channel reply has 4 elements, so the fourth,
// though enabled, must not be added. A missing Enable counts as false, giving true, false, false
// for the first three; "Connect success" at 0 and 2 gives true, false, true.
TEST_F(SetupTest, RecorderChannelStatus) {
  FakeRecorder rec;
  auto* cameraObject = reinterpret_cast<TZRCamera*>(&rec);
  rec.Install("", 3);
  sdk.setupReply = [](const std::string& req) {
    if (req.find("$.Channel") != std::string::npos)
      return Reply(R"({"RetData":{"IPCamInfo":[{"Enable":"True"},{"Enable":"False"},{},{"Enable":"True"}]}})");
    if (req.find("$.Stat.IPC") != std::string::npos)
      return Reply(R"({"RetData":[{"Status":"Connect success"},{"Status":"Offline"},{"Status":"Connect success"}]})");
    return Reply(R"({"Result":0})");
  };

  // A recorder the main window does not know gets no status query.
  const std::string unknown = NewId("XVRX");
  TNexaCamera* w0 = Make(unknown, 0);
  w0->SetCamera(cameraObject);
  w0->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w0) == 1; }, 2000));
  for (const auto& r : sdk.SetupRequests()) EXPECT_EQ(r.find("$.Channel"), std::string::npos);
  EXPECT_EQ(rec.updates, 0);
  Reset();

  const std::string known = NewId("XVR");
  // GetNVR reads this at the call, so changing it is enough to make the recorder known.
  rec.knownId = known;
  TNexaCamera* w = Make(known, 0, "pass");
  w->SetCamera(cameraObject);
  tessel::TraceCapture trace;
  w->Connect();
  // The status update comes after both queries, so their results are complete here and the last
  // two requests are the channel query and then the connection query.
  ASSERT_TRUE(Run([&] { return rec.updates == 1; }, 2000));
  EXPECT_EQ(rec.addto, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(rec.connected, (std::vector<bool>{true, false, true, false}));
  const auto reqs = sdk.SetupRequests();
  const std::string first = reqs[reqs.size() - 2];
  EXPECT_EQ(
      first,
      R"({"DEV":"XVR", "VER":"1.0","API":"$.Channel","Method":"Get","Authorization":{"UserName":"admin", "Type":"Basic","Digest":")" +
          tessel::Base64Encode("$.Channel:admin:pass") + R"("}})");
  EXPECT_NE(reqs.back().find(tessel::Base64Encode("$.Stat.IPC:admin:pass")), std::string::npos);
  // Base64 can be turned back into text, so the digest in a trace would give away the password.
  EXPECT_FALSE(trace.Contains(tessel::Base64Encode("$.Channel:admin:pass")));
  EXPECT_TRUE(trace.Contains("ConnectToNVR[2]=True"));
  // A recorder's other channels do not query.
  TNexaCamera* w1 = Make(known, 1, "pass");
  w1->SetCamera(cameraObject);
  w1->Connect();
  ASSERT_TRUE(Run([&] { return log.Count("Connect", w1) == 1; }, 2000));
  EXPECT_EQ(rec.updates, 1);
}

TEST_F(SetupTest, TitleAndRecorderStatusWithoutAnswer) {
  // The title set-up from the UI thread returns at once, whatever the
  // device does; its exchange waits on a thread of its own and ends after
  // 15 s (a silent device) or at once (an echo) without the answer's trace
  // line, and the device's next set-up goes through.
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    TNexaCamera* w = Connected(NewId("OSDSILENT"));
    sdk.setupReply = [echo](const std::string& req) { return echo ? Reply(req) : Reply(); };
    tessel::TraceCapture trace;
    const size_t sent = sdk.SetupRequests().size();
    const int64_t start = clock.NowMs();
    std::atomic<bool> returned{false};
    std::thread ui([&] {
      w->SetOSD();
      returned = true;
    });
    const bool prompt = RealTimeWait([&] { return returned.load(); });
    if (!prompt) clock.Advance(16000);  // let a waiting call go before failing
    // Joined before the assertion: ASSERT_TRUE returns from the test, and destroying a thread that
    // is still joinable ends the program.
    ui.join();
    ASSERT_TRUE(prompt) << "SetOSD waited for the device";
    EXPECT_EQ(clock.NowMs(), start);
    // The send happens on the exchange's own thread, so it may come after SetOSD has returned.
    ASSERT_TRUE(RealTimeWait([&] { return sdk.SetupRequests().size() == sent + 1; }));
    EXPECT_EQ(sdk.SetupRequests().back(), w->OSDRequest());
    // The exchange's thread sleeps on the clock while it waits.
    Pass(16000, 500);
    sdk.setupReply = [](const std::string&) { return Reply(R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[7]}}}})"); };
    // Gets its answer in time only if the title exchange has let go of the device, since a set-up
    // waits for an open one.
    w->GetFaceCount();
    ASSERT_TRUE(Run([&] { return log.Count("FaceCount", w) == 1; }, 1000));
    EXPECT_EQ(faceCounts, (std::vector<int>{7}));
    EXPECT_FALSE(trace.Contains(":SetOSD ------- "));
    Reset();
  }

  // A worker destroyed while its title exchange waits does not wait for
  // the device either, and is not used after it went.
  {
    TNexaCamera* w = Connected(NewId("OSDGONE"));
    sdk.setupReply = [](const std::string&) { return Reply(); };
    const size_t sent = sdk.SetupRequests().size();
    w->SetOSD();
    ASSERT_TRUE(RealTimeWait([&] { return sdk.SetupRequests().size() == sent + 1; }));
    // Nothing moves the clock from here on, so a Reset that waited for the reply would hang, not
    // just take longer.
    const int64_t start = clock.NowMs();
    Reset();
    EXPECT_EQ(clock.NowMs(), start);
  }

  // A recorder that answers neither status request: nothing is changed, the
  // side panel is still told once.
  FakeRecorder rec;
  // All true beforehand, so a wrongly written false would show; connected starts false for the
  // opposite reason.
  rec.addto = {true, true, true, true};
  const std::string id = NewId("XVRSILENT");
  rec.Install(id, 4);
  sdk.setupReply = [](const std::string& req) {
    if (req.find("\"DEV\":\"XVR\"") != std::string::npos) return Reply();
    return Reply(R"({"Result":0})");
  };
  TNexaCamera* w = Make(id, 0);
  w->SetCamera(reinterpret_cast<TZRCamera*>(&rec));
  w->Connect();
  // Two unanswered queries take 15 s each, 30 s together, hence the limit of 40000.
  ASSERT_TRUE(Run([&] { return rec.updates == 1; }, 40000, 100));
  EXPECT_EQ(rec.addto, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(rec.connected, (std::vector<bool>{false, false, false, false}));
  int statusRequests = 0;
  for (const auto& r : sdk.SetupRequests()) statusRequests += r.find("\"DEV\":\"XVR\"") != std::string::npos;
  EXPECT_EQ(statusRequests, 2);
}

// Two channels of one device share a connector and its handle, so an answer raised on h may reach
// either worker; who gets it depends on whose exchange is open at that time.
TEST_F(SetupTest, LateReplyIsDroppedAndExchangesOfADeviceDoNotOverlap) {
  const std::string id = NewId("LATE");
  TNexaCamera* a = Connected(id, 0);
  TNexaCamera* b = Connected(id, 1);
  nexa_handle_t h = a->Connector()->p2p();

  // a's people count gets no answer within 15 s...
  sdk.setupReply = [](const std::string&) { return Reply(); };
  a->GetFaceCount();
  ASSERT_TRUE(Run([&] { return log.Count("FaceCount", a) == 1; }, 20000, 100));
  EXPECT_TRUE(faceCounts.empty());
  // ...and its late answer is dropped, not taken for the next request's.
  sdk.SetupAnswer(h, R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[9,9]}}}})");
  // Remembered before b asks, since the answer may be raised only once b's request is out; earlier
  // it would be dropped like the late one.
  size_t sent = sdk.SetupRequests().size();
  b->GetFaceCount();
  ASSERT_TRUE(Run([&] { return sdk.SetupRequests().size() == sent + 1; }, 1000, 10));
  sdk.SetupAnswer(h, R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[1,2]}}}})");
  ASSERT_TRUE(Run([&] { return log.Count("FaceCount", b) == 1; }, 1000, 10));
  EXPECT_EQ(faceCounts, (std::vector<int>{1, 2}));

  // While a's exchange waits, b's title set-up (from another thread) is not sent.
  sent = sdk.SetupRequests().size();
  a->GetFaceCount();
  ASSERT_TRUE(Run([&] { return sdk.SetupRequests().size() == sent + 1; }, 1000, 10));
  ++sent;
  tessel::TraceCapture trace;
  std::thread([&] { b->SetOSD(); }).join();  // returns at once: the exchange has a thread of its own
  // b's exchange has reached the device's set-up lock; it must not send
  // while a's exchange is open.
  ASSERT_TRUE(RealTimeWait([&] { return trace.Contains(id + ": set-up waits for the device's open exchange"); }));
  EXPECT_EQ(sdk.SetupRequests().size(), sent);
  sdk.SetupAnswer(h, R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[4]}}}})");
  // b now sends and waits for its own answer.
  ASSERT_TRUE(
      Run([&] { return sdk.SetupRequests().size() == sent + 1 && log.Count("FaceCount", a) == 2; }, 5000, 10, 1));
  EXPECT_EQ(faceCounts, (std::vector<int>{4}));
  EXPECT_EQ(sdk.SetupRequests().back(), b->OSDRequest());
  // Answers b's title as well, so that the test does not end with an open exchange.
  sdk.SetupAnswer(h, R"({"Result":0})");
}

}  // namespace
