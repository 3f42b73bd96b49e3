// The simulator's life: the devices built and the relay, device and control
// ports opened at start, all of it ended at stop.
#include "simulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace devsim {

namespace {

// Opens a listening TCP socket; port 0 lets the system pick. Returns the
// socket and sets port to the one bound.
int listenOn(const std::string& address, int& port, std::string& error) {
  // A colon occurs in IPv6 addresses and not in dotted IPv4 ones, so it alone picks the family;
  // "::1" gives an AF_INET6 socket.
  bool v6 = address.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket failed";
    return -1;
  }
  int one = 1;
  // Lets a restarted simulator bind a fixed port while connections of the last run still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) error = "bad address " + address;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) error = "bad address " + address;
    len = sizeof *a;
  }
  // error has to come in empty, since text in it counts as a failed address and skips bind and
  // listen.
  if (!error.empty() || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
    if (error.empty()) error = "cannot listen on " + address + ":" + std::to_string(port);
    ::close(fd);
    return -1;
  }
  // getsockname reads len as the room available, so it is widened again from the bind length.
  // Reading the port back turns a requested 0 into the real number.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

Simulator::Simulator(SimConfig cfg) : cfg_(std::move(cfg)) {}

Simulator::~Simulator() { stop(); }

void Simulator::log(const std::string& line) {
  if (!verbose_) return;
  std::lock_guard lk(logMutex_);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Ignores case, so "cam9" finds "CAM9", while devicePort wants the configured spelling. devices_
// keeps ownership of the result.
DeviceState* Simulator::find(const std::string& id) {
  for (auto& d : devices_)
    if (strcasecmp(d->cfg.id.c_str(), id.c_str()) == 0) return d.get();
  return nullptr;
}

int Simulator::devicePort(const std::string& id) const {
  auto it = devicePorts_.find(id);
  return it == devicePorts_.end() ? -1 : it->second;
}

bool Simulator::start(std::string& error, const std::string& bindAddress) {
  if (!buildDevices(error)) return false;
  encoder_ = std::thread([this] { encoderLoop(); });
  // Takes the port by value and returns the one bound. A null direct marks the relay's listener;
  // otherwise the accept loop serves that one device.
  auto openListener = [&](int port, DeviceState* direct) -> int {
    int fd = listenOn(bindAddress, port, error);
    if (fd < 0) return -1;
    listenFds_.push_back(fd);
    listeners_.emplace_back([this, fd, direct] { acceptLoop(fd, direct); });
    return port;
  };
  // A negative port in the configuration leaves that listener out. When opening fails, stop() ends
  // the encoder and the listeners already running before false is returned.
  if (cfg_.relayPort >= 0 && (relayPort_ = openListener(cfg_.relayPort, nullptr)) < 0) return stop(), false;
  for (auto& d : devices_)
    if (d->cfg.port >= 0) {
      int port = openListener(d->cfg.port, d.get());
      if (port < 0) return stop(), false;
      devicePorts_[d->cfg.id] = port;
    }
  if (cfg_.controlPort >= 0) {
    int port = cfg_.controlPort;
    int fd = listenOn(bindAddress, port, error);
    if (fd < 0) return stop(), false;
    listenFds_.push_back(fd);
    controlPort_ = port;
    listeners_.emplace_back([this, fd] { controlLoop(fd); });
  }
  return true;
}

void Simulator::stop() {
  // The flag is not reset, so a second call, such as the destructor's, returns at once.
  if (stopping_.exchange(true)) return;
  { std::lock_guard lk(loopsMutex_); }
  loopsCv_.notify_all();
  if (encoder_.joinable()) encoder_.join();
  // Shutdown wakes threads blocked in accept. The descriptors are closed only after the joins, so
  // no loop can meet a reused number.
  for (int fd : listenFds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : listeners_)
    if (t.joinable()) t.join();
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
  // Comes after the listeners have ended, so they can add no connection behind it; then the wait
  // lasts until liveThreads_ reaches zero.
  shutConnections();
  std::unique_lock lk(threadsMutex_);
  threadsCv_.wait(lk, [&] { return liveThreads_ == 0; });
}

}  // namespace devsim
