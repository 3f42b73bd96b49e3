#include "fakeoss_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tessel::test {

namespace {

std::string Python() {
    const char* p = std::getenv("TESSEL_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The throw-away CA and localhost certificate, made once per test program.
const std::string& CertDir() {
    static QTemporaryDir dir;
    static const bool made = [] {
        std::string cmd = std::string("sh '") + TESSEL_FAKECLOUD_DIR + "/make_test_ca.sh' '" +
                          dir.path().toStdString() + "'";
        return std::system(cmd.c_str()) == 0;
    }();
    static const std::string path = made ? dir.path().toStdString() : std::string();
    return path;
}

}  // namespace

bool FakeOss::Start(const nlohmann::json& scenario) {
    const std::string& certs = CertDir();
    if (certs.empty()) {
        ADD_FAILURE() << "making the test certificates failed";
        return false;
    }
    QFile f(dir_.path() + "/scenario.json");
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QByteArray::fromStdString(scenario.dump()));
    f.close();

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string py = Python(), script = std::string(TESSEL_FAKEOSS_DIR) + "/fakeoss.py",
                scenarioFile = f.fileName().toStdString(), cert = certs + "/server.pem", key = certs + "/server.key";
    std::vector<char*> argv = {py.data(), script.data(), const_cast<char*>("--scenario"), scenarioFile.data(),
                               const_cast<char*>("--cert"), cert.data(), const_cast<char*>("--key"), key.data(),
                               nullptr};
    int rc = posix_spawn(&pid_, py.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        ADD_FAILURE() << "the fake services could not be started";
        return false;
    }
    // The start-up hand-shake: the servers print their ports once listening.
    std::string line;
    char ch;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0 && read(out[0], &ch, 1) == 1)
        line += ch;
    close(out[0]);
    ports_ = nlohmann::json::parse(line, nullptr, false);
    if (!ports_.is_object()) {
        ADD_FAILURE() << "the fake services reported no ports";
        return false;
    }
    return true;
}

FakeOss::~FakeOss() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

int FakeOss::Port(const std::string& server) const { return ports_.value(server, 0); }

std::string FakeOss::CaFile() const { return CertDir() + "/ca.pem"; }

std::string FakeOss::Control(const std::string& method, const std::string& path, const std::string& body,
                             long* status) {
    std::string url = "http://127.0.0.1:" + std::to_string(Port("node")) + path;
    std::string out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode rc = curl_easy_perform(c);
    if (status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(c);
    EXPECT_EQ(rc, CURLE_OK) << "control request " << path;
    return out;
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
    char* enc = curl_escape(name.c_str(), static_cast<int>(name.size()));
    std::string body = Control("GET", std::string("/_fake/object?name=") + enc, {}, &status);
    curl_free(enc);
    if (found) *found = status == 200;
    return status == 200 ? body : std::string();
}

}  // namespace tessel::test
