// Starts the fake SIM-card, log, token and object-storage services for a
// test and talks to their control side.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fake_service.h"

namespace tessel::test {

class FakeOss {
 public:
  // Starts the servers with the scenario; false (with a test failure) when they did not come up.
  bool Start(const nlohmann::json& scenario);

  int Port(const std::string& server) const;
  // The throw-away CA that signed the HTTPS server's certificate.
  std::string CaFile() const;

  nlohmann::json Log();
  // The log entries of one server.
  nlohmann::json Log(const std::string& server);
  void ClearLog();
  void SetFaults(const nlohmann::json& faults);
  // The stored bytes of "bucket/key"; nullopt-like empty with found = false when missing.
  std::string Object(const std::string& name, bool* found);

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body, long* status);

  tessel::testing::FakeService service_;
};

}  // namespace tessel::test
