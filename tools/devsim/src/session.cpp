// A device connection: the greeting, the request loop, the dispatch of each
// request, sign-in and the opening and closing of live streams.
#include "session.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace devsim {

using namespace nexawire;
using nlohmann::json;

namespace {
// Milliseconds passed to setRecvTimeout for the greeting only; run() sets the limit to 0 once
// greet() has succeeded.
constexpr int kHelloTimeoutMs = 10000;
}  // namespace

// Takes the device's mutex itself, so call it holding neither that mutex nor, by the lock order, a
// session's. The key must already hold a number: get<int>() throws on the null that operator[]
// creates for a new key.
void Session::bump(const char* key) {
  std::lock_guard lk(dev->mutex);
  dev->stats[key] = dev->stats[key].get<int>() + 1;
}

// Reads the greeting and answers it; true once the device took the
// connection, which is then counted and listed among its sessions.
bool Session::greet() {
  Header h;
  std::vector<uint8_t> payload;
  std::string error;
  setRecvTimeout(fd, kHelloTimeoutMs);
  if (readMessage(fd, h, payload, error) != 1 || h.type != static_cast<uint8_t>(MsgType::Hello)) {
    sim.log("connection closed before a valid greeting" + (error.empty() ? "" : ": " + error));
    return false;
  }
  Reader r(payload.data(), payload.size());
  r.u32();
  std::string id = r.str(kMaxIdLength);
  if (!r.ok()) return false;
  // Through the relay the greeting names the device; on a device's own port
  // it may name none, but not another.
  dev = direct;
  // Without a direct device the id decides, and a device not set up for the relay is treated like
  // an unknown one.
  if (!dev) {
    dev = sim.find(id);
    if (dev && !dev->cfg.relay) dev = nullptr;
  } else if (!id.empty() && strcasecmp(id.c_str(), dev->cfg.id.c_str()) != 0) {
    dev = nullptr;
  }
  // Reads dev when called, not when defined: with no device it reports 0 channels and an empty
  // model beside the status.
  auto answer = [&](int32_t status) {
    Writer w(MsgType::HelloAck, h.request);
    w.i32(status).u32(dev ? static_cast<uint32_t>(dev->cfg.channels) : 0).str(dev ? dev->cfg.model : "");
    send(w.finish());
  };
  if (!dev) {
    sim.log("relay: unknown device " + id);
    answer(-5);
    return false;
  }
  // A refusal closes without any answer, whereas a failed connect below still answers -5.
  if (dev->faults.refuse) {
    sim.log("device " + dev->cfg.id + ": connection refused (fault)");
    bump("connects_refused");
    return false;
  }
  // Each connection takes one from the count, even when several arrive together: a lost exchange
  // reloads n and tries again until it reaches 0. With a count of 2, two connections fail and the
  // next passes.
  for (int n = dev->faults.failConnects.load(); n > 0;)
    if (dev->faults.failConnects.compare_exchange_weak(n, n - 1)) {
      sim.log("device " + dev->cfg.id + ": connect failed (fault)");
      bump("connects_refused");
      answer(-5);
      return false;
    }
  if (!delay()) return false;
  {
    // Counted in place, since bump() would lock this same mutex again. From here on greet()
    // returns true, so run() gets to the erase that matches this insert.
    std::lock_guard lk(dev->mutex);
    dev->sessions.insert(this);
    dev->stats["connections"] = dev->stats["connections"].get<int>() + 1;
  }
  sim.log("device " + dev->cfg.id + ": connected");
  // A sleeping camera is woken by the connection made to it.
  if (dev->faults.asleep.exchange(false)) {
    sim.log("device " + dev->cfg.id + ": woken");
    bump("wakeups");
  }
  answer(0);
  return true;
}

// Runs the connection from greeting to clean-up on the calling thread, with the pacer on a second
// one. A failed greeting returns before the pacer starts or the session is listed, so there is
// nothing to undo.
void Session::run() {
  if (!greet()) return;
  setRecvTimeout(fd, 0);
  pacer = std::thread([this] { pace(); });
  Header h;
  std::vector<uint8_t> payload;
  std::string error;
  for (;;) {
    int rc = readMessage(fd, h, payload, error);
    // Only -2 is logged as an error; other results than 1 end the loop quietly.
    if (rc != 1) {
      if (rc == -2) sim.log("device " + name() + ": closing connection: " + error);
      break;
    }
    if (!handle(h, payload, error)) {
      sim.log("device " + name() + ": closing connection: " + error);
      break;
    }
  }
  // Must come before the join: it sets closing and wakes the pacer, which would otherwise wait on.
  // After the join, moves can be read without the lock.
  shut();
  pacer.join();
  // A head this connection kept moving stops with it.
  for (auto& [ch, m] : moves) {
    // A copy, because a failed exchange overwrites its expected value. The channel is cleared only
    // while it still runs this command; a different one set meanwhile is left alone.
    int command = m.command;
    dev->moving[ch].compare_exchange_strong(command, 0);
  }
  {
    std::lock_guard lk(dev->mutex);
    dev->sessions.erase(this);
    auto& t = dev->stats["talk"];
    t["active"] = false;
  }
  // Called after the erase, so that this session's streams drop out of the list, and outside the
  // block, because it locks the device's mutex itself.
  updateOpenStreams();
  sim.log("device " + dev->cfg.id + ": disconnected");
}

// Rebuilds the whole list from the device's sessions as [channel, stream] pairs, such as [0, 1]
// for the sub stream of channel 0. It locks the device and then each session in turn, so the
// caller may hold neither lock.
void Session::updateOpenStreams() {
  json open = json::array();
  std::lock_guard lk(dev->mutex);
  for (Session* s : dev->sessions) {
    std::lock_guard sl(s->mutex);
    for (const auto& [key, l] : s->live) open.push_back({key.first, key.second});
  }
  dev->stats["open_streams"] = open;
}

// A false result makes run() log the error and close the connection, so handlers return true for
// requests they merely turn down. The reader points into payload, which must outlive the call.
bool Session::handle(const Header& h, const std::vector<uint8_t>& payload, std::string& error) {
  Reader r(payload.data(), payload.size());
  auto type = static_cast<MsgType>(h.type);
  switch (type) {
    case MsgType::Login: return onLogin(h, r, error);
    case MsgType::OpenStream:
    case MsgType::CloseStream: return onStream(type, r, error);
    case MsgType::Ptz: return onPtz(r, error);
    case MsgType::FindStart: return onFindStart(h, r, error);
    case MsgType::FindNext: return onFindNext(h, r, error);
    case MsgType::FindStop:
    case MsgType::PlayStop: return onStop(type, r, error);
    case MsgType::PlayStart: return onPlayStart(h, r, error);
    case MsgType::TalkCall: return onTalkCall(h, r, error);
    case MsgType::TalkData: return onTalkData(r, error);
    case MsgType::TalkHangup: onTalkHangup(); return true;
    case MsgType::Setup: return onSetup(h, payload);
    default: error = "unexpected message type " + std::to_string(h.type); return false;
  }
}

bool Session::onLogin(const Header& h, Reader& r, std::string& error) {
  std::string user = r.str(kMaxTextLength), password = r.str(kMaxTextLength);
  if (!r.ok()) return malformed(error, "sign-in");
  // False here means the session is closing; true is still returned, as there is no error to
  // report.
  if (!delay()) return true;
  const DeviceConfig& cfg = dev->cfg;
  bool ok = !dev->faults.rejectPassword && user == "admin" && password == cfg.password;
  // A failed sign-in also ends an earlier successful one. The connection stays open, so the client
  // can try again.
  loggedIn = ok;
  bump(ok ? "logins" : "login_failures");
  sim.log("device " + cfg.id + (ok ? ": signed in" : ": wrong password"));
  Writer w(MsgType::LoginAck, h.request);
  w.i32(ok ? 0 : -20);
  send(w.finish());
  return true;
}

// Opens or closes a live stream of a channel; the channel's sound runs while
// any of its streams is open.
bool Session::onStream(MsgType type, Reader& r, std::string& error) {
  uint32_t ch = r.u32(), stream = r.u32();
  if (!r.ok()) return malformed(error, "stream request");
  // Such a request is dropped without an answer and the connection stays up. The channel check
  // also keeps the loop lookups below in range.
  if (!loggedIn || ch >= static_cast<uint32_t>(dev->cfg.channels) || stream > 1) return true;
  {
    std::lock_guard lk(mutex);
    auto key = std::make_pair(ch, static_cast<uint8_t>(stream));
    if (type == MsgType::OpenStream) {
      const Clock::time_point now = Clock::now();
      // Being due now, the first frame goes out in the pacer's next pass. Opening a stream that is
      // already open replaces its entry, restarting both the loop and the relay's time limit.
      Live l{ch, static_cast<uint8_t>(stream), stream == 0 ? dev->mainLoops[ch] : dev->subLoops[ch], 0, now, now};
      live[key] = l;
      // Sound already running keeps its clock and position when the channel's other stream opens.
      if (dev->audio && !audio.count(ch)) audio[ch] = Audio{Clock::now(), 0};
      streamsChanged = true;
    } else {
      live.erase(key);
      // With streams 0 and 1 of channel 2 open, closing 1 keeps the sound; closing 0 as well
      // removes it.
      bool any = false;
      for (const auto& [k, l] : live) any = any || k.first == ch;
      if (!any) audio.erase(ch);
    }
  }
  cv.notify_all();
  // Only after the session's lock is released, since this takes the device's mutex first and then
  // locks this session again.
  updateOpenStreams();
  return true;
}

}  // namespace devsim
