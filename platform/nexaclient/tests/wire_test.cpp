#include <gtest/gtest.h>

#include "wire.hpp"

using namespace nexawire;

namespace {

std::vector<uint8_t> header(uint8_t m0, uint8_t m1, uint8_t ver, uint8_t type, uint32_t len) {
  std::vector<uint8_t> h(kHeaderSize);
  encodeHeader(h.data(), static_cast<MsgType>(type), len, 7);
  h[0] = m0;
  h[1] = m1;
  h[2] = ver;
  return h;
}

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
  Reader cut(b.data() + kHeaderSize, 10);
  cut.str(100);
  EXPECT_FALSE(cut.ok());
}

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

}  // namespace
