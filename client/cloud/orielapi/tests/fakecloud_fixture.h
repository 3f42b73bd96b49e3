// Starts the fake cloud services for a test and talks to their control side.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fake_service.h"
#include "unitorielapi.h"

namespace tessel::test {

class FakeCloud {
 public:
  // Starts the servers with the scenario; false (with a test failure) when they did not come up.
  bool Start(const nlohmann::json& scenario);

  int Port(const std::string& server) const;
  std::string CaFile() const;
  // A client configuration that points at these servers.
  OrielConfig Config() const;

  nlohmann::json Log();
  void ClearLog();
  void SetFaults(const nlohmann::json& faults);
  nlohmann::json State();
  // Waits until n requests are held by a "hold" fault, then (Release) lets them go on.
  bool WaitHeld(int n);
  void Release();

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body = {});

  tessel::testing::FakeService service_;
  nlohmann::json scenario_;
};

}  // namespace tessel::test
