// A scripted stand-in for the NexaClient SDK: records every call with the
// test clock's time, answers from a script, and lets a test raise the SDK's
// callbacks as a device would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "nexasdk.h"

namespace scripted {

// A script rule that tests change while the workers run: set, copied and
// called under a lock of its own (the call itself runs outside it).
template <typename Fn>
class SharedRule {
 public:
  SharedRule(Fn fn) : fn_(std::move(fn)) {}  // NOLINT: assigned like the function it holds
  SharedRule(const SharedRule& other) : fn_(other.Get()) {}
  SharedRule& operator=(const SharedRule& other) { return *this = other.Get(); }
  SharedRule& operator=(Fn fn) {
    std::lock_guard g(m_);
    fn_ = std::move(fn);
    return *this;
  }
  Fn Get() const {
    std::lock_guard g(m_);
    return fn_;
  }
  template <typename... A>
  auto operator()(A&&... a) const {
    return Get()(std::forward<A>(a)...);
  }

 private:
  mutable std::mutex m_;
  Fn fn_;
};

struct Call {
  std::string name;  // the SDK function's name
  std::string args;  // its arguments as text
  int64_t atMs;      // the test clock's time
  nexa_handle_t handle;
};

class Sdk {
 public:
  Sdk();   // installs itself as NexaSdk() and runs P2PConnectStartup()
  ~Sdk();  // restores the real SDK

  // ---- script (the rules may be changed while the workers run)
  using ConnectRule = std::function<int(const std::string& id, const std::string& ip, int port)>;
  SharedRule<ConnectRule> connect = ConnectRule([](auto&, auto&, int) { return 0; });
  using LoginRule = std::function<int(const std::string& password)>;
  SharedRule<LoginRule> login = LoginRule([](const std::string&) { return 0; });
  bool searchStarts = true;
  std::vector<nexa_rec_files_s> blocks;  // handed out by _next in order, then null
  bool playbackStarts = true;
  // The answer to a set-up request (none: the device stays silent).
  using SetupReply = std::function<std::optional<std::string>(const std::string& request)>;
  SharedRule<SetupReply> setupReply = SetupReply([](const std::string&) { return std::optional<std::string>(); });
  // The talk call's result, raised during the call (none: nothing raised).
  std::optional<int> callResult;
  // Runs at every call after it is recorded, with the function's name: a
  // test throws from it to make that call fail with an exception.
  using ThrowRule = std::function<void(const std::string& name)>;
  SharedRule<ThrowRule> throwAt = ThrowRule([](const std::string&) {});

  // ---- what happened
  std::vector<Call> Calls();
  std::vector<Call> Calls(const std::string& name);
  size_t Count(const std::string& name);
  std::vector<std::vector<uint8_t>> SentAudio();
  // Sends made on a handle after it was closed (must stay 0).
  int SendsOnClosedHandle() const { return sendsOnClosed_.load(); }
  std::vector<std::string> SetupRequests();
  // The handle made last for a connector (null when none).
  nexa_handle_t LastHandle();

  // ---- device side
  void LiveFrame(nexa_handle_t h, int type, const std::vector<uint8_t>& data, uint32_t channel, int64_t ts,
                 const char* codec = "H264");
  void RecFrame(nexa_handle_t h, int type, const std::vector<uint8_t>& data, uint32_t channel, int64_t ts,
                const char* codec = "H264");
  void Disconnected(nexa_handle_t h, int reason);
  void TalkResult(nexa_handle_t h, int result);
  void SetupAnswer(nexa_handle_t h, const std::string& reply);

  // Implementation of the table's functions.
  static Sdk* instance;
  nexa_callbacks_s callbacks{};
  void Record(const std::string& name, const std::string& args, nexa_handle_t h);
  struct Device {
    void* user = nullptr;
    bool closed = false;
    size_t nextBlock = 0;
  };
  std::mutex mutex;
  std::map<nexa_handle_t, Device> handles;
  std::vector<Call> calls;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> setupRequests;
  nexa_handle_t lastHandle = nullptr;
  std::atomic<int> sendsOnClosed_{0};
  uintptr_t nextId = 0x1000;
  TNexaSdkTable table{};
};

}  // namespace scripted

// A clock for tests: moves only when told. WaitBlocked(n) waits (10 s real
// time at most) until n threads sleep towards a time still ahead, so a test
// advances only once every worker is idle. A sleeper whose wait condition
// already holds (it is about to wake) does not count.
class DriveClock final : public tessel::Clock {
 public:
  explicit DriveClock(int64_t startMs = 1'000'000, int64_t unixSeconds = 1'715'000'000);
  int64_t NowMs() override { return now_.load(); }
  int64_t UnixSeconds() override { return unixMs_.load() / 1000; }
  bool WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override;
  void Advance(int64_t ms);
  bool WaitBlocked(size_t n);
  // The same, but gives up (false) as soon as stop() holds.
  bool WaitBlocked(size_t n, const std::function<bool()>& stop);
  // How many times a thread went to sleep on this clock (each wake-up
  // followed by another sleep counts once).
  size_t Sleeps() const { return sleeps_.load(); }

 private:
  struct Waiter {
    std::mutex* m;
    std::condition_variable* cv;
    int64_t deadline;
    const std::function<bool()>* pred;
  };
  std::mutex reg_;
  std::condition_variable regCv_;
  std::vector<Waiter*> waiters_;
  std::atomic<int64_t> now_;
  std::atomic<int64_t> unixMs_;
  std::atomic<size_t> sleeps_{0};
};
