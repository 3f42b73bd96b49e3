#include "fakeupdate_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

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
    const std::string cmd = std::string("sh '") + TESSEL_MAKE_TEST_CA + "' '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "making the test certificates failed";
      return false;
    }
  }

  int in[2], out[2];
  // Close-on-exec, so that no other program started by the test holds the
  // service's standard input open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const char* py = std::getenv("TESSEL_PYTHON");
  std::string python = py && *py ? py : "/usr/bin/python3", script = TESSEL_FAKEUPDATE_SCRIPT,
              opt = "--scenario", path = file, certOpt = "--cert", cert = dir_ + "/server.pem",
              keyOpt = "--key", key = dir_ + "/server.key";
  std::vector<char*> argv = {python.data(), script.data(), opt.data(), path.data()};
  if (tls) argv.insert(argv.end(), {certOpt.data(), cert.data(), keyOpt.data(), key.data()});
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    ADD_FAILURE() << "the fake update service could not be started";
    return false;
  }
  // The service reports its port once it listens (a start-up hand-shake).
  std::string line;
  char ch;
  pollfd pfd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0 && read(out[0], &ch, 1) == 1)
    line += ch;
  close(out[0]);
  const nlohmann::json ports = nlohmann::json::parse(line, nullptr, false);
  port_ = ports.is_object() ? ports.value("port", 0) : 0;
  if (port_ == 0) ADD_FAILURE() << "the fake update service reported no port";
  return port_ != 0;
}

FakeUpdate::~FakeUpdate() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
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
