// The SDK facing a device that breaks the protocol: every malformed or
// oversized message closes that connection with the disconnect callback,
// and nothing crashes or grows without bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "sdk_fixture.hpp"
#include "wire.hpp"

using namespace sdktest;
using namespace nexawire;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes raw(MsgType type, uint32_t length, const Bytes& payload = {}, uint8_t version = kWireVersion) {
  Bytes b(kHeaderSize);
  encodeHeader(b.data(), type, length, 0);
  b[2] = version;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes frameWith(const std::function<void(FrameInfo&)>& spoil, size_t dataSize = 10) {
  FrameInfo f;
  f.frameType = 1;
  f.width = 640;
  f.height = 360;
  f.codec = "H264";
  spoil(f);
  Writer w(MsgType::Frame);
  writeFrameInfo(w, f);
  Bytes data(dataSize, 0);
  w.bytes(data.data(), data.size());
  return w.finish();
}

Bytes helloAck(int32_t status = 0) {
  Writer w(MsgType::HelloAck);
  w.i32(status).u32(1).str("fake");
  return w.finish();
}

// A device on a system-picked loopback port that answers the greeting with
// `greeting` and then sends `script`, once, to one connection.
class FakeDevice {
 public:
  FakeDevice(Bytes greeting, Bytes script, Bytes after = {}) : afterRequest(std::move(after)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 4);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, g = std::move(greeting), s = std::move(script)] {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      fd_ = fd;
      Header h;
      Bytes payload;
      std::string error;
      if (readMessage(fd, h, payload, error) == 1) {
        sendAll(fd, g.data(), g.size());
        sendAll(fd, s.data(), s.size());
        if (closeAfterScript) shutdown(fd, SHUT_WR);
        // Every later request is answered with `afterRequest`.
        while (readMessage(fd, h, payload, error) == 1) sendAll(fd, afterRequest.data(), afterRequest.size());
      }
      close(fd);
    });
  }
  ~FakeDevice() {
    shutdown(listenFd_, SHUT_RDWR);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::atomic<bool> closeAfterScript{false};
  const Bytes afterRequest;

 private:
  int listenFd_ = -1;
  std::atomic<int> fd_{-1};
  int port_ = 0;
  std::thread thread_;
};

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { installCallbacks(); }
  void TearDown() override { unsetenv("NEXA_TIMEOUT_MS"); }
};

// Sends requests, each answered by the device with a frame, until a frame
// with this time stamp is raised last; false if none gets through.
bool askUntilFrame(Events& e, nexa_handle_t h, int64_t timestamp) {
  for (int i = 0; i < 100; ++i) {
    if (nexa_remote_setup(h, "{}", 2) != 0) return false;
    if (e.waitFor([&] { return !e.frames.empty() && e.frames.back().timestamp == timestamp; }, 300)) return true;
  }
  return false;
}

Bytes setupReply(const std::string& json) {
  Writer w(MsgType::SetupReply);
  w.bytes(json.data(), json.size());
  return w.finish();
}

TEST_F(Hostile, MalformedOrOversizedMessagesCloseTheConnection) {
  Bytes longCodec = frameWith([](FrameInfo&) {});
  // The codec name's length field (after 1+4+1+8+2+2+4+1+1 bytes) says 200.
  longCodec[kHeaderSize + 24] = 200;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"bad marker",
       [] {
         Bytes b = raw(MsgType::Frame, 0);
         b[0] = 'Z';
         return b;
       }()},
      {"future protocol version", raw(MsgType::Frame, 0, {}, 2)},
      {"unknown message type", raw(static_cast<MsgType>(99), 0)},
      {"frame claiming 4 GiB", raw(MsgType::Frame, 0xFFFFFFFFu)},
      {"frame one byte over the limit", raw(MsgType::Frame, kMaxFramePayload + 1)},
      {"set-up reply over the limit", raw(MsgType::SetupReply, kMaxSetupPayload + 1)},
      {"search block of 101 records", raw(MsgType::FindBlock, 8 + 101 * 20)},
      {"codec name longer than its message", longCodec},
      {"codec name of 16 letters", frameWith([](FrameInfo& f) { f.codec = std::string(16, 'H'); })},
      {"frame type 7", frameWith([](FrameInfo& f) { f.frameType = 7; })},
      {"picture 9000 wide", frameWith([](FrameInfo& f) { f.width = 9000; })},
      {"frame without data", frameWith([](FrameInfo&) {}, 0)},
      {"frame cut short", raw(MsgType::Frame, 6, {1, 0, 0, 0, 0, 0})},
      {"talk result with trailing bytes", raw(MsgType::TalkResult, 6, {0, 0, 0, 0, 1, 2})},
      {"playback reply cut short", raw(MsgType::PlayAck, 2, {0, 0})},
      {"a request only a client sends", raw(MsgType::Login, 0)},
  };
  // Each bad message comes right behind two good ones, in the same write:
  // the good ones are raised first.
  Bytes good = setupReply("{\"a\":1}");
  Bytes second = setupReply("{\"b\":2}");
  good.insert(good.end(), second.begin(), second.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes script = good;
    script.insert(script.end(), c.bytes.begin(), c.bytes.end());
    FakeDevice dev(helloAck(), script);
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), 0);
    ASSERT_TRUE(e.waitFor([&] { return !e.disconnects.empty(); }));
    EXPECT_EQ(e.disconnects, std::vector<int>{NEXA_REASON_PROTOCOL});
    EXPECT_EQ(e.setupReplies, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    EXPECT_TRUE(e.frames.empty());
    EXPECT_EQ(nexa_login(h.h, "admin", "x"), NEXA_ERR_NOT_CONNECTED);
  }
}

TEST_F(Hostile, BrokenGreetingsFailTheConnect) {
  // A device that answers gets a wait far longer than a loaded machine takes
  // to run it, so its answer, not the clock, decides the result; a device
  // that stays silent is given up on quickly.
  const char* kAnswered = "30000";
  const char* kSilent = "100";
  struct Case {
    const char* name;
    Bytes greeting;
    int result;
  } cases[] = {
      {"no answer", {}, NEXA_ERR_TIMEOUT},
      {"greeting reply without its fields", raw(MsgType::HelloAck, 0), NEXA_ERR_PROTOCOL},
      {"frame instead of the greeting reply", frameWith([](FrameInfo&) {}), NEXA_ERR_PROTOCOL},
      {"oversized greeting reply", raw(MsgType::HelloAck, 1u << 30), NEXA_ERR_PROTOCOL},
      {"device offline", helloAck(-5), NEXA_ERR_OFFLINE},
      {"half a header", Bytes{'N', 'X', 1}, NEXA_ERR_TIMEOUT},
  };
  for (const auto& c : cases) {
    setenv("NEXA_TIMEOUT_MS", c.result == NEXA_ERR_TIMEOUT ? kSilent : kAnswered, 1);
    FakeDevice dev(c.greeting, {});
    Events& e = newEvents();
    Handle h(e);
    EXPECT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), c.result) << c.name;
  }
}

TEST_F(Hostile, ConnectionEndingMidMessageIsADisconnect) {
  Bytes frame = frameWith([](FrameInfo&) {}, 1000);
  frame.resize(frame.size() / 2);
  FakeDevice dev(helloAck(), frame);
  dev.closeAfterScript = true;
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), 0);
  ASSERT_TRUE(e.waitFor([&] { return !e.disconnects.empty(); }));
  ASSERT_EQ(e.disconnects.size(), 1u);
  EXPECT_NE(e.disconnects[0], NEXA_REASON_LOCAL) << "the client ignores that reason";
  EXPECT_TRUE(e.frames.empty());
}

TEST_F(Hostile, QueuedFramesKeepTheirBytesWhileTheReaderReadsOn) {
  // Key frames, each with bytes of its own, several receive buffers' worth,
  // then a set-up reply, which the SDK's reader raises only after queueing
  // every frame. The first frame's callback waits for that reply, so the
  // reader reads on while it runs and while the rest wait. The first frame
  // nearly fills a receive buffer (256 KiB), so only it keeps that buffer.
  const int frames = 64;
  auto bytesOf = [&](int64_t i) {
    Bytes b(i == 0 ? 240u << 10 : 20u << 10);
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k * 7 + k / 253);
    return b;
  };
  Bytes script;
  for (int i = 0; i < frames; ++i) {
    FrameInfo f;
    f.frameType = NEXA_FRAME_KEY;
    f.timestamp = i;
    f.width = 640;
    f.height = 360;
    f.codec = "H264";
    Writer w(MsgType::Frame);
    writeFrameInfo(w, f);
    Bytes data = bytesOf(i);
    w.bytes(data.data(), data.size());
    const auto& m = w.finish();
    script.insert(script.end(), m.begin(), m.end());
  }
  Bytes done = setupReply("{}");
  script.insert(script.end(), done.begin(), done.end());
  FakeDevice dev(helloAck(), script);

  Events& e = newEvents();
  std::atomic<bool> firstIntact{false};
  e.onFrame = [&](const FrameRec& f, const void* data) {
    if (f.timestamp != 0) return;
    if (!e.waitFor([&] { return !e.setupReplies.empty(); })) return;
    Bytes want = bytesOf(0);
    firstIntact = std::memcmp(data, want.data(), want.size()) == 0;
  };
  Handle h(e);
  ASSERT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), 0);
  ASSERT_TRUE(e.waitFor([&] { return e.frames.size() == size_t(frames); }));
  EXPECT_TRUE(firstIntact) << "the first frame's bytes changed during its callback";
  std::lock_guard lk(e.mutex);
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(e.frames[i].timestamp, i);
    EXPECT_TRUE(e.frames[i].data == bytesOf(i)) << "frame " << i;
  }
  EXPECT_TRUE(e.disconnects.empty());
}

TEST_F(Hostile, FramesSpreadThinOverReceiveBuffersAreDroppedNotBuffered) {
  // Tiny audio frames, each followed by a set-up reply that fills the rest
  // of a receive buffer: every frame waiting behind a slow callback keeps a
  // whole buffer (256 KiB) for itself. Queued frame bytes alone stay far
  // below the queue's limit; the buffers they keep may not grow past 32 MiB.
  const int pairs = 200;
  auto audio = [](int64_t timestamp) {
    FrameInfo f;
    f.frameType = NEXA_FRAME_AUDIO;
    f.timestamp = timestamp;
    f.sampleRate = 8000;
    f.sampleWidth = 16;
    f.sampleChannels = 1;
    f.codec = "G711A";
    Writer w(MsgType::Frame);
    writeFrameInfo(w, f);
    w.u8(0x55);
    return w.finish();
  };
  Bytes script;
  for (int i = 0; i < pairs; ++i) {
    const auto& m = audio(i);
    script.insert(script.end(), m.begin(), m.end());
    Bytes filler = setupReply(std::string(250u << 10, ' '));
    script.insert(script.end(), filler.begin(), filler.end());
  }
  FakeDevice dev(helloAck(), script, audio(1000));

  Events& e = newEvents();
  e.onFrame = [&](const FrameRec& f, const void*) {
    if (f.timestamp == 0) e.waitFor([&] { return e.setupReplies.size() == size_t(pairs); }, 30000);
  };
  Handle h(e);
  ASSERT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), 0);
  ASSERT_TRUE(e.waitFor([&] { return e.setupReplies.size() == size_t(pairs); }, 30000));
  // One more frame, asked for until it finds room, comes after every frame
  // that was queued.
  ASSERT_TRUE(askUntilFrame(e, h.h, 1000));
  std::lock_guard lk(e.mutex);
  EXPECT_LE(e.frames.size() - 1, size_t((32u << 20) / (256u << 10)) + 2) << "every frame was kept";
  for (size_t i = 1; i < e.frames.size(); ++i) EXPECT_GT(e.frames[i].timestamp, e.frames[i - 1].timestamp);
  EXPECT_TRUE(e.disconnects.empty());
}

TEST_F(Hostile, FramesPilingUpBehindASlowCallbackAreDroppedNotBuffered) {
  // 24 frames of 1 MiB (more than the SDK queues): a key frame, 22 others
  // and a last key frame, then a set-up reply, which the SDK's reader
  // raises after queueing them all.
  const size_t mib = 1u << 20;
  Bytes script;
  for (int i = 0; i < 24; ++i) {
    Bytes f = frameWith(
        [&](FrameInfo& fi) {
          fi.frameType = (i == 0 || i == 23) ? 1 : 2;
          fi.timestamp = i;
        },
        mib);
    script.insert(script.end(), f.begin(), f.end());
  }
  Writer done(MsgType::SetupReply);
  done.bytes("{}", 2);
  const auto& d = done.finish();
  script.insert(script.end(), d.begin(), d.end());
  Bytes last = frameWith([](FrameInfo& fi) { fi.timestamp = 100; }, 1000);  // a key frame
  FakeDevice dev(helloAck(), script, last);

  Events& e = newEvents();
  std::mutex gate;
  std::unique_lock held(gate);
  e.onFrame = [&](const FrameRec&, const void*) { std::lock_guard wait(gate); };  // blocks the media thread
  Handle h(e);
  ASSERT_EQ(nexa_connect(h.h, "", "127.0.0.1", dev.port()), 0);
  ASSERT_TRUE(e.waitFor([&] { return !e.setupReplies.empty(); }, 30000));
  held.unlock();
  // Ask for one more key frame until one finds room in the queue, which
  // the released callback is emptying meanwhile.
  ASSERT_TRUE(askUntilFrame(e, h.h, 100));
  std::lock_guard lk(e.mutex);
  // At most the frame in the callback plus 16 MiB of queue got through,
  // in order, and after the gap video resumed at a key frame.
  EXPECT_LE(e.frames.size(), 18u);
  EXPECT_EQ(e.frames.front().timestamp, 0);
  for (size_t i = 1; i < e.frames.size(); ++i) EXPECT_GT(e.frames[i].timestamp, e.frames[i - 1].timestamp);
  EXPECT_EQ(e.frames.back().type, NEXA_FRAME_KEY);
  EXPECT_TRUE(e.disconnects.empty());
}

}  // namespace
