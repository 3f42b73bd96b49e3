/*
 * Keeps an MQTT connection to the alarm broker alive and turns each pushed message into a pop-up
 * and a sound. StartAttempt creates a Bridge and a Paho client; Paho's callbacks record the
 * outcome in the Bridge and post the rest to the UI thread, where the TAlarmPush handlers
 * subscribe, parse messages or time a retry. The retry state (retry_, retryDueMs_, retryPauseMs_)
 * belongs to the UI thread and needs no lock; only the Bridge's outcome fields are shared between
 * threads. Failures of connecting and subscribing both end in RetryLater, and CheckRetry carries
 * out what it scheduled.
 */
#include "alarmpush.h"

#include <MQTTAsync.h>

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

#include "clock.h"
#include "jsonguard.h"
#include "languagefile.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitorielapi.h"

namespace tessel {

namespace {

// Year 9999's last second: larger times have no calendar form here.
constexpr int64_t kLastTime = 253402300799;
// AlarmText compares these UTF-8 bytes with the received text exactly, and also uses them as the
// fallback when asking for the language text.
constexpr char kWarnScreenChange[] = "\xE7\x94\xBB\xE9\x9D\xA2\xE5\x8F\x98\xE5\x8C\x96";   // 画面变化
constexpr char kWarnSomeoneActive[] = "\xE6\x9C\x89\xE4\xBA\xBA\xE6\xB4\xBB\xE5\x8A\xA8";  // 有人活动

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // The unsigned char matters: std::isalnum is undefined for negative values, which a plain char
  // above 0x7F can give.
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  return host.front() != '-' && host.front() != '.';
}

// A client identifier of our own, unique enough among the broker's clients.
std::string NewClientId() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  static const char hex[] = "0123456789abcdef";
  // The prefix and 16 hex digits make 7 + 16 = 23 characters. The random part matters because an
  // MQTT broker drops an existing client when another connects with the same identifier.
  std::string id = "tessel-";
  for (int i = 0; i < 16; ++i) id += hex[gen() & 15];
  return id;
}

}  // namespace

std::string AlarmPushConfig::Url() const { return "ws://" + host + ":" + std::to_string(port) + path; }

// Works on copies of host and port and writes them into c only at the end, so a refused value
// leaves both defaults in place and never a mix. A missing or empty setting is no problem and
// reports none.
AlarmPushConfig AlarmPushConfig::FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                            std::string* problem) {
  AlarmPushConfig c;
  std::optional<std::string> v = lookup ? lookup("pushhost") : std::nullopt;
  if (!v || v->empty()) return c;
  std::string host = *v;
  int port = c.port;
  // Cutting at the first colon also refuses IPv6 forms: "::1" leaves an empty host and ":1" as the
  // port, which is not all digits.
  const size_t colon = host.find(':');
  bool ok = true;
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    host.resize(colon);
    // At most five digits keep std::stoi from overflowing; the range test then catches the rest,
    // so "host:70000" gets past here but is refused as above 65535. "host:" fails on its empty
    // digits.
    ok = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
    if (ok) {
      port = std::stoi(digits);
      ok = port >= 1 && port <= 65535;
    }
  }
  ok = ok && ValidHostName(host);
  if (!ok) {
    if (problem) *problem = "pushhost is not a host name with an optional port; the default is used";
    return c;
  }
  c.host = host;
  c.port = port;
  return c;
}

// Checks the fields in the order orielid, time, warningMsg and stops at the first fault, so
// *problem names only that one. On success *problem is left untouched.
std::optional<AlarmMessage> ParseAlarmMessage(std::string_view text, std::string* problem) {
  auto fail = [&](const char* why) -> std::optional<AlarmMessage> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  std::string why;
  const std::optional<nlohmann::json> parsed = TryParseOutsideJson(text, &why);
  if (!parsed) {
    if (problem) *problem = "not a JSON object: " + why;
    return std::nullopt;
  }
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail("not a JSON object");
  AlarmMessage m;
  auto id = j.find("orielid");
  if (id == j.end()) return fail("no orielid");
  if (!id->is_string()) return fail("orielid is not a string");
  m.orielid = id->get<std::string>();
  auto t = j.find("time");
  if (t == j.end()) return fail("no time");
  // The unsigned test has to come first: the JSON library also counts unsigned values as integers,
  // so with the branches swapped every valid time would be refused as negative.
  if (t->is_number_unsigned()) {
    const uint64_t u = t->get<uint64_t>();
    // Compared while still unsigned; a value above the int64_t range would turn negative in the
    // cast and slip under the limit.
    if (u > static_cast<uint64_t>(kLastTime)) return fail("time out of range");
    m.time = static_cast<int64_t>(u);
  } else if (t->is_number_integer()) {
    return fail("time out of range");  // a signed integer here is negative
  } else if (t->is_string()) {
    const std::string& s = t->get_ref<const std::string&>();
    // Twelve digits always fit a long long, so std::stoll cannot throw here. 999999999999 passes
    // this test and is then refused by the kLastTime limit.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
      return fail("time is not a string of digits");
    m.time = std::stoll(s);
    if (m.time > kLastTime) return fail("time out of range");
  } else {
    return fail("time is not an integer");
  }
  auto w = j.find("warningMsg");
  if (w == j.end()) return fail("no warningMsg");
  if (!w->is_string()) return fail("warningMsg is not a string");
  m.warningMsg = w->get<std::string>();
  return m;
}

// The offset is added before formatting, so the formatter is given local seconds: 3600 with an
// offset of 28800 formats second 32400, which reads 09:00:00.
std::string FormatAlarmTime(int64_t utcSeconds, int64_t offsetSeconds) {
  return FormatDateTime(utcSeconds + offsetSeconds);
}

// Only an exact match is translated; a text with so much as an extra space is shown as it came.
// The explicit length keeps any embedded null character from cutting the text short.
QString AlarmText(const std::string& warningMsg) {
  if (warningMsg == kWarnScreenChange) return GetLangConst("SCREENCHANGE", QString::fromUtf8(kWarnScreenChange));
  if (warningMsg == kWarnSomeoneActive) return GetLangConst("SOMEONEACTIVE", QString::fromUtf8(kWarnSomeoneActive));
  return QString::fromUtf8(warningMsg.data(), static_cast<qsizetype>(warningMsg.size()));
}

// ---- the bridge between Paho's threads and the UI thread ----
//
// Paho calls back on its own threads with the bridge as context. The bridge
// outlives the Paho client (it is released only after MQTTAsync_destroy), and
// its owner pointer is cleared on the UI thread when the TAlarmPush goes, so a
// hand-over that arrives later finds no owner and does nothing.
struct TAlarmPush::Bridge : std::enable_shared_from_this<Bridge> {
  TAlarmPush* owner = nullptr;  // read and cleared on the UI thread only
  // Created by StartAttempt and destroyed by Retire; null when creation failed.
  MQTTAsync client = nullptr;

  std::mutex m;
  std::condition_variable cv;
  bool attemptDone = false;  // the connect attempt has an outcome
  // Atomic because Paho's threads write it while Connected() reads it on the UI thread without
  // taking the mutex.
  std::atomic<bool> up{false};

  // The posted closure holds a shared_ptr to the bridge, so the bridge lives until the closure has
  // run. The owner is looked at only then, on the UI thread, which is why clearing it there needs
  // no lock.
  void Post(std::function<void(TAlarmPush&)> fn) {
    PostToUiThread([self = shared_from_this(), fn = std::move(fn)] {
      if (self->owner) fn(*self->owner);
    });
  }

  // Stores up before attemptDone, so that Connect(), once woken by attemptDone, reads the final
  // result. Setting the flag under the mutex keeps the wake-up from falling between the waiter's
  // test and its sleep.
  void FinishAttempt(bool ok) {
    up = ok;
    {
      std::lock_guard g(m);
      attemptDone = true;
    }
    cv.notify_all();
  }

  static void OnConnectSuccess(void* ctx, MQTTAsync_successData*) {
    auto* b = static_cast<Bridge*>(ctx);
    b->FinishAttempt(true);
    b->Post([](TAlarmPush& p) { p.mqttAlarmMQTTConnect(); });
  }

  static void OnConnectFailure(void* ctx, MQTTAsync_failureData* d) {
    auto* b = static_cast<Bridge*>(ctx);
    std::string msg = "connect to the push broker failed (" + std::to_string(d ? d->code : -1) + ")";
    if (d && d->message) msg += std::string(": ") + d->message;
    // up must be false before the hand-over runs, since RetryLater schedules no reconnect while
    // Connected() is true.
    b->FinishAttempt(false);
    b->Post([msg](TAlarmPush& p) { p.AttemptFailed(msg); });
  }

  static void OnSubscribeSuccess(void* ctx, MQTTAsync_successData* d) {
    auto* b = static_cast<Bridge*>(ctx);
    // A granted QoS of 0x80 is the broker's refusal.
    if (d && d->alt.qos == 0x80) {
      b->Post([](TAlarmPush& p) { p.SubscribeFailed("subscription refused by the broker"); });
      return;
    }
    b->Post([](TAlarmPush& p) { p.mqttAlarmMQTTSubscribe(); });
  }

  // Paho reports a refusal in the broker's acknowledgement here too.
  static void OnSubscribeFailure(void* ctx, MQTTAsync_failureData* d) {
    auto* b = static_cast<Bridge*>(ctx);
    std::string msg = "subscription refused or failed (" + std::to_string(d ? d->code : -1) + ")";
    if (d && d->message) msg += std::string(": ") + d->message;
    b->Post([msg](TAlarmPush& p) { p.SubscribeFailed(msg); });
  }

  static void OnConnectionLost(void* ctx, char* cause) {
    auto* b = static_cast<Bridge*>(ctx);
    // Cleared at once rather than in the posted handler, so a Connect() that runs before the
    // handler already sees the loss and makes a new connection.
    b->up = false;
    std::string reason = cause ? cause : "connection lost";
    b->Post([reason](TAlarmPush& p) { p.wsClientAlarmDisconnect(reason); });
  }

  static int OnMessage(void* ctx, char* topicName, int topicLen, MQTTAsync_message* message) {
    auto* b = static_cast<Bridge*>(ctx);
    // A topicLen of 0 means the topic name is null-terminated. The payload has no terminator, so
    // its length is always used.
    std::string topic =
        topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName ? topicName : "");
    std::string text;
    if (message && message->payload && message->payloadlen > 0)
      text.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    // Returning 1 tells Paho the message was taken, which makes this callback responsible for
    // freeing both the message and the topic. Topic and text have been copied by now, so the
    // posted closure uses no Paho memory.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    b->Post([topic = std::move(topic), text = std::move(text)](TAlarmPush& p) { p.mqttAlarmMQTTPublish(topic, text); });
    return 1;
  }
};

// Sets everything up but opens no connection; that waits for Connect(). A null sound and an empty
// programFolder are replaced by their defaults here, so later code need not test for them.
TAlarmPush::TAlarmPush(AlarmPushConfig config, AlarmPushHooks hooks, std::unique_ptr<TAlarmSound> sound,
                       std::filesystem::path programFolder, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      sound_(sound ? std::move(sound) : std::make_unique<TAlarmSoundPlayer>()),
      programFolder_(std::move(programFolder)) {
  if (programFolder_.empty())
    programFolder_ = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
  // The notifier has no parent and is deleted in the destructor. popup_ is a QPointer, so if
  // something else destroys the notifier first, that delete acts on null and ShowPopup returns
  // early.
  popup_ = new TPopupNotifier();
  popup_->SetGradient(Qt::white, ColorFromBGR(1644039));
  popup_->OnURLClick = [this](const QString& url) { PopupURLClick(url); };
  retryPauseMs_ = config_.retryFirstMs;
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, [this] { CheckRetry(); });
}

// Retiring the bridge clears its owner, so events already queued for the UI thread do nothing
// after this object is gone.
TAlarmPush::~TAlarmPush() {
  retryTimer_.stop();
  Retire(std::move(bridge_));
  delete popup_.data();
}

void TAlarmPush::Retire(std::shared_ptr<Bridge> bridge) {
  if (!bridge) return;
  bridge->owner = nullptr;
  if (bridge->client) {
    MQTTAsync_setCallbacks(bridge->client, nullptr, nullptr, nullptr, nullptr);
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 0;
    MQTTAsync_disconnect(bridge->client, &opts);
    MQTTAsync_destroy(&bridge->client);
  }
  // A Paho thread may still be inside a callback with the bridge as its
  // context (such a callback only hands an event over, which takes a
  // moment); a retired bridge is kept for a few minutes before it goes.
  using Steady = std::chrono::steady_clock;
  // Static, so one list serves all TAlarmPush objects. Entries are pruned only when another bridge
  // is retired: one retired at minute 0 goes at the first retirement after minute 5, not by
  // itself.
  static std::mutex retiredMutex;
  static std::vector<std::pair<Steady::time_point, std::shared_ptr<Bridge>>> retired;
  std::lock_guard g(retiredMutex);
  const Steady::time_point now = Steady::now();
  std::erase_if(retired, [&](const auto& r) { return now - r.first > std::chrono::minutes(5); });
  retired.emplace_back(now, std::move(bridge));
}

// True once the broker has accepted the connection, which is before the subscription is confirmed.
bool TAlarmPush::Connected() const { return bridge_ && bridge_->up; }

bool TAlarmPush::Connect() {
  wanted_ = true;
  if (bridge_ && bridge_->up) return true;
  // An explicit call replaces a pending timed try, which would otherwise start on top of this
  // attempt, and puts the pause back to its first value.
  retry_ = Retry::None;
  retryTimer_.stop();
  retryPauseMs_ = config_.retryFirstMs;
  std::shared_ptr<Bridge> b = StartAttempt();
  // No further report is needed: StartAttempt has already gone through AttemptFailed, which traces
  // the error and times the next try.
  if (!b) return false;
  Clock& clock = CurrentClock();
  const int64_t deadline = clock.NowMs() + config_.connectTimeoutMs;
  // Running into the deadline does not cancel the attempt. bridge_ still holds it, so a late
  // success is handed over and subscribes as usual.
  clock.WaitUntil(b->m, b->cv, deadline, [&] { return b->attemptDone; });
  return b->up;
}

std::shared_ptr<TAlarmPush::Bridge> TAlarmPush::StartAttempt() {
  // A connection that was lost, or an attempt still open, goes first.
  Retire(std::move(bridge_));
  auto b = std::make_shared<Bridge>();
  b->owner = this;
  const std::string url = config_.Url();
  MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
  createOpts.MQTTVersion = MQTTVERSION_3_1_1;
  int rc = MQTTAsync_createWithOptions(&b->client, url.c_str(), NewClientId().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &createOpts);
  if (rc != MQTTASYNC_SUCCESS) {
    b->client = nullptr;
    AttemptFailed("push client not created (" + std::to_string(rc) + ")");
    return nullptr;
  }
  // Paho gets only a raw pointer as context, so bridge_ has to own the bridge for as long as the
  // client is in use; RetryNow drops the returned pointer.
  bridge_ = b;
  // Set before MQTTAsync_connect, as Paho accepts callbacks only while the client is disconnected.
  MQTTAsync_setCallbacks(b->client, b.get(), &Bridge::OnConnectionLost, &Bridge::OnMessage, nullptr);

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.keepAliveInterval = config_.keepAliveSeconds;
  // With a clean session the broker keeps no subscriptions, so mqttAlarmMQTTConnect has to
  // subscribe after every connection. Paho's own reconnect is off because RetryLater does that
  // work.
  opts.cleansession = 1;
  opts.automaticReconnect = 0;
  // Paho takes whole seconds, so the milliseconds are rounded up: 10000 gives 10 and 1500 gives 2,
  // and a short timeout never becomes 0.
  opts.connectTimeout = static_cast<int>((config_.connectTimeoutMs + 999) / 1000);
  opts.onSuccess = &Bridge::OnConnectSuccess;
  opts.onFailure = &Bridge::OnConnectFailure;
  opts.context = b.get();
  rc = MQTTAsync_connect(b->client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    // bridge_ keeps the idle client here; the next StartAttempt or the destructor retires it.
    AttemptFailed("connect to the push broker not started (" + std::to_string(rc) + ")");
    return nullptr;
  }
  return b;
}

void TAlarmPush::AttemptFailed(const std::string& message) {
  wsClientAlarmException(message);
  RetryLater(Retry::Connect);
}

void TAlarmPush::SubscribeFailed(const std::string& message) {
  wsClientAlarmException(message);
  RetryLater(Retry::Subscribe);
}

// Does nothing before the first Connect() or when timed tries are switched off. With the default
// 1000 and 5000 ms, failures in a row wait 1000, 2000, 4000, 5000 and then 5000 ms each time.
void TAlarmPush::RetryLater(Retry what) {
  if (!wanted_ || config_.retryFirstMs <= 0) return;
  if (what == Retry::Connect && Connected()) return;
  const int64_t pause = retryPauseMs_;
  retry_ = what;
  retryDueMs_ = CurrentClock().NowMs() + pause;
  // The inner max keeps the pause from shrinking below retryFirstMs if retryMaxMs is configured
  // smaller.
  retryPauseMs_ = std::min(pause * 2, std::max(config_.retryMaxMs, config_.retryFirstMs));
  TraceLog(std::string(what == Retry::Connect ? "MQTT reconnect" : "MQTT subscribe again") + " in " +
               std::to_string(pause) + " ms",
           1);
  ArmRetryTimer();
}

void TAlarmPush::ArmRetryTimer() {
  // Wakes once when the try is due; a clock that runs otherwise than the
  // timer (a test's) is looked at again then.
  const int64_t left = retryDueMs_ - CurrentClock().NowMs();
  // An overdue try gives a negative remainder and is raised to 1 ms; the upper bound keeps the
  // value sensible if the clock has jumped back.
  retryTimer_.start(static_cast<int>(std::clamp<int64_t>(left, 1, config_.retryMaxMs + config_.retryFirstMs)));
}

void TAlarmPush::CheckRetry() {
  if (retry_ == Retry::None) {
    retryTimer_.stop();
    return;
  }
  if (CurrentClock().NowMs() < retryDueMs_) {
    ArmRetryTimer();
    return;
  }
  const Retry what = retry_;
  // Cleared before the try starts, because a try that fails at once calls RetryLater, and clearing
  // afterwards would wipe out the retry it has just scheduled.
  retry_ = Retry::None;
  retryTimer_.stop();
  if (what == Retry::Connect) {
    RetryNow();
  } else if (wanted_ && Connected()) {
    // A connection lost meanwhile has timed a new connection instead.
    TraceLog("MQTT subscribing again", 1);
    Subscribe();
  }
}

void TAlarmPush::RetryNow() {
  if (!wanted_ || Connected()) return;
  TraceLog("MQTT reconnecting url:" + config_.Url(), 1);
  // The returned bridge is ignored: the outcome arrives through the posted handlers, so the UI
  // thread is not held up.
  StartAttempt();
}

void TAlarmPush::mqttAlarmMQTTConnect() {
  TraceLog("------------- MQTT CONNECTED url:" + config_.Url(), 1);
  Subscribe();
}

void TAlarmPush::Subscribe() {
  if (!bridge_ || !bridge_->client) return;
  // The token is read anew on each call, so a repeated subscription uses the topic of the current
  // token.
  topic_ = BindCode(hooks_.token ? hooks_.token() : std::string());
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = &Bridge::OnSubscribeSuccess;
  opts.onFailure = &Bridge::OnSubscribeFailure;
  opts.context = bridge_.get();
  const int rc = MQTTAsync_subscribe(bridge_->client, topic_.c_str(), 0, &opts);
  if (rc != MQTTASYNC_SUCCESS) SubscribeFailed("subscribe not sent (" + std::to_string(rc) + ")");
}

void TAlarmPush::mqttAlarmMQTTSubscribe() {
  TraceLog("------MQTT Subscribe------", 1);
  // Heard again: the next failure is tried again soon.
  retryPauseMs_ = config_.retryFirstMs;
  if (retry_ == Retry::Subscribe) retry_ = Retry::None;
}

// A message that cannot be parsed is traced and dropped without touching the connection. An option
// whose hook is not set counts as unchecked.
void TAlarmPush::mqttAlarmMQTTPublish(const std::string& topic, const std::string& text) {
  // The topic is made from the access token and is all a listener needs to
  // read the account's alarms; it is not traced.
  (void)topic;
  TraceLog("MQTT- Topic:" + std::string(kMasked) + "--MSG:" + text, 1);
  std::string problem;
  std::optional<AlarmMessage> msg = ParseAlarmMessage(text, &problem);
  if (!msg) {
    TraceLog("MQTT message ignored: " + problem, 1);
    return;
  }
  if (hooks_.popupAlarmChecked && hooks_.popupAlarmChecked()) ShowPopup(*msg);
  if (hooks_.playAlarmAudioChecked && hooks_.playAlarmAudioChecked()) PlaySound();
}

void TAlarmPush::ShowPopup(const AlarmMessage& msg) {
  if (!popup_) return;
  const int64_t offset = hooks_.utcOffsetSeconds ? hooks_.utcOffsetSeconds() : GetUTCOffsetSeconds();
  const QString id = QString::fromUtf8(msg.orielid.data(), static_cast<qsizetype>(msg.orielid.size()));
  popup_->SetTitle(hooks_.cameraName ? hooks_.cameraName(msg.orielid) : QString());
  popup_->SetText(QString::fromStdString(FormatAlarmTime(msg.time, offset)) + "\r\n" + AlarmText(msg.warningMsg));
  // The device identifier travels as the URL, so that PopupURLClick gets it back and knows which
  // camera to open.
  popup_->SetURL(id);
  popup_->ShowPopUp();
}

void TAlarmPush::PlaySound() {
  const std::filesystem::path file = programFolder_ / "alarm.wav";
  std::error_code ec;
  // The error_code overload does not throw; a missing or unreadable file just means no sound, and
  // the option stays checked.
  if (!std::filesystem::is_regular_file(file, ec)) return;
  // The callback tests a QPointer instead of capturing this, so it does nothing if it runs after
  // the object has been destroyed.
  QPointer<TAlarmPush> self(this);
  sound_->Play(file, [self] {
    if (self && self->hooks_.uncheckPlayAlarmAudio) self->hooks_.uncheckPlayAlarmAudio();
  });
}

// Hooks that are not set count as "not visible" or as nothing to do. When the video window is
// already open, the click ends there, even if it shows the same device, so a second modal window
// is never started.
void TAlarmPush::PopupURLClick(const QString& url) {
  if (hooks_.broadcastVisible && hooks_.broadcastVisible()) return;
  const std::string id = url.toStdString();
  if (hooks_.popupVideoVisible && hooks_.popupVideoVisible()) {
    const std::string shown = hooks_.popupVideoId ? hooks_.popupVideoId() : std::string();
    if (shown != id && hooks_.popupVideoSwitchID) hooks_.popupVideoSwitchID(id);
    return;
  }
  if (hooks_.popupVideoShowModal)
    hooks_.popupVideoShowModal(id, 1, hooks_.cameraName ? hooks_.cameraName(id) : QString());
}

void TAlarmPush::wsClientAlarmDisconnect(const std::string& reason) {
  TraceLog("MQTT disconnect:" + reason, 1);
  TraceLog("MQTT alarms are not received until the push connection is made again", 1);
  // The new connection subscribes again by itself through mqttAlarmMQTTConnect, so only the
  // connection has to be timed.
  RetryLater(Retry::Connect);
}

// Traced where it is seen: the reason is what tells a broker that is down
// from one that refuses us.
void TAlarmPush::wsClientAlarmException(const std::string& message) { TraceLog("wsclient exception:" + message, 1); }

}  // namespace tessel
