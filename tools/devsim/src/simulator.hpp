// The device simulator: serves the configured devices over TCP, by cloud
// identifier through its relay port and by address on each device's own
// port, with faults that tests switch on and off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "media.hpp"
#include "setup.hpp"

namespace devsim {

// Faults of one device. Every field may change at any time.
struct Faults {
  std::atomic<bool> refuse{false};          // close connections unanswered
  std::atomic<int> failConnects{0};         // answer the next N greetings "offline"
  std::atomic<bool> rejectPassword{false};  // every sign-in is a wrong password
  std::atomic<bool> silent{false};          // keep connections, send no frames
  // Asleep, as a battery camera falls asleep: its connections stay, it
  // sends nothing until the next connection it takes wakes it.
  std::atomic<bool> asleep{false};
  // The relay's viewing time limit: a live stream reached through the relay
  // goes quiet this many ms after it was opened, while it stays open on the
  // device (0: no limit). Lifting the limit lets its frames through again.
  std::atomic<int> relayLimitMs{0};
  std::atomic<uint64_t> silentChannels{0};  // bit n: no frames of channel n
  std::atomic<int> delayMs{0};              // wait before every reply
  std::atomic<bool> echoSetup{false};       // answer set-ups with the request
  // Until this steady-clock millisecond the connections hold back the frames
  // they send (their clocks run on), then send them all at once: a network
  // that stalled and then delivers its backlog.
  std::atomic<int64_t> stallUntilMs{0};
};

struct Session;

// How often a held PTZ command steps the head.
inline constexpr std::chrono::milliseconds kPtzStepPeriod{400};

struct DeviceState {
  DeviceConfig cfg;
  Faults faults;
  // Video loops by stream: 0 main, 1 sub; per channel.
  std::vector<std::shared_ptr<EncodedLoop>> mainLoops, subLoops;
  std::vector<std::string> labels;   // per channel
  std::shared_ptr<AudioLoop> audio;  // null: no audio
  // PTZ per channel: the head's position, and the command moving it (0:
  // standing still). A move command steps the head at once and then every
  // kPtzStepPeriod until a stop, another command or the end of the
  // connection that sent it; at a limit the head stands there.
  std::vector<std::atomic<int>> pan, tilt, zoom, moving;
  std::mutex ptzMutex;  // serialises the steps; nothing else is taken under it
  PtzPosition position(size_t channel) const {
    return {pan[channel].load(), tilt[channel].load(), zoom[channel].load()};
  }
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> framesWithheld{0};  // fell due while a fault (silence, the relay's limit) held them back
  std::atomic<int> idlePacers{0};           // pacers of its connections asleep with nothing to send
  std::mutex mutex;                         // guards everything below
  SetupState setup;
  std::set<Session*> sessions;
  nlohmann::json stats;
};

class Simulator {
 public:
  explicit Simulator(SimConfig cfg);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Encodes the video loops and opens the listening sockets (loopback
  // only unless bindAddress says otherwise).
  bool start(std::string& error, const std::string& bindAddress = "127.0.0.1");
  void stop();

  int relayPort() const { return relayPort_; }
  int controlPort() const { return controlPort_; }
  int devicePort(const std::string& id) const;  // -1 when it has none

  // Faults by name: refuse, reject_password, silent, sleep, echo_setup
  // take on/off; fail_connects, delay_ms and relay_limit_ms a number;
  // stall_ms a number of milliseconds from now; silent_channels a list of
  // channels ("0,2"; "none" for none); drop takes nothing.
  bool setFault(const std::string& id, const std::string& name, const std::string& value, std::string& error);
  void clearFaults(const std::string& id);
  // Counters and the last values received, as JSON; null for an unknown id.
  nlohmann::json stats(const std::string& id);

  // Runs one control command line and gives the reply line.
  std::string control(const std::string& line);

  DeviceState* find(const std::string& id);
  // Writes one line per connection, sign-in, call and fault to stdout.
  void setVerbose(bool on) { verbose_ = on; }
  void log(const std::string& line);

 private:
  friend struct Session;
  // devices.cpp: the devices' state, the loops at the home position encoded
  // at start, and those at other PTZ positions.
  bool buildDevices(std::string& error);
  // The loop of a channel's stream at a PTZ position: null until encoded;
  // the first ask queues it for the encoder thread.
  std::shared_ptr<EncodedLoop> loopAt(DeviceState& d, int channel, int stream, PtzPosition ptz);
  void encoderLoop();
  // Moves a channel's head one step of a PTZ command (no further than its
  // limits) and has the loops at the new position encoded. A command as
  // received (held false) also becomes the one moving the head, 0 for a
  // command that moves nothing; a held one steps only while it still is.
  // True when the command moved or would have moved the head.
  bool ptzStep(DeviceState& d, uint32_t channel, int command, bool held);
  // connections.cpp: the sessions of the relay and device ports.
  void acceptLoop(int listenFd, DeviceState* direct);
  void runSession(std::shared_ptr<Session> s);
  void shutConnections();  // every session and control connection
  // control.cpp: the control port and one connection to it.
  void controlLoop(int listenFd);
  void serveControl(int fd);

  SimConfig cfg_;
  std::vector<std::unique_ptr<DeviceState>> devices_;
  std::map<std::string, int> devicePorts_;
  int relayPort_ = -1;
  int controlPort_ = -1;
  std::vector<int> listenFds_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> verbose_{false};
  std::mutex logMutex_;
  std::mutex threadsMutex_;
  std::condition_variable threadsCv_;
  int liveThreads_ = 0;
  std::vector<std::thread> listeners_;
  std::mutex loopsMutex_;  // guards the three below
  std::condition_variable loopsCv_;
  std::map<std::string, std::shared_ptr<EncodedLoop>> loops_;
  std::vector<std::pair<std::string, std::function<std::shared_ptr<EncodedLoop>()>>> encodeJobs_;
  std::thread encoder_;
  std::mutex sessionsMutex_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::set<int> controlFds_;
};

}  // namespace devsim
