// The device commands of a connection: PTZ moves, two-way talk and the JSON
// set-up exchange.
#include <algorithm>

#include "nexaclient.h"
#include "session.hpp"

namespace devsim {

using namespace nexawire;

namespace {

// The head's position after one step of a command, within its limits; false
// for a command that moves nothing.
bool stepped(int command, PtzPosition& at) {
  switch (command) {
    case NEXA_PTZ_UP: at.tilt = std::min(at.tilt + 1, PtzPosition::kTiltMax); return true;
    case NEXA_PTZ_DOWN: at.tilt = std::max(at.tilt - 1, PtzPosition::kTiltMin); return true;
    case NEXA_PTZ_LEFT: at.pan = std::max(at.pan - 1, PtzPosition::kPanMin); return true;
    case NEXA_PTZ_RIGHT: at.pan = std::min(at.pan + 1, PtzPosition::kPanMax); return true;
    case NEXA_PTZ_ZOOM_IN: at.zoom = std::min(at.zoom + 1, PtzPosition::kZoomMax); return true;
    case NEXA_PTZ_ZOOM_OUT: at.zoom = std::max(at.zoom - 1, PtzPosition::kZoomMin); return true;
    default: return false;
  }
}

}  // namespace

bool Simulator::ptzStep(DeviceState& d, uint32_t channel, int command, bool held) {
  PtzPosition at;
  {
    std::lock_guard lk(d.ptzMutex);
    // A held command steps only while it still moves the head: once a stop
    // is through, nothing moves.
    if (held && d.moving[channel].load() != command) return false;
    at = d.position(channel);
    const bool move = stepped(command, at);
    if (!held) d.moving[channel] = move ? command : 0;
    if (!move) return false;
    d.pan[channel] = at.pan;
    d.tilt[channel] = at.tilt;
    d.zoom[channel] = at.zoom;
  }
  // Have both streams at the new position encoded before the pacer asks.
  loopAt(d, static_cast<int>(channel), 0, at);
  loopAt(d, static_cast<int>(channel), 1, at);
  return true;
}

// A move command steps the head at once and keeps it moving on this
// connection's pacer; the stop command (or any that moves nothing) stops it.
bool Session::onPtz(Reader& r, std::string& error) {
  uint32_t ch = r.u32();
  int32_t cmd = r.i32(), p1 = r.i32(), p2 = r.i32();
  if (!r.ok()) return malformed(error, "PTZ request");
  if (!loggedIn) return true;
  if (ch < static_cast<uint32_t>(dev->cfg.channels)) {
    const bool move = sim.ptzStep(*dev, ch, cmd, false);
    {
      std::lock_guard lk(mutex);
      if (move)
        moves[ch] = Motion{cmd, Clock::now() + kPtzStepPeriod};
      else
        moves.erase(ch);
      streamsChanged = true;
    }
    cv.notify_all();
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
