// Starts the fake update service (tools/fakeupdate/fakeupdate.py) on a
// loopback port the system picks, and talks to its control side.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fake_service.h"

namespace tessel::testing {

class FakeUpdate {
 public:
  FakeUpdate() = default;
  FakeUpdate(const FakeUpdate&) = delete;
  FakeUpdate& operator=(const FakeUpdate&) = delete;

  // Starts the service with the scenario, over HTTPS with a certificate for
  // "localhost" from a throw-away CA when tls is set; false (with a test
  // failure) when it did not come up.
  bool Start(const nlohmann::json& scenario, bool tls = false);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/", or "https://localhost:<port>/" with TLS.
  std::string BaseUrl() const;
  // The throw-away CA's certificate (with TLS).
  std::string CaFile() const { return service_.CaFile(); }

  nlohmann::json Log();
  void ClearLog();
  void SetFaults(const nlohmann::json& faults);
  void SetCheck(const nlohmann::json& reply);
  nlohmann::json State();

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body = {});

  FakeService service_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tessel::testing
