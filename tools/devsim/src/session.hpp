// One connection to a simulated device: the greeting, the requests it
// answers and the frames its pacer sends. Internal to the simulator.
//
// Lock order: a device's mutex before a session's; a session's before the
// simulator's loop cache.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulator.hpp"
#include "wire.hpp"

namespace devsim {

using Clock = std::chrono::steady_clock;

struct PaceRound;

struct Session {
  struct Live {
    uint32_t channel;
    uint8_t stream;
    std::shared_ptr<EncodedLoop> loop;
    size_t index = 0;
    Clock::time_point next;
    Clock::time_point opened;  // the relay's time limit counts from here
  };
  struct Play {
    uint32_t channel;
    std::shared_ptr<EncodedLoop> loop;
    size_t index = 0;
    uint64_t frameNo = 0;
    uint64_t audioNo = 0;
    Clock::time_point audioNext;
    int64_t startMs = 0;
    int64_t endS = 0;
    Clock::time_point next;
  };
  struct Find {
    std::vector<Recording> list;
    size_t pos = 0;
  };

  Simulator &sim;
  int fd;
  DeviceState *direct;
  DeviceState *dev = nullptr;
  std::mutex sendMutex;
  std::atomic<bool> closing{false};
  bool loggedIn = false;

  std::mutex mutex;  // guards the stream state below
  std::condition_variable cv;
  std::map<std::pair<uint32_t, uint8_t>, Live> live;
  struct Audio {
    Clock::time_point next;
    size_t index = 0;
  };
  std::map<uint32_t, Audio> audio;  // channels with a live stream open
  std::map<uint32_t, Play> plays;
  // PTZ commands this connection keeps moving, by channel, each with the
  // time of its next step; a motion whose command no longer moves the
  // channel (DeviceState::moving) has been stopped.
  struct Motion {
    int command;
    Clock::time_point next;
  };
  std::map<uint32_t, Motion> moves;
  // A stream, playback or motion was added: the pacer's wait ends, so that
  // its first frame or step comes now rather than at the pacer's next planned
  // pass (an idle pacer plans none).
  bool streamsChanged = false;
  uint32_t nextPlay = 1;
  std::map<uint32_t, Find> finds;
  uint32_t nextFind = 1;
  std::thread pacer;
  std::vector<std::vector<uint8_t>> stalled;  // frames held back by a stall (pacer only)

  Session(Simulator &s, int f, DeviceState *d) : sim(s), fd(f), direct(d) {}
  ~Session() { ::close(fd); }

  bool send(const std::vector<uint8_t> &m) {
    std::lock_guard lk(sendMutex);
    return !closing && nexawire::sendAll(fd, m.data(), m.size());
  }
  void shut() {
    closing = true;
    ::shutdown(fd, SHUT_RDWR);
    { std::lock_guard lk(mutex); }  // no waiter misses the wake-up
    cv.notify_all();
  }
  // Waits out the device's reply delay; false when the session closes.
  bool delay() {
    int ms = dev ? dev->faults.delayMs.load() : 0;
    if (ms <= 0) return !closing;
    std::unique_lock lk(mutex);
    cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return closing.load(); });
    return !closing;
  }
  std::string name() const { return dev ? dev->cfg.id : std::string("?"); }

  // Sets error for a request that does not parse; the connection closes.
  static bool malformed(std::string &error, const char *what) {
    error = std::string("malformed ") + what;
    return false;
  }
  // Adds one to a counter of the device's statistics.
  void bump(const char *key);

  // session.cpp: the greeting, the request loop and the dispatch.
  void run();
  bool greet();
  bool handle(const nexawire::Header &h, const std::vector<uint8_t> &payload, std::string &error);
  bool onLogin(const nexawire::Header &h, nexawire::Reader &r, std::string &error);
  bool onStream(nexawire::MsgType type, nexawire::Reader &r, std::string &error);
  void updateOpenStreams();

  // commands.cpp: PTZ, talk and set-up messages.
  bool onPtz(nexawire::Reader &r, std::string &error);
  bool onTalkCall(const nexawire::Header &h, nexawire::Reader &r, std::string &error);
  bool onTalkData(nexawire::Reader &r, std::string &error);
  void onTalkHangup();
  bool onSetup(const nexawire::Header &h, const std::vector<uint8_t> &payload);

  // records.cpp: record search and playback.
  bool onFindStart(const nexawire::Header &h, nexawire::Reader &r, std::string &error);
  bool onFindNext(const nexawire::Header &h, nexawire::Reader &r, std::string &error);
  bool onStop(nexawire::MsgType type, nexawire::Reader &r, std::string &error);
  bool onPlayStart(const nexawire::Header &h, nexawire::Reader &r, std::string &error);

  // pacer.cpp: sends the frames of live streams and playbacks on time.
  void pace();
  void paceLive(PaceRound &round, std::vector<std::vector<uint8_t>> &out);
  void paceAudio(PaceRound &round, std::vector<std::vector<uint8_t>> &out);
  void pacePlays(PaceRound &round, std::vector<std::vector<uint8_t>> &out);
  void paceMoves(PaceRound &round);
};

}  // namespace devsim
