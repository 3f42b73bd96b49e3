#include "simulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <strings.h>

#include "nexaclient.h"
#include "wire.hpp"

namespace devsim {

using namespace nexawire;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHelloTimeoutMs = 10000;
constexpr size_t kMaxSessions = 1024;
constexpr size_t kMaxSearches = 16;
constexpr size_t kMaxPlays = 16;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json freshStats() {
  return {{"connections", 0},
          {"logins", 0},
          {"login_failures", 0},
          {"open_streams", json::array()},
          {"ptz", {{"count", 0}, {"last", json::array()}}},
          {"talk", {{"calls", 0}, {"active", false}, {"blocks", 0}, {"bytes", 0}, {"last_size", 0},
                    {"codec", ""}, {"sample_rate", 0}, {"hangups", 0}}},
          {"setups", 0},
          {"searches", 0},
          {"playbacks", 0}};
}

// Opens a listening TCP socket; port 0 lets the system pick. Returns the
// socket and sets port to the one bound.
int listenOn(const std::string &address, int &port, std::string &error) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket failed";
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) error = "bad address " + address;
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) error = "bad address " + address;
    len = sizeof *a;
  }
  if (!error.empty() || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 128) != 0) {
    if (error.empty()) error = "cannot listen on " + address + ":" + std::to_string(port);
    ::close(fd);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

// Appends one video packet of a loop with its description.
void writeVideo(Writer &w, const EncodedLoop &loop, const Packet &p, uint32_t channel, uint8_t stream, int64_t ts) {
  FrameInfo f;
  f.frameType = p.key ? 1 : 2;
  f.channel = channel;
  f.stream = stream;
  f.timestamp = ts;
  f.width = static_cast<uint16_t>(loop.width);
  f.height = static_cast<uint16_t>(loop.height);
  f.codec = loop.codec;
  writeFrameInfo(w, f);
  w.bytes(p.data.data(), p.data.size());
}

// Appends frame `index` of an audio loop (taken round the loop).
void writeAudio(Writer &w, const AudioLoop &a, size_t index, uint32_t channel, int64_t ts) {
  FrameInfo f;
  f.frameType = 0;
  f.channel = channel;
  f.timestamp = ts;
  f.sampleRate = static_cast<uint32_t>(a.sampleRate);
  f.sampleWidth = 16;
  f.sampleChannels = 1;
  f.codec = a.codec;
  writeFrameInfo(w, f);
  const auto &data = a.frames[index % a.frames.size()];
  w.bytes(data.data(), data.size());
}

bool parseOnOff(const std::string &v, bool &out) {
  if (v == "on" || v == "1" || v == "true") return out = true, true;
  if (v == "off" || v == "0" || v == "false") return out = false, true;
  return false;
}

bool parseCount(const std::string &v, int &out) {
  char *end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || n < 0 || n > 600000) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

struct Session {
  struct Live {
    uint32_t channel;
    uint8_t stream;
    std::shared_ptr<EncodedLoop> loop;
    size_t index = 0;
    Clock::time_point next;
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
  uint32_t nextPlay = 1;
  std::map<uint32_t, Find> finds;
  uint32_t nextFind = 1;
  std::thread pacer;

  Session(Simulator &s, int f, DeviceState *d) : sim(s), fd(f), direct(d) {}
  ~Session() { ::close(fd); }

  bool send(const std::vector<uint8_t> &m) {
    std::lock_guard lk(sendMutex);
    return !closing && sendAll(fd, m.data(), m.size());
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

  void run();
  bool handle(const Header &h, const std::vector<uint8_t> &payload, std::string &error);
  void pace();
  void updateOpenStreams();
};

Simulator::Simulator(SimConfig cfg) : cfg_(std::move(cfg)) {}

Simulator::~Simulator() { stop(); }

void Simulator::log(const std::string &line) {
  if (!verbose_) return;
  std::lock_guard lk(logMutex_);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

DeviceState *Simulator::find(const std::string &id) {
  for (auto &d : devices_)
    if (strcasecmp(d->cfg.id.c_str(), id.c_str()) == 0) return d.get();
  return nullptr;
}

int Simulator::devicePort(const std::string &id) const {
  auto it = devicePorts_.find(id);
  return it == devicePorts_.end() ? -1 : it->second;
}

namespace {
std::string loopKey(const DeviceConfig &d, const StreamSize &s, const std::string &label, PtzPosition ptz) {
  return d.codec + "/" + std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.fps) +
         "/" + label + "/" + std::to_string(ptz.pan) + "," + std::to_string(ptz.tilt);
}
}  // namespace

std::shared_ptr<EncodedLoop> Simulator::loopAt(DeviceState &d, int channel, int stream, PtzPosition ptz) {
  const StreamSize &size = stream == 0 ? d.cfg.main : d.cfg.sub;
  const std::string label = d.labels[static_cast<size_t>(channel)];
  std::string key = loopKey(d.cfg, size, label, ptz);
  std::lock_guard lk(loopsMutex_);
  auto [it, added] = loops_.try_emplace(key);
  if (added && !stopping_) {
    encodeJobs_.emplace_back(key, [codec = d.cfg.codec, size, label, ptz, seconds = cfg_.loopSeconds] {
      std::string error;
      return encodeLoop(codec, size.width, size.height, size.fps, label, seconds, error, ptz);
    });
    loopsCv_.notify_one();
  }
  return it->second;
}

void Simulator::encoderLoop() {
  std::unique_lock lk(loopsMutex_);
  for (;;) {
    loopsCv_.wait(lk, [&] { return stopping_ || !encodeJobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(encodeJobs_.front());
    encodeJobs_.erase(encodeJobs_.begin());
    lk.unlock();
    auto loop = job.second();
    lk.lock();
    loops_[job.first] = loop;
  }
}

bool Simulator::start(std::string &error, const std::string &bindAddress) {
  // Each distinct stream is encoded once and shared.
  std::map<std::string, std::shared_ptr<AudioLoop>> audioLoops;
  for (const auto &dc : cfg_.devices) {
    auto st = std::make_unique<DeviceState>();
    st->cfg = dc;
    st->setup.title = dc.title;
    st->stats = freshStats();
    st->pan = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    st->tilt = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    if (dc.audio != "none") {
      auto &tone = audioLoops[dc.audio];
      if (!tone) tone = makeAudioLoop(dc.audio, error);
      if (!tone) return false;
      st->audio = tone;
    }
    for (int ch = 0; ch < dc.channels; ++ch) {
      std::string label = dc.label.empty() ? "CH" + std::to_string(ch + 1)
                                            : (dc.channels > 1 ? dc.label + "-" + std::to_string(ch + 1) : dc.label);
      st->labels.push_back(label);
      for (const StreamSize *size : {&dc.main, &dc.sub}) {
        auto &slot = loops_[loopKey(dc, *size, label, {})];
        if (!slot) slot = encodeLoop(dc.codec, size->width, size->height, size->fps, label, cfg_.loopSeconds, error);
        if (!slot) {
          error = "device " + dc.id + ": " + error;
          return false;
        }
        (size == &dc.main ? st->mainLoops : st->subLoops).push_back(slot);
      }
    }
    devices_.push_back(std::move(st));
  }
  encoder_ = std::thread([this] { encoderLoop(); });
  auto openListener = [&](int port, DeviceState *direct) -> int {
    int fd = listenOn(bindAddress, port, error);
    if (fd < 0) return -1;
    listenFds_.push_back(fd);
    listeners_.emplace_back([this, fd, direct] { acceptLoop(fd, direct); });
    return port;
  };
  if (cfg_.relayPort >= 0 && (relayPort_ = openListener(cfg_.relayPort, nullptr)) < 0) return stop(), false;
  for (auto &d : devices_)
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
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lk(loopsMutex_);
  }
  loopsCv_.notify_all();
  if (encoder_.joinable()) encoder_.join();
  for (int fd : listenFds_) ::shutdown(fd, SHUT_RDWR);
  for (auto &t : listeners_)
    if (t.joinable()) t.join();
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
  {
    std::lock_guard lk(sessionsMutex_);
    for (auto &s : sessions_) s->shut();
    for (int fd : controlFds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock lk(threadsMutex_);
  threadsCv_.wait(lk, [&] { return liveThreads_ == 0; });
}

void Simulator::acceptLoop(int listenFd, DeviceState *direct) {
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

void Session::run() {
  Header h;
  std::vector<uint8_t> payload;
  std::string error;
  setRecvTimeout(fd, kHelloTimeoutMs);
  if (readMessage(fd, h, payload, error) != 1 || h.type != static_cast<uint8_t>(MsgType::Hello)) {
    sim.log("connection closed before a valid greeting" + (error.empty() ? "" : ": " + error));
    return;
  }
  Reader r(payload.data(), payload.size());
  r.u32();
  std::string id = r.str(kMaxIdLength);
  if (!r.ok()) return;
  dev = direct;
  if (!dev) {
    dev = sim.find(id);
    if (dev && !dev->cfg.relay) dev = nullptr;
  } else if (!id.empty() && strcasecmp(id.c_str(), dev->cfg.id.c_str()) != 0) {
    dev = nullptr;
  }
  auto answer = [&](int32_t status) {
    Writer w(MsgType::HelloAck, h.request);
    w.i32(status).u32(dev ? static_cast<uint32_t>(dev->cfg.channels) : 0).str(dev ? dev->cfg.model : "");
    send(w.finish());
  };
  if (!dev) {
    sim.log("relay: unknown device " + id);
    answer(-5);
    return;
  }
  if (dev->faults.refuse) {
    sim.log("device " + dev->cfg.id + ": connection refused (fault)");
    return;
  }
  for (int n = dev->faults.failConnects.load(); n > 0;)
    if (dev->faults.failConnects.compare_exchange_weak(n, n - 1)) {
      sim.log("device " + dev->cfg.id + ": connect failed (fault)");
      answer(-5);
      return;
    }
  if (!delay()) return;
  {
    std::lock_guard lk(dev->mutex);
    dev->sessions.insert(this);
    dev->stats["connections"] = dev->stats["connections"].get<int>() + 1;
  }
  sim.log("device " + dev->cfg.id + ": connected");
  answer(0);
  setRecvTimeout(fd, 0);
  pacer = std::thread([this] { pace(); });
  for (;;) {
    int rc = readMessage(fd, h, payload, error);
    if (rc != 1) {
      if (rc == -2) sim.log("device " + name() + ": closing connection: " + error);
      break;
    }
    if (!handle(h, payload, error)) {
      sim.log("device " + name() + ": closing connection: " + error);
      break;
    }
  }
  shut();
  pacer.join();
  {
    std::lock_guard lk(dev->mutex);
    dev->sessions.erase(this);
    auto &t = dev->stats["talk"];
    t["active"] = false;
  }
  updateOpenStreams();
  sim.log("device " + dev->cfg.id + ": disconnected");
}

void Session::updateOpenStreams() {
  json open = json::array();
  std::lock_guard lk(dev->mutex);
  for (Session *s : dev->sessions) {
    std::lock_guard sl(s->mutex);
    for (const auto &[key, l] : s->live) open.push_back({key.first, key.second});
  }
  dev->stats["open_streams"] = open;
}

bool Session::handle(const Header &h, const std::vector<uint8_t> &payload, std::string &error) {
  Reader r(payload.data(), payload.size());
  auto type = static_cast<MsgType>(h.type);
  const DeviceConfig &cfg = dev->cfg;
  auto bad = [&](const char *what) {
    error = std::string("malformed ") + what;
    return false;
  };
  auto bump = [&](const char *key) {
    std::lock_guard lk(dev->mutex);
    dev->stats[key] = dev->stats[key].get<int>() + 1;
  };
  switch (type) {
    case MsgType::Login: {
      std::string user = r.str(kMaxTextLength), password = r.str(kMaxTextLength);
      if (!r.ok()) return bad("sign-in");
      if (!delay()) return true;
      bool ok = !dev->faults.rejectPassword && user == "admin" && password == cfg.password;
      loggedIn = ok;
      bump(ok ? "logins" : "login_failures");
      sim.log("device " + cfg.id + (ok ? ": signed in" : ": wrong password"));
      Writer w(MsgType::LoginAck, h.request);
      w.i32(ok ? 0 : -20);
      send(w.finish());
      return true;
    }
    case MsgType::OpenStream:
    case MsgType::CloseStream: {
      uint32_t ch = r.u32(), stream = r.u32();
      if (!r.ok()) return bad("stream request");
      if (!loggedIn || ch >= static_cast<uint32_t>(cfg.channels) || stream > 1) return true;
      {
        std::lock_guard lk(mutex);
        auto key = std::make_pair(ch, static_cast<uint8_t>(stream));
        if (type == MsgType::OpenStream) {
          Live l{ch, static_cast<uint8_t>(stream), stream == 0 ? dev->mainLoops[ch] : dev->subLoops[ch], 0,
                 Clock::now()};
          live[key] = l;
          if (dev->audio && !audio.count(ch)) audio[ch] = Audio{Clock::now(), 0};
        } else {
          live.erase(key);
          bool any = false;
          for (const auto &[k, l] : live) any = any || k.first == ch;
          if (!any) audio.erase(ch);
        }
      }
      cv.notify_all();
      updateOpenStreams();
      return true;
    }
    case MsgType::Ptz: {
      uint32_t ch = r.u32();
      int32_t cmd = r.i32(), p1 = r.i32(), p2 = r.i32();
      if (!r.ok()) return bad("PTZ request");
      if (!loggedIn) return true;
      if (ch < static_cast<uint32_t>(cfg.channels) && cmd >= NEXA_PTZ_UP && cmd <= NEXA_PTZ_RIGHT) {
        // Up/down move the band, left/right the bars, one step per command.
        auto step = [](std::atomic<int> &pos, int by, int lo, int hi) {
          int v = pos.load();
          pos = std::clamp(v + by, lo, hi);
        };
        if (cmd == NEXA_PTZ_UP || cmd == NEXA_PTZ_DOWN) step(dev->tilt[ch], cmd == NEXA_PTZ_UP ? -1 : 1, -2, 1);
        else step(dev->pan[ch], cmd == NEXA_PTZ_LEFT ? 1 : -1, -8, 8);
        PtzPosition at{dev->pan[ch].load(), dev->tilt[ch].load()};
        sim.loopAt(*dev, static_cast<int>(ch), 0, at);
        sim.loopAt(*dev, static_cast<int>(ch), 1, at);
      }
      std::lock_guard lk(dev->mutex);
      auto &p = dev->stats["ptz"];
      p["count"] = p["count"].get<int>() + 1;
      p["last"] = {ch, cmd, p1, p2};
      return true;
    }
    case MsgType::FindStart: {
      std::vector<uint8_t> chans;
      readChannels(r, chans);
      int64_t start = r.i64(), end = r.i64();
      int32_t mask = r.i32();
      if (!r.ok() || !r.atEnd()) return bad("search request");
      if (!delay()) return true;
      Writer w(MsgType::FindAck, h.request);
      bool started = false;
      {
        std::lock_guard lk(mutex);
        if (!loggedIn || finds.size() >= kMaxSearches) {
          w.i32(-7).u32(0);
        } else {
          Find f;
          for (const auto &rec : cfg.recordings)
            if (std::find(chans.begin(), chans.end(), rec.channel) != chans.end() && (rec.type & uint32_t(mask)) &&
                int64_t(rec.end) >= start && int64_t(rec.start) <= end)
              f.list.push_back(rec);
          uint32_t id = nextFind++;
          finds[id] = std::move(f);
          w.i32(0).u32(id);
          started = true;
        }
      }
      if (started) bump("searches");
      send(w.finish());
      return true;
    }
    case MsgType::FindNext: {
      uint32_t id = r.u32();
      if (!r.ok()) return bad("search request");
      if (!delay()) return true;
      Writer w(MsgType::FindBlock, h.request);
      std::lock_guard lk(mutex);
      auto it = finds.find(id);
      size_t n = 0;
      w.u32(id);
      if (it != finds.end()) n = std::min<size_t>(kMaxBlockRecords, it->second.list.size() - it->second.pos);
      w.u32(static_cast<uint32_t>(n));
      for (size_t i = 0; i < n; ++i) {
        const auto &rec = it->second.list[it->second.pos++];
        w.u32(rec.channel).u32(rec.type).u32(rec.start).u32(rec.end).u32(rec.size);
      }
      send(w.finish());
      return true;
    }
    case MsgType::FindStop:
    case MsgType::PlayStop: {
      uint32_t id = r.u32();
      if (!r.ok()) return bad("stop request");
      std::lock_guard lk(mutex);
      if (type == MsgType::FindStop) finds.erase(id);
      else plays.erase(id);
      return true;
    }
    case MsgType::PlayStart: {
      std::vector<uint8_t> chans;
      readChannels(r, chans);
      int64_t start = r.i64(), end = r.i64();
      int32_t mask = r.i32();
      r.i32();
      if (!r.ok() || !r.atEnd()) return bad("playback request");
      if (!delay()) return true;
      Writer w(MsgType::PlayAck, h.request);
      uint32_t ch = chans[0];
      const Recording *first = nullptr;
      if (loggedIn && ch < static_cast<uint32_t>(cfg.channels))
        for (const auto &rec : cfg.recordings)
          if (rec.channel == ch && (rec.type & uint32_t(mask)) && int64_t(rec.end) >= start &&
              int64_t(rec.start) <= end) {
            first = &rec;
            break;
          }
      {
        std::lock_guard lk(mutex);
        if (!first || plays.size() >= kMaxPlays) {
          w.i32(-1).u32(0);
          send(w.finish());
          return true;
        }
        Play p;
        p.channel = ch;
        p.loop = dev->subLoops[ch];
        p.startMs = std::max<int64_t>(start, first->start) * 1000;
        p.endS = end;
        p.next = p.audioNext = Clock::now();
        uint32_t id = nextPlay++;
        plays[id] = p;
        w.i32(0).u32(id);
        // Sent under the lock, so that no frame of it goes out first.
        send(w.finish());
      }
      bump("playbacks");
      cv.notify_all();
      return true;
    }
    case MsgType::TalkCall: {
      uint32_t ch = r.u32();
      if (!r.ok()) return bad("talk call");
      if (!delay()) return true;
      int32_t result = loggedIn && cfg.twoWayTalk && ch < static_cast<uint32_t>(cfg.channels) ? 0 : -1;
      {
        std::lock_guard lk(dev->mutex);
        auto &t = dev->stats["talk"];
        t["calls"] = t["calls"].get<int>() + 1;
        if (result == 0) t["active"] = true;
      }
      sim.log("device " + cfg.id + ": talk call on channel " + std::to_string(ch) +
              (result == 0 ? " accepted" : " refused"));
      Writer w(MsgType::TalkResult, h.request);
      w.i32(result);
      send(w.finish());
      return true;
    }
    case MsgType::TalkData: {
      r.i64();
      uint32_t rate = r.u32();
      r.u8();
      r.u8();
      r.f32();
      std::string codec = r.str(kMaxCodecLength);
      size_t n;
      r.rest(n);
      if (!r.ok() || n == 0) return bad("talk block");
      std::lock_guard lk(dev->mutex);
      auto &t = dev->stats["talk"];
      if (!t["active"].get<bool>()) return true;
      t["blocks"] = t["blocks"].get<int>() + 1;
      t["bytes"] = t["bytes"].get<int64_t>() + static_cast<int64_t>(n);
      t["last_size"] = n;
      t["codec"] = codec;
      t["sample_rate"] = rate;
      return true;
    }
    case MsgType::TalkHangup: {
      std::lock_guard lk(dev->mutex);
      auto &t = dev->stats["talk"];
      t["hangups"] = t["hangups"].get<int>() + 1;
      t["active"] = false;
      sim.log("device " + cfg.id + ": talk ended after " + std::to_string(t["blocks"].get<int>()) + " blocks");
      return true;
    }
    case MsgType::Setup: {
      std::string request(payload.begin(), payload.end());
      if (!delay()) return true;
      std::string reply;
      if (dev->faults.echoSetup) {
        reply = request;
      } else {
        std::lock_guard lk(dev->mutex);
        reply = answerSetup(request, cfg, dev->setup);
      }
      bump("setups");
      Writer w(MsgType::SetupReply, h.request);
      w.bytes(reply.data(), std::min(reply.size(), kMaxSetupPayload));
      send(w.finish());
      return true;
    }
    default:
      error = "unexpected message type " + std::to_string(h.type);
      return false;
  }
}

void Session::pace() {
  std::vector<std::vector<uint8_t>> out;
  std::unique_lock lk(mutex);
  while (!closing) {
    auto now = Clock::now();
    auto wake = now + std::chrono::seconds(1);
    bool silent = dev->faults.silent;
    auto due = [&](Clock::time_point &next, Clock::duration period) {
      if (next > now) {
        wake = std::min(wake, next);
        return false;
      }
      next += period;
      if (next < now - std::chrono::seconds(1)) next = now + period;  // fell far behind: resync
      wake = std::min(wake, next);
      return true;
    };
    int64_t nowMs = wallMs();
    for (auto &[key, l] : live) {
      if (!due(l.next, std::chrono::microseconds(1000000 / l.loop->fps))) continue;
      if (l.loop->packets[l.index].key) {
        // At a key frame the stream may move on to the loop of the
        // channel's PTZ position, once that is encoded.
        PtzPosition at{dev->pan[l.channel].load(), dev->tilt[l.channel].load()};
        auto moved = sim.loopAt(*dev, static_cast<int>(l.channel), l.stream, at);
        if (moved && moved != l.loop) {
          l.loop = moved;
          l.index = 0;
        }
      }
      const Packet &p = l.loop->packets[l.index];
      l.index = (l.index + 1) % l.loop->packets.size();
      if (silent) continue;
      Writer w(MsgType::Frame);
      writeVideo(w, *l.loop, p, l.channel, l.stream, nowMs);
      out.push_back(w.finish());
    }
    const AudioLoop *tone = dev->audio.get();
    for (auto &[ch, a] : audio) {
      if (!due(a.next, std::chrono::milliseconds(tone->periodMs)) || silent) continue;
      Writer w(MsgType::Frame);
      writeAudio(w, *tone, a.index++, ch, nowMs);
      out.push_back(w.finish());
    }
    for (auto it = plays.begin(); it != plays.end();) {
      Play &p = it->second;
      if (!due(p.next, std::chrono::microseconds(1000000 / p.loop->fps))) {
        ++it;
        continue;
      }
      int64_t ts = p.startMs + static_cast<int64_t>(p.frameNo * 1000 / static_cast<uint64_t>(p.loop->fps));
      if (ts / 1000 > p.endS) {  // the range is played out
        it = plays.erase(it);
        continue;
      }
      const Packet &pk = p.loop->packets[p.index];
      p.index = (p.index + 1) % p.loop->packets.size();
      ++p.frameNo;
      if (!silent) {
        Writer w(MsgType::PlayFrame);
        w.u32(it->first).u32(static_cast<uint32_t>(ts / 1000));
        writeVideo(w, *p.loop, pk, p.channel, 1, ts);
        out.push_back(w.finish());
      }
      // The recording's sound, on its own clock.
      if (tone && due(p.audioNext, std::chrono::milliseconds(tone->periodMs)) && !silent) {
        int64_t ats = p.startMs + static_cast<int64_t>(p.audioNo) * tone->periodMs;
        Writer w(MsgType::PlayFrame);
        w.u32(it->first).u32(static_cast<uint32_t>(ats / 1000));
        writeAudio(w, *tone, p.audioNo++, p.channel, ats);
        out.push_back(w.finish());
      }
      ++it;
    }
    if (!out.empty()) {
      // Frames of a playback just stopped may still go out; the SDK drops them.
      lk.unlock();
      for (const auto &m : out)
        if (!send(m)) break;
      dev->framesSent += out.size();
      out.clear();
      lk.lock();
      continue;
    }
    cv.wait_until(lk, wake, [&] { return closing.load(); });
  }
}

bool Simulator::setFault(const std::string &id, const std::string &name, const std::string &value,
                         std::string &error) {
  DeviceState *d = find(id);
  if (!d) {
    error = "unknown device " + id;
    return false;
  }
  Faults &f = d->faults;
  bool on = false;
  int n = 0;
  if (name == "drop") {
    std::lock_guard lk(d->mutex);
    for (Session *s : d->sessions) s->shut();
  } else if (name == "refuse" || name == "reject_password" || name == "silent" || name == "echo_setup") {
    if (!parseOnOff(value, on)) {
      error = name + " takes on or off";
      return false;
    }
    (name == "refuse" ? f.refuse : name == "reject_password" ? f.rejectPassword : name == "silent" ? f.silent
                                                                                                  : f.echoSetup) = on;
  } else if (name == "fail_connects" || name == "delay_ms") {
    if (!parseCount(value, n)) {
      error = name + " takes a number from 0 to 600000";
      return false;
    }
    (name == "fail_connects" ? f.failConnects : f.delayMs) = n;
  } else {
    error = "unknown fault " + name;
    return false;
  }
  log("device " + d->cfg.id + ": fault " + name + (value.empty() ? "" : " " + value));
  return true;
}

void Simulator::clearFaults(const std::string &id) {
  if (DeviceState *d = find(id)) {
    d->faults.refuse = d->faults.rejectPassword = d->faults.silent = d->faults.echoSetup = false;
    d->faults.failConnects = d->faults.delayMs = 0;
  }
}

json Simulator::stats(const std::string &id) {
  DeviceState *d = find(id);
  if (!d) return nullptr;
  std::lock_guard lk(d->mutex);
  json s = d->stats;
  s["frames_sent"] = d->framesSent.load();
  s["title"] = d->setup.title;
  s["faces"] = d->setup.faces.size();
  s["sessions"] = d->sessions.size();
  return s;
}

std::string Simulator::control(const std::string &line) {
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
    for (auto &d : devices_) l.push_back(d->cfg.id);
    return "ok " + l.dump();
  }
  if (cmd == "stats") {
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
      std::lock_guard lk(sessionsMutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      controlFds_.insert(fd);
    }
    {
      std::lock_guard lk(threadsMutex_);
      ++liveThreads_;
    }
    std::thread([this, fd] {
      std::string buf;
      char chunk[512];
      for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          buf.erase(0, nl + 1);
          std::string reply = control(line) + "\n";
          sendAll(fd, reply.data(), reply.size());
        }
        if (buf.size() > 1024) {
          const char *msg = "error line too long\n";
          sendAll(fd, msg, std::strlen(msg));
          break;
        }
      }
      {
        std::lock_guard lk(sessionsMutex_);
        controlFds_.erase(fd);
      }
      ::close(fd);
      std::lock_guard lk(threadsMutex_);
      --liveThreads_;
      threadsCv_.notify_all();
    }).detach();
  }
}

}  // namespace devsim
