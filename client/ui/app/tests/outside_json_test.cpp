// Every way JSON from outside comes into the program - the devices' set-up
// replies, the cloud client's chain replies, the cloud reply handler, the
// group file, pushed alarm messages, the storage and look-up services'
// replies, the update service's replies and a face alarm's extra parameters
// - given text nested 120,000 levels deep (240 KB), a number far out of range
// (1e300) and a value of the wrong type: each tells in a trace line what it
// could not read, and the program goes on. The services are the fakes, each
// answering with the text as it stands.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "fakecloud_fixture.h"
#include "fakeoss_fixture.h"
#include "fakeupdate_fixture.h"
#include "panel_fixture.h"
#include "alarmpush.h"
#include "tracelog.h"
#include "unitBackendService.h"
#include "unitcheckupgrade.h"
#include "unitfacesetup.h"
#include "unitnexa.h"
#include "unitorielapi.h"
#include "unitoss.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

constexpr char kUpdateKey[] = "Upd@teK3y!1";
constexpr char kApiCode[] = "Ap!c0de#123";
constexpr char kBundle[] = "TesselWall2026Client0001";

// Arrays nested `levels` deep.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string Fill(std::string shape, const std::string& value) { return shape.replace(shape.find('@'), 1, value); }

struct EntryPoint {
  const char* name;
  std::string shape;       // the text, "@" where the hostile value goes
  std::string wrongType;   // a value of the wrong type for that place
  std::string reader;      // the reader's name in the trace line of a refused text
  std::string unreadable;  // the trace line of a value out of range or of the wrong type
  // Hands the text over the way it comes in; what follows may go on
  // elsewhere (a thread, the UI thread's queue).
  std::function<void(const std::string& text)> feed;
};

class OutsideJson : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    if (!std::getenv("TESSEL_TEST_TRACE")) previousSink = SetTraceSink({});
    ASSERT_TRUE(cloud.Start({{"app_bundle", kBundle},
                             {"api_code", kApiCode},
                             {"status_app_id", "STAT0123456789abcdefghij"},
                             {"accounts", {{{"user", "alice"}, {"password", "pw"}, {"devices", {"D1"}}}}},
                             {"devices",
                              {{{"orielid", "D1"},
                                {"device_id", 101},
                                {"nick", "Gate"},
                                {"password", "p1"},
                                {"pmnode", ""},
                                {"cameras", {{{"camera_id", 1010}, {"name", "CH1"}}}}}}}}));
    const BackendConfig keys;
    ASSERT_TRUE(oss.Start({{"api_code", kApiCode},
                           {"buckets", {"groups"}},
                           {"objects", json::object()},
                           {"sim_app_id", keys.simAppId},
                           {"sim_salt", keys.simSalt},
                           {"log_key_id", keys.logKeyId},
                           {"log_key_secret", keys.logKeySecret}}));
    ASSERT_TRUE(updateService.Start({{"sign_key", kUpdateKey}, {"app_bundle", kBundle}}));
    Make();
  }
  void TearDown() override {
    PanelFixture::TearDown();
    if (!std::getenv("TESSEL_TEST_TRACE")) SetTraceSink(previousSink);
  }

  TraceSink previousSink;
  test::FakeCloud cloud;
  test::FakeOss oss;
  FakeUpdate updateService;
};

TEST_F(OutsideJson, DeepTextHugeNumbersAndWrongTypesAreTracedAndSurvived) {
  // The device side: a worker of its own (not connected) reads the replies.
  TNexaCamera worker;
  // The cloud client's chains.
  OrielConfig orielConfig = cloud.Config();
  orielConfig.appBundle = kBundle;
  TOrielAPI oriel(orielConfig);
  // What was handed to a thread or a service and has not reported back yet.
  std::atomic<int> underWay = 0;
  oriel.SetAPI_Code(kApiCode);
  oriel.SetOnResponse([&](TOrielAPI&, const std::string&, int, const std::string&) { --underWay; });
  // The group file's transfer.
  OssConfig ossConfig;
  ossConfig.nodeBase = "http://127.0.0.1:" + std::to_string(oss.Port("node"));
  ossConfig.endpoint = "localhost:" + std::to_string(oss.Port("oss"));
  ossConfig.bucket = "groups";
  // The SIM-card and log services.
  BackendConfig lookUps;
  lookUps.simUrl = "https://localhost:" + std::to_string(oss.Port("sim")) + "/IotCardManage/getTrafficBalance";
  lookUps.logProject = "http://localhost:" + std::to_string(oss.Port("log"));
  lookUps.caFile = oss.CaFile();
  TZRCameraBackendService backend(lookUps);
  // The update check, its messages captured.
  update::CheckUpgradeConfig updateConfig;
  updateConfig.baseUrl = updateService.BaseUrl();
  updateConfig.appBundle = kBundle;
  updateConfig.signKey = kUpdateKey;
  update::CheckUpgradeHooks updateHooks;
  updateHooks.showMessage = [](const QString&) {};
  updateHooks.upgrade = [](const std::string&, const std::string&, const std::string&) {};
  updateHooks.finished = [&] { --underWay; };
  auto ossDone = [&](TZROSSFile&, int, const std::string&) { --underWay; };

  const std::string sim = R"({"ack":200,"data":{"totalFlow":@,"usedFlow":1,"packageName":"P","iccid":"8986",)"
                          R"("cardStatus":1,"canRecharge":1,"stopTime":1,"startTime":1}})";
  const EntryPoint entries[] = {
      {"record days", R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2024-05-0x1",@]}]}}})",
       R"({"day":1})", "record day reply", "record day reply: a recordDay element that is not a text is skipped",
       [&](const std::string& t) { worker.ApplyRecordDayReply(t); }},
      {"people count", R"({"IPCam":{"V2":{"Stat":{"Peopleflow":[4,@]}}}})", R"({"n":7})", "people count reply",
       "people count reply: Peopleflow element 1 is not a whole number",
       [&](const std::string& t) { worker.ApplyFaceCountReply(t); }},
      {"recorder channels", R"({"RetData":{"IPCamInfo":[{"Enable":@}]}})", "[true]", "recorder channel reply",
       "recorder channel reply: Enable of channel 0 is not a text",
       [&](const std::string& t) { worker.ApplyNVRChannelReply(nullptr, 2, t); }},
      {"recorder status", R"({"RetData":[{"Status":@}]})", R"({"s":"Connect success"})", "recorder status reply",
       "recorder status reply: Status of channel 0 is not a text",
       [&](const std::string& t) { worker.ApplyNVRStatusReply(nullptr, 2, t); }},
      {"sign-in nonce", R"({"request_id":"r1","nonce":@})", R"(["n1"])", "OrielAPI nonce reply",
       "OrielAPI LOGIN: the reply cannot be used",
       [&](const std::string& t) {
         cloud.SetFaults({{"rest:/message/nonce", {{"raw", t}}}});
         ++underWay;
         oriel.Login("alice", "pw");
       }},
      {"sign-in", R"({"access_token":"T0","expire_in":@})", "[7200]", "OrielAPI sign-in reply",
       "OrielAPI LOGIN: expire_in is not a whole number of seconds, taken as 0",
       [&](const std::string& t) {
         cloud.SetFaults({{"rest:/user/user", {{"raw", t}}}});
         ++underWay;
         oriel.Login("alice", "pw");
       }},
      {"message node look-up", R"({"list":[{"pmnode":@}]})", R"({"host":"n"})", "OrielAPI node look-up reply",
       "OrielAPI PMNODE: the reply cannot be used",
       [&](const std::string& t) {
         cloud.SetFaults({{"rest:/device/device", {{"raw", t}}}});
         oriel.SetToken("T0");
         ++underWay;
         oriel.GetMessageV6_First("D1", std::chrono::year{2024} / 3 / 10);
       }},
      {"cloud reply handler", R"({"count":@,"list":[]})", R"("many")", "GETGROUPLIST reply",
       "group list: unusable count, the listed groups are taken",
       [&](const std::string& t) { Reply("GETGROUPLIST", 200, t); }},
      {"group file", R"({"grouplist":[{"groupid":@,"name":"G","cameralist":[]}]})", "[5]", "privatedata parse error",
       R"(group file: group "G" has no usable groupid)",
       [&](const std::string& t) { window->OnGroupFileDownloaded(0, t); }},
      {"alarm push", R"({"orielid":"D1","time":@,"warningMsg":"x"})", "[1700000000]",
       "MQTT message ignored: not a JSON object", "MQTT message ignored: time is not an integer",
       [&](const std::string& t) { program->Push().mqttAlarmMQTTPublish("alarms", t); }},
      {"storage nonce", R"({"request_id":"r1","nonce":@})", "[1]", "OSS nonce reply",
       "OSS nonce: the reply carries no nonce and request_id texts",
       [&](const std::string& t) {
         oss.SetFaults({{"node:/message/nonce", {{"raw", t}}}});
         ++underWay;
         TZROSSFile::CreateThread("tessel/x/group3.json", true, "", ossDone, ossConfig);
       }},
      {"storage token", R"({"app_access_key_id":@,"app_access_key_secret":"s","app_security_token":"t"})",
       R"({"id":"k"})", "OSS token reply", "OSS token: the reply carries no app_access_key_id",
       [&](const std::string& t) {
         oss.SetFaults({{"node:/message/sts", {{"raw", t}}}});
         ++underWay;
         TZROSSFile::CreateThread("tessel/x/group3.json", true, "", ossDone, ossConfig);
       }},
      {"SIM traffic", sim, R"({"mb":100})", "SIM traffic reply",
       "SIM traffic D1: the reply lacks a field or holds one that cannot be read",
       [&](const std::string& t) {
         oss.SetFaults({{"sim:/IotCardManage/getTrafficBalance", {{"raw", t}}}});
         backend.Check4GTraffic("D1", {});
       }},
      {"battery", R"([{"Battry":@}])", "[85]", "battery D1: the log reply",
       "battery log: the newest Battry is not a whole number, no level",
       [&](const std::string& t) {
         oss.SetFaults({{"log:/logstores/nexa", {{"raw", t}}}});
         ++underWay;
         backend.CheckBattery("D1", [&](const std::string&, int) { --underWay; });
       }},
      {"update nonce", R"({"request_id":"r1","nonce":@})", R"({"n":1})", "getnonce reply",
       "check upgrade failed: getnonce: a reply without request_id and nonce",
       [&](const std::string& t) {
         updateService.SetFaults({{"getnonce", {{"body", t}}}});
         ++underWay;
         update::TZRCheckUpgrade::CreateThread(updateConfig, updateHooks);
       }},
      {"update check", R"({"code":@,"data":{"havenewversion":false}})", R"("200")", "checkupgrade reply",
       "check upgrade failed: checkupgrade: the reply has no code",
       [&](const std::string& t) {
         updateService.SetFaults({{"checkupgrade", {{"body", t}}}});
         ++underWay;
         update::TZRCheckUpgrade::CreateThread(updateConfig, updateHooks);
       }},
      {"face alarm extra parameters", R"({"feature":@})", R"(["QUJD"])", "face alarm extraParam",
       "face alarm: extraParam carries no feature text",
       [&](const std::string& t) {
         FaceFeatureOf(TDialogJson{{"type", "fd"}, {"extraParam", t}});
       }},
  };
  const std::string deep = Nested(120000);
  for (const auto& e : entries) {
    const std::pair<const char*, std::string> values[] = {
        {"deep", deep}, {"1e300", "1e300"}, {"wrong type", e.wrongType}};
    for (const auto& [kind, value] : values) {
      SCOPED_TRACE(std::string(e.name) + ", " + kind);
      TraceCapture trace;
      e.feed(Fill(e.shape, value));
      const std::string expected =
          value == deep ? e.reader + ": refused, arrays and objects nested deeper than 256 levels" : e.unreadable;
      EXPECT_TRUE(WaitFor([&] { return trace.Contains(expected) && underWay == 0; })) << underWay << " under way\n"
                                                                                      << trace.Text().substr(0, 3000);
    }
  }
}

}  // namespace
}  // namespace tessel::testing
