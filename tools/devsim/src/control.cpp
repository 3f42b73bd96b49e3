// The control interface: faults switched on and off, the statistics of a
// device, and the line-based control port that offers both.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "session.hpp"

namespace devsim {

using nlohmann::json;

namespace {

// Case matters, and out keeps its value when the word is not recognised.
bool parseOnOff(const std::string& v, bool& out) {
  if (v == "on" || v == "1" || v == "true") return out = true, true;
  if (v == "off" || v == "0" || v == "false") return out = false, true;
  return false;
}

// Accepts a whole decimal number only: "250" passes, "250ms" fails because end stops at the "m". A
// number too big for long comes back from strtol as LONG_MAX and fails the upper limit.
bool parseCount(const std::string& v, int& out) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || n < 0 || n > 600000) return false;
  out = static_cast<int>(n);
  return true;
}

// The switch of an on/off fault; null for another name.
std::atomic<bool>* onOffFault(Faults& f, const std::string& name) {
  if (name == "refuse") return &f.refuse;
  if (name == "reject_password") return &f.rejectPassword;
  if (name == "silent") return &f.silent;
  if (name == "sleep") return &f.asleep;
  if (name == "echo_setup") return &f.echoSetup;
  return nullptr;
}

// The setting of a counted fault; null for another name.
std::atomic<int>* countFault(Faults& f, const std::string& name) {
  if (name == "fail_connects") return &f.failConnects;
  if (name == "delay_ms") return &f.delayMs;
  if (name == "relay_limit_ms") return &f.relayLimitMs;
  return nullptr;
}

// "none", or channel numbers 0 to 63 separated by commas, as a bit set.
bool parseChannels(const std::string& v, uint64_t& out) {
  // Starts from an empty set, so "none" needs no more work. "0,2" gives binary 101, which is 5,
  // and a repeated channel sets the same bit again.
  out = 0;
  if (v == "none" || v == "off") return true;
  std::istringstream in(v);
  std::string part;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    long n = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || *end || n < 0 || n > 63) return false;
    // The 64-bit one is needed for shifts up to 63; a plain int would be too narrow.
    out |= uint64_t{1} << n;
  }
  return !v.empty();
}

// Limit for what remains in the buffer once the complete lines have been taken out.
constexpr size_t kMaxControlLine = 1024;

}  // namespace

// Changes one fault of a device while it runs. Except for "drop", the value is parsed into a local
// first and stored only if valid, so a refused command leaves the earlier setting in force. The
// helpers return pointers into the device's own Faults, so storing through them takes effect
// directly.
bool Simulator::setFault(const std::string& id, const std::string& name, const std::string& value, std::string& error) {
  DeviceState* d = find(id);
  if (!d) {
    error = "unknown device " + id;
    return false;
  }
  Faults& f = d->faults;
  if (name == "drop") {
    // "drop" acts once, on the sessions open now, and stores nothing; its value is not looked at.
    // The lock keeps the list from changing during the walk.
    std::lock_guard lk(d->mutex);
    for (Session* s : d->sessions) s->shut();
  } else if (std::atomic<bool>* flag = onOffFault(f, name)) {
    bool on = false;
    if (!parseOnOff(value, on)) {
      error = name + " takes on or off";
      return false;
    }
    *flag = on;
  } else if (name == "silent_channels") {
    uint64_t channels = 0;
    if (!parseChannels(value, channels)) {
      error = name + " takes channel numbers 0 to 63 separated by commas, or none";
      return false;
    }
    // Replaces the whole set: "1" followed by "2" leaves only channel 2 silent.
    f.silentChannels = channels;
  } else if (name == "stall_ms") {
    int ms = 0;
    if (!parseCount(value, ms)) {
      error = name + " takes a number from 0 to 600000";
      return false;
    }
    // Stored as a point in time on Clock, not as a duration, so the stall runs out without a
    // second command. 3000 means until three seconds from now, and 0 is over at once.
    f.stallUntilMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() + ms;
  } else if (std::atomic<int>* count = countFault(f, name)) {
    int n = 0;
    if (!parseCount(value, n)) {
      error = name + " takes a number from 0 to 600000";
      return false;
    }
    *count = n;
  } else {
    error = "unknown fault " + name;
    return false;
  }
  log("device " + d->cfg.id + ": fault " + name + (value.empty() ? "" : " " + value));
  return true;
}

// Resets the stored settings only; sessions ended by "drop" do not come back. An unknown id is
// ignored here, which is why control checks it first.
void Simulator::clearFaults(const std::string& id) {
  if (DeviceState* d = find(id)) {
    d->faults.refuse = d->faults.rejectPassword = d->faults.silent = d->faults.asleep = d->faults.echoSetup = false;
    d->faults.failConnects = d->faults.delayMs = d->faults.relayLimitMs = 0;
    d->faults.silentChannels = 0;
    d->faults.stallUntilMs = 0;
  }
}

// Returns null for an unknown device, which control turns into an error reply.
json Simulator::stats(const std::string& id) {
  DeviceState* d = find(id);
  if (!d) return nullptr;
  std::lock_guard lk(d->mutex);
  // Works on a copy, so the values added below stay out of the running statistics.
  json s = d->stats;
  s["frames_sent"] = d->framesSent.load();
  s["frames_withheld"] = d->framesWithheld.load();
  s["title"] = d->setup.title;
  s["faces"] = d->setup.faces.size();
  s["sessions"] = d->sessions.size();
  // Where each channel's head points and the command moving it (0: still).
  json& ptz = s["ptz"];
  // Both arrays are indexed by channel, so entry 2 of each belongs to channel 2.
  ptz["position"] = json::array();
  ptz["moving"] = json::array();
  for (size_t ch = 0; ch < d->pan.size(); ++ch) {
    const PtzPosition at = d->position(ch);
    ptz["position"].push_back({{"pan", at.pan}, {"tilt", at.tilt}, {"zoom", at.zoom}});
    ptz["moving"].push_back(d->moving[ch].load());
  }
  s["idle_pacers"] = d->idlePacers.load();
  return s;
}

// Words left out stay empty, so "fault cam1 drop" has an empty value, and words after the fourth
// are ignored. A value is a single word, so a channel list is written without spaces, as in 0,2.
std::string Simulator::control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, id, name, value;
  in >> cmd >> id >> name >> value;
  std::string error;
  if (cmd == "ports") {
    json p = {{"relay", relayPort_}, {"control", controlPort_}, {"devices", devicePorts_}};
    return "ok " + p.dump();
  }
  if (cmd == "list") {
    json l = json::array();
    for (auto& d : devices_) l.push_back(d->cfg.id);
    return "ok " + l.dump();
  }
  if (cmd == "stats") {
    // Text such as the talk codec comes from the client and may not be valid UTF-8; the replace
    // handler substitutes the bad bytes where dump would otherwise throw.
    json s = stats(id);
    return s.is_null() ? "error unknown device " + id : "ok " + s.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (cmd == "clear") {
    if (!find(id)) return "error unknown device " + id;
    clearFaults(id);
    return "ok";
  }
  if (cmd == "fault") return setFault(id, name, value, error) ? "ok" : "error " + error;
  return "error unknown command; use ports, list, stats <id>, clear <id>, fault <id> <name> [value]";
}

void Simulator::controlLoop(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      // shutConnections walks controlFds_ under this same lock, so a new connection is either in
      // the set it walks or added after that walk, where stopping_ is tested first.
      std::lock_guard lk(sessionsMutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      controlFds_.insert(fd);
    }
    {
      // Counted before the thread starts, because a detached thread cannot be joined and
      // liveThreads_ is the record that it runs.
      std::lock_guard lk(threadsMutex_);
      ++liveThreads_;
    }
    std::thread([this, fd] { serveControl(fd); }).detach();
  }
}

// Answers a control connection line by line until it closes or sends a
// line too long.
void Simulator::serveControl(int fd) {
  std::string buf;
  char chunk[512];
  for (;;) {
    // One read may bring part of a line or several lines; buf carries the unfinished rest to the
    // next round. shutConnections ends a waiting recv by shutting the socket down.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf.erase(0, nl + 1);
      std::string reply = control(line) + "\n";
      nexawire::sendAll(fd, reply.data(), reply.size());
    }
    if (buf.size() > kMaxControlLine) {
      const char* msg = "error line too long\n";
      nexawire::sendAll(fd, msg, std::strlen(msg));
      break;
    }
  }
  {
    // The descriptor leaves the set before it is closed. The system may reuse its number at once,
    // and shutConnections would then shut an unrelated connection.
    std::lock_guard lk(sessionsMutex_);
    controlFds_.erase(fd);
  }
  ::close(fd);
  // Last use of the simulator by this thread. The lock is held through the notify, so a waiter
  // cannot go on before the count is down and the notify is done.
  std::lock_guard lk(threadsMutex_);
  --liveThreads_;
  threadsCv_.notify_all();
}

}  // namespace devsim
