// NexaClient SDK: one TCP connection per device handle, a reader thread that
// answers waiting calls and raises the control callbacks, and a media thread
// that hands frames to the application from a bounded queue, so that a slow
// frame callback never holds up replies to calls or set-up answers.
#define NEXACLIENT_BUILDING 1
#include "nexaclient.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wire.hpp"

using namespace nexawire;

namespace {

// Turns the C API into messages for a device, and the device's messages into return values and
// callbacks. An API function finds its object by handle in the registry, fills a Writer and sends
// it; one that needs an answer takes a request number first and sleeps in Device::call until
// dispatch, on the reader thread, stores the reply under that number. Frames go from dispatch
// through queueFrame to mediaLoop without their bytes being copied. Separate mutexes guard the
// callback table, the registry and, per device, sending, replies, media and playbacks.
// nexa_connect needs nexa_init and nexa_create before it.
constexpr int kDefaultRelayPort = 27900;
constexpr int kDefaultTimeoutMs = 5000;
// Frames waiting for the media thread; above this, video is dropped up to
// the next key frame of its stream and audio is dropped.
constexpr size_t kMediaQueueLimit = 16u << 20;
// Queued frames keep their bytes in the receive buffers they were read into.
// Frames far apart in the stream (others dropped between them) could keep
// many buffers for few bytes; past this much buffer memory a frame is taken
// as over the queue's limit.
constexpr size_t kReceiveBufferLimit = 2 * kMediaQueueLimit;

std::mutex g_cbMutex;
nexa_callbacks_s g_callbacks{};
std::atomic<bool> g_initialised{false};

// Returns a copy so that callbacks run with the mutex free; a callback that calls nexa_init would
// otherwise lock g_cbMutex twice and hang.
nexa_callbacks_s callbacks() {
  std::lock_guard lk(g_cbMutex);
  return g_callbacks;
}

// Only a whole number from 1 to 600000 counts: "1500" gives 1500, while "1500ms", "0" and "600001"
// give the default of 5000. The variable is read again at each use.
int timeoutMs() {
  const char* v = std::getenv("NEXA_TIMEOUT_MS");
  if (v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 600000) return static_cast<int>(ms);
  }
  return kDefaultTimeoutMs;
}

// The relay address from NEXA_RELAY ("host:port" or "[v6]:port").
bool relayAddress(std::string& host, int& port) {
  host = "127.0.0.1";
  port = kDefaultRelayPort;
  const char* v = std::getenv("NEXA_RELAY");
  if (!v || !*v) return true;
  std::string s = v;
  // The last colon separates the port, so "[::1]:27900" splits into "[::1]", which loses its
  // brackets below, and 27900.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(s.c_str() + colon + 1, &end, 10);
  // A missing port, as in "host:", parses as 0 and is refused here too. host has been overwritten
  // by then, so a caller must not use it after false.
  if (!end || *end != '\0' || p <= 0 || p > 65535) return false;
  port = static_cast<int>(p);
  return true;
}

// Tells a waiting thread that something changed; no system call unless a
// thread waits. (The media thread once waited on a condition variable: a
// waiter takes its mutex back marked as contended, so the unlock after every
// wake-up made a futex call that woke nobody, one per frame.)
class Signal {
 public:
  // Read before checking what is waited for; wait() then returns at once if
  // notify() came in between.
  uint32_t current() const { return seq_.load(); }
  void wait(uint32_t seen) {
    // The waiter counts itself in before it reads seq_, and notify() raises seq_ before it reads
    // waiters_. So either this thread sees the new number or notify() sees a waiter and wakes it.
    // The loop covers wake-ups that come without a change.
    waiters_.fetch_add(1);
    while (seq_.load() == seen) syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    waiters_.fetch_sub(1);
  }
  void notify() {
    seq_.fetch_add(1);
    if (waiters_.load() != 0) syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }

 private:
  uint32_t* word() { return reinterpret_cast<uint32_t*>(&seq_); }
  // The kernel works on a plain 32-bit word, so the cast in word() holds only if the atomic is
  // exactly that.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};

struct Message {
  Header head;
  std::vector<uint8_t> payload;
};

struct QueuedFrame {
  bool playback = false;
  uint32_t playId = 0;
  uint32_t genTime = 0;
  FrameInfo info;
  // The frame's bytes, where the reader read them, held until handed on.
  MessageReader::Hold hold;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct Device;

struct Search {
  std::shared_ptr<Device> dev;
  uint32_t id = 0;
  // nexa_rec_find_file_next returns a pointer to this block, so it must live as long as the
  // Search.
  nexa_rec_files_s block{};
};

struct Playback {
  std::shared_ptr<Device> dev;
  uint32_t id = 0;
};

struct Device : std::enable_shared_from_this<Device> {
  nexa_handle_t handle = nullptr;
  void* user = nullptr;
  // Set once by nexa_connect and closed only in the destructor. dropConnection merely shuts the
  // socket down, so the number cannot be given to another file while a thread still uses it.
  int fd = -1;
  std::mutex sendMutex;
  // Set by nexa_close and not cleared again, unlike connected, which dropConnection resets.
  std::atomic<bool> closed{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> connecting{false};
  // The reader thread's; declared before the frame queue, whose frames hold
  // its buffers.
  MessageReader reader;

  // Replies awaited by calls.
  std::mutex replyMutex;
  std::condition_variable replyCv;
  std::map<uint32_t, Message> replies;
  // Holds a number from newRequest until its call ends. dispatch stores replies only for numbers
  // in here, which keeps late ones from piling up in replies.
  std::set<uint32_t> awaited;
  uint32_t nextRequest = 1;

  // Frames for the media thread.
  std::mutex mediaMutex;
  Signal mediaSignal;  // a frame queued, or the queue stopped
  std::deque<QueuedFrame> media;
  size_t mediaBytes = 0;
  std::set<uint64_t> dropping;  // streams waiting for a key frame
  bool mediaStop = false;

  // Playbacks whose frames are wanted.
  std::mutex playMutex;
  // Filled by dispatch when a playback starts and reduced by nexa_rec_play_stop; mediaLoop skips
  // frames whose playback is not listed.
  std::set<uint32_t> activePlays;

  ~Device() {
    if (fd >= 0) ::close(fd);
  }

  // The mutex keeps each message whole: sendAll may need several system calls, and bytes from two
  // threads could otherwise mix.
  bool send(const std::vector<uint8_t>& msg) {
    std::lock_guard lk(sendMutex);
    if (fd < 0 || !connected) return false;
    return sendAll(fd, msg.data(), msg.size());
  }

  // Registers the number before the request is sent, so even an immediate reply is expected. After
  // 0xFFFFFFFF the counter skips 0, which the greeting uses, and goes on with 1.
  uint32_t newRequest() {
    std::lock_guard lk(replyMutex);
    uint32_t r = nextRequest++;
    if (nextRequest == 0) nextRequest = 1;
    awaited.insert(r);
    return r;
  }

  // Sends a request and waits for the reply with its number.
  std::optional<Message> call(Writer& w, uint32_t request, int& error) {
    if (!send(w.finish())) {
      std::lock_guard lk(replyMutex);
      awaited.erase(request);
      error = NEXA_ERR_NOT_CONNECTED;
      return std::nullopt;
    }
    std::unique_lock lk(replyMutex);
    // True means a reply, a lost connection or a close ended the wait; false means time ran out.
    // If no reply is stored, this picks the error code. A reply that came just before the
    // connection was lost is still returned, because the map is searched first.
    bool got = replyCv.wait_for(lk, std::chrono::milliseconds(timeoutMs()),
                                [&] { return replies.count(request) || !connected || closed; });
    awaited.erase(request);
    auto it = replies.find(request);
    if (it == replies.end()) {
      error = got ? NEXA_ERR_NOT_CONNECTED : NEXA_ERR_TIMEOUT;
      return std::nullopt;
    }
    Message m = std::move(it->second);
    replies.erase(it);
    return m;
  }

  void startThreads();
  void readerLoop();
  void mediaLoop();
  void dropConnection(int reason, const std::string& why);
  bool dispatch(const Header& head, const uint8_t* payload, std::string& error);
  void queueFrame(QueuedFrame&& f);
};

// Each thread's copy of self keeps the device alive until its loop ends. fd and connected must be
// set before this: readerLoop uses fd at once, and a loss is reported only if connected was true.
void Device::startThreads() {
  auto self = shared_from_this();
  // Named so that per-thread figures tell the SDK's threads apart.
  std::thread([self] {
    pthread_setname_np(pthread_self(), "nexa-reader");
    self->readerLoop();
  }).detach();
  std::thread([self] {
    pthread_setname_np(pthread_self(), "nexa-media");
    self->mediaLoop();
  }).detach();
}

// May run several times and on different threads. The exchange lets only the first caller report
// the loss, and repeating the rest does no harm. Shutting the socket down also ends a recv the
// reader thread is blocked in.
void Device::dropConnection(int reason, const std::string& why) {
  bool was = connected.exchange(false);
  ::shutdown(fd, SHUT_RDWR);
  { std::lock_guard lk(replyMutex); }
  // Taking and releasing replyMutex first ensures that a caller which has just tested its
  // condition is already asleep, so it cannot miss this wake-up.
  replyCv.notify_all();
  {
    std::lock_guard lk(mediaMutex);
    // From here on queueFrame refuses frames and mediaLoop ends without delivering the rest;
    // clearing the queue also releases the receive buffers its frames held.
    mediaStop = true;
    media.clear();
    mediaBytes = 0;
  }
  mediaSignal.notify();
  if (!was || closed) return;
  if (!why.empty()) std::fprintf(stderr, "nexaclient: closing connection: %s\n", why.c_str());
  auto cb = callbacks();
  if (cb.on_disconnect && !closed) cb.on_disconnect(handle, user, reason);
}

void Device::readerLoop() {
  SocketSource socket(fd);
  Header head;
  const uint8_t* payload = nullptr;
  std::string error;
  for (;;) {
    int rc = reader.next(socket, head, payload, error);
    if (closed) break;
    if (rc == 1) {
      if (dispatch(head, payload, error)) continue;
      dropConnection(NEXA_REASON_PROTOCOL, error);
    } else if (rc == 0) {
      dropConnection(NEXA_REASON_PEER, "the device closed the connection");
    } else if (rc == -2) {
      dropConnection(NEXA_REASON_PROTOCOL, error);
    } else {
      dropConnection(NEXA_REASON_IO, "socket error");
    }
    break;
  }
  // Needed when closed ended the loop, so that waiting calls and the media thread stop. After the
  // other exits connected is already false and this reports nothing.
  dropConnection(NEXA_REASON_LOCAL, "");
}

// Handles one message from the device; false (with error) on a violation.
bool Device::dispatch(const Header& head, const uint8_t* payload, std::string& error) {
  auto type = static_cast<MsgType>(head.type);
  Reader r(payload, head.length);
  switch (type) {
    case MsgType::LoginAck:
    case MsgType::FindAck:
    case MsgType::FindBlock:
    case MsgType::PlayAck: {
      std::unique_lock lk(replyMutex);
      // A second reply with the same number is unwanted too, so the one stored first stands.
      bool wanted = awaited.count(head.request) && !replies.count(head.request);
      if (type == MsgType::PlayAck) {
        int32_t status = r.i32();
        uint32_t id = r.u32();
        if (!r.ok()) {
          error = "malformed playback reply";
          return false;
        }
        if (status == 0 && wanted) {
          // Frames may follow right behind the reply: mark the playback
          // wanted before reading on.
          std::lock_guard pl(playMutex);
          activePlays.insert(id);
        } else if (status == 0) {
          // The playback started but its caller has given up, so no handle exists to stop it with;
          // it is stopped from here.
          Writer stop(MsgType::PlayStop);
          stop.u32(id);
          send(stop.finish());
        }
      }
      // A reply nobody waits for (late, after a time-out) is dropped.
      if (!wanted) return true;
      // The payload lies in the receive buffer, which later reads may overwrite, so the waiting
      // call gets a copy of its own.
      replies[head.request] = Message{head, std::vector<uint8_t>(payload, payload + head.length)};
      // Notified after the unlock, so the woken caller need not wait for the
      // lock; this (the reader) thread keeps the device alive.
      lk.unlock();
      replyCv.notify_all();
      return true;
    }
    case MsgType::Frame:
    case MsgType::PlayFrame: {
      QueuedFrame f;
      if (type == MsgType::PlayFrame) {
        f.playback = true;
        f.playId = r.u32();
        f.genTime = r.u32();
      }
      if (!readFrameInfo(r, f.info)) {
        error = "malformed frame";
        return false;
      }
      size_t n;
      const uint8_t* d = r.rest(n);
      if (n == 0) {
        error = "empty frame";
        return false;
      }
      f.data = d;
      f.size = n;
      queueFrame(std::move(f));
      return true;
    }
    case MsgType::TalkResult: {
      int32_t result = r.i32();
      if (!r.ok() || !r.atEnd()) {
        error = "malformed talk result";
        return false;
      }
      // Runs on the reader thread, which reads nothing meanwhile. A function that waits for a
      // reply, such as nexa_login, would therefore time out if called from inside this callback.
      auto cb = callbacks();
      if (cb.on_talk_result && !closed) cb.on_talk_result(handle, user, result);
      return true;
    }
    case MsgType::SetupReply: {
      auto cb = callbacks();
      // The bytes are passed straight from the receive buffer with no terminating zero added: the
      // callback must go by the length and copy what it wants to keep.
      if (cb.on_remote_setup && !closed)
        cb.on_remote_setup(handle, user, reinterpret_cast<const char*>(payload), static_cast<int>(head.length));
      return true;
    }
    default: error = "unexpected message type " + std::to_string(head.type) + " from the device"; return false;
  }
}

void Device::queueFrame(QueuedFrame&& f) {
  // One key per stream and channel. Live stream 1, channel 3 gives 0x103; playback 5, channel 3
  // gives 0x10000000503. Bit 40 lies above any shifted playback id, so the two kinds cannot
  // collide, and readFrameInfo keeps channels below 256 so they fit the low byte.
  uint64_t key =
      (f.playback ? (uint64_t(1) << 40) | (uint64_t(f.playId) << 8) : uint64_t(f.info.stream) << 8) | f.info.channel;
  std::unique_lock lk(mediaMutex);
  if (mediaStop) return;
  bool video = f.info.frameType != NEXA_FRAME_AUDIO;
  // After a dropped frame the following video cannot be decoded properly, so it is skipped until a
  // key frame comes. Audio shares the key but is not held back.
  if (video && dropping.count(key)) {
    if (f.info.frameType != NEXA_FRAME_KEY) return;
    dropping.erase(key);
  }
  // With 1000 bytes left under the limit, a frame of 1000 bytes is queued and one of 1001 is not.
  // A key frame refused here puts its stream back into dropping.
  if (mediaBytes + f.size > kMediaQueueLimit || reader.bufferBytes() > kReceiveBufferLimit) {
    if (video) dropping.insert(key);
    return;
  }
  mediaBytes += f.size;
  // Must happen before the reader's next call to next(), since hold() refers to the message read
  // last. A refused frame takes no hold, so its buffer can be reused.
  f.hold = reader.hold();
  media.push_back(std::move(f));
  // Notified after the unlock, so the woken media thread does not block at
  // once on the lock; the reader thread calling here keeps the device alive.
  lk.unlock();
  mediaSignal.notify();
}

void Device::mediaLoop() {
  for (;;) {
    // Declared inside the loop so that each pass ends by releasing the frame's hold, after the
    // callback has returned; until then the reader cannot overwrite the bytes.
    QueuedFrame f;
    {
      std::unique_lock lk(mediaMutex, std::defer_lock);
      for (;;) {
        uint32_t seen = mediaSignal.current();
        lk.lock();
        // Leaves with the lock still held, as the stop check and the removal below need it.
        if (mediaStop || !media.empty()) break;
        lk.unlock();
        mediaSignal.wait(seen);
      }
      if (mediaStop) return;
      f = std::move(media.front());
      media.pop_front();
      // The frame being delivered no longer counts towards kMediaQueueLimit, though its buffer
      // still counts in bufferBytes().
      mediaBytes -= f.size;
    }
    if (closed) return;
    auto cb = callbacks();
    const FrameInfo& i = f.info;
    if (f.playback) {
      {
        std::lock_guard lk(playMutex);
        // Frames queued before nexa_rec_play_stop may still be waiting after it; they are
        // discarded here.
        if (!activePlays.count(f.playId)) continue;
      }
      if (cb.on_rec_frame)
        cb.on_rec_frame(handle, user, i.frameType, f.data, static_cast<int>(f.size), i.channel, i.timestamp, i.width,
                        i.height, static_cast<int>(i.sampleRate), i.sampleWidth, i.sampleChannels, f.genTime,
                        i.codec.c_str());
    } else if (cb.on_frame) {
      cb.on_frame(handle, user, i.frameType, f.data, static_cast<int>(f.size), i.channel, i.timestamp, i.width,
                  i.height, static_cast<int>(i.sampleRate), i.sampleWidth, i.sampleChannels, i.codec.c_str());
    }
  }
}

// Handles given to the application are opaque numbers looked up here, so a
// stale or foreign handle is refused instead of followed.
std::mutex g_regMutex;
// One counter serves all three maps, so a search's number is not found among the devices. The
// first number given out is 0x1010. Guarded by g_regMutex, like the maps.
uintptr_t g_nextToken = 0x1000;
std::unordered_map<uintptr_t, std::shared_ptr<Device>> g_devices;
std::unordered_map<uintptr_t, std::shared_ptr<Search>> g_searches;
std::unordered_map<uintptr_t, std::shared_ptr<Playback>> g_plays;

uintptr_t newToken() { return g_nextToken += 0x10; }

std::shared_ptr<Device> findDevice(nexa_handle_t h) {
  std::lock_guard lk(g_regMutex);
  auto it = g_devices.find(reinterpret_cast<uintptr_t>(h));
  return it == g_devices.end() ? nullptr : it->second;
}

// The shared_ptr is copied under the lock, so the object outlives the caller's use of it even if
// another thread removes the handle meanwhile.
template <class Map>
auto findIn(Map& map, const void* h) -> typename Map::mapped_type {
  std::lock_guard lk(g_regMutex);
  auto it = map.find(reinterpret_cast<uintptr_t>(h));
  return it == map.end() ? nullptr : it->second;
}

// Lookup and removal share one lock, so when two threads stop the same handle, one gets the object
// and the other null.
template <class Map>
auto takeFrom(Map& map, const void* h) -> typename Map::mapped_type {
  std::lock_guard lk(g_regMutex);
  auto it = map.find(reinterpret_cast<uintptr_t>(h));
  if (it == map.end()) return nullptr;
  auto v = it->second;
  map.erase(it);
  return v;
}

std::shared_ptr<Device> connectedDevice(nexa_handle_t h) {
  auto d = findDevice(h);
  return d && d->connected ? d : nullptr;
}

// For messages that expect no reply: true means the socket took the bytes, not that the device
// acted on them.
bool sendTo(nexa_handle_t h, Writer& w) {
  auto d = connectedDevice(h);
  return d && d->send(w.finish());
}

bool validChannels(int count, const uint8_t* channels) {
  return count > 0 && static_cast<size_t>(count) <= kMaxChannels && channels;
}

}  // namespace

extern "C" {

// Copies the table, so the caller need not keep it. Null clears the callbacks but still counts as
// initialised.
int nexa_init(const nexa_callbacks_s* cb) {
  std::lock_guard lk(g_cbMutex);
  g_callbacks = cb ? *cb : nexa_callbacks_s{};
  g_initialised = true;
  return NEXA_OK;
}

nexa_handle_t nexa_create(void* user) {
  auto d = std::make_shared<Device>();
  d->user = user;
  std::lock_guard lk(g_regMutex);
  uintptr_t t = newToken();
  d->handle = reinterpret_cast<nexa_handle_t>(t);
  g_devices[t] = d;
  return d->handle;
}

// With an empty id, connects straight to ip and port. With an id, both are ignored: the connection
// goes to the relay address, and the greeting carries the id.
int nexa_connect(nexa_handle_t h, const char* id, const char* ip, int port) {
  auto d = findDevice(h);
  if (!d) return NEXA_ERR_PARAM;
  if (!g_initialised) return NEXA_ERR_NOT_INIT;
  std::string devId = id ? id : "";
  std::string host = ip ? ip : "";
  if (devId.size() > kMaxIdLength) return NEXA_ERR_PARAM;
  if (devId.empty()) {
    if (host.empty() || port <= 0 || port > 65535) return NEXA_ERR_PARAM;
  } else if (!relayAddress(host, port)) {
    std::fprintf(stderr, "nexaclient: NEXA_RELAY is not host:port\n");
    return NEXA_ERR_PARAM;
  }
  // Of several threads only one gets past the exchange. Reset is built after it, so a refused call
  // does not clear the flag of the one at work.
  if (d->connected || d->connecting.exchange(true)) return NEXA_ERR_BUSY;
  struct Reset {
    Device& d;
    ~Reset() { d.connecting = false; }
  } reset{*d};
  // fd stays set after a connection is lost, so such a handle cannot connect again; the
  // application has to create a new one.
  if (d->fd >= 0) return NEXA_ERR_BUSY;  // one connection per handle

  int ms = timeoutMs();
  int fd = connectTcp(host, port, ms);
  if (fd < 0) return fd;
  setRecvTimeout(fd, ms);
  Writer hello(MsgType::Hello, 0);
  hello.u32(kWireVersion).str(devId);
  const auto& msg = hello.finish();
  Header head;
  std::vector<uint8_t> payload;
  std::string error;
  // readMessage takes exactly one message off the socket, so whatever the device sends right
  // behind its answer is left for the reader thread.
  int rc = sendAll(fd, msg.data(), msg.size()) ? readMessage(fd, head, payload, error) : -1;
  if (rc != 1) {
    // Saved before close() and fprintf() can change it; EAGAIN stands for the receive time-out set
    // above.
    int err = errno;
    ::close(fd);
    if (rc == -2) std::fprintf(stderr, "nexaclient: connect: %s\n", error.c_str());
    if (rc == -1 && (err == EAGAIN || err == EWOULDBLOCK)) return NEXA_ERR_TIMEOUT;
    return rc == -2 ? NEXA_ERR_PROTOCOL : NEXA_ERR_UNREACHABLE;
  }
  Reader r(payload.data(), payload.size());
  int32_t status = r.i32();
  r.u32();
  r.str(kMaxTextLength);
  if (head.type != static_cast<uint8_t>(MsgType::HelloAck) || !r.ok()) {
    ::close(fd);
    std::fprintf(stderr, "nexaclient: connect: malformed greeting reply\n");
    return NEXA_ERR_PROTOCOL;
  }
  if (status != 0) {
    ::close(fd);
    // Negative codes pass through unchanged; a positive one, say 7, becomes NEXA_ERR_OFFLINE, so
    // callers see only NEXA_OK or a negative status from here.
    return status < 0 ? status : NEXA_ERR_OFFLINE;
  }
  // Zero means no limit. With the time-out left on, a connection quiet for that long would make
  // recv fail and be dropped as a socket error.
  setRecvTimeout(fd, 0);
  // A nexa_close during the handshake found no fd to shut down, so the new socket is closed here.
  if (d->closed) {
    ::close(fd);
    return NEXA_ERR_PARAM;
  }
  d->fd = fd;
  d->connected = true;
  d->startThreads();
  return NEXA_OK;
}

int nexa_login(nexa_handle_t h, const char* user, const char* password) {
  auto d = connectedDevice(h);
  if (!d) return NEXA_ERR_NOT_CONNECTED;
  std::string u = user ? user : "", p = password ? password : "";
  if (u.size() > kMaxTextLength || p.size() > kMaxTextLength) return NEXA_ERR_PASSWORD;
  uint32_t req = d->newRequest();
  Writer w(MsgType::Login, req);
  w.str(u).str(p);
  int error = 0;
  auto reply = d->call(w, req, error);
  if (!reply) return error;
  Reader r(reply->payload.data(), reply->payload.size());
  int32_t status = r.i32();
  // dispatch matches replies by number alone, so the type still has to be checked here.
  if (reply->head.type != static_cast<uint8_t>(MsgType::LoginAck) || !r.ok()) return NEXA_ERR_PROTOCOL;
  return status;
}

int nexa_close(nexa_handle_t h) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lk(g_regMutex);
    auto it = g_devices.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_devices.end()) return NEXA_ERR_PARAM;
    d = it->second;
    g_devices.erase(it);
    // Searches and playbacks own a reference to their device; left in the maps, they would keep it
    // and its socket alive.
    for (auto s = g_searches.begin(); s != g_searches.end();)
      s = s->second->dev == d ? g_searches.erase(s) : std::next(s);
    for (auto p = g_plays.begin(); p != g_plays.end();) p = p->second->dev == d ? g_plays.erase(p) : std::next(p);
  }
  // Set before dropConnection, so that closing on purpose raises no on_disconnect. Calls still
  // waiting return with NEXA_ERR_NOT_CONNECTED. The threads are not joined, so a callback already
  // under way may still be running when this returns.
  d->closed = true;
  if (d->fd >= 0) d->dropConnection(NEXA_REASON_LOCAL, "");
  // The threads hold their own reference and end on their own.
  return NEXA_OK;
}

int nexa_open_stream(nexa_handle_t h, int channel, int stream) {
  if (channel < 0 || (stream != 0 && stream != 1)) return NEXA_ERR_PARAM;
  Writer w(MsgType::OpenStream);
  w.u32(static_cast<uint32_t>(channel)).u32(static_cast<uint32_t>(stream));
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

int nexa_close_stream(nexa_handle_t h, int channel, int stream) {
  if (channel < 0 || (stream != 0 && stream != 1)) return NEXA_ERR_PARAM;
  Writer w(MsgType::CloseStream);
  w.u32(static_cast<uint32_t>(channel)).u32(static_cast<uint32_t>(stream));
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

int nexa_ptz_ctrl(nexa_handle_t h, int channel, int command, int param1, int param2) {
  if (channel < 0) return NEXA_ERR_PARAM;
  Writer w(MsgType::Ptz);
  w.u32(static_cast<uint32_t>(channel)).i32(command).i32(param1).i32(param2);
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

// Blocks until the device answers. Bad arguments, a time-out and a refusal by the device all give
// null.
nexa_search_t nexa_rec_find_file_start(nexa_handle_t h, int channel_count, const uint8_t* channels, int64_t start,
                                       int64_t end, int type) {
  auto d = connectedDevice(h);
  if (!d || !validChannels(channel_count, channels)) return nullptr;
  uint32_t req = d->newRequest();
  Writer w(MsgType::FindStart, req);
  writeChannels(w, channels, static_cast<size_t>(channel_count));
  w.i64(start).i64(end).i32(type);
  int error = 0;
  auto reply = d->call(w, req, error);
  if (!reply || reply->head.type != static_cast<uint8_t>(MsgType::FindAck)) return nullptr;
  Reader r(reply->payload.data(), reply->payload.size());
  int32_t status = r.i32();
  uint32_t id = r.u32();
  if (!r.ok() || status != 0) return nullptr;
  auto s = std::make_shared<Search>();
  s->dev = d;
  s->id = id;
  std::lock_guard lk(g_regMutex);
  uintptr_t t = newToken();
  g_searches[t] = s;
  return reinterpret_cast<nexa_search_t>(t);
}

nexa_rec_files_s* nexa_rec_find_file_next(nexa_search_t handle) {
  auto s = findIn(g_searches, handle);
  if (!s || !s->dev->connected) return nullptr;
  uint32_t req = s->dev->newRequest();
  Writer w(MsgType::FindNext, req);
  w.u32(s->id);
  int error = 0;
  auto reply = s->dev->call(w, req, error);
  if (!reply || reply->head.type != static_cast<uint8_t>(MsgType::FindBlock)) return nullptr;
  Reader r(reply->payload.data(), reply->payload.size());
  uint32_t id = r.u32();
  uint32_t count = r.u32();
  // The count is checked before the loop because it indexes the fixed array in block.
  if (!r.ok() || id != s->id || count > kMaxBlockRecords) return nullptr;
  nexa_rec_files_s block{};
  block.records_cnt = count;
  for (uint32_t i = 0; i < count; ++i) {
    auto& rec = block.records[i];
    rec.channel = r.u32();
    rec.type = r.u32();
    rec.start_time = r.u32();
    rec.end_time = r.u32();
    rec.file_size = r.u32();
  }
  // The payload must end exactly after the last record: two records make 8 + 2 * 20 = 48 bytes.
  // Reads past the end yield 0, so one check after the loop is enough.
  if (!r.ok() || !r.atEnd()) return nullptr;
  // Stored only once fully parsed, so a failed call leaves the earlier block as it was. The
  // returned pointer is good until the next successful call or until the search is stopped or its
  // device closed.
  s->block = block;
  return &s->block;
}

int nexa_rec_find_file_stop(nexa_search_t handle) {
  auto s = takeFrom(g_searches, handle);
  if (!s) return NEXA_ERR_PARAM;
  Writer w(MsgType::FindStop);
  w.u32(s->id);
  s->dev->send(w.finish());
  return NEXA_OK;
}

nexa_playback_t nexa_rec_play_start2(nexa_handle_t h, int channel_count, const uint8_t* channels, int64_t start,
                                     int64_t end, int type, int open_type) {
  auto d = connectedDevice(h);
  if (!d || !validChannels(channel_count, channels)) return nullptr;
  uint32_t req = d->newRequest();
  Writer w(MsgType::PlayStart, req);
  writeChannels(w, channels, static_cast<size_t>(channel_count));
  w.i64(start).i64(end).i32(type).i32(open_type);
  int error = 0;
  auto reply = d->call(w, req, error);
  if (!reply || reply->head.type != static_cast<uint8_t>(MsgType::PlayAck)) return nullptr;
  Reader r(reply->payload.data(), reply->payload.size());
  int32_t status = r.i32();
  uint32_t id = r.u32();
  if (!r.ok() || status != 0) return nullptr;
  auto p = std::make_shared<Playback>();
  p->dev = d;
  p->id = id;
  uintptr_t t;
  {
    std::lock_guard lk(g_regMutex);
    t = newToken();
    g_plays[t] = p;
  }
  // Raised on the calling thread with g_regMutex released, so the callback may use other functions
  // of the API. Frames can reach on_rec_frame earlier, as dispatch has already marked the playback
  // wanted.
  auto cb = callbacks();
  if (cb.on_rec_play_start) cb.on_rec_play_start(h, d->user, channels[0]);
  return reinterpret_cast<nexa_playback_t>(t);
}

int nexa_rec_play_stop(nexa_playback_t handle) {
  auto p = takeFrom(g_plays, handle);
  if (!p) return NEXA_ERR_PARAM;
  {
    std::lock_guard lk(p->dev->playMutex);
    // Removed before the device is told, so that frames still queued or on their way are no longer
    // delivered.
    p->dev->activePlays.erase(p->id);
  }
  Writer w(MsgType::PlayStop);
  w.u32(p->id);
  p->dev->send(w.finish());
  return NEXA_OK;
}

int nexa_vop2p_call(nexa_handle_t h, int channel) {
  if (channel < 0) return NEXA_ERR_PARAM;
  Writer w(MsgType::TalkCall);
  w.u32(static_cast<uint32_t>(channel));
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

int nexa_vop2p_send(nexa_handle_t h, const void* data, int size, int64_t timestamp, const char* codec, int sample_rate,
                    int sample_width, int channels, float ratio) {
  // The sign is tested before the cast, which would turn a negative size into a huge one. The
  // limits keep the message within what maxPayload allows for its type.
  if (!data || size <= 0 || static_cast<size_t>(size) > kMaxTalkBytes || !codec || std::strlen(codec) > kMaxCodecLength)
    return NEXA_ERR_PARAM;
  Writer w(MsgType::TalkData);
  w.i64(timestamp).u32(static_cast<uint32_t>(sample_rate)).u8(static_cast<uint8_t>(sample_width));
  w.u8(static_cast<uint8_t>(channels)).f32(ratio).str(codec).bytes(data, static_cast<size_t>(size));
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

int nexa_vop2p_hangup(nexa_handle_t h) {
  Writer w(MsgType::TalkHangup);
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

int nexa_remote_setup(nexa_handle_t h, const char* data, int length) {
  if (!data || length <= 0 || static_cast<size_t>(length) > kMaxSetupPayload) return NEXA_ERR_PARAM;
  Writer w(MsgType::Setup);
  w.bytes(data, static_cast<size_t>(length));
  return sendTo(h, w) ? NEXA_OK : NEXA_ERR_NOT_CONNECTED;
}

}  // extern "C"
