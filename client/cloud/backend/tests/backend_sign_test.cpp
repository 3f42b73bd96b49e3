// The look-ups' request signatures against answers computed independently,
// and the verdicts drawn from the services' replies.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "unitBackendService.h"

namespace tessel {
namespace {

using nlohmann::json;

// Checks the functions behind the look-ups directly, with no thread or service involved: request
// texts and signatures, the verdict on a SIM reply, the level in a log reply, and the config built
// from settings. For the SIM verdicts, Card supplies a complete data object, a case names just the
// fields it changes, and Reply wraps the result in the service's envelope. The current time is an
// argument of the evaluation, so a fixed kNow keeps the time limits exact.
TEST(SimTrafficRequest, SignAndFieldOrder) {
  // The expected value is the lower-case MD5 of appBoundAPPID32orielidD1langzhsalt, names and
  // values joined without separators and the salt last.
  EXPECT_EQ(SimTrafficSign("APPID32", "D1", "salt"), "a26036919f0a6eaa845cbd4bfc493e2a");
  auto form = BuildSimTrafficForm("APPID32", "D1", "salt");
  ASSERT_EQ(form.size(), 4u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"appBound", "APPID32"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"orielid", "D1"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"lang", "zh"}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"sign", "a26036919f0a6eaa845cbd4bfc493e2a"}));
}

constexpr int64_t kNow = 1'700'000'000;

// Unchanged, the card has 100 of 1024 used, is active and is within its plan, which gives
// kSimInUse.
json Card(json changes) {
  json d = {{"totalFlow", 1024}, {"usedFlow", 100},  {"packageName", "Plan A"},  {"iccid", "8986001"},
            {"cardStatus", 1},   {"canRecharge", 1}, {"stopTime", kNow + 86400}, {"startTime", kNow - 86400}};
  for (auto& [k, v] : changes.items()) {
    // A marker text removes the field, because null is a value with a meaning of its own: a null
    // packageName counts as an empty one.
    if (v.is_string() && v.get<std::string>() == "<absent>")
      d.erase(k);
    else
      d[k] = v;
  }
  return d;
}

// ack is a json value so that a case can send it as the text "200" as well as the number.
std::string Reply(json data, json ack = 200) { return json{{"ack", ack}, {"data", data}}.dump(); }

// inUse is compared only where report is true; in the silent cases its value has no effect.
struct Verdict {
  const char* name;
  int status;
  std::string body;
  bool report;
  int inUse;
};

TEST(SimTrafficVerdict, Table) {
  // The order of the checks shows in neighbouring cases. A missing totalFlow is still reported as
  // unknown, but a missing usedFlow silences the report. Missing times do no harm when canRecharge
  // is 0, because they are read only after that check. For the numbers sent as texts, 50.7
  // truncates to 50, which is not below the total of 50, and the plan runs 9 more seconds, hence
  // kSimNoFlow.
  const Verdict cases[] = {
      {"traffic left, card active, plan ended", 200, Reply(Card({{"stopTime", kNow - 1}})), true, kSimInUse},
      {"traffic left, card inactive, plan running", 200, Reply(Card({{"cardStatus", 0}})), true, kSimInUse},
      {"traffic left, card inactive, plan ended", 200, Reply(Card({{"cardStatus", 0}, {"stopTime", kNow - 1}})), true,
       kSimExpired},
      {"ends exactly now counts as ended", 200, Reply(Card({{"cardStatus", 0}, {"stopTime", kNow}})), true,
       kSimExpired},
      {"fractions truncated: 100.2 of 100.9 is used up", 200, Reply(Card({{"totalFlow", 100.9}, {"usedFlow", 100.2}})),
       true, kSimNoFlow},
      {"used up, plan ended", 200, Reply(Card({{"usedFlow", 1024}, {"stopTime", kNow - 5}})), true, kSimExpired},
      {"used up, no start, no package", 200, Reply(Card({{"usedFlow", 2000}, {"startTime", 0}, {"packageName", "  "}})),
       true, kSimStopped},
      {"used up, no start, null package", 200,
       Reply(Card({{"usedFlow", 2000}, {"startTime", 0}, {"packageName", nullptr}})), true, kSimStopped},
      {"used up, no start, a package", 200, Reply(Card({{"usedFlow", 2000}, {"startTime", 0}})), true, kSimUnknown},
      {"no recharging offered", 200, Reply(Card({{"canRecharge", 0}, {"usedFlow", 2000}})), true, kSimUnknown},
      {"no recharging and no times", 200,
       Reply(Card({{"canRecharge", 0}, {"stopTime", "<absent>"}, {"startTime", "<absent>"}})), true, kSimUnknown},
      {"numbers as texts", 200,
       Reply(Card({{"totalFlow", "50"}, {"usedFlow", "50.7"}, {"stopTime", std::to_string(kNow + 9)}}), "200"), true,
       kSimNoFlow},
      {"ack not 200", 200, Reply(Card({}), 500), true, kSimUnknown},
      {"no totalFlow", 200, Reply(Card({{"totalFlow", "<absent>"}})), true, kSimUnknown},
      {"no data", 200, R"({"ack":200})", true, kSimUnknown},
      {"another success status", 204, "", true, kSimUnknown},
      {"not JSON", 200, "<html>", true, kSimUnknown},
      {"JSON array", 200, "[1,2]", true, kSimUnknown},
      {"no usedFlow", 200, Reply(Card({{"usedFlow", "<absent>"}})), false, kSimUnknown},
      {"no iccid", 200, Reply(Card({{"iccid", "<absent>"}})), false, kSimUnknown},
      {"no cardStatus", 200, Reply(Card({{"cardStatus", "<absent>"}})), false, kSimUnknown},
      {"no canRecharge", 200, Reply(Card({{"canRecharge", "<absent>"}})), false, kSimUnknown},
      {"no stopTime", 200, Reply(Card({{"stopTime", "<absent>"}})), false, kSimUnknown},
      {"totalFlow not a number", 200, Reply(Card({{"totalFlow", "lots"}})), false, kSimUnknown},
  };
  for (const Verdict& c : cases) {
    SimTraffic t = EvaluateSimTraffic(c.status, c.body, kNow);
    EXPECT_EQ(t.report, c.report) << c.name;
    if (c.report) {
      EXPECT_EQ(t.inUse, c.inUse) << c.name;
    }
  }
}

TEST(SimTrafficVerdict, ReportsThePlanFieldsWithTheVerdict) {
  // canRecharge 0 ends the evaluation early, yet the plan fields must already be filled in by
  // then. Truncation turns 100.9 into 100 and 3.99 into 3.
  SimTraffic t = EvaluateSimTraffic(
      200, Reply(Card({{"totalFlow", 100.9}, {"usedFlow", 3.99}, {"cardStatus", 2}, {"canRecharge", 0}})), kNow);
  EXPECT_EQ(t.inUse, kSimUnknown);
  EXPECT_EQ(t.total, 100);
  EXPECT_EQ(t.used, 3);
  EXPECT_EQ(t.cardStatus, 2);
  EXPECT_EQ(t.iccid, "8986001");
  EXPECT_EQ(t.packageName, "Plan A");
}

TEST(BatteryRequest, ResourceAndSignature) {
  // The plain form is the one that gets signed; the encoded form below goes into the URL. They may
  // differ only in the encoding of the query value.
  EXPECT_EQ(BatteryLogResource("D1", 1'708'156'800, 1'709'452'800, false),
            "/logstores/nexa?from=1708156800&offset=0&query=D1 and __source__:\"BatIpc\"&reverse=true"
            "&to=1709452800&type=log");
  EXPECT_EQ(BatteryLogResource("D1", 1'708'156'800, 1'709'452'800, true),
            "/logstores/nexa?from=1708156800&offset=0&query=D1%20and%20__source__%3A%22BatIpc%22&reverse=true"
            "&to=1709452800&type=log");
  const std::string date = "Sun, 3 Mar 2024 08:05:09 GMT";
  const std::string resource = BatteryLogResource("D1", 1'708'156'800, 1'709'452'800, false);
  // The two empty lines after GET and the order of the x-log lines are part of the signed text, so
  // any change to them changes the signature.
  EXPECT_EQ(LogStringToSign(date, resource),
            "GET\n\n\n" + date + "\nx-log-apiversion:0.6.0\nx-log-signaturemethod:hmac-sha1\n" + resource);
  EXPECT_EQ(LogAuthorization("LTk7", "logsecret30", date, resource), "LOG LTk7:zIr/ni8y4Hjw4ef51PKzhDKnGio=");
}

TEST(BatteryRequest, DeviceIdentifiersThatMayEnterTheQuery) {
  // The colon is allowed so that an address with a port can serve as an identifier. Spaces,
  // quotes, bars and line breaks are refused because they could add terms to the log query.
  const std::pair<const char*, bool> ids[] = {
      {"D1", true},       {"NX-0001_a.b", true},  {"192.168.1.9:10000", true}, {"", false},
      {"D1 or *", false}, {"D1\" or \"x", false}, {"D1|select", false},        {"D1\n", false},
  };
  for (const auto& [id, ok] : ids) EXPECT_EQ(IsPlainDeviceId(id), ok) << id;
}

TEST(BatteryReply, Table) {
  struct Case {
    const char* body;
    int want;
    bool error;
  };
  // The first record that has a Battry decides. "abc" followed by "50" therefore gives -1 and not
  // 50, while records without the key, and elements that are no objects, are passed over.
  const Case cases[] = {
      {R"([{"Battry":"85","__time__":"1"}])", 85, false},
      {R"([{"other":"1"},{"Battry":"40"}])", 40, false},
      {R"([{"Battry":7}])", 7, false},
      {R"([{"Battry":"abc"},{"Battry":"50"}])", -1, false},
      {R"([{"Battry":"8.5"}])", -1, false},
      {R"([])", -1, false},
      {R"(["x", 3, {"Battry":"12"}])", 12, false},
      {R"({"Battry":"9"})", -1, true},
      {"not json", -1, true},
      {"", -1, true},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseLastBattery(c.body, &error), c.want) << c.body;
    // An array without a usable level is a valid answer and leaves the error empty; only a body
    // that is not JSON, or not an array, sets it.
    EXPECT_EQ(!error.empty(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST(BackendSettings, ValuesFromTheSettingsOverTheBuiltInOnes) {
  // Just two of the keys are set, so the others must keep their built-in values.
  const std::map<std::string, std::string> settings = {{"simurl", "https://sim.test/x"}, {"logkeysecret", "S2"}};
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    auto it = settings.find(key);
    // nullopt means the setting does not exist, which is different from an existing but empty one.
    return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const BackendConfig builtIn, c = BackendConfig::FromLookup(lookup);
  EXPECT_EQ(c.simUrl, "https://sim.test/x");
  EXPECT_EQ(c.logKeySecret, "S2");
  EXPECT_EQ(c.simAppId, builtIn.simAppId);
  EXPECT_EQ(c.logProject, builtIn.logProject);
  // The built-in values have the lengths the services expect.
  EXPECT_EQ(builtIn.simAppId.size(), 32u);
  EXPECT_EQ(builtIn.simSalt.size(), 11u);
  EXPECT_EQ(builtIn.logKeyId.size(), 16u);
  EXPECT_EQ(builtIn.logKeySecret.size(), 30u);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(builtIn.simUrl.rfind("https://", 0), 0u);
  EXPECT_EQ(builtIn.logProject.rfind("http://", 0), 0u);
}

}  // namespace
}  // namespace tessel
