/*
 * Wraps the callback-driven Paho client in blocking calls. Connect and Publish each pass a fresh
 * Outcome as the callback context, and a Paho callback fills it in while the caller waits with a
 * time limit. Connect comes first, because Publish returns false without a client; a failed
 * Connect leaves none behind.
 */
#include "mqttpublisher.h"

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// The outcome of one Paho call, awaited by the caller.
struct Outcome {
  std::mutex m;
  // Finish sets the flags under the mutex before it notifies, so a callback that runs before Wait
  // begins is not lost: the predicate sees done and returns at once.
  std::condition_variable cv;
  bool done = false;
  bool ok = false;

  void Finish(bool success) {
    std::lock_guard g(m);
    done = true;
    ok = success;
    cv.notify_all();
  }
  bool Wait(int timeoutMs) {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return done; });
    // A timeout leaves done false and so counts as failure, just like a reported error.
    return done && ok;
  }
  static void Success(void* ctx, MQTTAsync_successData*) { static_cast<Outcome*>(ctx)->Finish(true); }
  static void Failure(void* ctx, MQTTAsync_failureData*) { static_cast<Outcome*>(ctx)->Finish(false); }
};

// Numbers the clients of this process. Together with the process id it keeps client ids distinct,
// since an MQTT broker drops an existing session when another client connects with the same id.
std::atomic<int> counter{0};

// An outcome may arrive after a timed-out wait, so outcomes live as long as
// the test program.
Outcome* NewOutcome() {
  static std::mutex keepMutex;
  static std::vector<std::unique_ptr<Outcome>> keep;
  std::lock_guard g(keepMutex);
  // Each Outcome has its own heap allocation, so its address stays valid for Paho when the vector
  // grows.
  keep.push_back(std::make_unique<Outcome>());
  return keep.back().get();
}

}  // namespace

MqttPublisher::~MqttPublisher() { Disconnect(); }

bool MqttPublisher::Connect(const std::string& url, int timeoutMs) {
  Disconnect();
  MQTTAsync client = nullptr;
  const std::string id = "tessel-test-pub-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
  createOpts.MQTTVersion = MQTTVERSION_3_1_1;
  if (MQTTAsync_createWithOptions(&client, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                  &createOpts) != MQTTASYNC_SUCCESS)
    return false;
  client_ = client;
  Outcome* outcome = NewOutcome();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.cleansession = 1;
  opts.keepAliveInterval = 60;
  // Paho takes whole seconds, so the limit is rounded up: 1500 ms gives 2, and 200 ms gives 1
  // rather than 0.
  opts.connectTimeout = (timeoutMs + 999) / 1000;
  opts.onSuccess = &Outcome::Success;
  opts.onFailure = &Outcome::Failure;
  opts.context = outcome;
  if (MQTTAsync_connect(client, &opts) != MQTTASYNC_SUCCESS || !outcome->Wait(timeoutMs)) {
    Disconnect();
    return false;
  }
  return true;
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, int timeoutMs) {
  if (!client_) return false;
  Outcome* outcome = NewOutcome();
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = &Outcome::Success;
  opts.onFailure = &Outcome::Failure;
  opts.context = outcome;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = 0;
  msg.retained = 0;
  if (MQTTAsync_sendMessage(static_cast<MQTTAsync>(client_), topic.c_str(), &msg, &opts) != MQTTASYNC_SUCCESS)
    return false;
  return outcome->Wait(timeoutMs);
}

void MqttPublisher::Disconnect() {
  if (!client_) return;
  MQTTAsync client = static_cast<MQTTAsync>(client_);
  // Cleared before the teardown, so a second Disconnect, such as the destructor's, returns at the
  // check above.
  client_ = nullptr;
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
  opts.timeout = 1000;
  MQTTAsync_disconnect(client, &opts);
  MQTTAsync_destroy(&client);
}
