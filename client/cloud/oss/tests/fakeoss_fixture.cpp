/*
 * Runs the fake services as a child script and steers them over HTTP for the tests. Log, fault and
 * object calls all go through Control(), which talks to the "node" server, so Start() has to
 * succeed before any of them. Replies are parsed as JSON or handed back as plain bytes.
 */
#include "fakeoss_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace tessel::test {

bool FakeOss::Start(const nlohmann::json& scenario) {
  return service_.Start("the fake services", TESSEL_FAKEOSS_DIR "/fakeoss.py", scenario,
                        TESSEL_FAKECLOUD_DIR "/make_test_ca.sh");
}

int FakeOss::Port(const std::string& server) const { return service_.Port(server); }

std::string FakeOss::CaFile() const { return service_.CaFile(); }

std::string FakeOss::Control(const std::string& method, const std::string& path, const std::string& body,
                             long* status) {
  return tessel::testing::FakeService::Control("http://127.0.0.1:" + std::to_string(Port("node")), method, path, body,
                                               {}, status);
}

nlohmann::json FakeOss::Log() { return nlohmann::json::parse(Control("GET", "/_fake/log", {}, nullptr)); }

nlohmann::json FakeOss::Log(const std::string& server) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : Log())
    if (e["server"] == server) out.push_back(e);
  return out;
}

void FakeOss::ClearLog() { Control("POST", "/_fake/clear", {}, nullptr); }
void FakeOss::SetFaults(const nlohmann::json& faults) { Control("POST", "/_fake/faults", faults.dump(), nullptr); }

std::string FakeOss::Object(const std::string& name, bool* found) {
  long status = 0;
  // The name holds a slash and may hold "?" or "#", so it is escaped as a query value. The buffer
  // belongs to libcurl and is released with curl_free().
  char* enc = curl_escape(name.c_str(), static_cast<int>(name.size()));
  std::string body = Control("GET", std::string("/_fake/object?name=") + enc, {}, &status);
  curl_free(enc);
  if (found) *found = status == 200;
  // An error reply's body is dropped, so it can't pass for stored bytes.
  return status == 200 ? body : std::string();
}

}  // namespace tessel::test
