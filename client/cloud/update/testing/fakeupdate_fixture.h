// Starts the fake update service (tools/fakeupdate/fakeupdate.py) on a
// loopback port the system picks, and talks to its control side.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service_process.h"

namespace tessel::testing {

class FakeUpdate {
 public:
  FakeUpdate() = default;
  FakeUpdate(const FakeUpdate&) = delete;
  FakeUpdate& operator=(const FakeUpdate&) = delete;
  ~FakeUpdate();

  // Starts the service with the scenario, over HTTPS with a certificate for
  // "localhost" from a throw-away CA when tls is set; false (with a test
  // failure) when it did not come up.
  bool Start(const nlohmann::json& scenario, bool tls = false);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/", or "https://localhost:<port>/" with TLS.
  std::string BaseUrl() const;
  // The throw-away CA's certificate (with TLS).
  std::string CaFile() const { return dir_ + "/ca.pem"; }

  nlohmann::json Log();
  void ClearLog();
  void SetFaults(const nlohmann::json& faults);
  void SetCheck(const nlohmann::json& reply);
  nlohmann::json State();

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body = {});

  std::string dir_;
  ServiceProcess service_;  // declared after dir_: stopped before dir_ is removed
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tessel::testing
