// rabbitbroker.h - a RabbitMQ broker with its web-MQTT plugin for tests.
//
// Start() runs a broker instance of its own as a child process: its own
// folder /tmp/tessel-rabbit-<pid>-* (database, logs, configuration, enabled
// plugins, HOME for the cookie), its own node name
// (tessel-test-<pid>-<n>@localhost) and an Erlang port mapper of its own, every
// listener on 127.0.0.1 at a port the system picked. Nothing of the system's
// own broker (its service, configuration or cookie) is used, and a broker left
// over from an earlier run cannot be in the way: it has another node name,
// other ports and another folder. Children get SIGTERM when the test program
// ends, however it ends; folders left by test programs that were killed are
// removed by the next start.
//
// WebMqttUrl() is "ws://127.0.0.1:<port>/mqtt". Stop() ends the broker and
// its port mapper and removes the folder (also done by the destructor).
// StopBroker() ends only the broker, as an outage would; StartAgain() starts
// it again on the same ports with the same folder and WaitReady() waits until
// it takes MQTT connections. A broker gets SIGTERM when the thread that
// started it ends, so start it on a thread that lives as long as it (waiting
// may happen elsewhere). Ctl() runs rabbitmqctl against the broker (user and
// permission changes).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class RabbitBroker {
 public:
  RabbitBroker() = default;
  ~RabbitBroker();
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;

  // Starts the broker and waits until its web-MQTT listener accepts an MQTT
  // connection (at most readyLimitSeconds). False with Error() set on failure;
  // a start that fails early (a port taken meanwhile) is tried again.
  bool Start(int readyLimitSeconds = 120);
  void Stop();
  void StopBroker();
  bool StartAgain();
  bool WaitReady(int readyLimitSeconds = 120);
  // Runs rabbitmqctl with args; true when it succeeded (Error() says why not).
  bool Ctl(const std::vector<std::string>& args);

  int WebMqttPort() const { return webMqttPort_; }
  std::string WebMqttUrl() const;
  const std::string& Error() const { return error_; }
  // The broker's log, for a failing test's message.
  std::string LogTail(size_t maxBytes = 4000) const;

 private:
  bool StartOnce(int readyLimitSeconds);
  bool WriteFiles();
  bool SpawnBroker();

  std::string dir_;
  std::string node_;
  int epmdPort_ = 0, amqpPort_ = 0, mqttPort_ = 0, webMqttPort_ = 0, distPort_ = 0;
  pid_t epmdPid_ = -1;
  pid_t brokerPid_ = -1;
  std::vector<std::string> env_;  // the broker's environment
  std::string error_;
};

// A free TCP port on 127.0.0.1, as the system picks it.
int PickLoopbackPort();
