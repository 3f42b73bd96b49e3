// Starts the fake SIM-card, log, token and object-storage services for a
// test and talks to their control side.
#pragma once

#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <string>

namespace tessel::test {

class FakeOss {
public:
    // Starts the servers with the scenario; false (with a test failure) when they did not come up.
    bool Start(const nlohmann::json& scenario);
    ~FakeOss();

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

    QTemporaryDir dir_;
    int pid_ = -1;
    int stdinFd_ = -1;  // closing it stops the servers
    nlohmann::json ports_;
};

}  // namespace tessel::test
