// TOrielAPI against the fake cloud services: every request as the fake sees
// and verifies it, the chains, their failures and the one-request slot.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "clock.h"
#include "fakecloud_fixture.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitorielapi.h"

namespace tessel {
namespace {

using namespace std::chrono;
using nlohmann::json;

const char* const kUser = "alice";
const char* const kPassword = "s3cret&http://pw";
const char* const kApiCode = "Ap!c0de#123";

json Scenario() {
  return json{
      {"app_bundle", "TSLTEST0A1B2C3D4E5F6G7H8"},
      {"api_code", kApiCode},
      {"status_app_id", "STAT0123456789abcdefghij"},
      {"alarm_language", "zh_CN"},
      {"expire_in", 7200},
      {"accounts",
       {{{"user", kUser},
         {"password", kPassword},
         {"devices", {"D1", "D2"}},
         {"groups", {{{"group_id", 5}, {"name", "Hall"}}}},
         {"private_store", {{"ipdev", json::array()}}}},
        {{"user", "bob"}, {"password", "bobpw"}, {"devices", {"D2"}}, {"groups", {{{"group_id", 9}}}}}}},
      {"devices",
       {{{"orielid", "D1"},
         {"device_id", 101},
         {"nick", "Gate"},
         {"password", "p1"},
         {"pmnode", "{node2}"},
         {"cameras", {{{"camera_id", 1010}, {"name", "CH1"}}}}},
        {{"orielid", "D2"}, {"device_id", 102}, {"pmnode", ""}, {"cameras", json::array()}}}},
      // 2024-03-10 in UTC+8 spans 1710000000 .. 1710086400.
      {"messages",
       {{{"orielid", "D1"}, {"time", 1710000100}, {"type", 1}},
        {{"orielid", "D1"}, {"time", 1710080000}, {"type", 2}},
        {{"orielid", "D1"}, {"time", 1710090000}, {"type", 1}},
        {{"orielid", "D2"}, {"time", 1710000200}, {"type", 3}}}},
  };
}

struct Reply {
  std::string body;
  int code;
  std::string cmd;
  bool onUi;
  uint64_t tag;  // AnsweredTag inside the handler
};

class OrielFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start(Scenario())); }

  std::unique_ptr<TOrielAPI> MakeClient(OrielConfig config) {
    auto api = std::make_unique<TOrielAPI>(std::move(config));
    api->SetAPI_Code(kApiCode);
    api->SetOnResponse([this](TOrielAPI& sender, const std::string& resp, int code, const std::string& cmd) {
      replies_.push_back({resp, code, cmd, QThread::currentThread() == qApp->thread(), sender.AnsweredTag()});
      if (onReply_) onReply_(sender, cmd);
      if (loop_ && replies_.size() >= want_) loop_->quit();
    });
    return api;
  }
  std::unique_ptr<TOrielAPI> MakeClient() { return MakeClient(fake_.Config()); }

  // Turns the UI thread's event loop until n replies in all have arrived.
  bool WaitReplies(size_t n) {
    if (replies_.size() >= n) return true;
    QEventLoop loop;
    loop_ = &loop;
    want_ = n;
    QTimer guard;  // only keeps a broken test from hanging
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(30000);
    loop.exec();
    loop_ = nullptr;
    EXPECT_GE(replies_.size(), n) << "replies did not arrive";
    return replies_.size() >= n;
  }

  // Signs in and forgets the sign-in's reply and log lines.
  void SignIn(TOrielAPI& api) {
    api.Login(kUser, kPassword);
    ASSERT_TRUE(WaitReplies(replies_.size() + 1));
    ASSERT_EQ(replies_.back().code, 200) << replies_.back().body;
    ASSERT_TRUE(api.IsLogined());
    replies_.clear();
    fake_.ClearLog();
  }

  // The requests the fake saw, as "server METHOD path".
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& e : fake_.Log())
      out.push_back(e["server"].get<std::string>() + " " + e["method"].get<std::string>() + " " +
                    e["path"].get<std::string>());
    return out;
  }

  static std::map<std::string, std::string> Fields(const json& entry, const char* part) {
    std::map<std::string, std::string> m;
    for (const auto& kv : entry[part]) m[kv[0]] = kv[1];
    return m;
  }

  test::FakeCloud fake_;
  std::vector<Reply> replies_;
  std::function<void(TOrielAPI&, const std::string&)> onReply_;
  QEventLoop* loop_ = nullptr;
  size_t want_ = 0;
};

TEST_F(OrielFixture, SignIn) {
  struct Case {
    const char* name;
    std::string password;
    json faults;
    bool wrongHost;
    int code;
    bool logined;
    std::vector<std::string> seen;
    const char* verdict;  // of the last logged request
  };
  const std::vector<std::string> both = {"rest GET /message/nonce", "rest POST /user/user"};
  const std::vector<std::string> nonceOnly = {"rest GET /message/nonce"};
  const Case cases[] = {
      {"right password", kPassword, json::object(), false, 200, true, both, "ok"},
      {"wrong password", "wrong", json::object(), false, 500, false, both, "wrong user or password"},
      {"nonce failure", kPassword, {{"/message/nonce", {{"status", 503}}}}, false, 503, false, nonceOnly, nullptr},
      {"malformed nonce",
       kPassword,
       {{"/message/nonce", {{"malformed", true}}}},
       false,
       kStatusBadReply,
       false,
       nonceOnly,
       nullptr},
      {"nonce connection dropped",
       kPassword,
       {{"/message/nonce", {{"drop", true}}}},
       false,
       kStatusNoReply,
       false,
       nonceOnly,
       nullptr},
      {"sign-in reply without token",
       kPassword,
       {{"/user/user", {{"status", 200}, {"body", {{"x", 1}}}}}},
       false,
       kStatusBadReply,
       false,
       both,
       nullptr},
      {"certificate for another host name", kPassword, json::object(), true, kStatusNoReply, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearLog();
    fake_.SetFaults(c.faults);
    replies_.clear();
    OrielConfig config = fake_.Config();
    // The certificate names localhost only.
    if (c.wrongHost) config.restBase = "https://127.0.0.1:" + std::to_string(fake_.Port("rest"));
    auto api = MakeClient(config);
    TraceCapture trace;
    api->Login(kUser, c.password);
    ASSERT_TRUE(WaitReplies(1));
    // A fence request: any second report of the sign-in would arrive before its reply.
    api->GetGroupList();
    ASSERT_TRUE(WaitReplies(2));
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[0].cmd, "LOGIN");
    EXPECT_EQ(replies_[0].code, c.code) << replies_[0].body;
    EXPECT_TRUE(replies_[0].onUi);
    EXPECT_EQ(api->IsLogined(), c.logined);
    EXPECT_EQ(replies_[1].cmd, "GETGROUPLIST");
    auto seen = Seen();
    if (!seen.empty()) seen.pop_back();  // the fence
    if (c.wrongHost) seen.clear();       // the fence failed the same way
    EXPECT_EQ(seen, c.seen);
    if (c.verdict) {
      EXPECT_EQ(fake_.Log()[seen.size() - 1]["verdict"], c.verdict);
    }
    if (c.logined) {
      EXPECT_EQ(api->Expire(), 7200);
      EXPECT_EQ(fake_.State()["tokens"][0], api->Token());
    }
    // No trace line carries the password, its digest, the token or the API code.
    for (const std::string& secret : {std::string(kPassword), Md5Hex(kPassword), api->Token(), std::string(kApiCode)})
      if (!secret.empty()) {
        EXPECT_FALSE(trace.Contains(secret)) << trace.Text();
      }
  }
}

TEST_F(OrielFixture, ExpireInThatIsNoNumberStillSignsIn) {
  fake_.SetFaults({{"/user/user", {{"status", 200}, {"body", {{"access_token", "T-1"}, {"expire_in", "soon"}}}}}});
  auto api = MakeClient();
  api->Login(kUser, kPassword);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(replies_[0].code, 200);
  EXPECT_TRUE(api->IsLogined());
  EXPECT_EQ(api->Token(), "T-1");
  EXPECT_EQ(api->Expire(), 0);
}

TEST_F(OrielFixture, ASecondSignInReplacesTheToken) {
  auto api = MakeClient();
  SignIn(*api);
  std::string first = api->Token();
  api->Login("bob", "bobpw");
  ASSERT_TRUE(WaitReplies(1));
  ASSERT_EQ(replies_[0].code, 200);
  EXPECT_NE(api->Token(), first);
  api->GetGroupList();
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(json::parse(replies_[1].body)["list"][0]["group_id"], 9);  // bob's groups
  // A failed sign-in afterwards keeps the account signed in.
  api->Login("bob", "wrong");
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_EQ(replies_[2].code, 500);
  EXPECT_TRUE(api->IsLogined());
}

TEST_F(OrielFixture, DestroyingTheClientEndsARequestUnderWay) {
  fake_.SetFaults({{"/device/group", {{"delay", 30}}}});
  auto api = MakeClient();
  api->GetGroupList();
  // Wait until the fake holds the request (the limit only keeps a broken
  // test from hanging), then end the client.
  bool received = false;
  for (int i = 0; i < 4000 && !received; ++i) {
    received = fake_.State()["in_flight"] == 1;
    if (!received) QThread::msleep(5);
  }
  ASSERT_TRUE(received);
  api.reset();
  // Its transfer was aborted: the fake still holds back the answer, and
  // nothing is reported.
  EXPECT_EQ(fake_.State()["in_flight"], 1) << "the client waited for the answer";
  QCoreApplication::processEvents();
  EXPECT_TRUE(replies_.empty());
}

TEST_F(OrielFixture, AnExceptionOnTheClientThreadIsStillReported) {
  // Whatever fails on the client thread, the dialog waiting for the reply
  // gets one, and the thread goes on serving requests.
  std::string failOn;
  int letThrough = 0;  // sends of that command that still go out
  OrielConfig config = fake_.Config();
  config.beforeSend = [&](const std::string& cmd) {
    if (cmd == failOn && letThrough-- == 0) throw std::runtime_error("out of resources");
  };
  auto api = MakeClient(config);
  SignIn(*api);
  struct Case {
    const char* failOn;
    int letThrough;
    std::function<bool()> request;
    const char* cmd;
  } cases[] = {
      {"GETGROUPLIST", 0,
       [&] {
         api->GetGroupList();
         return true;
       },
       "GETGROUPLIST"},
      // The message list, after the chain's nonce step went through.
      {"GETMESSAGEV6", 1, [&] { return api->GetMessageV6("D2", year{2024} / 3 / 10); }, "GETMESSAGEV6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    failOn = c.failOn;
    letThrough = c.letThrough;
    replies_.clear();
    TraceCapture trace;
    ASSERT_TRUE(c.request());
    ASSERT_TRUE(WaitReplies(1));
    EXPECT_EQ(replies_[0].cmd, c.cmd);
    EXPECT_EQ(replies_[0].code, kStatusNoReply);
    EXPECT_TRUE(replies_[0].onUi);
    EXPECT_TRUE(trace.Contains(std::string("OrielAPI: ") + c.cmd + " failed: out of resources")) << trace.Text();
  }
  failOn.clear();
  replies_.clear();
  api->GetGroupList();
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(replies_[0].code, 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(OrielFixture, GuardedRequestsNeedASignIn) {
  auto api = MakeClient();
  const std::pair<const char*, std::function<bool()>> guarded[] = {
      {"GetDevListV4", [&] { return api->GetDevListV4(); }},
      {"BindAlarm", [&] { return api->BindAlarm(); }},
      {"AddDevice", [&] { return api->AddDevice("D9", "x", "p", true); }},
      {"DelDevice", [&] { return api->DelDevice("101"); }},
      {"GetCameraInfo", [&] { return api->GetCameraInfo(101); }},
      {"ModifyCamera", [&] { return api->ModifyCamera(1010, "x"); }},
      {"GetPrivateData", [&] { return api->GetPrivateData(); }},
      {"GetPMNode", [&] { return api->GetPMNode("D1"); }},
      {"GetMessageV6", [&] { return api->GetMessageV6("D1", year{2024} / 3 / 10); }},
      {"GetMessageV6_First", [&] { return api->GetMessageV6_First("D1", year{2024} / 3 / 10); }},
      {"GetMessageV6_Next", [&] { return api->GetMessageV6_Next("D1", year{2024} / 3 / 10, 5); }},
      {"GetDevStatus with no ids", [&] { return api->GetDevStatus({}); }},
  };
  for (const auto& [name, call] : guarded) EXPECT_FALSE(call()) << name;
  api->GetGroupList();  // unguarded; its reply shows nothing else was placed
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(replies_.size(), 1u);
  EXPECT_EQ(Seen(), std::vector<std::string>{"rest GET /device/group"});
}

TEST_F(OrielFixture, EveryCommandAsTheFakeSeesIt) {
  FakeClock clock(0, 1710000123);
  ScopedClock scope(clock);
  auto api = MakeClient();
  api->SetAlarmLanguage("zh_CN");
  SignIn(*api);
  const std::string nick = "Front door 前门 & http://x";
  const std::string devPassword = "pa ss&http=1";

  struct Case {
    std::function<bool()> call;
    const char* cmd;
    const char* seen;
    std::map<std::string, std::string> fields;  // expected values of some fields (query or form)
  };
  const Case cases[] = {
      {[&] { return api->GetDevListV4(); },
       "GETDEVLISTV4",
       "rest POST /NewAppApi/DeviceApi/getBriefDeviceList",
       {{"share", "1"}, {"count", "10000"}}},
      {[&] {
         return api->GetDevStatus({"D1", "D2", "D1"});
       },
       "GETDEVSTATUS",
       "status POST /NewAppApi/OpenPlatform/getDevicesOnlineStatus",
       {{"deviceIds", R"(["D1","D2","D1"])"}, {"timestamp", "1710000123"}}},
      {[&] { return api->BindAlarm(); },
       "BINDALARM",
       "rest POST /NewAppApi/ThirdChannelApi/bindThirdChannel",
       {{"type", "8"}, {"language", "zh_CN"}}},
      {[&] {
         api->GetGroupList();
         return true;
       },
       "GETGROUPLIST",
       "rest GET /device/group",
       {{"method", "list"}}},
      {[&] { return api->AddDevice("D7", nick, devPassword, true); },
       "ADDDEV",
       "rest GET /device/device",
       {{"orielid", "D7"}, {"device_password", devPassword}, {"device_nick", nick}}},
      {[&] { return api->AddDevice("101", nick, devPassword, false); },
       "MODIDEV",
       "rest GET /device/device",
       {{"device_id", "101"}, {"device_password", devPassword}, {"device_nick", nick}}},
      {[&] { return api->GetCameraInfo(101); }, "GETCAMERAINFO", "rest GET /device/camera", {{"device_id", "101"}}},
      {[&] { return api->ModifyCamera(1010, nick); },
       "MODIFYCAMERA",
       "rest GET /device/camera",
       {{"camera_id", "1010"}, {"name", nick}}},
      {[&] { return api->GetPrivateData(); }, "GETPRIVATEDATA", "rest GET /user/privateStore", {{"method", "get"}}},
      {[&] { return api->DelDevice("D2"); },
       "DELDEV",
       "rest GET /device/device",
       {{"method", "delete"}, {"device_id", "D2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    replies_.clear();
    fake_.ClearLog();
    ASSERT_TRUE(c.call());
    ASSERT_TRUE(WaitReplies(1));
    EXPECT_EQ(replies_[0].cmd, c.cmd);
    EXPECT_EQ(replies_[0].code, 200) << replies_[0].body;
    EXPECT_TRUE(replies_[0].onUi);
    auto log = fake_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(Seen()[0], c.seen);
    EXPECT_EQ(log[0]["verdict"], "ok");
    auto query = Fields(log[0], "query");
    auto form = Fields(log[0], "form");
    for (const auto& [name, value] : c.fields) {
      std::string got = query.count(name) ? query[name] : form[name];
      EXPECT_EQ(got, value) << name;
    }
  }
  // The changes reached the fake's store.
  auto devices = fake_.State()["devices"];
  bool foundAdded = false;
  for (const auto& d : devices) {
    EXPECT_NE(d["orielid"], "D2");
    if (d["orielid"] == "D7") foundAdded = d["nick"] == nick;
    if (d["orielid"] == "D1") {
      EXPECT_EQ(d["nick"], nick);
    }
  }
  EXPECT_TRUE(foundAdded);
}

TEST_F(OrielFixture, AWrongDigestIsRejected) {
  auto api = MakeClient();
  SignIn(*api);
  api->SetAPI_Code("not-the-code");
  ASSERT_TRUE(api->GetMessageV6_First("D2", year{2024} / 3 / 10));
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(replies_[0].cmd, "GETMESSAGEV6");
  EXPECT_EQ(replies_[0].code, 401);
  EXPECT_EQ(fake_.Log().back()["verdict"], "wrong verify");
}

TEST_F(OrielFixture, AlarmListChainThroughANamedNode) {
  // The day bounds depend on the zone; the fake checks only their span and
  // filters by them, so compare with what the client must have sent.
  FakeClock clock(0, 1710000000);
  ScopedClock scope(clock);
  auto api = MakeClient();
  SignIn(*api);
  LocalDay day = year{2024} / 3 / 10;
  int64_t start = LocalDayStartUtc(day, GetUTCOffsetSeconds());

  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<std::string> seen;
    std::string hostPort;  // Host header of the node requests
    int64_t pageTime;
  };
  std::string node2 = "127.0.0.1:" + std::to_string(fake_.Port("node2"));
  std::string node = "localhost:" + std::to_string(fake_.Port("node"));
  const Case cases[] = {
      {"first page, device with a named node",
       [&] { return api->GetMessageV6_First("D1", day); },
       {"rest POST /device/device", "node2 GET /message/nonce", "node2 POST /WarningAppApi/getMessageList"},
       node2,
       start + 86400},
      {"next page, device without a named node",
       [&] { return api->GetMessageV6_Next("D2", day, start + 500); },
       {"rest POST /device/device", "node GET /message/nonce", "node POST /WarningAppApi/getMessageList"},
       node,
       start + 500},
      // The named node was forgotten after its list; the next chain finds it again.
      {"named node again",
       [&] { return api->GetMessageV6_Next("D1", day, start + 1000); },
       {"rest POST /device/device", "node2 GET /message/nonce", "node2 POST /WarningAppApi/getMessageList"},
       node2,
       start + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    fake_.ClearLog();
    ASSERT_TRUE(c.call());
    ASSERT_TRUE(WaitReplies(1));
    api->GetGroupList();  // fence: the chain reports once
    ASSERT_TRUE(WaitReplies(2));
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[0].cmd, "GETMESSAGEV6");
    EXPECT_EQ(replies_[0].code, 200) << replies_[0].body;
    auto log = fake_.Log();
    auto seen = Seen();
    seen.pop_back();
    EXPECT_EQ(seen, c.seen);
    for (size_t i = 0; i < 3 && i < log.size(); ++i) EXPECT_EQ(log[i]["verdict"], "ok") << i;
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1]["host"], c.hostPort);
    EXPECT_EQ(log[2]["host"], c.hostPort);
    auto form = Fields(log[2], "form");
    EXPECT_EQ(form["start_time"], std::to_string(start));
    EXPECT_EQ(form["end_time"], std::to_string(start + 86400));
    EXPECT_EQ(form["page_time"], std::to_string(c.pageTime));
  }
}

TEST_F(OrielFixture, AlarmListChainEndsBeforeTheList) {
  auto api = MakeClient();
  SignIn(*api);
  LocalDay day = year{2024} / 3 / 10;
  struct Case {
    const char* name;
    std::string id;
    json faults;
    const char* cmd;
    int code;
    size_t steps;  // chain steps sent
  };
  const Case cases[] = {
      // No node for the device: no messages, and no failure either.
      {"unknown device: empty node list", "D9", json::object(), "PMNODE", 200, 1},
      {"node look-up fails", "D1", {{"/device/device", {{"status", 502}}}}, "PMNODE", 502, 1},
      {"node look-up malformed", "D1", {{"/device/device", {{"malformed", true}}}}, "PMNODE", kStatusBadReply, 1},
      {"node that is no host",
       "D1",
       {{"/device/device", {{"status", 200}, {"body", {{"list", {{{"pmnode", "evil.example/x?"}}}}}}}}},
       "PMNODE",
       kStatusBadReply,
       1},
      {"node nonce fails", "D1", {{"node2:/message/nonce", {{"status", 503}}}}, "GETMESSAGEV6", 503, 2},
      {"node nonce malformed",
       "D1",
       {{"node2:/message/nonce", {{"malformed", true}}}},
       "GETMESSAGEV6",
       kStatusBadReply,
       2},
      {"node list dropped",
       "D1",
       {{"/WarningAppApi/getMessageList", {{"drop", true}}}},
       "GETMESSAGEV6",
       kStatusNoReply,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    fake_.ClearLog();
    fake_.SetFaults(c.faults);
    ASSERT_TRUE(api->GetMessageV6_First(c.id, day));
    ASSERT_TRUE(WaitReplies(1));
    api->GetGroupList();
    ASSERT_TRUE(WaitReplies(2));
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[0].cmd, c.cmd);
    EXPECT_EQ(replies_[0].code, c.code);
    // libcurl may send a request again once when a reused connection
    // turns out closed, so count the distinct steps.
    auto seen = Seen();
    seen.pop_back();  // the fence
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), c.steps);
  }
}

TEST_F(OrielFixture, TwoQuickRequestsInTheSlot) {
  auto api = MakeClient();
  SignIn(*api);
  TraceCapture trace;
  // While the UI thread handles a reply the client thread waits, so both
  // requests placed by the handler land before the thread looks again.
  bool placed = false;
  onReply_ = [&](TOrielAPI& a, const std::string& cmd) {
    if (cmd != "GETGROUPLIST" || placed) return;
    placed = true;
    a.GetCameraInfo(101);
    a.GetPrivateData();
  };
  api->GetGroupList();
  ASSERT_TRUE(WaitReplies(2));
  onReply_ = nullptr;
  api->GetGroupList();  // fence
  ASSERT_TRUE(WaitReplies(3));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0].cmd, "GETGROUPLIST");
  EXPECT_EQ(replies_[1].cmd, "GETPRIVATEDATA");
  EXPECT_EQ(replies_[2].cmd, "GETGROUPLIST");
  EXPECT_EQ(Seen(), (std::vector<std::string>{"rest GET /device/group", "rest GET /user/privateStore",
                                              "rest GET /device/group"}));
  EXPECT_TRUE(trace.Contains("GETCAMERAINFO replaced by GETPRIVATEDATA"));
}

TEST_F(OrielFixture, RequestsPlacedWhileOneIsUnderWay) {
  auto api = MakeClient();
  SignIn(*api);
  struct Case {
    const char* name;
    const char* held;  // path the fake holds
    std::function<void()> first;
    std::function<void()> meanwhile;
    std::vector<std::string> cmds;  // replies in order
    const char* replaced;           // trace text of the replaced request
  };
  const Case cases[] = {
      // The request under way is reported with its own word, the new one after it.
      {"one placed",
       "/device/group",
       [&] { api->GetGroupList(); },
       [&] { api->GetPrivateData(); },
       {"GETGROUPLIST", "GETPRIVATEDATA"},
       nullptr},
      {"two placed: the second replaces the first",
       "/device/group",
       [&] { api->GetGroupList(); },
       [&] {
         api->GetCameraInfo(101);
         api->GetPrivateData();
       },
       {"GETGROUPLIST", "GETPRIVATEDATA"},
       "GETCAMERAINFO replaced by GETPRIVATEDATA"},
      // A chain step replaces what the UI placed while the step before it was under way.
      {"chain step wins",
       "/message/nonce",
       [&] { api->Login(kUser, kPassword); },
       [&] { api->GetPrivateData(); },
       {"LOGIN"},
       "GETPRIVATEDATA replaced by LOGIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    fake_.SetFaults({{c.held, {{"hold", true}}}});
    TraceCapture trace;
    c.first();
    ASSERT_TRUE(fake_.WaitHeld(1));
    c.meanwhile();
    fake_.Release();
    ASSERT_TRUE(WaitReplies(c.cmds.size()));
    api->GetGroupList();  // fence
    ASSERT_TRUE(WaitReplies(c.cmds.size() + 1));
    std::vector<std::string> cmds;
    for (const auto& r : replies_) {
      cmds.push_back(r.cmd);
      EXPECT_EQ(r.code, 200) << r.cmd << " " << r.body;
    }
    cmds.pop_back();
    EXPECT_EQ(cmds, c.cmds);
    if (c.replaced) {
      EXPECT_TRUE(trace.Contains(c.replaced)) << trace.Text();
    }
  }
}

// A request the cloud takes and never answers fails once nothing has come
// for the stall time, as one without a reply does, and the slot serves the
// next request.
TEST_F(OrielFixture, AnUnansweredRequestFailsAndFreesTheSlot) {
  OrielConfig config = fake_.Config();
  config.stallTimeoutS = 1;
  auto api = MakeClient(config);
  SignIn(*api);
  fake_.SetFaults({{"/device/group", {{"hold", true}, {"times", 1}}}});
  api->GetGroupList();
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(replies_[0].cmd, "GETGROUPLIST");
  EXPECT_EQ(replies_[0].code, kStatusNoReply);
  EXPECT_EQ(fake_.State()["held"], 1) << "the cloud answered";
  api->GetGroupList();
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(replies_[1].code, 200);
}

// The caller's tag comes back with the reply of its request, failed or
// replaced and placed again; other replies, and the time outside a reply,
// have none.
TEST_F(OrielFixture, AReplyCarriesTheTagOfItsRequest) {
  auto api = MakeClient();
  SignIn(*api);
  std::vector<TOrielRequest> replaced;
  api->SetOnReplaced([&](const TOrielRequest& r) { replaced.push_back(r); });
  fake_.SetFaults({{"/device/group", {{"hold", true}, {"times", 1}}}});
  api->GetGroupList();
  ASSERT_TRUE(fake_.WaitHeld(1));
  ASSERT_TRUE(api->ModifyCamera(1010, "x", 7));
  ASSERT_TRUE(api->ModifyCamera(4242, "y", 8));  // no such camera: refused
  ASSERT_EQ(replaced.size(), 1u);
  fake_.Release();
  ASSERT_TRUE(WaitReplies(2));
  ASSERT_TRUE(api->PlaceAgain(replaced[0]));
  ASSERT_TRUE(WaitReplies(3));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0].cmd, "GETGROUPLIST");
  EXPECT_EQ(replies_[0].tag, 0u);
  EXPECT_EQ(replies_[1].code, 404);
  EXPECT_EQ(replies_[1].tag, 8u);
  EXPECT_EQ(replies_[2].code, 200);
  EXPECT_EQ(replies_[2].tag, 7u);
  EXPECT_EQ(api->AnsweredTag(), 0u);
}

TEST_F(OrielFixture, TheHandlerCanPlaceTheSameRequestAgain) {
  auto api = MakeClient();
  SignIn(*api);
  int again = 2;
  onReply_ = [&](TOrielAPI& a, const std::string&) {
    if (again-- > 0) a.GetPrivateData();
  };
  api->GetPrivateData();
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_EQ(Seen().size(), 3u);
}

// A request that a newer one replaced before it was sent is handed to its
// owner whole, and goes as it was when placed again; a step of an alarm list
// that a newer list superseded is not placed again.
TEST_F(OrielFixture, AReplacedRequestCanBePlacedAgain) {
  auto api = MakeClient();
  SignIn(*api);
  const LocalDay day = year{2024} / 3 / 10;
  std::vector<TOrielRequest> replaced;
  api->SetOnReplaced([&](const TOrielRequest& r) { replaced.push_back(r); });
  struct Case {
    const char* name;
    std::function<void()> first, second;  // placed while the cloud holds a request
    bool placedAgain;
    std::vector<std::string> cmds;  // the replies, the held one's first
  };
  const Case cases[] = {
      {"a device request replaced by another request",
       [&] { api->DelDevice("102"); },
       [&] { api->GetPrivateData(); },
       true,
       {"GETGROUPLIST", "GETPRIVATEDATA", "DELDEV"}},
      {"an alarm list replaced by another request",
       [&] { api->GetMessageV6_First("D1", day); },
       [&] { api->GetPrivateData(); },
       true,
       {"GETGROUPLIST", "GETPRIVATEDATA", "GETMESSAGEV6"}},
      {"an alarm list superseded by a newer one",
       [&] { api->GetMessageV6_First("D1", day); },
       [&] { api->GetMessageV6_First("D1", LocalDay(sys_days(day) - days(1))); },
       false,
       {"GETGROUPLIST", "GETMESSAGEV6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    replaced.clear();
    fake_.ClearLog();
    fake_.SetFaults({{"/device/group", {{"hold", true}, {"times", 1}}}});
    api->GetGroupList();
    ASSERT_TRUE(fake_.WaitHeld(1));
    c.first();
    c.second();
    ASSERT_EQ(replaced.size(), 1u);
    // Placed again once the request that replaced it has been answered.
    bool again = !c.placedAgain;
    onReply_ = [&](TOrielAPI& a, const std::string&) {
      if (replies_.size() == 2) again = a.PlaceAgain(replaced[0]);
    };
    fake_.Release();
    ASSERT_TRUE(WaitReplies(c.cmds.size()));
    EXPECT_EQ(again, c.placedAgain);
    onReply_ = nullptr;
    api->GetGroupList();  // fence
    ASSERT_TRUE(WaitReplies(c.cmds.size() + 1));
    std::vector<std::string> cmds;
    for (const auto& r : replies_) {
      cmds.push_back(r.cmd);
      EXPECT_EQ(r.code, 200) << r.cmd << " " << r.body;
    }
    cmds.pop_back();
    EXPECT_EQ(cmds, c.cmds);
  }
  // The device request reached the cloud.
  for (const auto& d : fake_.State()["devices"]) EXPECT_NE(d["orielid"], "D2");
}

// A newer alarm list asked for while the node look-up of an older one is
// under way is the one carried on: the older chain stops at its look-up,
// and the newer one looks up its own device's node.
TEST_F(OrielFixture, ANewerAlarmListSupersedesOneUnderWay) {
  auto api = MakeClient();
  SignIn(*api);
  const LocalDay day = year{2024} / 3 / 10;
  fake_.SetFaults({{"/device/device", {{"hold", true}, {"times", 1}}}});
  ASSERT_TRUE(api->GetMessageV6_First("D1", day));  // its node is node2
  ASSERT_TRUE(fake_.WaitHeld(1));
  ASSERT_TRUE(api->GetMessageV6_First("D2", day));  // the default node
  fake_.Release();
  ASSERT_TRUE(WaitReplies(1));
  api->GetGroupList();  // fence: the lists report once
  ASSERT_TRUE(WaitReplies(2));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].cmd, "GETMESSAGEV6");
  EXPECT_EQ(replies_[0].code, 200) << replies_[0].body;
  auto seen = Seen();
  seen.pop_back();
  EXPECT_EQ(seen, (std::vector<std::string>{"rest POST /device/device", "rest POST /device/device",
                                            "node GET /message/nonce", "node POST /WarningAppApi/getMessageList"}));
  const auto log = fake_.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Fields(log[3], "form")["orielid"], R"(["D2"])");
}

}  // namespace
}  // namespace tessel
