// mqttpublisher.h - a second MQTT client for tests: connects over ws:// and
// publishes with QoS 0, each call waiting for its outcome.
#pragma once

#include <string>

class MqttPublisher {
 public:
  MqttPublisher() = default;
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Connects (MQTT 3.1.1, clean session) within timeoutMs.
  bool Connect(const std::string& url, int timeoutMs = 5000);
  // Publishes payload on topic and waits until it has been handed to the broker.
  bool Publish(const std::string& topic, const std::string& payload, int timeoutMs = 5000);
  void Disconnect();

 private:
  void* client_ = nullptr;
};
