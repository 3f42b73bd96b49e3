/*
 * Tests the wire protocol's header check, payload writer and reader, frame description and
 * buffered message reader on bytes built in memory. The header and payload tests encode with the
 * library's own writers, put chosen values out of range and expect the decoding side to refuse
 * them. The MessageReader tests turn lists of messages into a stream with encode(), deal it out
 * through PieceSource in chosen cuts, and expect the same messages back while held payloads stay
 * intact.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "wire.hpp"

using namespace nexawire;

namespace {

// Marker and version are overwritten afterwards because encodeHeader takes neither as an argument.
// A type outside the list, such as 0 or 24, may be cast to MsgType since the enum has a fixed
// underlying type.
std::vector<uint8_t> header(uint8_t m0, uint8_t m1, uint8_t ver, uint8_t type, uint32_t len) {
  std::vector<uint8_t> h(kHeaderSize);
  encodeHeader(h.data(), static_cast<MsgType>(type), len, 7);
  h[0] = m0;
  h[1] = m1;
  h[2] = ver;
  return h;
}

// Limits are probed at their edge: a frame of 4194304 bytes passes and 4194305 fails. A search
// block carries two u32 and at most 100 records of 20 bytes, 2008 in all, so 8 + 101 * 20 = 2028
// is one record too many.
TEST(WireHeader, AcceptsOnlyWellFormedHeadersWithinTheirTypesLimit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char* error;
  } cases[] = {
      {"login", header('N', 'X', 1, 3, 100), true, ""},
      {"largest frame", header('N', 'X', 1, 8, kMaxFramePayload), true, ""},
      {"frame one byte over", header('N', 'X', 1, 8, kMaxFramePayload + 1), false, "exceeds the limit"},
      {"control message too long", header('N', 'X', 1, 3, kMaxControlPayload + 1), false, "exceeds"},
      {"search block over 100 records", header('N', 'X', 1, 12, 8 + 101 * 20), false, "exceeds"},
      {"set-up reply at limit", header('N', 'X', 1, 23, kMaxSetupPayload), true, ""},
      {"bad marker", header('X', 'N', 1, 3, 0), false, "marker"},
      {"future version", header('N', 'X', 2, 3, 0), false, "version"},
      {"type 0", header('N', 'X', 1, 0, 0), false, "unknown message type"},
      {"type past the last", header('N', 'X', 1, kMaxMsgType + 1, 0), false, "unknown message type"},
      {"length near 4 GiB", header('N', 'X', 1, 8, 0xFFFFFFF0u), false, "exceeds"},
  };
  for (const auto& c : cases) {
    Header h;
    std::string error;
    EXPECT_EQ(decodeHeader(c.bytes.data(), h, error), c.ok) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    if (c.ok) {
      EXPECT_EQ(h.request, 7u) << c.name;
    }
  }
}

// Fields are read back in the order and widths they were written. Here that is 1 + 2 + 4 + 4 + 8 +
// 4 + (2 + 5) + 3 = 33 payload bytes, which h.length has to match.
TEST(WireReader, RoundTripsEveryFieldKindAndStopsAtOverruns) {
  Writer w(MsgType::TalkData, 42);
  w.u8(0xAB).u16(0xBEEF).u32(0xDEADBEEF).i32(-20).i64(-1234567890123LL).f32(2.0f).str("G711A").bytes("xyz", 3);
  const auto& msg = w.finish();
  Header h;
  std::string error;
  ASSERT_TRUE(decodeHeader(msg.data(), h, error));
  EXPECT_EQ(h.length, msg.size() - kHeaderSize);
  EXPECT_EQ(h.request, 42u);
  Reader r(msg.data() + kHeaderSize, h.length);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.i32(), -20);
  EXPECT_EQ(r.i64(), -1234567890123LL);
  EXPECT_EQ(r.f32(), 2.0f);
  EXPECT_EQ(r.str(kMaxCodecLength), "G711A");
  size_t n;
  const uint8_t* rest = r.rest(n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest), 3), "xyz");
  EXPECT_TRUE(r.ok());
  r.u8();
  EXPECT_FALSE(r.ok());

  // A string longer than its limit, and one whose length runs past the end.
  Writer big(MsgType::Setup);
  big.str(std::string(20, 'A'));
  const auto& b = big.finish();
  Reader tooLong(b.data() + kHeaderSize, b.size() - kHeaderSize);
  tooLong.str(kMaxCodecLength);
  EXPECT_FALSE(tooLong.ok());
  // The limit of 100 allows the 20 letters, but only 8 of them follow the length in these 10
  // bytes, so here the bounds check has to fail.
  Reader cut(b.data() + kHeaderSize, 10);
  cut.str(100);
  EXPECT_FALSE(cut.ok());
}

// Where a rule has an upper limit, the bad value lies just past it: a width of 8193 against 8192,
// 16 codec letters against 15, frame type 3 after the last type 2.
TEST(WireFrameInfo, RejectsFieldsOutsideTheirRange) {
  FrameInfo good;
  good.frameType = 1;
  good.channel = 3;
  good.width = 640;
  good.height = 360;
  good.codec = "H264";
  struct Case {
    const char* name;
    void (*spoil)(FrameInfo&);
    bool ok;
  } cases[] = {
      {"good", [](FrameInfo&) {}, true},
      {"frame type 3", [](FrameInfo& f) { f.frameType = 3; }, false},
      {"channel 256", [](FrameInfo& f) { f.channel = 256; }, false},
      {"width 8193", [](FrameInfo& f) { f.width = 8193; }, false},
      {"empty codec", [](FrameInfo& f) { f.codec.clear(); }, false},
      {"codec with a quote", [](FrameInfo& f) { f.codec = "H2\"4"; }, false},
      {"codec of 16 letters", [](FrameInfo& f) { f.codec = std::string(16, 'A'); }, false},
  };
  for (const auto& c : cases) {
    FrameInfo f = good;
    c.spoil(f);
    Writer w(MsgType::Frame);
    writeFrameInfo(w, f);
    const auto& m = w.finish();
    Reader r(m.data() + kHeaderSize, m.size() - kHeaderSize);
    FrameInfo back;
    EXPECT_EQ(readFrameInfo(r, back), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(back.channel, 3u);
      EXPECT_EQ(back.codec, "H264");
    }
  }
}

using Bytes = std::vector<uint8_t>;

// Hands out a byte stream cut into the given pieces, at most one piece a
// read, then the end of the stream (or an error).
class PieceSource : public ByteSource {
 public:
  // Cuts are stream offsets in ascending order, below the stream's size. A cut of 0 or a repeated
  // one adds no piece, because an empty piece would make read() return 0 and look like the end.
  // Cuts {5, 21} on 30 bytes give pieces of 5, 16 and 9.
  PieceSource(const Bytes& stream, const std::vector<size_t>& cuts, ssize_t atEnd = 0) : atEnd_(atEnd) {
    size_t from = 0;
    for (size_t to : cuts) {
      if (to > from && to < stream.size()) pieces_.emplace_back(stream.begin() + from, stream.begin() + to);
      if (to > from) from = to;
    }
    if (from < stream.size()) pieces_.emplace_back(stream.begin() + from, stream.end());
  }
  ssize_t read(uint8_t* buf, size_t cap) override {
    if (pieces_.empty()) return atEnd_;
    Bytes& p = pieces_.front();
    // A piece larger than cap is handed out over several reads, and two pieces are never joined in
    // one, so a cut always shows up as a read boundary.
    size_t n = std::min(cap, p.size());
    std::memcpy(buf, p.data(), n);
    p.erase(p.begin(), p.begin() + n);
    if (p.empty()) pieces_.pop_front();
    ++reads;
    return static_cast<ssize_t>(n);
  }
  int reads = 0;  // reads that returned bytes

 private:
  std::deque<Bytes> pieces_;
  ssize_t atEnd_;
};

struct Sent {
  MsgType type;
  uint32_t request;
  Bytes payload;
};

// The i / 251 term keeps the bytes from repeating every 256 positions, as seed + i * 7 alone
// would, so data moved by 256 bytes is still noticed. pattern(4, 1) gives 1, 8, 15, 22.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A stream of every kind of message length: empty, small, and one larger
// than the test reader's first buffer.
const std::vector<Sent>& sentMessages() {
  // The list is static, so references into it stay valid between calls. Its largest message takes
  // 3012 bytes with the header.
  static const std::vector<Sent> sent = {
      {MsgType::LoginAck, 1, pattern(4, 1)},
      {MsgType::Frame, 0, pattern(100, 2)},
      {MsgType::TalkHangup, 0, {}},
      {MsgType::Frame, 0, pattern(3000, 3)},
      {MsgType::SetupReply, 9, pattern(13, 4)},
      {MsgType::PlayFrame, 0, pattern(700, 5)},
      {MsgType::Frame, 0, pattern(1, 6)},
      {MsgType::FindBlock, 12, pattern(28, 7)},
  };
  return sent;
}

// If starts is given, it receives the offset of each header. For sentMessages() these begin 0, 16,
// 128, 140, 3152, and the whole stream has 3942 bytes.
Bytes encode(const std::vector<Sent>& msgs, std::vector<size_t>* starts = nullptr) {
  Bytes stream;
  for (const auto& m : msgs) {
    if (starts) starts->push_back(stream.size());
    Writer w(m.type, m.request);
    w.bytes(m.payload.data(), m.payload.size());
    const auto& b = w.finish();
    stream.insert(stream.end(), b.begin(), b.end());
  }
  return stream;
}

constexpr size_t kSmallBuffer = 1024;

TEST(MessageReader, DeliversTheSameMessagesHoweverTheStreamIsCutIntoReads) {
  std::vector<size_t> starts;
  const Bytes stream = encode(sentMessages(), &starts);
  auto every = [&](size_t step) {
    std::vector<size_t> cuts;
    for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
    return cuts;
  };
  // Cuts at each message start moved by the given bytes: shifted(5) gives 5, 21, 133 and so on.
  // The sum is tested while still signed, because the first start is 0 and a shift of -1 would
  // wrap to a huge size_t.
  auto shifted = [&](long by) {
    std::vector<size_t> cuts;
    for (size_t s : starts)
      if (long(s) + by > 0) cuts.push_back(size_t(long(s) + by));
    return cuts;
  };
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"all in one read", {}},
      {"one byte a read", every(1)},
      {"one message a read", shifted(0)},
      {"every header split", shifted(5)},
      {"every read ending one byte into the next header", shifted(1)},
      {"every read ending one byte short of a message", shifted(-1)},
      {"reads of 700 bytes", every(700)},
  };
  // Held messages must keep their bytes while later ones are read; the
  // others let the reader use their space again.
  for (const auto& c : cases) {
    for (int holdEvery : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", holding every " + std::to_string(holdEvery));
      PieceSource src(stream, c.cuts);
      MessageReader reader(kSmallBuffer);
      // Declared after the reader so that it is destroyed first, also when an ASSERT leaves the
      // test early: holds must be released before their reader goes.
      std::vector<std::pair<MessageReader::Hold, const uint8_t*>> held;
      for (size_t i = 0; i < sentMessages().size(); ++i) {
        const Sent& want = sentMessages()[i];
        Header h;
        const uint8_t* payload = nullptr;
        std::string error;
        ASSERT_EQ(reader.next(src, h, payload, error), 1) << "message " << i << ": " << error;
        EXPECT_EQ(h.type, uint8_t(want.type)) << i;
        EXPECT_EQ(h.request, want.request) << i;
        ASSERT_EQ(Bytes(payload, payload + h.length), want.payload) << i;
        if (holdEvery && i % holdEvery == 0) held.emplace_back(reader.hold(), payload);
      }
      Header h;
      const uint8_t* payload = nullptr;
      std::string error;
      EXPECT_EQ(reader.next(src, h, payload, error), 0) << "the stream ended between messages";
      // Entry k came from message k * holdEvery, so with 2 the entry k = 3 is message 6. With 0
      // nothing was held and the loop does not run.
      for (size_t k = 0; k < held.size(); ++k) {
        const Bytes& want = sentMessages()[k * holdEvery].payload;
        EXPECT_EQ(Bytes(held[k].second, held[k].second + want.size()), want) << "held message " << k * holdEvery;
      }
    }
  }
}

TEST(MessageReader, OneReadTakesEveryMessageTheSourceHas) {
  const Bytes stream = encode(sentMessages());
  PieceSource src(stream, {});
  // The default 256 KiB buffer has room for the whole 3942-byte stream, which the source offers as
  // a single piece.
  MessageReader reader;
  Header h;
  const uint8_t* payload = nullptr;
  std::string error;
  for (size_t i = 0; i < sentMessages().size(); ++i) ASSERT_EQ(reader.next(src, h, payload, error), 1);
  EXPECT_EQ(src.reads, 1);
}

TEST(MessageReader, ErrorsComeAfterTheGoodMessagesBeforeThem) {
  const std::vector<Sent> good(sentMessages().begin(), sentMessages().begin() + 3);
  const Bytes goodBytes = encode(good);
  auto header = [](char m0, uint8_t version, uint8_t type, uint32_t length) {
    Bytes h(kHeaderSize);
    encodeHeader(h.data(), static_cast<MsgType>(type), length, 0);
    h[0] = static_cast<uint8_t>(m0);
    h[2] = version;
    return h;
  };
  Bytes cutFrame = encode({{MsgType::Frame, 0, pattern(500, 9)}});
  cutFrame.resize(300);
  struct Case {
    const char* name;
    Bytes tail;
    ssize_t atEnd;
    int result;
  } cases[] = {
      {"bad marker", header('Z', 1, 8, 10), 0, -2},
      {"future version", header('N', 2, 8, 10), 0, -2},
      {"unknown type", header('N', 1, 99, 0), 0, -2},
      {"frame over the limit", header('N', 1, 8, uint32_t(kMaxFramePayload + 1)), 0, -2},
      {"length near 4 GiB", header('N', 1, 23, 0xFFFFFFF0u), 0, -2},
      {"stream ends inside a header", {'N', 'X', 1}, 0, -1},
      {"stream ends inside a payload", cutFrame, 0, -1},
      {"read error", {}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = goodBytes;
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    PieceSource src(stream, {}, c.atEnd);  // the bad part in the same read
    MessageReader reader(kSmallBuffer);
    Header h;
    const uint8_t* payload = nullptr;
    std::string error;
    for (const auto& want : good) {
      ASSERT_EQ(reader.next(src, h, payload, error), 1);
      EXPECT_EQ(Bytes(payload, payload + h.length), want.payload);
    }
    EXPECT_EQ(reader.next(src, h, payload, error), c.result);
    if (c.result == -2) {
      // The same reason as the header check gives, and no buffer grown for
      // a length that was refused.
      Header expected;
      std::string why;
      // The tails refused with -2 are complete 12-byte headers, as decodeHeader needs; the 3-byte
      // tail ends with -1 and does not come here.
      ASSERT_FALSE(decodeHeader(c.tail.data(), expected, why));
      EXPECT_EQ(error, why);
      EXPECT_EQ(reader.bufferBytes(), kSmallBuffer);
    }
  }
}

TEST(MessageReader, BuffersComeBackOnceReleased) {
  // A queue two frames deep, read one frame a read: the reader moves on to
  // other buffers while frames are held and uses them again once released.
  std::vector<Sent> frames;
  for (int i = 0; i < 200; ++i) frames.push_back({MsgType::Frame, 0, pattern(300 + i % 7 * 100, uint8_t(i))});
  std::vector<size_t> starts;
  const Bytes stream = encode(frames, &starts);
  PieceSource src(stream, starts);
  MessageReader reader(kSmallBuffer);
  std::deque<std::pair<MessageReader::Hold, const uint8_t*>> queue;
  for (size_t i = 0; i < frames.size(); ++i) {
    Header h;
    const uint8_t* payload = nullptr;
    std::string error;
    ASSERT_EQ(reader.next(src, h, payload, error), 1);
    queue.emplace_back(reader.hold(), payload);
    // Three frames are held at this point. The oldest, frame i - 2, is compared before pop_front()
    // releases its hold.
    if (queue.size() > 2) {
      const Bytes& want = frames[i - 2].payload;
      ASSERT_EQ(Bytes(queue.front().second, queue.front().second + want.size()), want) << i - 2;
      queue.pop_front();
    }
  }
  // Allows for the three frames held at the peak and the reader's two spares. The 200 frames come
  // to more than 62400 bytes, so staying within 5120 shows that buffers were used again.
  EXPECT_LE(reader.bufferBytes(), 5 * kSmallBuffer);
}

}  // namespace
