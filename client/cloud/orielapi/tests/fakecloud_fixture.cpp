#include "fakecloud_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QFile>
#include <cstdlib>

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

// The throw-away CA and server certificate, made once per test program.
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

bool FakeCloud::Start(const nlohmann::json& scenario) {
    scenario_ = scenario;
    std::string d = dir_.path().toStdString();
    const std::string& certs = CertDir();
    if (certs.empty()) {
        ADD_FAILURE() << "making the test certificates failed";
        return false;
    }
    QFile f(QString::fromStdString(d + "/scenario.json"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QByteArray::fromStdString(scenario.dump()));
    f.close();

    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(QString::fromStdString(Python()),
                    {QString(TESSEL_FAKECLOUD_DIR) + "/fakecloud.py", "--scenario", f.fileName(), "--cert",
                     QString::fromStdString(certs + "/server.pem"), "--key",
                     QString::fromStdString(certs + "/server.key")});
    // Waiting for the servers to report their ports (a start-up hand-shake,
    // not a timing assumption of the code under test).
    while (!process_->canReadLine()) {
        if (!process_->waitForReadyRead(20000)) {
            ADD_FAILURE() << "the fake cloud did not start";
            return false;
        }
    }
    ports_ = nlohmann::json::parse(process_->readLine().toStdString(), nullptr, false);
    if (!ports_.is_object()) {
        ADD_FAILURE() << "the fake cloud reported no ports";
        return false;
    }
    return true;
}

FakeCloud::~FakeCloud() {
    if (!process_) return;
    process_->closeWriteChannel();
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished();
    }
}

int FakeCloud::Port(const std::string& server) const { return ports_.value(server, 0); }

std::string FakeCloud::CaFile() const { return CertDir() + "/ca.pem"; }

OrielConfig FakeCloud::Config() const {
    OrielConfig c;
    c.restBase = "https://localhost:" + std::to_string(Port("rest"));
    c.nodeBase = "http://localhost:" + std::to_string(Port("node"));
    c.statusUrl = "https://localhost:" + std::to_string(Port("status")) +
                  "/NewAppApi/OpenPlatform/getDevicesOnlineStatus";
    c.appBundle = scenario_.value("app_bundle", "");
    c.apiCode = scenario_.value("api_code", "");
    c.statusAppId = scenario_.value("status_app_id", "");
    c.caFile = CaFile();
    return c;
}

std::string FakeCloud::Control(const std::string& method, const std::string& path, const std::string& body) {
    std::string url = "http://127.0.0.1:" + std::to_string(Port("node")) + path;
    std::string out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    EXPECT_EQ(rc, CURLE_OK) << "control request " << path;
    return out;
}

nlohmann::json FakeCloud::Log() { return nlohmann::json::parse(Control("GET", "/_fake/log")); }
void FakeCloud::ClearLog() { Control("POST", "/_fake/clear"); }
void FakeCloud::SetFaults(const nlohmann::json& faults) { Control("POST", "/_fake/faults", faults.dump()); }
nlohmann::json FakeCloud::State() { return nlohmann::json::parse(Control("GET", "/_fake/state")); }

}  // namespace tessel::test
