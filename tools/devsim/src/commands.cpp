// The device commands of a connection: PTZ moves, two-way talk and the JSON
// set-up exchange.
#include <algorithm>

#include "nexaclient.h"
#include "session.hpp"

namespace devsim {

using namespace nexawire;

bool Session::onPtz(Reader& r, std::string& error) {
  uint32_t ch = r.u32();
  int32_t cmd = r.i32(), p1 = r.i32(), p2 = r.i32();
  if (!r.ok()) return malformed(error, "PTZ request");
  if (!loggedIn) return true;
  if (ch < static_cast<uint32_t>(dev->cfg.channels) && cmd >= NEXA_PTZ_UP && cmd <= NEXA_PTZ_RIGHT) {
    // Up/down move the band, left/right the bars, one step per command.
    auto step = [](std::atomic<int>& pos, int by, int lo, int hi) {
      int v = pos.load();
      pos = std::clamp(v + by, lo, hi);
    };
    if (cmd == NEXA_PTZ_UP || cmd == NEXA_PTZ_DOWN)
      step(dev->tilt[ch], cmd == NEXA_PTZ_UP ? -1 : 1, -2, 1);
    else
      step(dev->pan[ch], cmd == NEXA_PTZ_LEFT ? 1 : -1, -8, 8);
    // Have both streams at the new position encoded before the pacer asks.
    PtzPosition at{dev->pan[ch].load(), dev->tilt[ch].load()};
    sim.loopAt(*dev, static_cast<int>(ch), 0, at);
    sim.loopAt(*dev, static_cast<int>(ch), 1, at);
  }
  std::lock_guard lk(dev->mutex);
  auto& p = dev->stats["ptz"];
  p["count"] = p["count"].get<int>() + 1;
  p["last"] = {ch, cmd, p1, p2};
  return true;
}

bool Session::onTalkCall(const Header& h, Reader& r, std::string& error) {
  uint32_t ch = r.u32();
  if (!r.ok()) return malformed(error, "talk call");
  if (!delay()) return true;
  const DeviceConfig& cfg = dev->cfg;
  int32_t result = loggedIn && cfg.twoWayTalk && ch < static_cast<uint32_t>(cfg.channels) ? 0 : -1;
  {
    std::lock_guard lk(dev->mutex);
    auto& t = dev->stats["talk"];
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

// A block of the caller's sound: counted while a call is accepted, dropped
// otherwise.
bool Session::onTalkData(Reader& r, std::string& error) {
  r.i64();
  uint32_t rate = r.u32();
  r.u8();
  r.u8();
  r.f32();
  std::string codec = r.str(kMaxCodecLength);
  size_t n;
  r.rest(n);
  if (!r.ok() || n == 0) return malformed(error, "talk block");
  std::lock_guard lk(dev->mutex);
  auto& t = dev->stats["talk"];
  if (!t["active"].get<bool>()) return true;
  t["blocks"] = t["blocks"].get<int>() + 1;
  t["bytes"] = t["bytes"].get<int64_t>() + static_cast<int64_t>(n);
  t["last_size"] = n;
  t["codec"] = codec;
  t["sample_rate"] = rate;
  return true;
}

void Session::onTalkHangup() {
  std::lock_guard lk(dev->mutex);
  auto& t = dev->stats["talk"];
  t["hangups"] = t["hangups"].get<int>() + 1;
  t["active"] = false;
  sim.log("device " + dev->cfg.id + ": talk ended after " + std::to_string(t["blocks"].get<int>()) + " blocks");
}

bool Session::onSetup(const Header& h, const std::vector<uint8_t>& payload) {
  std::string request(payload.begin(), payload.end());
  if (!delay()) return true;
  std::string reply;
  if (dev->faults.echoSetup) {
    reply = request;
  } else {
    std::lock_guard lk(dev->mutex);
    reply = answerSetup(request, dev->cfg, dev->setup);
  }
  bump("setups");
  Writer w(MsgType::SetupReply, h.request);
  w.bytes(reply.data(), std::min(reply.size(), kMaxSetupPayload));
  send(w.finish());
  return true;
}

}  // namespace devsim
