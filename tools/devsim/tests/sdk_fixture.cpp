/*
 * Turns the SDK's C callbacks into lists that a test can wait on. The user pointer of a callback
 * is the Events address given to nexa_create; the callback appends to that Events under its mutex
 * and then wakes the waiters in waitFor. A test reads the lists with the mutex held, or inside a
 * waitFor predicate, which already holds it. installCallbacks and startSimulator belong before the
 * first connection, since the latter puts the relay's address into the environment.
 */
#include "sdk_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>

namespace sdktest {

bool Events::waitFor(const std::function<bool()>& pred, int ms) {
  std::unique_lock lk(mutex);
  return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
}

// Takes no lock: waitFor predicates call it with the mutex held, and a std::mutex must not be
// locked twice by one thread. A negative type matches every frame, and type 2 matches every frame
// whose type is not 0.
size_t Events::count(bool playback, int type) {
  size_t n = 0;
  for (const auto& f : frames)
    if (f.playback == playback && (type < 0 || f.type == type || (type == 2 && f.type != 0))) ++n;
  return n;
}

namespace {

Events& ev(void* user) { return *static_cast<Events*>(user); }

template <class F>
void record(void* user, F&& change) {
  Events& e = ev(user);
  {
    std::lock_guard lk(e.mutex);
    change(e);
  }
  e.cv.notify_all();
}

void addFrame(void* user, FrameRec f, const void* data) {
  Events& e = ev(user);
  if (f.type != NEXA_FRAME_VIDEO)
    f.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + f.size);
  // Runs before the frame is listed and with the mutex free, so the hook may lock it, and whatever
  // it stores is there once the frame is seen.
  if (e.onFrame) e.onFrame(f, data);
  record(user, [&](Events& ev) { ev.frames.push_back(std::move(f)); });
}

void onDisconnect(nexa_handle_t, void* user, int reason) {
  record(user, [&](Events& e) { e.disconnects.push_back(reason); });
}

void onFrame(nexa_handle_t, void* user, int type, const void* data, int size, uint32_t channel, int64_t ts, int w,
             int h, int rate, int sw, int sc, const char* codec) {
  FrameRec f{false, type, size, channel, ts, w, h, rate, sw, sc, 0, codec, {}};
  addFrame(user, std::move(f), data);
}

void onRecFrame(nexa_handle_t, void* user, int type, const void* data, int size, uint32_t channel, int64_t ts, int w,
                int h, int rate, int sw, int sc, uint32_t gen, const char* codec) {
  FrameRec f{true, type, size, channel, ts, w, h, rate, sw, sc, gen, codec, {}};
  addFrame(user, std::move(f), data);
}

void onPlayStart(nexa_handle_t, void* user, int number) {
  record(user, [&](Events& e) { e.playStarts.push_back(number); });
}

void onTalk(nexa_handle_t, void* user, int result) {
  record(user, [&](Events& e) { e.talkResults.push_back(result); });
}

void onSetup(nexa_handle_t, void* user, const char* data, int len) {
  std::string s(data, static_cast<size_t>(len));
  record(user, [&](Events& e) { e.setupReplies.push_back(s); });
}

}  // namespace

Events& newEvents() {
  static auto* all = new std::deque<Events>;  // never freed: SDK threads may outlive main()
  return all->emplace_back();
}

void installCallbacks() {
  nexa_callbacks_s cb{};
  cb.on_disconnect = onDisconnect;
  cb.on_frame = onFrame;
  cb.on_rec_play_start = onPlayStart;
  cb.on_rec_frame = onRecFrame;
  cb.on_talk_result = onTalk;
  cb.on_remote_setup = onSetup;
  nexa_init(&cb);
}

std::unique_ptr<devsim::Simulator> startSimulator(const std::string& json) {
  devsim::SimConfig cfg;
  std::string error;
  if (!devsim::parseConfig(json, static_cast<int64_t>(std::time(nullptr)), cfg, error)) {
    ADD_FAILURE() << "config: " << error;
    return nullptr;
  }
  cfg.relayPort = 0;
  auto sim = std::make_unique<devsim::Simulator>(cfg);
  if (!sim->start(error)) {
    ADD_FAILURE() << "start: " << error;
    return nullptr;
  }
  std::string relay = "127.0.0.1:" + std::to_string(sim->relayPort());
  // Only a started simulator knows its port, because relayPort 0 lets the system pick one.
  setenv("NEXA_RELAY", relay.c_str(), 1);
  return sim;
}

std::string setupExchange(nexa_handle_t h, Events& e, const std::string& request) {
  size_t before;
  {
    std::lock_guard lk(e.mutex);
    // The list keeps older replies, so the answer to this request is the one at index `before`;
    // two exchanges at once on one Events would mix them up.
    before = e.setupReplies.size();
  }
  if (nexa_remote_setup(h, request.data(), static_cast<int>(request.size())) != 0) return {};
  if (!e.waitFor([&] { return e.setupReplies.size() > before; })) return {};
  std::lock_guard lk(e.mutex);
  return e.setupReplies[before];
}

}  // namespace sdktest
