/*
 * Puts a fake function table in place of the SDK for the life of one Sdk object, and supplies a
 * hand-driven clock. Worker calls enter through free functions that log themselves and then answer
 * from the script rules; tests push events the other way through the callbacks saved by Init. The
 * mutex guards the logs and the handle map and is not recursive, so it is released before a rule
 * or a callback runs. DriveClock sleepers register themselves, so that Advance can wake them and
 * WaitBlocked can tell when they are idle.
 */
#include "scripted_sdk.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2pconnect.h"

namespace scripted {

Sdk* Sdk::instance = nullptr;

namespace {

Sdk& S() { return *Sdk::instance; }
std::string Str(const char* s) { return s ? s : "(null)"; }

int Init(const nexa_callbacks_s* cb) {
  S().callbacks = *cb;
  return 0;
}

// Handles are made-up numbers, not addresses of anything: nextId starts at 0x1000 and grows by
// 0x10, so the first handle is 0x1010. The call is logged by hand because Record would lock the
// mutex already held here; throwAt is therefore not run for nexa_create.
nexa_handle_t Create(void* user) {
  std::lock_guard g(S().mutex);
  auto h = reinterpret_cast<nexa_handle_t>(S().nextId += 0x10);
  S().handles[h].user = user;
  S().lastHandle = h;
  S().calls.push_back({"nexa_create", "", tessel::NowMs(), h});
  return h;
}

int Connect(nexa_handle_t h, const char* id, const char* ip, int port) {
  S().Record("nexa_connect", Str(id) + "," + Str(ip) + "," + std::to_string(port), h);
  return S().connect(Str(id), Str(ip), port);
}

int Login(nexa_handle_t h, const char* user, const char* pw) {
  S().Record("nexa_login", Str(user) + "," + Str(pw), h);
  return S().login(Str(pw));
}

int Close(nexa_handle_t h) {
  S().Record("nexa_close", "", h);
  std::lock_guard g(S().mutex);
  // The entry stays in the map, so that UserOf can refuse callbacks for it and VoSend can count
  // late sends.
  S().handles[h].closed = true;
  return 0;
}

int OpenStream(nexa_handle_t h, int ch, int stream) {
  S().Record("nexa_open_stream", std::to_string(ch) + "," + std::to_string(stream), h);
  return 0;
}

int CloseStream(nexa_handle_t h, int ch, int stream) {
  S().Record("nexa_close_stream", std::to_string(ch) + "," + std::to_string(stream), h);
  return 0;
}

int Ptz(nexa_handle_t h, int ch, int cmd, int p1, int p2) {
  S().Record("nexa_ptz_ctrl",
             std::to_string(ch) + "," + std::to_string(cmd) + "," + std::to_string(p1) + "," + std::to_string(p2), h);
  return 0;
}

// Of the channels only the first is logged, or -1 for a null list: one channel 2 from 10 to 20
// with type 0 gives "1,2,10,20,0".
std::string Range(int n, const uint8_t* chs, int64_t st, int64_t et, int type) {
  return std::to_string(n) + "," + std::to_string(chs ? chs[0] : -1) + "," + std::to_string(st) + "," +
         std::to_string(et) + "," + std::to_string(type);
}

// The search handle is the device handle under another type, so a device has one search position,
// and starting again rewinds it.
nexa_search_t FindStart(nexa_handle_t h, int n, const uint8_t* chs, int64_t st, int64_t et, int type) {
  S().Record("nexa_rec_find_file_start", Range(n, chs, st, et, type), h);
  if (!S().searchStarts) return nullptr;
  std::lock_guard g(S().mutex);
  S().handles[h].nextBlock = 0;
  return reinterpret_cast<nexa_search_t>(h);
}

nexa_rec_files_s* FindNext(nexa_search_t s) {
  auto h = reinterpret_cast<nexa_handle_t>(s);
  S().Record("nexa_rec_find_file_next", "", h);
  std::lock_guard g(S().mutex);
  size_t& i = S().handles[h].nextBlock;
  if (i >= S().blocks.size()) return nullptr;
  // The pointer goes into blocks itself, so the vector must not change while a caller still reads
  // the entry.
  return &S().blocks[i++];
}

int FindStop(nexa_search_t s) {
  S().Record("nexa_rec_find_file_stop", "", reinterpret_cast<nexa_handle_t>(s));
  return 0;
}

nexa_playback_t PlayStart(nexa_handle_t h, int n, const uint8_t* chs, int64_t st, int64_t et, int type, int open) {
  S().Record("nexa_rec_play_start2", Range(n, chs, st, et, type) + "," + std::to_string(open), h);
  return S().playbackStarts ? reinterpret_cast<nexa_playback_t>(h) : nullptr;
}

int PlayStop(nexa_playback_t p) {
  S().Record("nexa_rec_play_stop", "", reinterpret_cast<nexa_handle_t>(p));
  return 0;
}

int VoCall(nexa_handle_t h, int ch) {
  S().Record("nexa_vop2p_call", std::to_string(ch), h);
  // The result arrives before the call returns, on the caller's own thread.
  if (S().callResult) S().TalkResult(h, *S().callResult);
  return 0;
}

int VoSend(nexa_handle_t h, const void* data, int size, int64_t ts, const char* codec, int rate, int width, int chans,
           float ratio) {
  S().Record("nexa_vop2p_send",
             std::to_string(size) + "," + std::to_string(ts) + "," + Str(codec) + "," + std::to_string(rate) + "," +
                 std::to_string(width) + "," + std::to_string(chans) + "," + std::to_string(ratio),
             h);
  std::lock_guard g(S().mutex);
  if (S().handles[h].closed) S().sendsOnClosed_++;
  const auto* p = static_cast<const uint8_t*>(data);
  S().sent.emplace_back(p, p + size);
  return 0;
}

int VoHangup(nexa_handle_t h) {
  S().Record("nexa_vop2p_hangup", "", h);
  return 0;
}

int Setup(nexa_handle_t h, const char* data, int len) {
  std::string req(data, static_cast<size_t>(len));
  S().Record("nexa_remote_setup", req, h);
  {
    std::lock_guard g(S().mutex);
    S().setupRequests.push_back(req);
  }
  // Runs after the lock is gone, since SetupAnswer locks again in UserOf. A scripted reply
  // therefore reaches the worker before nexa_remote_setup has returned.
  if (auto reply = S().setupReply(req)) S().SetupAnswer(h, *reply);
  return 0;
}

}  // namespace

Sdk::Sdk() {
  instance = this;
  // Filled by position: the order must match the members of TNexaSdkTable.
  table = TNexaSdkTable{Init,     Create,   Connect,   Login,    Close,  OpenStream, CloseStream, Ptz,  FindStart,
                        FindNext, FindStop, PlayStart, PlayStop, VoCall, VoSend,     VoHangup,    Setup};
  SetNexaSdk(&table);
  P2PConnectStartup();
}

Sdk::~Sdk() {
  SetNexaSdk(nullptr);
  instance = nullptr;
}

void Sdk::Record(const std::string& name, const std::string& args, nexa_handle_t h) {
  {
    std::lock_guard g(mutex);
    calls.push_back({name, args, tessel::NowMs(), h});
  }
  // Outside the lock, so a rule may itself ask Calls() or Count(); what it throws leaves through
  // the SDK function, after the call was logged.
  throwAt(name);
}

std::vector<Call> Sdk::Calls() {
  std::lock_guard g(mutex);
  return calls;
}

std::vector<Call> Sdk::Calls(const std::string& name) {
  std::lock_guard g(mutex);
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.name == name) out.push_back(c);
  return out;
}

size_t Sdk::Count(const std::string& name) { return Calls(name).size(); }

std::vector<std::vector<uint8_t>> Sdk::SentAudio() {
  std::lock_guard g(mutex);
  return sent;
}

std::vector<std::string> Sdk::SetupRequests() {
  std::lock_guard g(mutex);
  return setupRequests;
}

nexa_handle_t Sdk::LastHandle() {
  std::lock_guard g(mutex);
  return lastHandle;
}

namespace {
// Gives null for an unknown or closed handle, which makes the device-side methods below drop their
// event. The lock ends on return, so a callback is free to call the SDK again.
void* UserOf(Sdk& s, nexa_handle_t h) {
  std::lock_guard g(s.mutex);
  auto it = s.handles.find(h);
  return it == s.handles.end() || it->second.closed ? nullptr : it->second.user;
}
}  // namespace

void Sdk::LiveFrame(nexa_handle_t h, int type, const std::vector<uint8_t>& data, uint32_t channel, int64_t ts,
                    const char* codec) {
  if (void* u = UserOf(*this, h))
    callbacks.on_frame(h, u, type, data.data(), static_cast<int>(data.size()), channel, ts, 640, 360, 8000, 16, 1,
                       codec);
}

void Sdk::RecFrame(nexa_handle_t h, int type, const std::vector<uint8_t>& data, uint32_t channel, int64_t ts,
                   const char* codec) {
  if (void* u = UserOf(*this, h))
    callbacks.on_rec_frame(h, u, type, data.data(), static_cast<int>(data.size()), channel, ts, 640, 360, 8000, 16, 1,
                           0, codec);
}

void Sdk::Disconnected(nexa_handle_t h, int reason) {
  if (void* u = UserOf(*this, h)) callbacks.on_disconnect(h, u, reason);
}

void Sdk::TalkResult(nexa_handle_t h, int result) {
  if (void* u = UserOf(*this, h)) callbacks.on_talk_result(h, u, result);
}

void Sdk::SetupAnswer(nexa_handle_t h, const std::string& reply) {
  if (void* u = UserOf(*this, h)) callbacks.on_remote_setup(h, u, reply.data(), static_cast<int>(reply.size()));
}

}  // namespace scripted

// ---------------------------------------------------------------------------

DriveClock::DriveClock(int64_t startMs, int64_t unixSeconds) : now_(startMs), unixMs_(unixSeconds * 1000) {}

bool DriveClock::WaitUntil(std::mutex& m, std::condition_variable& cv, int64_t deadlineMs,
                           const std::function<bool()>& pred) {
  {
    std::unique_lock lk(m);
    if (pred()) return true;
    if (now_.load() >= deadlineMs) return false;
  }
  Waiter self{&m, &cv, deadlineMs, &pred};
  sleeps_.fetch_add(1);
  {
    // m is not held here: Advance and WaitBlocked lock reg_ first and then m, and the opposite
    // order could deadlock.
    std::lock_guard g(reg_);
    waiters_.push_back(&self);
  }
  regCv_.notify_all();
  bool result;
  {
    // The time is read again under m, so an Advance between registering and waiting is not missed.
    std::unique_lock lk(m);
    while (!(result = pred()) && now_.load() < deadlineMs) cv.wait(lk);
  }
  {
    // self lives on this stack, so it has to leave the list before the return.
    std::lock_guard g(reg_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  regCv_.notify_all();
  return result;
}

// Moves the time first, then notifies each sleeper under its own mutex, so that one between its
// check and its wait still gets the notice. Wall time is kept in milliseconds, so two steps of 500
// add up to one second.
void DriveClock::Advance(int64_t ms) {
  std::lock_guard g(reg_);
  now_ += ms;
  unixMs_ += ms;
  for (Waiter* w : waiters_) {
    std::lock_guard wl(*w->m);
    w->cv->notify_all();
  }
}

bool DriveClock::WaitBlocked(size_t n) {
  return WaitBlocked(n, [] { return false; });
}

bool DriveClock::WaitBlocked(size_t n, const std::function<bool()>& stop) {
  // Needs reg_ held. Sleepers whose deadline has come are left out, as they are about to wake even
  // if they are still in the list.
  auto blocked = [&] {
    size_t ahead = 0;
    for (Waiter* w : waiters_) {
      if (w->deadline <= now_.load()) continue;
      std::lock_guard wl(*w->m);
      if (!(*w->pred)()) ++ahead;
    }
    return ahead >= n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lk(reg_);
  while (!blocked()) {
    if (stop() || std::chrono::steady_clock::now() > end) return false;
    // A short slice: stop() changes without telling this clock.
    regCv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}
