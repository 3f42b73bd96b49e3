/*
 * Shares one SDK handle per device among the cameras that use it. The manager finds or makes the
 * connector for an identifier; a camera joins its list there, then connects, signs in and opens
 * streams through it, and leaves with close, the last one out ending the handle. Commands on a
 * device run one at a time under FLock, while talk data takes only FSendLock and the camera list
 * has its own FListLock. In the other direction the SDK's callbacks pass the callback gate and are
 * handed to the cameras they concern. P2PConnectStartup has to run first.
 */
#include "p2pconnect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <unordered_map>

#include "clock.h"
#include "tracelog.h"

using tessel::TraceLog;

// Held around making and closing handles and around the manager's list. Connect and close take it
// while they hold a connector's FLock, so code holding it must not wait for an FLock: the two
// orders together could deadlock. GetConnector therefore goes no further than the connector's
// FListLock.
std::recursive_mutex GlobalSdkLock;
std::atomic<int> ThreadIndexCounter{0};
std::atomic<int> ConnectDelay{0};
TNexaConnectorManager* ConnectorManager = nullptr;

// The wait after the given number of failures in a row. Up to and including kFailuresUntilOffline
// it is the short pause; one failure more gives kOfflineFirstPauseMs, and each further one doubles
// it, so three more give four times that. The loop stops once the maximum is reached, which keeps
// a large count from overflowing the pause, and the last doubling is cut back to the maximum.
int64_t RetryPauseMs(int failures) {
  if (failures <= kFailuresUntilOffline) return kRetryPauseMs;
  int64_t pause = kOfflineFirstPauseMs;
  for (int n = kFailuresUntilOffline + 1; n < failures && pause < kOfflineMaxPauseMs; ++n) pause *= 2;
  return std::min(pause, kOfflineMaxPauseMs);
}

void GlobalEnter(const std::string& who) {
  TraceLog("Global ----" + who + " ---- enter lock", 0);
  GlobalSdkLock.lock();
}

void GlobalLeave(const std::string& who) {
  GlobalSdkLock.unlock();
  TraceLog("Global ----" + who + " ---- enter Leave", 0);
}

namespace {

// Holds GlobalSdkLock for a scope, with the helpers' trace lines.
class GlobalGuard {
 public:
  explicit GlobalGuard(std::string who) : who_(std::move(who)) { GlobalEnter(who_); }
  ~GlobalGuard() { GlobalLeave(who_); }
  GlobalGuard(const GlobalGuard&) = delete;
  GlobalGuard& operator=(const GlobalGuard&) = delete;

 private:
  std::string who_;
};

// The address and port parts of an identifier "address:port": split at
// colons, empty parts dropped, leading blanks of a part skipped.
std::vector<std::string> SplitAddress(const std::string& id) {
  // "host: 8000" gives "host" and "8000", and "host:" gives only "host". Blanks at the end of a
  // part stay. Setting colon to the end of the text for the last part moves pos past the end,
  // which ends the loop.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= id.size()) {
    size_t colon = id.find(':', pos);
    if (colon == std::string::npos) colon = id.size();
    std::string part = id.substr(pos, colon - pos);
    size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? std::string() : part.substr(first);
    if (!part.empty()) parts.push_back(part);
    pos = colon + 1;
  }
  return parts;
}

int PortOf(const std::string& text) {
  int port = 0;
  // The whole text must be a number that fits an int: "8000" gives 8000, while "80x", "8000 " with
  // its trailing blank, or a number too large for an int gives 10000.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 10000;
  return port;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The connectors the SDK's callbacks may reach, with the number of
// callbacks running on each. The SDK may still be inside a callback of a
// device after nexa_close on it has returned (its threads end on their own,
// unjoined), so a connector that goes is first shut here, then waits until
// its running callbacks have left; a callback for a connector that is shut
// or gone is dropped before it touches it. Never destroyed: a callback that
// comes late at process exit still finds it.
class TCallbackGate {
 public:
  void Open(const TNexaConnector* c) {
    std::lock_guard g(FLock);
    FConnectors[c] = TState{};
  }
  // False when the connector takes no callbacks (shut, or not known).
  bool Enter(const TNexaConnector* c) {
    // The look-up and the count are one step under the lock. Once Shut has returned, a callback
    // has either been counted, and Drain waits for it, or it is refused here.
    std::lock_guard g(FLock);
    auto it = FConnectors.find(c);
    if (it == FConnectors.end() || it->second.shut) return false;
    ++it->second.running;
    return true;
  }
  void Leave(const TNexaConnector* c) {
    std::lock_guard g(FLock);
    // The entry is sure to exist: Drain erases it only at a count of zero, and the caller's Enter
    // still counts. Drain is the one waiter and comes after Shut, so waking is needed only for a
    // shut connector.
    auto it = FConnectors.find(c);
    if (--it->second.running == 0 && it->second.shut) FLeft.notify_all();
  }
  // No callback enters from now on.
  void Shut(const TNexaConnector* c) {
    std::lock_guard g(FLock);
    FConnectors[c].shut = true;
  }
  // Waits until the shut connector's running callbacks have left, and
  // forgets it.
  void Drain(const TNexaConnector* c) {
    std::unique_lock g(FLock);
    // Call after Shut. Without it new callbacks could keep entering, and Leave would not signal
    // the last one going. The wait and the erase share one hold of the lock, so the count cannot
    // change between them.
    FLeft.wait(g, [&] { return FConnectors[c].running == 0; });
    FConnectors.erase(c);
  }

 private:
  struct TState {
    int running = 0;
    bool shut = false;
  };
  std::mutex FLock;
  std::condition_variable FLeft;
  std::unordered_map<const TNexaConnector*, TState> FConnectors;
};

TCallbackGate& CallbackGate() {
  static TCallbackGate* const gate = new TCallbackGate;
  return *gate;
}

// Runs a callback of the SDK on the connector it names, unless that
// connector is shut or gone.
template <class F>
void Deliver(void* user, F&& callback) {
  // The user pointer is the connector passed to nexa_create. Until Enter accepts it, it serves
  // only as a key to look up and is not dereferenced, since the object may already be destroyed.
  auto* conn = static_cast<TNexaConnector*>(user);
  if (conn == nullptr || !CallbackGate().Enter(conn)) return;
  // Leaving in a destructor keeps the count right even when the callback throws; a count left too
  // high would make the connector's destructor wait forever.
  struct Leave {
    TNexaConnector* conn;
    ~Leave() { CallbackGate().Leave(conn); }
  } leave{conn};
  callback(*conn);
}

void CbDisconnect(nexa_handle_t, void* user, int reason) {
  Deliver(user, [&](TNexaConnector& c) { c.DoDisconnect(reason); });
}

void CbFrame(nexa_handle_t, void* user, int type, const void* data, int size, uint32_t channel, int64_t ts, int w,
             int h, int rate, int sw, int sc, const char* codec) {
  Deliver(user,
          [&](TNexaConnector& c) { c.DoFrame(false, type, data, size, channel, ts, w, h, rate, sw, sc, 0, codec); });
}

void CbRecPlayStart(nexa_handle_t, void*, int number) { TraceLog("OnRecPlayStart----" + std::to_string(number), 0); }

void CbRecFrame(nexa_handle_t, void* user, int type, const void* data, int size, uint32_t channel, int64_t ts, int w,
                int h, int rate, int sw, int sc, uint32_t gen, const char* codec) {
  Deliver(user,
          [&](TNexaConnector& c) { c.DoFrame(true, type, data, size, channel, ts, w, h, rate, sw, sc, gen, codec); });
}

void CbTalkResult(nexa_handle_t, void* user, int result) {
  Deliver(user, [&](TNexaConnector& c) { c.DoTalkResult(result); });
}

void CbRemoteSetup(nexa_handle_t, void* user, const char* data, int length) {
  Deliver(user, [&](TNexaConnector& c) { c.DoRemoteSetup(data, length); });
}

nexa_callbacks_s MakeCallbacks() {
  nexa_callbacks_s cb{};
  cb.on_disconnect = CbDisconnect;
  cb.on_frame = CbFrame;
  cb.on_rec_play_start = CbRecPlayStart;
  cb.on_rec_frame = CbRecFrame;
  cb.on_talk_result = CbTalkResult;
  cb.on_remote_setup = CbRemoteSetup;
  return cb;
}

}  // namespace

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

const nexa_callbacks_s& NexaCallbacks() {
  // Static, so the table whose address goes to nexa_init keeps that address and its contents after
  // startup.
  static const nexa_callbacks_s cb = MakeCallbacks();
  return cb;
}

void P2PConnectStartup() {
  // The SDK is initialised with the callbacks before the manager is published, so whoever finds
  // ConnectorManager set can create handles at once. The manager is a function static: it is built
  // on the first call and destroyed at process exit, which closes the handles still open.
  NexaSdk().nexa_init(&NexaCallbacks());
  static TNexaConnectorManager manager;
  ConnectorManager = &manager;
}

// ---------------------------------------------------------------------------

TNexaConnector::TNexaConnector(const std::string& id) : FID(id) { CallbackGate().Open(this); }

TNexaConnector::~TNexaConnector() {
  // Shut before the handle is closed, so that callbacks the SDK still sends during or after
  // nexa_close are dropped instead of entering an object that is going away.
  CallbackGate().Shut(this);
  {
    // Without the enter and leave trace lines: at process exit the trace
    // sink may be gone already.
    std::lock_guard lock(FLock);
    std::lock_guard global(GlobalSdkLock);
    CloseHandleLocked(FID);
  }
  // Outside the block above on purpose: a callback already inside SetIsConnected needs FLock to
  // finish, so draining with the lock held could wait for ever.
  CallbackGate().Drain(this);
}

std::string TNexaConnector::Caption() const {
  std::lock_guard g(const_cast<std::mutex&>(FListLock));
  return FCaption;
}

void TNexaConnector::SetCaption(const std::string& caption) {
  std::lock_guard g(FListLock);
  FCaption = caption;
}

void TNexaConnector::EnterLock(const std::string& text) {
  // Traced before the lock is taken, so a thread stuck waiting shows as an enter line with no
  // leave line. LeaveLock likewise traces after unlocking, which keeps the trace call out of the
  // locked stretch.
  TraceLog(text, 0);
  FLock.lock();
}

void TNexaConnector::LeaveLock(const std::string& text) {
  FLock.unlock();
  TraceLog(text, 0);
}

std::string TNexaConnector::PrefixOf(TNexaConnectorClient* camera) const {
  return camera ? camera->OSDString() : Caption();
}

namespace {
// Runs one SDK wrapper under the connector's lock with its enter and leave
// lines; the leave also when the call throws.
template <class Enter, class Leave, class F>
auto Locked(Enter enter, Leave leave, const std::string& prefix, const char* name, F&& call) {
  // The caller has worked out the prefix before this point, so the short FListLock inside
  // Caption() is released again before FLock is taken. The result of call() is formed before Exit
  // runs, so it is still produced under the lock.
  enter(prefix + " " + name + " enter");
  struct Exit {
    Leave leave;
    std::string text;
    ~Exit() { leave(text); }
  } exit{leave, prefix + " " + name + " leave"};
  return call();
}
}  // namespace

// The body becomes the return expression of a lambda. One with several statements is written as a
// lambda called in place and put in extra parentheses, because the preprocessor would otherwise
// split it at commas inside braces or brackets, such as those in {channel, stream}.
#define NEXA_LOCKED(prefix, name, body)                                                                                \
  Locked([this](const std::string& t) { EnterLock(t); }, [this](const std::string& t) { LeaveLock(t); }, prefix, name, \
         [&] { return body; })

int TNexaConnector::Connect(TNexaConnectorClient* camera) {
  const std::string title = PrefixOf(camera);
  EnterLock(title + " TNexaConnector.Connect enter");
  int result;
  try {
    result = ConnectLocked(camera, title);
  } catch (...) {
    TraceLog(title + " TNexaConnector.Connect exception: " + ExceptionText(std::current_exception()), 1);
    result = -1;
  }
  LeaveLock(title + " TNexaConnector.Connect Leave");
  return result;
}

// The earliest time for the next real attempt, or 0 when one may be made now. With exactly
// kFailuresUntilOffline failures it is the last failure plus the short pause; from the next
// failure on the longer offline pauses apply. It reads only atomics, so it needs no lock.
int64_t TNexaConnector::RetryAtMs() const {
  const int failures = FConnectFailCount.load();
  if (failures < kFailuresUntilOffline) return 0;
  return FLastFailMs.load() + RetryPauseMs(failures);
}

int TNexaConnector::ConnectLocked(TNexaConnectorClient* camera, const std::string& title) {
  if (FIsConnect.load()) {
    TraceLog(FID + "---------------direct Connected---", 0);
    return 0;
  }
  // An attempt turned away by this check returns -1 but neither raises the count nor moves the
  // time of the last failure. Cameras that keep asking therefore do not push the next real attempt
  // further away.
  const int failures = FConnectFailCount.load();
  // An offline device gets one real attempt per retry pause, however many
  // of its cameras ask.
  if (failures >= kFailuresUntilOffline && tessel::NowMs() < RetryAtMs()) {
    TraceLog(FID + "---------------direct disconnect---", 1);
    return -1;
  }
  if (failures > 0) TraceLog(FID + "-----nexa_connect start---", 1);
  {
    // The global lock covers only the change of handle. It is released before nexa_connect, so a
    // device that is slow to answer does not hold up the handles of other devices.
    GlobalGuard g(title + "-nexa_create");
    // A handle left open (the device dropped the connection and no
    // worker has closed it yet) is ended before a new one replaces it.
    if (FP2p.load() != nullptr) CloseHandleLocked(title);
    FP2p.store(NexaSdk().nexa_create(this));
  }
  int result;
  if (FID.find(':') == std::string::npos) {
    result = NexaSdk().nexa_connect(FP2p.load(), FID.c_str(), "", 0);
  } else {
    // An identifier with a colon is dialled by address and port, parts past the second being
    // ignored. One with fewer than two usable parts, such as "host:", fails without a call to
    // nexa_connect and counts as a failure like any other.
    std::vector<std::string> parts = SplitAddress(FID);
    if (parts.size() < 2) {
      result = -1;
    } else {
      result = NexaSdk().nexa_connect(FP2p.load(), "", parts[0].c_str(), PortOf(parts[1]));
      TraceLog("connect to ip address:" + FID, 1);
    }
  }
  if (failures > 0) TraceLog(FID + "-----nexa_connect end---" + std::to_string(result), 1);
  FIsConnect.store(result == 0);
  if (result != 0) {
    // The time is stored before the count is raised: RetryAtMs reads them in the opposite order
    // without the lock, so when it sees the new count it also sees the time that belongs to it.
    FLastFailMs.store(tessel::NowMs());
    FConnectFailCount.fetch_add(1);
  } else {
    ResetConnect();  // failures count in a row
  }
  return result;
}

int TNexaConnector::login(const std::string& user, const std::string& password, TNexaConnectorClient* camera,
                          bool askAgain) {
  return NEXA_LOCKED(PrefixOf(camera), "login", ([&]() -> int {
                       // The cameras of a device share one sign-in: after the first success the
                       // others get 0 without a call, whatever password they bring. A failure for
                       // another reason than the password clears FErrorPwd, so the next call asks
                       // the device again.
                       if (FIsLogin.load()) return 0;
                       // Only the password the device refused is refused
                       // again without asking: a corrected one is tried,
                       // and so is the same one when the operator asks.
                       if (FErrorPwd.load() && password == FErrorPwdText && !askAgain) return NEXA_ERR_PASSWORD;
                       int r = NexaSdk().nexa_login(FP2p.load(), user.c_str(), password.c_str());
                       FIsLogin.store(r == 0);
                       FErrorPwd.store(r == NEXA_ERR_PASSWORD);
                       if (r == NEXA_ERR_PASSWORD) FErrorPwdText = password;
                       return r;
                     }()));
}

int TNexaConnector::ptz_ctrl(int channel, int action, int param1, int param2) {
  return NEXA_LOCKED(Caption(), "ptz_ctrl", NexaSdk().nexa_ptz_ctrl(FP2p.load(), channel, action, param1, param2));
}

int TNexaConnector::open_stream(int channel, int stream, TNexaConnectorClient* camera) {
  return NEXA_LOCKED(PrefixOf(camera), "open_stream", ([&] {
                       // Notes who shows the stream, so that close_stream can tell when the last
                       // one leaves. With cameras A and B on one stream, both opens reach the SDK;
                       // A's close then only takes A off the list and returns 0, and B's close
                       // ends the stream. A camera opening twice is listed once, so one close is
                       // enough for it.
                       auto& holders = FStreams[{channel, stream}];
                       if (camera && std::find(holders.begin(), holders.end(), camera) == holders.end())
                         holders.push_back(camera);
                       return NexaSdk().nexa_open_stream(FP2p.load(), channel, stream);
                     }()));
}

int TNexaConnector::close_stream(int channel, int stream, TNexaConnectorClient* camera) {
  return NEXA_LOCKED(PrefixOf(camera), "close_stream", ([&] {
                       auto it = FStreams.find({channel, stream});
                       if (it != FStreams.end()) {
                         auto& holders = it->second;
                         holders.erase(std::remove(holders.begin(), holders.end(), camera), holders.end());
                         if (!holders.empty()) {
                           // Another camera of the device still shows it.
                           TraceLog(FID + " stream " + std::to_string(channel) + "/" + std::to_string(stream) +
                                        " stays open for another camera",
                                    0);
                           return 0;
                         }
                         FStreams.erase(it);
                       }
                       return NexaSdk().nexa_close_stream(FP2p.load(), channel, stream);
                     }()));
}

nexa_search_t TNexaConnector::rec_find_file_start(int channelCount, const uint8_t* channels, int64_t start, int64_t end,
                                                  int type) {
  return NEXA_LOCKED(Caption(), "rec_find_file_start",
                     NexaSdk().nexa_rec_find_file_start(FP2p.load(), channelCount, channels, start, end, type));
}

nexa_playback_t TNexaConnector::rec_play_start2(int channelCount, const uint8_t* channels, int64_t start, int64_t end,
                                                int type, int openType) {
  return NEXA_LOCKED(Caption(), "rec_play_start2",
                     NexaSdk().nexa_rec_play_start2(FP2p.load(), channelCount, channels, start, end, type, openType));
}

int TNexaConnector::vop2p_call(int channel) {
  return NEXA_LOCKED(Caption(), "vop2p_call", ([&] {
                       // Set before the call, because the result may arrive on an SDK thread
                       // before nexa_vop2p_call returns, and DoTalkResult picks the cameras by
                       // this channel.
                       FCurrentChannel.store(channel);
                       return NexaSdk().nexa_vop2p_call(FP2p.load(), channel);
                     }()));
}

int TNexaConnector::vop2p_hangup() {
  return NEXA_LOCKED(Caption(), "vop2p_hangup", NexaSdk().nexa_vop2p_hangup(FP2p.load()));
}

int TNexaConnector::remote_setup(const char* data, int count, TNexaConnectorClient* camera) {
  const std::string title = PrefixOf(camera);
  return NEXA_LOCKED(title, "remote_setup", ([&]() -> int {
                       {
                         std::lock_guard g(FListLock);
                         // Set before sending, so that an early answer finds its camera. FListLock
                         // is released again before the SDK call, since DoRemoteSetup needs it to
                         // deliver. The connector remembers one camera only: a later set-up by
                         // another camera takes over the answers.
                         FCurrentCamera = camera;
                       }
                       int r = -1;
                       try {
                         TraceLog(title + " nexa_remote_setup start", 1);
                         r = NexaSdk().nexa_remote_setup(FP2p.load(), data, count);
                         TraceLog(title + " nexa_remote_setup End", 1);
                       } catch (...) {
                         TraceLog(title + " nexa_remote_setup exception: " + ExceptionText(std::current_exception()),
                                  1);
                       }
                       return r;
                     }()));
}

void TNexaConnector::EndRemoteSetup(TNexaConnectorClient* camera) {
  std::lock_guard g(FListLock);
  // Only the camera that is still the current one clears the entry; a camera that finishes late
  // must not cancel the set-up another one has sent since.
  if (FCurrentCamera == camera) FCurrentCamera = nullptr;
}

void TNexaConnector::CloseHandleLocked(const std::string& who) {
  // The handle's streams and sign-in end with it.
  FStreams.clear();
  // Signing in belongs to the handle, so a new handle has to sign in again. FIsConnect is left
  // alone here: close() clears it, and ConnectLocked sets it from the result of the new attempt.
  FIsLogin.store(false);
  // Waits for a talk send in progress; later sends see the handle gone.
  std::unique_lock send(FSendLock);
  // Taking the pointer out in one step means a second call finds null and returns, so nexa_close
  // runs once per handle.
  nexa_handle_t h = FP2p.exchange(nullptr);
  if (h == nullptr) return;
  try {
    NexaSdk().nexa_close(h);
  } catch (...) {
    TraceLog(who + " nexa_close exception: " + ExceptionText(std::current_exception()), 1);
  }
}

void TNexaConnector::ReleaseStreamsLocked(TNexaConnectorClient* camera) {
  // For a camera that leaves while others stay: it is taken off each stream's list, and a stream
  // it was the last to show is closed. Streams with other holders run on untouched.
  for (auto it = FStreams.begin(); it != FStreams.end();) {
    auto& holders = it->second;
    const auto before = holders.size();
    holders.erase(std::remove(holders.begin(), holders.end(), camera), holders.end());
    if (holders.empty() && before != 0 && FP2p.load() != nullptr) {
      // The camera that leaves was the last to show it.
      NexaSdk().nexa_close_stream(FP2p.load(), it->first.first, it->first.second);
    }
    it = holders.empty() ? FStreams.erase(it) : std::next(it);
  }
}

void TNexaConnector::close(TNexaConnectorClient* camera) {
  const std::string title = PrefixOf(camera);
  EnterLock(title + " -- Close Enter");
  try {
    bool empty;
    {
      std::lock_guard g(FListLock);
      if (camera) {
        const std::string key = std::to_string(camera->ThreadIndex());
        FCameraList.erase(
            std::remove_if(FCameraList.begin(), FCameraList.end(), [&](const auto& e) { return e.first == key; }),
            FCameraList.end());
        if (FCurrentCamera == camera) FCurrentCamera = nullptr;
      }
      // Decided under the same hold of the list lock as the removal. The lock is then released, so
      // callbacks can still look through the list while the handle is being closed.
      empty = FCameraList.empty();
    }
    if (empty) {
      // The last camera of the device leaves: the handle goes.
      if (FP2p.load() != nullptr) {
        TraceLog(title + "----nexa_close ........ start", 1);
        {
          GlobalGuard g(title + "-nexa_close");
          CloseHandleLocked(title);
        }
        TraceLog(title + "----nexa_close ........ end", 1);
      }
      FIsConnect.store(false);
      FIsLogin.store(false);
      // Clears the count of failures too, so a camera added later gets a real attempt at once
      // instead of inheriting the pause of an offline device.
      ResetConnect();
    } else {
      // The device's other cameras keep the handle.
      ReleaseStreamsLocked(camera);
    }
  } catch (...) {
    TraceLog(title + " -- Close exception: " + ExceptionText(std::current_exception()), 1);
  }
  LeaveLock(title + " -- Close Exit");
}

void TNexaConnector::EndOnHandle(nexa_handle_t on, nexa_playback_t playback, bool hangup,
                                 TNexaConnectorClient* camera) {
  if (on == nullptr || (playback == nullptr && !hangup)) return;
  NEXA_LOCKED(PrefixOf(camera), "EndOnHandle", ([&] {
                // A playback or call belongs to the handle it was started on. After a reconnect
                // FP2p holds another handle, and using the old playback or hanging up on the old
                // handle would touch what nexa_close has already ended.
                if (FP2p.load() != on) return 0;  // closing that handle ended them
                if (playback != nullptr) NexaSdk().nexa_rec_play_stop(playback);
                if (hangup) NexaSdk().nexa_vop2p_hangup(on);
                return 0;
              }()));
}

void TNexaConnector::ResetConnect() { FConnectFailCount.store(0); }

void TNexaConnector::SetIsConnected(bool value) {
  const std::string caption = Caption();
  EnterLock(caption + " SetIsConnect enter");
  // Changes only the flag; the handle and the sign-in state stay as they are. After a loss the
  // next ConnectLocked closes the old handle, which also clears the sign-in, or close() does so
  // when the last camera leaves.
  FIsConnect.store(value);
  std::vector<TNexaConnectorClient*> cams = Pick([](TNexaConnectorClient*) { return true; });
  for (TNexaConnectorClient* c : cams) c->SetIsConnectedFlag(false);
  Release(cams);
  LeaveLock(caption + " SetIsConnect leave");
}

void TNexaConnector::AddCamera(TNexaConnectorClient* camera) {
  const std::string key = std::to_string(camera->ThreadIndex());
  std::lock_guard g(FListLock);
  // The key is the client's ThreadIndex. A second call with the same key keeps the first entry, so
  // a camera does not get each frame twice.
  for (const auto& e : FCameraList)
    if (e.first == key) return;
  FCameraList.emplace_back(key, camera);
}

std::vector<TNexaConnectorClient*> TNexaConnector::Cameras() {
  std::lock_guard g(FListLock);
  // A copy, which may be out of date as soon as the lock is released. Unlike Pick it makes no
  // CallbackEnter, so it does not hold back a client that is being destroyed.
  std::vector<TNexaConnectorClient*> out;
  for (const auto& e : FCameraList) out.push_back(e.second);
  return out;
}

std::vector<TNexaConnectorClient*> TNexaConnector::Pick(const std::function<bool(TNexaConnectorClient*)>& match) {
  std::vector<TNexaConnectorClient*> out;
  std::lock_guard g(FListLock);
  for (const auto& e : FCameraList) {
    if (match(e.second)) {
      // Entered while the list is locked: close() removes a camera under the same lock, so a
      // camera is either gone before it can be picked or already marked as busy. The deliveries
      // then run without the list lock, and each Pick must be matched by one Release.
      e.second->CallbackEnter();
      out.push_back(e.second);
    }
  }
  return out;
}

void TNexaConnector::Release(const std::vector<TNexaConnectorClient*>& cameras) {
  for (TNexaConnectorClient* c : cameras) c->CallbackLeave();
}

int TNexaConnector::SendTalk(nexa_handle_t handle, const void* block, int size) {
  // Shared, so several senders may run at once, while CloseHandleLocked takes the lock alone and
  // cannot close the handle during a send. A sender left over from an earlier handle gets
  // NEXA_ERR_NOT_CONNECTED and does not talk into the new connection.
  std::shared_lock g(FSendLock);
  if (handle == nullptr || FP2p.load() != handle) return NEXA_ERR_NOT_CONNECTED;
  return NexaSdk().nexa_vop2p_send(handle, block, size, 40, "G711A", 8000, 16, 1, 2.0f);
}

void TNexaConnector::DoDisconnect(int reason) {
  // A disconnect with the local reason changes no state and tells no camera. For other reasons
  // SetIsConnected takes FLock, so this SDK thread may wait until a command in progress on the
  // device has finished.
  if (reason == NEXA_REASON_LOCAL) return;
  SetIsConnected(false);
}

void TNexaConnector::DoFrame(bool playback, int frameType, const void* data, int size, uint32_t channel,
                             int64_t timestamp, int width, int height, int sampleRate, int sampleWidth,
                             int sampleChannels, uint32_t genTime, const char* codec) {
  // A camera's channel is signed; a negative one never matches.
  std::vector<TNexaConnectorClient*> cams = Pick([channel](TNexaConnectorClient* c) {
    return c->Channel() >= 0 && static_cast<uint32_t>(c->Channel()) == channel;
  });
  // Cameras on the same channel are served in turn with the same data pointer, so the SDK's thread
  // is busy until the last of them has returned.
  for (TNexaConnectorClient* c : cams) {
    if (playback)
      c->DoRecvRecFrame(frameType, data, size, channel, timestamp, width, height, sampleRate, sampleWidth,
                        sampleChannels, genTime, codec);
    else
      c->DoRecvFrame(frameType, data, size, channel, timestamp, width, height, sampleRate, sampleWidth, sampleChannels,
                     codec);
  }
  Release(cams);
}

void TNexaConnector::DoTalkResult(int result) {
  // The SDK's result names no channel, so it goes to the cameras on the channel called last.
  const int channel = FCurrentChannel.load();
  std::vector<TNexaConnectorClient*> cams =
      Pick([channel](TNexaConnectorClient* c) { return c->Channel() == channel; });
  for (TNexaConnectorClient* c : cams) {
    c->DoCallResult(result);
    c->Wake();  // a failed call's sender is cleaned up by the worker
  }
  Release(cams);
}

void TNexaConnector::DoRemoteSetup(const char* data, int length) {
  std::vector<TNexaConnectorClient*> cams;
  {
    std::lock_guard g(FListLock);
    if (FCurrentCamera != nullptr) {
      // As in Pick, entered under the list lock, so close() cannot let the camera go between the
      // look-up and the delivery. With no current camera the answer is dropped.
      FCurrentCamera->CallbackEnter();
      cams.push_back(FCurrentCamera);
    }
  }
  for (TNexaConnectorClient* c : cams) c->DoRemoteSetupResult(data, length);
  Release(cams);
}

// ---------------------------------------------------------------------------

TNexaConnectorManager::~TNexaConnectorManager() {
  // The global pointer goes first, so that it no longer leads to a manager whose connectors are
  // being destroyed. Clearing the list then runs each connector's destructor, which closes its
  // handle and waits for its callbacks.
  if (ConnectorManager == this) ConnectorManager = nullptr;
  FConnectorList.clear();
}

TNexaConnector* TNexaConnectorManager::GetConnector(const std::string& id, TNexaConnectorClient* camera) {
  const std::string title = camera ? camera->OSDString() : std::string();
  GlobalGuard g(title + "-GetConnector");
  // Keyed in upper case: "ab12" and "AB12" share one connector, which keeps the spelling and the
  // title of the first caller. close() ends the handle but leaves the connector in the list, so
  // the device's next camera gets the same object.
  auto& slot = FConnectorList[Upper(id)];
  if (!slot) {
    slot = std::make_unique<TNexaConnector>(id);
    slot->SetCaption(title);
  }
  if (camera) slot->AddCamera(camera);
  return slot.get();
}

TNexaConnector* TNexaConnectorManager::Find(const std::string& id) {
  GlobalGuard g("Find");
  // Uses find rather than the brackets of GetConnector, which would add an empty slot for an
  // identifier nobody has asked to connect.
  auto it = FConnectorList.find(Upper(id));
  return it == FConnectorList.end() ? nullptr : it->second.get();
}
