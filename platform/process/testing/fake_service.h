// A fake peer service for a test: a Python script under tools/ that takes
// its scenario as a JSON file (--scenario), serves HTTPS with a certificate
// from a throw-away CA when given one (--cert, --key), prints a JSON object
// with the ports it bound first, and runs until its standard input closes.
// Its control side answers under /_fake/ on one of those ports.
//
// Users link CURL::libcurl, nlohmann_json and GTest themselves.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service_process.h"
#include "standin_support.h"
#include "temp_folder.h"

namespace tessel::testing {

// The Python the helper services run with: TESSEL_PYTHON, or Debian's own.
inline std::string TestPython() {
  const char* p = std::getenv("TESSEL_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

// The throw-away CA and "localhost" server certificate made by the script
// (ca.pem, server.pem, server.key), once per test program. Empty when making
// them failed.
inline const std::string& TestCertificates(const std::string& makeCaScript) {
  static TempFolder dir;
  static const std::string path = [&] {
    const pid_t pid = SpawnChild("/bin/sh", {makeCaScript, dir.path().string()});
    return pid > 0 && WaitChild(pid) == "exit 0" ? dir.path().string() : std::string();
  }();
  return path;
}

class FakeService {
 public:
  FakeService() = default;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() { service_.Stop(); }  // before the scenario's folder goes

  // Starts the script with the scenario, over TLS with the certificates made
  // by makeCaScript unless that is empty. False, with a test failure naming
  // what, when it did not come up or reported no ports.
  bool Start(const std::string& what, const std::string& script, const nlohmann::json& scenario,
             const std::string& makeCaScript = {}) {
    const std::string certDir = makeCaScript.empty() ? std::string() : TestCertificates(makeCaScript);
    if (!makeCaScript.empty() && certDir.empty()) {
      ADD_FAILURE() << "making the test certificates failed";
      return false;
    }
    caFile_ = certDir.empty() ? std::string() : certDir + "/ca.pem";
    const std::string file = (folder_ / "scenario.json").string();
    WriteText(file, scenario.dump());
    std::vector<std::string> argv = {TestPython(), script, "--scenario", file};
    if (!certDir.empty())
      argv.insert(argv.end(), {"--cert", certDir + "/server.pem", "--key", certDir + "/server.key"});
    if (!service_.Start(argv)) {
      ADD_FAILURE() << what << " could not be started";
      return false;
    }
    ports_ = nlohmann::json::parse(service_.FirstLine(), nullptr, false);
    if (!ports_.is_object()) {
      ADD_FAILURE() << what << " reported no ports";
      return false;
    }
    return true;
  }

  // The throw-away CA's certificate (with TLS), for the client under test.
  const std::string& CaFile() const { return caFile_; }

  // The port the service reported under that name; 0 when none.
  int Port(const std::string& name) const { return ports_.is_object() ? ports_.value(name, 0) : 0; }

  // A control request (GET, or POST with the body) to base + path; caFile
  // for an HTTPS base. The reply's body; status gets the HTTP status.
  static std::string Control(const std::string& base, const std::string& method, const std::string& path,
                             const std::string& body = {}, const std::string& caFile = {}, long* status = nullptr) {
    const std::string url = base + path;
    std::string out;
    CURL* c = curl_easy_init();
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &FakeService::Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    const CURLcode rc = curl_easy_perform(c);
    if (status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    EXPECT_EQ(rc, CURLE_OK) << "control request " << path;
    return out;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  TempFolder folder_;
  ServiceProcess service_;  // after folder_: stopped before the folder is removed
  nlohmann::json ports_;
  std::string caFile_;
};

}  // namespace tessel::testing
