// Shared by the SDK tests: records every callback of the SDK and starts an
// in-process simulator on system-picked loopback ports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nexaclient.h"
#include "simulator.hpp"

namespace sdktest {

struct FrameRec {
  bool playback = false;
  int type = 0;
  int size = 0;
  uint32_t channel = 0;
  int64_t timestamp = 0;
  int width = 0, height = 0, rate = 0, sampleWidth = 0, sampleChannels = 0;
  uint32_t genTime = 0;
  std::string codec;
  std::vector<uint8_t> data;  // kept for key and audio frames only
};

// Everything the SDK reported for one handle (its user context).
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<FrameRec> frames;
  std::vector<int> disconnects;
  std::vector<int> talkResults;
  std::vector<int> playStarts;
  std::vector<std::string> setupReplies;
  // Runs on the SDK's thread, with the frame's bytes as the SDK passed them.
  std::function<void(const FrameRec &, const void *data)> onFrame;

  // Waits until pred() holds (checked under the lock); false after ms.
  bool waitFor(const std::function<bool()> &pred, int ms = 10000);
  size_t count(bool playback, int type = -1);
};

// A fresh Events that lives until the process ends: the SDK may finish a
// callback already under way after nexa_close, so a test must not reuse
// the memory of a closed handle's Events.
Events &newEvents();

// Installs the recording callbacks (once per process).
void installCallbacks();

// A handle whose callbacks land in `events`; closed on destruction.
struct Handle {
  explicit Handle(Events &e) : h(nexa_create(&e)) {}
  ~Handle() { nexa_close(h); }
  nexa_handle_t h;
};

// The simulator of a test, with NEXA_RELAY pointing at its relay.
std::unique_ptr<devsim::Simulator> startSimulator(const std::string &json);

// Sends a set-up request and waits for its reply; empty on no reply.
std::string setupExchange(nexa_handle_t h, Events &e, const std::string &request);

}  // namespace sdktest
