#include "fakeupdate_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "process.h"

namespace tessel::testing {

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

bool FakeUpdate::Start(const nlohmann::json& scenario, bool tls) {
  tls_ = tls;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessel-fakeupdate-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  dir_ = tmpl;
  const std::string file = dir_ + "/scenario.json";
  std::ofstream(file) << scenario.dump();
  if (tls) {
    process::ExecOptions o;
    o.wait = true;
    if (process::StartProgram("/bin/sh", {TESSEL_MAKE_TEST_CA, dir_}, o).exitCode != 0) {
      ADD_FAILURE() << "making the test certificates failed";
      return false;
    }
  }

  const char* py = std::getenv("TESSEL_PYTHON");
  std::vector<std::string> argv = {py && *py ? py : "/usr/bin/python3", TESSEL_FAKEUPDATE_SCRIPT, "--scenario", file};
  if (tls) argv.insert(argv.end(), {"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
  if (!service_.Start(argv)) {
    ADD_FAILURE() << "the fake update service could not be started";
    return false;
  }
  const std::string& line = service_.FirstLine();
  const nlohmann::json ports = nlohmann::json::parse(line, nullptr, false);
  port_ = ports.is_object() ? ports.value("port", 0) : 0;
  if (port_ == 0) ADD_FAILURE() << "the fake update service reported no port";
  return port_ != 0;
}

FakeUpdate::~FakeUpdate() {
  service_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FakeUpdate::BaseUrl() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::string FakeUpdate::Control(const std::string& method, const std::string& path, const std::string& body) {
  const std::string url = BaseUrl().substr(0, BaseUrl().size() - 1) + path;
  std::string out;
  CURL* c = curl_easy_init();
  if (tls_) curl_easy_setopt(c, CURLOPT_CAINFO, CaFile().c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  EXPECT_EQ(rc, CURLE_OK) << "control request " << path;
  return out;
}

nlohmann::json FakeUpdate::Log() { return nlohmann::json::parse(Control("GET", "/_fake/log"), nullptr, false); }
void FakeUpdate::ClearLog() { Control("POST", "/_fake/clear"); }
void FakeUpdate::SetFaults(const nlohmann::json& faults) { Control("POST", "/_fake/faults", faults.dump()); }
void FakeUpdate::SetCheck(const nlohmann::json& reply) { Control("POST", "/_fake/check", reply.dump()); }
nlohmann::json FakeUpdate::State() {
  return nlohmann::json::parse(Control("GET", "/_fake/state"), nullptr, false);
}

}  // namespace tessel::testing
