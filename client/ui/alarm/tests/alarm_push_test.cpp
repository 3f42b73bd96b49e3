// Alarm push against a real broker: RabbitMQ with its web-MQTT plugin,
// started once for this program on loopback ports the system picked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_test_support.h"
#include "alarmpush.h"
#include "clock.h"
#include "mqttpublisher.h"
#include "rabbitbroker.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitorielapi.h"

using namespace tessel;
using alarmtest::MainWindowStandIn;
using alarmtest::ProgramFolder;
using alarmtest::PumpUntil;

namespace {

const std::string kPerson = "\xE6\x9C\x89\xE4\xBA\xBA\xE6\xB4\xBB\xE5\x8A\xA8";  // 有人活动

// Forwards loopback TCP connections to a target port until Kill(), which
// drops every connection at once, as a broker that went away would.
// DropConnections() does the same but goes on listening, as after a network
// blip; while the target is 0 every connection is refused at once.
// RefuseSubscriptions(n) turns the next n subscription acknowledgements of
// the broker into refusals (return code 0x80), as a broker that refuses a
// subscription and keeps the connection would send them.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackProxy() { Kill(); }
  int Port() const { return port_; }

  void SetTarget(int port) { target_ = port; }
  void RefuseSubscriptions(int n) { refuse_ = n; }

  void DropConnections() {
    std::lock_guard g(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

  void Kill() {
    if (killed_.exchange(true)) return;
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard g(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void AcceptLoop() {
    while (!killed_) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target_);
      if (target_ == 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard g(m_);
      if (killed_) {
        ::close(client);
        ::close(server);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  // A SUBACK of one topic in a WebSocket frame of its own, from the broker:
  // binary frame of 5 bytes, packet type 0x90, remaining length 3, packet
  // identifier, return code.
  void RewriteSubAcks(char* buf, ssize_t n) {
    auto* u = reinterpret_cast<unsigned char*>(buf);
    for (ssize_t i = 0; i + 6 < n; ++i) {
      if (u[i] == 0x82 && u[i + 1] == 0x05 && u[i + 2] == 0x90 && u[i + 3] == 0x03 && refuse_ > 0) {
        --refuse_;
        u[i + 6] = 0x80;
      }
    }
  }

  void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        if (i == 1) RewriteSubAcks(buf, n);
        const int to = p[1 - i].fd;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  std::atomic<int> target_;
  std::atomic<int> refuse_{0};
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> killed_{false};
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class AlarmPushBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new RabbitBroker();
    // A port picked free can be taken by another program before the
    // broker binds it; the broker then ends, and one more start with new
    // ports settles it.
    bool started = broker_->Start();
    if (!started && broker_->Error() == "the broker ended while starting") started = broker_->Start();
    if (!started) {
      startError_ = broker_->Error() + "\n" + broker_->LogTail();
      delete broker_;
      broker_ = nullptr;
      return;
    }
    // One publisher for all tests: each connection costs Paho a second.
    publisher_ = new MqttPublisher();
    if (!publisher_->Connect(broker_->WebMqttUrl())) startError_ = "publisher did not connect";
  }
  static void TearDownTestSuite() {
    delete publisher_;
    publisher_ = nullptr;
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr) << "broker did not start: " << startError_;
    ASSERT_TRUE(startError_.empty()) << startError_ << "\n" << broker_->LogTail();
    win.cameras["TSL001"] = "Front door";
    // Each test has its own account, so nothing crosses between tests.
    win.token = "token-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  AlarmPushConfig ConfigFor(int port) const {
    AlarmPushConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    return c;
  }

  // Connects and waits for the subscription to be confirmed.
  void ConnectAndSubscribe(TAlarmPush& push, TraceCapture& trace) {
    ASSERT_TRUE(push.Connect()) << trace.Text();
    ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  }

  void Publish(const std::string& text, const std::string& token = {}) {
    ASSERT_TRUE(publisher_->Publish(BindCode(token.empty() ? win.token : token), text));
  }

  static RabbitBroker* broker_;
  static std::string startError_;
  static MqttPublisher* publisher_;
  ProgramFolder folder;
  MainWindowStandIn win;
};

RabbitBroker* AlarmPushBrokerTest::broker_ = nullptr;
std::string AlarmPushBrokerTest::startError_;
MqttPublisher* AlarmPushBrokerTest::publisher_ = nullptr;

TEST_F(AlarmPushBrokerTest, AlarmArrivesOnTheUiThreadAsPopupAndSound) {
  TraceCapture trace;
  auto push = win.MakePush(ConfigFor(broker_->WebMqttPort()), folder.path);
  ConnectAndSubscribe(*push, trace);
  EXPECT_TRUE(push->Connected());
  EXPECT_TRUE(trace.Contains("------------- MQTT CONNECTED url:" + broker_->WebMqttUrl())) << trace.Text();

  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":")" + kPerson + R"("})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
  EXPECT_TRUE(push->mvPopup()->isVisible());
  ASSERT_EQ(win.nameThreads.size(), 1u);
  EXPECT_EQ(win.nameThreads[0], QApplication::instance()->thread());
  EXPECT_EQ(push->mvPopup()->Title(), "Front door");
  EXPECT_EQ(push->mvPopup()->Text(), "2023-11-15 06:13:20\r\n" + QString::fromUtf8(kPerson.c_str()));
  EXPECT_EQ(push->mvPopup()->URL(), "TSL001");
  ASSERT_EQ(win.sound->played.size(), 1u);
  EXPECT_EQ(win.sound->played[0], folder.path / "alarm.wav");
  EXPECT_FALSE(trace.Contains(BindCode(win.token))) << "the topic must not be traced";
}

TEST_F(AlarmPushBrokerTest, OptionsMalformedMessagesAndUnknownDevices) {
  TraceCapture trace;
  auto push = win.MakePush(ConfigFor(broker_->WebMqttPort()), folder.path);
  ConnectAndSubscribe(*push, trace);

  // Messages of one connection arrive in order: once the last one is
  // shown, everything before it has been handled.
  struct Step {
    bool popup, audio;
    std::vector<std::string> texts;  // the last one is a good message
    QString title;
    int shown, played;
  } steps[] = {
      {true,
       true,
       {"not json", "[]", R"({"time":1,"warningMsg":"x"})", R"({"orielid":"TSL001","time":"soon","warningMsg":"x"})",
        R"({"orielid":"TSL001","time":1700000000,"warningMsg":"one"})"},
       "Front door",
       1,
       1},
      {true, true, {R"({"orielid":"SOMEONE-ELSE","time":1700000000,"warningMsg":"two"})"}, "", 2, 2},
      {false, true, {R"({"orielid":"TSL001","time":1700000000,"warningMsg":"three"})"}, "", 2, 3},
      {true, false, {R"({"orielid":"TSL001","time":1700000000,"warningMsg":"four"})"}, "Front door", 3, 3},
  };
  for (const auto& s : steps) {
    win.popupChecked = s.popup;
    win.audioChecked = s.audio;
    for (const auto& t : s.texts) Publish(t);
    ASSERT_TRUE(PumpUntil([&] { return trace.Contains(s.texts.back()); })) << trace.Text();
    EXPECT_EQ(push->mvPopup()->ShownCount(), s.shown) << s.texts.back();
    EXPECT_EQ(static_cast<int>(win.sound->played.size()), s.played) << s.texts.back();
    if (s.popup) {
      EXPECT_EQ(push->mvPopup()->Title(), s.title) << s.texts.back();
    }
  }
  EXPECT_TRUE(trace.Contains("MQTT message ignored: not a JSON object")) << trace.Text();
  EXPECT_TRUE(trace.Contains("MQTT message ignored: no orielid")) << trace.Text();
  EXPECT_TRUE(trace.Contains("MQTT message ignored: time is not a string of digits")) << trace.Text();
}

TEST_F(AlarmPushBrokerTest, OnlyTheAccountsTopicIsHeard) {
  TraceCapture trace;
  auto push = win.MakePush(ConfigFor(broker_->WebMqttPort()), folder.path);
  ConnectAndSubscribe(*push, trace);
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"other account"})", "another-token");
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"ours"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() >= 1; })) << trace.Text();
  // Both went through one publisher connection in this order: had the
  // first been routed to us, it would have arrived before the second.
  EXPECT_EQ(push->mvPopup()->ShownCount(), 1);
  EXPECT_TRUE(push->mvPopup()->Text().endsWith("ours"));
  EXPECT_FALSE(trace.Contains("other account")) << trace.Text();
}

TEST_F(AlarmPushBrokerTest, DroppedConnectionIsTracedAndTheNextBindingReconnects) {
  TraceCapture trace;
  LoopbackProxy proxy(broker_->WebMqttPort());
  AlarmPushConfig config = ConfigFor(proxy.Port());
  config.retryFirstMs = 0;  // only a binding reconnects here
  auto push = win.MakePush(config, folder.path);
  ConnectAndSubscribe(*push, trace);
  // A binding while the connection is up (the device list was loaded
  // again) keeps that connection.
  EXPECT_TRUE(push->Connect());
  QCoreApplication::processEvents();
  const auto connects = [&] {
    int n = 0;
    for (const auto& l : trace.Lines()) n += l.msg.find("MQTT CONNECTED") != std::string::npos;
    return n;
  };
  EXPECT_EQ(connects(), 1) << trace.Text();

  proxy.DropConnections();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT disconnect:"); })) << trace.Text();
  EXPECT_FALSE(push->Connected());
  EXPECT_TRUE(trace.Contains("MQTT alarms are not received until the push connection is made again")) << trace.Text();
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"while down"})");

  trace.Clear();
  ConnectAndSubscribe(*push, trace);
  EXPECT_TRUE(push->Connected());
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"after"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
  EXPECT_TRUE(push->mvPopup()->Text().endsWith("after"));
}

TEST_F(AlarmPushBrokerTest, LostConnectionsAndFailedAttemptsAreRetriedOnATimer) {
  TraceCapture trace;
  LoopbackProxy proxy(0);  // refuses until the broker is behind it
  AlarmPushConfig config = ConfigFor(proxy.Port());
  config.retryFirstMs = 200;
  auto push = win.MakePush(config, folder.path);
  EXPECT_FALSE(push->Connect());
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT reconnecting url:"); })) << trace.Text();
  EXPECT_FALSE(push->Connected());

  proxy.SetTarget(broker_->WebMqttPort());
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  EXPECT_TRUE(push->Connected());

  trace.Clear();
  proxy.DropConnections();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT disconnect:"); })) << trace.Text();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"heard again"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
  EXPECT_TRUE(push->mvPopup()->Text().endsWith("heard again"));
}

int CountLines(TraceCapture& trace, const std::string& text) {
  int n = 0;
  for (const auto& l : trace.Lines()) n += l.msg.find(text) != std::string::npos;
  return n;
}

// The broker goes away and comes back on the same port, as after its
// restart: the client hears again soon enough that an alarm published 10 s
// after the broker is back arrives. The pauses between tries run on the
// test's clock: while the broker is down, tries find nobody until the pause
// before the next one is the longest; the broker comes back right after a
// failed try, and 10 s later on that clock the next try must have begun.
// (The try itself takes what the broker takes to answer, in real time.)
// Restarts the suite's broker (the publisher connects again afterwards).
TEST_F(AlarmPushBrokerTest, ABrokerRestartLosesNoAlarmPublishedTenSecondsAfterItIsBack) {
  FakeClock clock;
  ScopedClock scoped(clock);
  TraceCapture trace;
  const AlarmPushConfig config = ConfigFor(broker_->WebMqttPort());
  auto push = win.MakePush(config, folder.path);
  ConnectAndSubscribe(*push, trace);
  trace.Clear();

  // Stopping and starting take a while; the UI thread goes on serving the
  // client's events meanwhile. The broker is started from this thread, which
  // outlives it.
  auto stopping = std::async(std::launch::async, [] { broker_->StopBroker(); });
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT disconnect:"); }, 60000)) << trace.Text();
  ASSERT_TRUE(
      PumpUntil([&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
  // The pause the client announced last, once it has announced a new one.
  const char kPause[] = "MQTT reconnect in ";
  int announced = 0;
  const auto nextPause = [&]() -> int64_t {
    if (!PumpUntil([&] { return CountLines(trace, kPause) > announced; })) return -1;
    announced = CountLines(trace, kPause);
    int64_t pause = -1;
    for (const auto& l : trace.Lines())
      if (const auto at = l.msg.find(kPause); at != std::string::npos)
        pause = std::atoll(l.msg.c_str() + at + sizeof kPause - 1);
    return pause;
  };
  for (int64_t pause = nextPause(); pause != config.retryMaxMs; pause = nextPause()) {
    ASSERT_GT(pause, 0) << trace.Text();
    ASSERT_LT(pause, config.retryMaxMs) << trace.Text();
    clock.Advance(pause);
    push->CheckRetry();
  }

  trace.Clear();

  const auto startAgain = [&] {
    if (!broker_->StartAgain()) return false;
    auto waiting = std::async(std::launch::async, [] { return broker_->WaitReady(); });
    PumpUntil([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 180000);
    return waiting.get();
  };
  // As with the suite's first start, a broker that ends while starting (its
  // ports were free when picked, and other programs on the machine pick
  // ports too) is started once more.
  bool back = startAgain();
  if (!back && broker_->Error() == "the broker ended while starting") back = startAgain();
  ASSERT_TRUE(back) << broker_->Error() << "\n" << broker_->LogTail();
  ASSERT_TRUE(publisher_->Connect(broker_->WebMqttUrl()));

  clock.Advance(10000);
  push->CheckRetry();
  ASSERT_TRUE(trace.Contains("MQTT reconnecting url:")) << "no try 10 s after the broker was back\n" << trace.Text();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); }, 60000)) << trace.Text();
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"after the restart"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
  EXPECT_TRUE(push->mvPopup()->Text().endsWith("after the restart"));
}

// Some line contains text, and every such line reaches the log viewer
// (level 0 is dropped).
bool Shown(TraceCapture& trace, const std::string& text) {
  bool any = false;
  for (const auto& l : trace.Lines()) {
    if (l.msg.find(text) == std::string::npos) continue;
    if (l.level < 1) return false;
    any = true;
  }
  return any;
}

// The pauses between tries, on the test's clock: they grow while the tries
// fail, each try starts when its pause is over and not before, the reason of
// each failure reaches the log viewer, and once the client is heard again
// the next drop is tried again after the shortest pause.
TEST_F(AlarmPushBrokerTest, RetryPausesGrowWhileTriesFailAndStartOverOnceSubscribed) {
  FakeClock clock;
  ScopedClock scoped(clock);
  TraceCapture trace;
  LoopbackProxy proxy(0);  // refuses until the broker is behind it
  auto push = win.MakePush(ConfigFor(proxy.Port()), folder.path);
  EXPECT_FALSE(push->Connect());
  const char kTry[] = "MQTT reconnecting url:";
  const char kFailed[] = "wsclient exception:connect to the push broker failed";
  for (const int64_t pause : {1000, 2000, 4000, 5000, 5000}) {
    SCOPED_TRACE(pause);
    const int tries = CountLines(trace, kTry);
    ASSERT_TRUE(PumpUntil([&] { return CountLines(trace, kFailed) == tries + 1; })) << trace.Text();
    ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT reconnect in " + std::to_string(pause) + " ms"); }))
        << trace.Text();
    clock.Advance(pause - 1);
    push->CheckRetry();
    EXPECT_EQ(CountLines(trace, kTry), tries);
    clock.Advance(1);
    push->CheckRetry();
    EXPECT_EQ(CountLines(trace, kTry), tries + 1);
    trace.Clear();
  }
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains(kFailed); })) << trace.Text();
  EXPECT_TRUE(Shown(trace, kFailed)) << trace.Text();

  proxy.SetTarget(broker_->WebMqttPort());
  clock.Advance(5000);
  push->CheckRetry();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();

  trace.Clear();
  proxy.DropConnections();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT reconnect in 1000 ms"); })) << trace.Text();
  clock.Advance(1000);
  push->CheckRetry();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"heard again"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
}

// A subscription the broker refuses but the connection stays up: the client
// is connected but deaf. The refusal is traced and the subscription asked for
// again after a growing pause, on the same connection, until it is granted.
TEST_F(AlarmPushBrokerTest, ARefusedSubscriptionIsAskedForAgainOnTheSameConnection) {
  FakeClock clock;
  ScopedClock scoped(clock);
  TraceCapture trace;
  LoopbackProxy proxy(broker_->WebMqttPort());
  proxy.RefuseSubscriptions(2);
  auto push = win.MakePush(ConfigFor(proxy.Port()), folder.path);
  ASSERT_TRUE(push->Connect()) << trace.Text();
  for (const int64_t pause : {1000, 2000}) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(PumpUntil([&] { return trace.Contains("MQTT subscribe again in " + std::to_string(pause) + " ms"); }))
        << trace.Text();
    EXPECT_TRUE(push->Connected());
    EXPECT_TRUE(Shown(trace, "wsclient exception:subscription refused")) << trace.Text();
    trace.Clear();
    clock.Advance(pause - 1);
    push->CheckRetry();
    EXPECT_FALSE(trace.Contains("MQTT subscribing again"));
    clock.Advance(1);
    push->CheckRetry();
    EXPECT_TRUE(trace.Contains("MQTT subscribing again"));
  }
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  EXPECT_EQ(CountLines(trace, "MQTT CONNECTED"), 0) << "the same connection";
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"granted"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
}

// The real broker refuses the subscription of an account that may not read
// its topic (and then closes the connection): the refusal is traced, the
// client keeps trying, and once the account may read, alarms arrive.
TEST_F(AlarmPushBrokerTest, ASubscriptionTheBrokerRefusesIsTriedUntilGranted) {
  FakeClock clock;
  ScopedClock scoped(clock);
  TraceCapture trace;
  struct ReadDenied {
    ReadDenied() { ok = broker_->Ctl({"set_topic_permissions", "-p", "/", "guest", "amq.topic", ".*", "^$"}); }
    ~ReadDenied() { Lift(); }
    bool Lift() {
      return std::exchange(ok, false) ? broker_->Ctl({"clear_topic_permissions", "-p", "/", "guest"}) : true;
    }
    bool ok = false;
  } denied;
  ASSERT_TRUE(denied.ok) << broker_->Error() << "\n" << broker_->LogTail();
  const char kRefused[] = "wsclient exception:subscription refused";
  auto push = win.MakePush(ConfigFor(broker_->WebMqttPort()), folder.path);
  // Every pending try is due after the longest pause.
  const auto tryUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 40 && !done(); ++i) {
      clock.Advance(5000);
      push->CheckRetry();
      PumpUntil(done, 500);
    }
    return done();
  };
  push->Connect();
  ASSERT_TRUE(PumpUntil([&] { return trace.Contains(kRefused); })) << trace.Text();
  EXPECT_TRUE(Shown(trace, kRefused)) << trace.Text();
  ASSERT_TRUE(tryUntil([&] { return CountLines(trace, kRefused) >= 2; })) << trace.Text();

  ASSERT_TRUE(denied.Lift()) << broker_->Error();
  ASSERT_TRUE(tryUntil([&] { return trace.Contains("------MQTT Subscribe------"); })) << trace.Text();
  Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"granted"})");
  ASSERT_TRUE(PumpUntil([&] { return push->mvPopup()->ShownCount() == 1; })) << trace.Text();
}

TEST_F(AlarmPushBrokerTest, NoBrokerListeningEndsTheConnectWithoutAnything) {
  TraceCapture trace;
  const int port = PickLoopbackPort();  // free a moment ago, no listener now
  auto push = win.MakePush(ConfigFor(port), folder.path);
  EXPECT_FALSE(push->Connect());
  EXPECT_FALSE(push->Connected());
  QCoreApplication::processEvents();
  EXPECT_EQ(push->mvPopup()->ShownCount(), 0);
  EXPECT_TRUE(win.sound->played.empty());
}

TEST_F(AlarmPushBrokerTest, DestroyedWhileConnectedLeavesNoLateHandler) {
  TraceCapture trace;
  const auto handedOver = [] {
    // Without serving the UI thread, which would handle the message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (PendingUiCalls() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  {
    auto push = win.MakePush(ConfigFor(broker_->WebMqttPort()), folder.path);
    ConnectAndSubscribe(*push, trace);
    ASSERT_TRUE(PumpUntil([] { return PendingUiCalls() == 0; }));
    Publish(R"({"orielid":"TSL001","time":1700000000,"warningMsg":"in flight"})");
    // The message waits on the UI thread's queue when the object goes.
    ASSERT_TRUE(handedOver()) << trace.Text();
  }
  // The hand-over runs now and finds no owner: nothing is traced, looked
  // up, shown or played.
  ASSERT_TRUE(PumpUntil([] { return PendingUiCalls() == 0; }));
  EXPECT_FALSE(trace.Contains("in flight")) << trace.Text();
  EXPECT_TRUE(win.nameThreads.empty());
  EXPECT_TRUE(win.sound->played.empty());
}

}  // namespace
