/*
 * Runs the fake cloud script as a service for a test and wraps its control requests, which go over
 * plain HTTP to the node server. Start comes first: it supplies the ports and keeps the scenario
 * from which Config later takes the same app ids and codes the fake was given.
 */
#include "fakecloud_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>  // usleep

namespace tessel::test {

bool FakeCloud::Start(const nlohmann::json& scenario) {
  scenario_ = scenario;
  return service_.Start("the fake cloud", TESSEL_FAKECLOUD_DIR "/fakecloud.py", scenario,
                        TESSEL_FAKECLOUD_DIR "/make_test_ca.sh");
}

int FakeCloud::Port(const std::string& server) const { return service_.Port(server); }

std::string FakeCloud::CaFile() const { return service_.CaFile(); }

// Uses localhost because the test certificate names only that host. statusSalt stays unset, so
// StatusSalt derives it from the app id.
OrielConfig FakeCloud::Config() const {
  OrielConfig c;
  c.restBase = "https://localhost:" + std::to_string(Port("rest"));
  c.nodeBase = "http://localhost:" + std::to_string(Port("node"));
  c.statusUrl =
      "https://localhost:" + std::to_string(Port("status")) + "/NewAppApi/OpenPlatform/getDevicesOnlineStatus";
  c.appBundle = scenario_.value("app_bundle", "");
  c.apiCode = scenario_.value("api_code", "");
  c.statusAppId = scenario_.value("status_app_id", "");
  c.caFile = CaFile();
  return c;
}

std::string FakeCloud::Control(const std::string& method, const std::string& path, const std::string& body) {
  return tessel::testing::FakeService::Control("http://127.0.0.1:" + std::to_string(Port("node")), method, path, body);
}

nlohmann::json FakeCloud::Log() { return nlohmann::json::parse(Control("GET", "/_fake/log")); }
void FakeCloud::ClearLog() { Control("POST", "/_fake/clear"); }
void FakeCloud::SetFaults(const nlohmann::json& faults) { Control("POST", "/_fake/faults", faults.dump()); }
nlohmann::json FakeCloud::State() { return nlohmann::json::parse(Control("GET", "/_fake/state")); }
void FakeCloud::Release() { Control("POST", "/_fake/release"); }

bool FakeCloud::WaitHeld(int n) {
  // Polls the fake's state; the limit only keeps a broken test from hanging.
  for (int i = 0; i < 4000; ++i) {
    // Accepts more than n held requests too; 4000 rounds of 5 ms allow about 20 seconds plus the
    // time of the state requests.
    if (State()["held"].get<int>() >= n) return true;
    usleep(5000);
  }
  ADD_FAILURE() << "no request was held";
  return false;
}

}  // namespace tessel::test
