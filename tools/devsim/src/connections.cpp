// The connections of the relay and device ports: each accepted one runs as a
// session on a thread of its own until it closes or the simulator stops.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include "session.hpp"

namespace devsim {

namespace {
constexpr size_t kMaxSessions = 1024;
}  // namespace

void Simulator::acceptLoop(int listenFd, DeviceState* direct) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    if (direct && direct->faults.refuse) {
      log("device " + direct->cfg.id + ": connection refused (fault)");
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto s = std::make_shared<Session>(*this, fd, direct);
    {
      std::lock_guard lk(sessionsMutex_);
      if (stopping_ || sessions_.size() >= kMaxSessions) continue;  // s closes fd
      sessions_.insert(s);
    }
    {
      std::lock_guard lk(threadsMutex_);
      ++liveThreads_;
    }
    std::thread([this, s] { runSession(s); }).detach();
  }
}

void Simulator::runSession(std::shared_ptr<Session> s) {
  s->run();
  {
    std::lock_guard lk(sessionsMutex_);
    sessions_.erase(s);
  }
  s.reset();
  std::lock_guard lk(threadsMutex_);
  --liveThreads_;
  threadsCv_.notify_all();
}

void Simulator::shutConnections() {
  std::lock_guard lk(sessionsMutex_);
  for (auto& s : sessions_) s->shut();
  for (int fd : controlFds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace devsim
