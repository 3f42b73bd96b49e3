/*
 * Runs the fake update service for a test: Start launches the script and keeps the port it
 * reports, BaseUrl builds the address from it, and the control calls exchange JSON under /_fake/.
 * Start has to succeed first, since the port is 0 until then.
 */
#include "fakeupdate_fixture.h"

namespace tessel::testing {

bool FakeUpdate::Start(const nlohmann::json& scenario, bool tls) {
  tls_ = tls;
  port_ = 0;
  if (!service_.Start("the fake update service", TESSEL_FAKEUPDATE_SCRIPT, scenario,
                      tls ? TESSEL_MAKE_TEST_CA : std::string()))
    return false;
  port_ = service_.Port("port");
  if (port_ == 0) ADD_FAILURE() << "the fake update service reported no port";
  return port_ != 0;
}

std::string FakeUpdate::BaseUrl() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::string FakeUpdate::Control(const std::string& method, const std::string& path, const std::string& body) {
  // The base ends in "/" and the control paths begin with one, so the base gives up its own.
  const std::string base = BaseUrl();
  return FakeService::Control(base.substr(0, base.size() - 1), method, path, body, tls_ ? CaFile() : std::string());
}

// Exceptions are off: a reply that is not JSON gives a discarded value instead of throwing.
nlohmann::json FakeUpdate::Log() { return nlohmann::json::parse(Control("GET", "/_fake/log"), nullptr, false); }
void FakeUpdate::ClearLog() { Control("POST", "/_fake/clear"); }
void FakeUpdate::SetFaults(const nlohmann::json& faults) { Control("POST", "/_fake/faults", faults.dump()); }
void FakeUpdate::SetCheck(const nlohmann::json& reply) { Control("POST", "/_fake/check", reply.dump()); }
nlohmann::json FakeUpdate::State() { return nlohmann::json::parse(Control("GET", "/_fake/state"), nullptr, false); }

}  // namespace tessel::testing
