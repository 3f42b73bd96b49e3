// The SIM-traffic and battery look-up threads against the fake services:
// each result code, each failure that reports nothing, one report per
// look-up on the UI thread, and no secret in the trace.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <map>

#include "clock.h"
#include "fakeoss_fixture.h"
#include "tracelog.h"
#include "unitBackendService.h"

namespace tessel {
namespace {

using nlohmann::json;

// Runs the SIM-traffic and battery look-ups end to end against a local fake of both services. A
// test starts the threads through TZRCameraBackendService, waits for them to end, and compares
// what the callbacks collected, including the thread they ran on. The credentials below go both
// into the fake's scenario and into the client's config, so that both sides can arrive at the same
// signature. Faults set on the fake change its replies, and its log shows which requests reached
// it and the verdict on each.
const char* const kAppId = "SIMAPP0123456789abcdefghijklmnop";
const char* const kSalt = "s@lt#Secret";
const char* const kLogKeyId = "LOGKEY0123456789";
const char* const kLogSecret = "LOGSECRETabcdefghijklmnopqrstu";

// One lies in 2096 and the other in January 1970, so the outcome depends on neither the day of the
// run nor the local time zone.
constexpr int64_t kFuture = 4'000'000'000;
constexpr int64_t kPast = 1'000'000;

// cardStatus defaults to 0 because 1 makes a card with traffic left count as in use even after its
// stop time, and EXPIRED would then come out like INUSE.
json Card(int64_t total, double used, int64_t start, int64_t stop, int cardStatus = 0, int canRecharge = 1,
          const char* package = "Plan A") {
  return {{"totalFlow", total},       {"usedFlow", used},           {"packageName", package}, {"iccid", "898600ICCID"},
          {"cardStatus", cardStatus}, {"canRecharge", canRecharge}, {"startTime", start},     {"stopTime", stop}};
}

// Each card leads into a different branch of EvaluateSimTraffic. NOFLOW's 100.9 truncates to 100
// and so equals its total, STOPPED has neither a start time nor a package name, and NORECHARGE
// ends at canRecharge 0. LACKS passes the ack and totalFlow checks but has no usedFlow, so nothing
// is reported for it.
json Scenario() {
  return {
      {"sim_app_id", kAppId},
      {"sim_salt", kSalt},
      {"sim_cards",
       {{"INUSE", Card(1024, 10, kPast, kFuture)},
        {"NOFLOW", Card(100, 100.9, kPast, kFuture)},
        {"STOPPED", Card(100, 200, 0, kPast, 0, 1, "")},
        {"EXPIRED", Card(1024, 10, kPast, kPast)},
        {"NORECHARGE", Card(1024, 10, kPast, kFuture, 1, 0)}}},
      {"sim_replies", {{"LACKS", {{"ack", 200}, {"data", {{"totalFlow", 5}}}}}}},
      {"log_key_id", kLogKeyId},
      {"log_key_secret", kLogSecret},
      {"logs",
       {{"B1", {{{"__source__", "BatIpc"}, {"other", "x"}}, {{"Battry", "37"}}, {{"Battry", "90"}}}},
        {"B2", json::array()},
        {"B3", {{{"Battry", "full"}}}}}},
  };
}

struct SimResult {
  std::string id;
  int inUse;
  std::string pdname;
  int total, used, cardStatus;
  std::string iccid;
  bool onUi;
};

struct BatteryResult {
  std::string id;
  int level;
  bool onUi;
};

// Has to be called inside the callback, since it looks at the thread running at that moment. A
// QCoreApplication must exist by then.
bool OnUi() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

class BackendFake : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a fake service.
  void SetUp() override { ASSERT_TRUE(fake_.Start(Scenario())); }

  // Needs a started fake, because the ports are taken from it. Only the SIM service is reached
  // over HTTPS, so caFile matters to that look-up alone.
  BackendConfig Config() {
    BackendConfig c;
    c.simUrl = "https://localhost:" + std::to_string(fake_.Port("sim")) + "/IotCardManage/getTrafficBalance";
    c.simAppId = kAppId;
    c.simSalt = kSalt;
    c.caFile = fake_.CaFile();
    c.logProject = "http://127.0.0.1:" + std::to_string(fake_.Port("log"));
    c.logKeyId = kLogKeyId;
    c.logKeySecret = kLogSecret;
    return c;
  }

  // Starts the look-ups for ids at once and waits for every thread to end.
  std::vector<SimResult> Sim(const std::vector<std::string>& ids, BackendConfig config) {
    // The callbacks hold a reference to this vector, so no look-up may still be running when the
    // function returns; the wait below ensures that order.
    std::vector<SimResult> out;
    TZRCameraBackendService service(config);
    for (const auto& id : ids)
      service.Check4GTraffic(id, [&out](const std::string& oid, int inUse, const std::string& pdname, int total,
                                        int used, int card, const std::string& iccid) {
        out.push_back({oid, inUse, pdname, total, used, card, iccid, OnUi()});
      });
    EXPECT_TRUE(TZROneShotThread::WaitAllDone());
    return out;
  }
  std::vector<SimResult> Sim(const std::vector<std::string>& ids) { return Sim(ids, Config()); }

  std::vector<BatteryResult> Battery(const std::vector<std::string>& ids) {
    std::vector<BatteryResult> out;
    TZRCameraBackendService service(Config());
    for (const auto& id : ids)
      service.CheckBattery(id, [&out](const std::string& oid, int level) { out.push_back({oid, level, OnUi()}); });
    EXPECT_TRUE(TZROneShotThread::WaitAllDone());
    return out;
  }

  test::FakeOss fake_;
};

TEST_F(BackendFake, SimTrafficResultCodesArriveOnceEachOnTheUiThread) {
  TraceCapture trace;
  // NOCARD is absent from the scenario and stands for a card the service does not know.
  const std::map<std::string, int> want = {{"INUSE", kSimInUse},        {"NOFLOW", kSimNoFlow},
                                           {"STOPPED", kSimStopped},    {"EXPIRED", kSimExpired},
                                           {"NORECHARGE", kSimUnknown}, {"NOCARD", kSimUnknown}};
  std::vector<std::string> ids;
  for (const auto& [id, code] : want) ids.push_back(id);
  auto results = Sim(ids);
  // The count together with the duplicate check below proves one report per identifier: neither a
  // missing nor a doubled one can pass.
  ASSERT_EQ(results.size(), want.size());
  std::map<std::string, SimResult> byId;
  for (const auto& r : results) {
    EXPECT_TRUE(r.onUi) << r.id;
    EXPECT_TRUE(byId.emplace(r.id, r).second) << "reported twice: " << r.id;
  }
  for (const auto& [id, code] : want) EXPECT_EQ(byId.at(id).inUse, code) << id;
  EXPECT_EQ(byId.at("NOFLOW").total, 100);
  EXPECT_EQ(byId.at("NOFLOW").used, 100);
  EXPECT_EQ(byId.at("INUSE").iccid, "898600ICCID");
  EXPECT_EQ(byId.at("INUSE").pdname, "Plan A");
  EXPECT_EQ(byId.at("NORECHARGE").cardStatus, 1);
  EXPECT_EQ(byId.at("NOCARD").iccid, "");
  for (const auto& e : fake_.Log("sim")) EXPECT_EQ(e["verdict"], "ok") << e.dump();
  EXPECT_FALSE(trace.Contains(kSalt)) << trace.Text();
  // The thread traces the whole form, sign included, so this holds only as long as the form goes
  // through MaskSecrets first.
  EXPECT_FALSE(trace.Contains(SimTrafficSign(kAppId, "INUSE", kSalt))) << trace.Text();
}

// The cases fail at different stages: some before a usable response exists, LACKS only when the
// reply's fields are read. None of them may reach the callback.
TEST_F(BackendFake, SimTrafficFailuresReportNothing) {
  struct Case {
    const char* name;
    json faults;
    std::string id;
    bool trustTestCa;
    bool wrongSalt;
  };
  const Case cases[] = {
      {"HTTP error status", {{"sim", {{"status", 500}}}}, "INUSE", true, false},
      {"connection dropped", {{"sim", {{"drop", true}}}}, "INUSE", true, false},
      {"reply lacks fields", json::object(), "LACKS", true, false},
      {"certificate not trusted", json::object(), "INUSE", false, false},
      {"signature refused", json::object(), "INUSE", true, true},
  };
  for (const Case& c : cases) {
    fake_.SetFaults(c.faults);
    BackendConfig config = Config();
    // Without the test CA the fake's certificate cannot be verified, so the exchange itself fails.
    if (!c.trustTestCa) config.caFile.clear();
    if (c.wrongSalt) config.simSalt = "other-salt!";
    EXPECT_TRUE(Sim({c.id}, config).empty()) << c.name;
  }
  fake_.SetFaults(json::object());
  // A success status other than 200 is a reply, and an unusable one.
  fake_.SetFaults({{"sim", {{"status", 202}, {"raw", ""}}}});
  // EvaluateSimTraffic returns its default result for a status other than 200, and that default is
  // reported as kSimUnknown.
  auto results = Sim({"INUSE"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].inUse, kSimUnknown);
}

TEST_F(BackendFake, BatteryLevelsFromTheSignedLogQuery) {
  TraceCapture trace;
  auto results = Battery({"B1", "B2", "B3", "NOLOGS"});
  // Unlike the SIM look-up, a battery look-up without a level still reports, with -1.
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, int> got;
  for (const auto& r : results) {
    EXPECT_TRUE(r.onUi);
    EXPECT_TRUE(got.emplace(r.id, r.level).second) << "reported twice: " << r.id;
  }
  EXPECT_EQ(got["B1"], 37);  // the newest record lacks the level; the next one has it
  // B2 has no records, B3 holds a text that is no number, and NOLOGS is not in the scenario. A
  // missing entry would read as 0 here and fail the check too.
  EXPECT_EQ(got["B2"], -1);
  EXPECT_EQ(got["B3"], -1);
  EXPECT_EQ(got["NOLOGS"], -1);
  auto log = fake_.Log("log");
  ASSERT_EQ(log.size(), 4u);
  for (const auto& e : log) EXPECT_EQ(e["verdict"], "ok") << e.dump();
  EXPECT_FALSE(trace.Contains(kLogSecret));
  // This is how the Authorization value begins, so the header must not be traced either.
  EXPECT_FALSE(trace.Contains("LOG " + std::string(kLogKeyId)));
}

TEST_F(BackendFake, BatteryRequestUnderAFixedClock) {
  // 2024-03-03 08:05:09 UTC: a day of the month with one digit.
  FakeClock clock(1'000, 1'709'453'109);
  // Has to be in place before the look-up starts, because the thread reads the current clock for
  // both the date and the time span.
  ScopedClock use(clock);
  auto results = Battery({"B1"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].level, 37);
  auto log = fake_.Log("log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok") << log[0].dump();
  EXPECT_EQ(log[0]["headers"]["Date"], "Sun, 3 Mar 2024 08:05:09 GMT");
  // The indexes follow the order in the URL: from, offset, query, reverse, to, type. The start is
  // 15 days before the clock: 1709453109 - 1296000 = 1708157109.
  EXPECT_EQ(log[0]["query"][0], json({"from", "1708157109"}));
  EXPECT_EQ(log[0]["query"][4], json({"to", "1709453109"}));
  EXPECT_EQ(log[0]["query"][2], json({"query", "B1 and __source__:\"BatIpc\""}));
}

// A response with an error status or an unusable body is reported as -1, whereas a dropped
// connection reports nothing.
TEST_F(BackendFake, BatteryFailures) {
  struct Case {
    const char* name;
    json faults;
    std::string id;
    bool reported;
  };
  const Case cases[] = {
      {"HTTP error status", {{"log", {{"status", 403}}}}, "B1", true},
      {"unusable body", {{"log", {{"status", 200}, {"raw", "[{\"Battry\": "}}}}, "B1", true},
      {"other success status", {{"log", {{"status", 204}, {"raw", ""}}}}, "B1", true},
      {"connection dropped", {{"log", {{"drop", true}}}}, "B1", false},
      {"identifier that would change the query", json::object(), "B1 or *", true},
  };
  for (const Case& c : cases) {
    fake_.SetFaults(c.faults);
    // Cleared for each case so that the check after the loop sees only the last one, which is why
    // the refused identifier must stay last in the table.
    fake_.ClearLog();
    auto results = Battery({c.id});
    if (!c.reported) {
      EXPECT_TRUE(results.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].level, -1) << c.name;
    EXPECT_TRUE(results[0].onUi);
  }
  // The refused identifier never reached the service.
  EXPECT_TRUE(fake_.Log("log").empty());
}

}  // namespace
}  // namespace tessel
