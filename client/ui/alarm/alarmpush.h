// alarmpush.h - alarm push: MQTT 3.1.1 carried on a plain WebSocket.
//
// After the cloud has bound the client as an alarm channel, the main window
// calls TAlarmPush::Connect(). The object connects to the push broker
// ("ws://<host>:<port>/mqtt", keep-alive 300 s, clean session, no user name,
// no last will), subscribes with QoS 0 to the account's topic (the lower-case
// MD5 of the access token) on every MQTT connection, and for each message
// shows the pop-up notification and plays the alarm sound, each when its
// option is checked.
//
// A lost connection, an attempt that failed and a refused subscription are
// traced with their reason and repaired: every Connect() (the main window
// calls it on each accepted alarm binding, that is after every device-list
// load) starts a new connection unless one is up, and besides, the next try
// starts on its own soon after the failure, with a pause that grows from
// retryFirstMs to retryMaxMs while the tries keep failing and starts small
// again once a subscription is confirmed. A refused subscription is asked
// for again on the same connection. The pauses run on the process clock
// (CurrentClock()); the timed tries do not wait on the UI thread.
//
// The MQTT client is Paho's asynchronous client; its threads only hand events
// over to the UI thread, where every handler below runs. Connect() itself waits
// on the UI thread (at most connectTimeoutMs on the current clock) until the
// connect attempt has an outcome; the events of that attempt are handled after
// it returns.
//
// Nothing of a message is used as a format, a path or a command: the device
// identifier only names a camera (through the GetCameraName hook) and goes back
// to the main window as the pop-up's URL.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alarmsound.h"
#include "popupnotifier.h"

namespace tessel {

// Where the push broker is. The host is a setting ("pushhost": a host name or
// address, optionally with ":port"); port and path are the service's.
struct AlarmPushConfig {
  std::string host = "push.orielcloud.com";
  int port = 8083;
  std::string path = "/mqtt";
  int keepAliveSeconds = 300;
  int64_t connectTimeoutMs = 10000;
  // The pause before the first try after a lost connection, a failed attempt
  // or a refused subscription; each further failure doubles it, up to
  // retryMaxMs. 0: no timed tries, only the next Connect().
  int64_t retryFirstMs = 1000;
  int64_t retryMaxMs = 5000;

  // "ws://host:port/path".
  std::string Url() const;

  // Reads "pushhost" over the defaults. A value that is not a plain host
  // name or IPv4 address with an optional port 1..65535 is refused (the
  // default stays) and described in *problem.
  static AlarmPushConfig FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                    std::string* problem = nullptr);
};

// One alarm as pushed: all three members are required.
struct AlarmMessage {
  std::string orielid;     // device identifier
  int64_t time = 0;        // Unix seconds, UTC
  std::string warningMsg;  // alarm text as the cloud words it
};

// Parses a pushed text. Returns nothing (and says why in *problem) for text
// that is not a JSON object, lacks orielid, time or warningMsg, or holds them
// with the wrong type: orielid and warningMsg must be strings, time an integer
// given as a JSON number or as a string of up to 12 digits, from 0 to the end
// of year 9999.
std::optional<AlarmMessage> ParseAlarmMessage(std::string_view text, std::string* problem = nullptr);

// "yyyy-MM-dd hh:nn:ss" (24-hour clock) of utcSeconds + offsetSeconds.
std::string FormatAlarmTime(int64_t utcSeconds, int64_t offsetSeconds);

// The alarm text shown: the two texts the cloud uses become their language
// texts (SCREENCHANGE, SOMEONEACTIVE); anything else is shown as received.
QString AlarmText(const std::string& warningMsg);

// What the main window supplies.
struct AlarmPushHooks {
  // The access token the topic is made from (read at each MQTT connection).
  std::function<std::string()> token;
  // GetCameraName: the caption of the first camera with that identifier,
  // empty when there is none.
  std::function<QString(const std::string& id)> cameraName;
  // The side panel's option check marks miPopupAlarmMsg and miPlayAlarmAudio.
  std::function<bool()> popupAlarmChecked;
  std::function<bool()> playAlarmAudioChecked;
  // Removes miPlayAlarmAudio's check mark (the settings file is not changed).
  std::function<void()> uncheckPlayAlarmAudio;
  // What a click on the pop-up (PopupURLClick) looks at and does: the
  // broadcast dialog's visibility; the pop-up video window's visibility and
  // device (mvID); switching that window to another device (SwitchID); and
  // showing it modally for a device on channel 1 with a caption.
  std::function<bool()> broadcastVisible;
  std::function<bool()> popupVideoVisible;
  std::function<std::string()> popupVideoId;
  std::function<void(const std::string& id)> popupVideoSwitchID;
  std::function<void(const std::string& id, int channel, const QString& caption)> popupVideoShowModal;
  // The local offset from UTC in seconds; GetUTCOffsetSeconds() when unset.
  std::function<int64_t()> utcOffsetSeconds;
};

class TAlarmPush : public QObject {
  Q_OBJECT
 public:
  // sound: the player of "alarm.wav" (mpAlarm); a TAlarmSoundPlayer when null.
  // programFolder: where "alarm.wav" is looked for; the program's folder when empty.
  TAlarmPush(AlarmPushConfig config, AlarmPushHooks hooks, std::unique_ptr<TAlarmSound> sound = nullptr,
             std::filesystem::path programFolder = {}, QObject* parent = nullptr);
  ~TAlarmPush() override;

  const AlarmPushConfig& Config() const { return config_; }

  // The pop-up notifier (mvPopup), created with this object. The main window
  // sets its vertical start position (SetStartY) when it is shown.
  TPopupNotifier* mvPopup() const { return popup_; }

  // Starts the push connection and waits for the attempt's outcome, at most
  // connectTimeoutMs. True when the connection is up. The outcome need not be
  // looked at: a failure has been traced. A call while the connection is up
  // does nothing and returns true; otherwise whatever is left of an earlier
  // connection is dropped and a new one is made.
  bool Connect();
  bool Connected() const;

  // Starts the try that is due on the current clock, if any; a timer calls
  // it when the pending try is due.
  void CheckRetry();

  // ---- handlers, on the UI thread ----
  // The connection (WebSocket and MQTT) was accepted: trace, subscribe.
  void mqttAlarmMQTTConnect();
  // The subscription was confirmed.
  void mqttAlarmMQTTSubscribe();
  // A message arrived on topic.
  void mqttAlarmMQTTPublish(const std::string& topic, const std::string& text);
  // The connection was lost: traced; the next attempt is timed.
  void wsClientAlarmDisconnect(const std::string& reason);
  // Something failed (an attempt, the subscription): traced with its reason.
  void wsClientAlarmException(const std::string& message);
  // OnURLClick of the pop-up: nothing while the broadcast dialog is shown;
  // else the pop-up video window switches to the device when it shows
  // another one, or opens for it when it is not shown.
  void PopupURLClick(const QString& url);

 private:
  struct Bridge;

  // Drops the current Paho client (its late events find no owner) and starts
  // a new connection attempt; the bridge of the attempt, null when it could
  // not be started.
  std::shared_ptr<Bridge> StartAttempt();
  // Retires a bridge: no more events, its Paho client destroyed.
  static void Retire(std::shared_ptr<Bridge> bridge);
  // What a timed try does.
  enum class Retry { None, Connect, Subscribe };

  // The attempt failed: traced, and the next one timed.
  void AttemptFailed(const std::string& message);
  // The subscription was refused or failed: traced, and asked for again.
  void SubscribeFailed(const std::string& message);
  // Times the next try of that kind after the current pause, which then grows.
  void RetryLater(Retry what);
  void ArmRetryTimer();
  void RetryNow();
  void Subscribe();
  void ShowPopup(const AlarmMessage& msg);
  void PlaySound();

  AlarmPushConfig config_;
  AlarmPushHooks hooks_;
  std::unique_ptr<TAlarmSound> sound_;
  std::filesystem::path programFolder_;
  QPointer<TPopupNotifier> popup_;
  std::shared_ptr<Bridge> bridge_;
  std::string topic_;
  bool wanted_ = false;        // Connect() was called: the connection is kept up
  Retry retry_ = Retry::None;  // the timed try pending
  int64_t retryDueMs_ = 0;     // when it is due, on the current clock
  int64_t retryPauseMs_ = 0;   // the pause before the next timed try
  QTimer retryTimer_;
};

}  // namespace tessel
