// Picture-size parsing from H.264 and H.265 sequence parameter sets: real
// encoder output, hand-built parameter sets, and every truncation.
#include <gtest/gtest.h>

#include <string>

#include "test_streams.h"
#include "zr_media.h"

using namespace zr_media_test;

namespace {

// Builds parameter sets bit by bit, puts start codes in front and compares the code, width and
// height that the two size parsers return. BitWriter writes the single syntax elements, the two
// builders fix their order, and Parse runs a parser with both outputs preset to -7777, so that an
// output left alone can be told from a written one. Real encoder output goes the same way. The
// last test cuts its inputs at each length to show that a partial parameter set does not yield a
// wrong size.
constexpr int32_t kUntouched = -7777;

class BitWriter {
 public:
  // Writes the low n bits of v, highest first. With n of 0 it writes nothing, which Ue needs for
  // the value 0.
  void U(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
  // 3, x is 100 in binary and len is 2, giving 00100.
  void Ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(0, len);
    U(x, len + 1);
  }
  // Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4. So 5 is written as 9, -3 as 6 and -8 as 16.
  void Se(int64_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // rbsp_trailing_bits, then emulation prevention as an encoder adds it.
  Bytes Finish() {
    // The stop bit is written even on a byte boundary, so the last byte is never zero. This
    // changes the writer, so Finish comes once, after the last element.
    Bit(1);
    while (bits_ % 8) Bit(0);
    Bytes out;
    int zeros = 0;
    for (uint8_t b : raw_) {
      // After two zeros, a byte of 0 to 3 could be taken for a start code or an escape, so a 3
      // goes in between. Four zero bytes become 00 00 03 00 00: the count restarts after the 3,
      // and the zero that follows it counts as the first again.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void Bit(int b) {
    // Each eighth bit opens a new zero byte, filled from its top bit down, so a 0 bit only has to
    // advance the count.
    if (bits_ % 8 == 0) raw_.push_back(0);
    if (b) raw_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  Bytes raw_;
  size_t bits_ = 0;
};

// The fields a test may vary. Chroma, bit depths and scaling are written only for the profiles
// listed in BuildH264Sps, so changing them under the default profile 66 has no effect.
struct H264Sps {
  int profile = 66;
  int chroma = 1;
  int separate_planes = 0;
  int depth_luma = 0, depth_chroma = 0;
  bool scaling = false;
  int poc_type = 0;
  int width_mbs = 80, height_units = 45;  // 1280 x 720
  bool huge_ue = false;                   // a ue(v) with 32 leading zeros
};

// Nothing in the stream marks where an element starts, so one element too many, too few or out of
// order shifts the meaning of all that follow.
Bytes BuildH264Sps(const H264Sps& s) {
  BitWriter w;
  // These three writes make the header byte 0 11 00111, which is 0x67, a unit of type 7.
  w.U(0, 1);
  w.U(3, 2);
  w.U(7, 5);
  w.U(s.profile, 8);
  w.U(0, 8);  // constraint flags and reserved bits
  w.U(40, 8);
  w.Ue(0);
  if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 144 || s.profile == 244) {
    w.Ue(s.chroma);
    if (s.chroma == 3) w.U(s.separate_planes, 1);
    w.Ue(s.depth_luma);
    w.Ue(s.depth_chroma);
    w.U(0, 1);
    w.U(s.scaling, 1);
    if (s.scaling) {
      // 4:4:4 has six of the 64-entry lists instead of two. The first six lists have 16 entries in
      // either case.
      const int lists = s.chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const int size = i < 6 ? 16 : 64;
        switch (i % 3) {
          case 0:  // absent
            w.U(0, 1);
            break;
          case 1:  // default list: next scale 0 at the first entry
            w.U(1, 1);
            // The running scale starts at 8, so this difference gives 0 and ends the list; writing
            // more entries would put the reader out of step.
            w.Se(-8);
            break;
          case 2:  // a full list of changing scales
            w.U(1, 1);
            // From 8 the scales run 5, 10, 7, 12 and so on, rising by 2 per pair up to 72 in a
            // 64-entry list. They must not reach 0, which would end the list early.
            for (int j = 0; j < size; ++j) w.Se(j % 2 ? 5 : -3);
            break;
        }
      }
    }
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(s.poc_type);
  if (s.poc_type == 0) {
    w.Ue(2);
  } else if (s.poc_type == 1) {
    w.U(0, 1);
    w.Se(-2);
    w.Se(3);
    // This count must match the number of offsets written after it, here three.
    w.Ue(3);
    w.Se(1);
    w.Se(-1);
    w.Se(7);
  }
  w.Ue(1);  // max_num_ref_frames
  w.U(0, 1);
  if (s.huge_ue) {
    // Together with the next two writes this codes 2^32 - 1, one more than the standard allows for
    // ue(v). The value before the suffix needs 33 bits, so a 32-bit reader would overflow.
    w.U(0, 32);
    w.U(1, 1);
    w.U(0, 32);
  } else {
    // Width and height are coded less one, in macroblocks: 79 and 44 stand for 1280 x 720. The
    // height counts whole macroblocks because the frame_mbs_only flag that follows is 1.
    w.Ue(s.width_mbs - 1);
  }
  w.Ue(s.height_units - 1);
  w.U(1, 1);  // frame_mbs_only_flag
  w.U(1, 1);  // direct_8x8_inference_flag
  w.U(0, 1);  // frame_cropping_flag
  w.U(0, 1);  // vui_parameters_present_flag
  return w.Finish();
}

// Unlike in H264Sps, width and height are in pixels and are written as they stand, without
// subtracting one.
struct H265Sps {
  int sub_layers = 0;
  int sps_id = 0;
  int chroma = 1;
  int width = 1920, height = 1080;
  uint32_t compatibility = 0x60000000;
};

Bytes BuildH265Sps(const H265Sps& s) {
  BitWriter w;
  // The type sits above the lowest bit of this byte: 33 << 1 = 0x42.
  w.U(0x42, 8);  // NAL header: type 33
  w.U(0x01, 8);
  w.U(0, 4);
  w.U(s.sub_layers, 3);
  w.U(1, 1);
  // General profile, tier and level: 96 bits.
  w.U(0, 2);
  w.U(0, 1);
  w.U(1, 5);
  w.U(s.compatibility, 32);
  // With the three zero bytes that end the default compatibility value, these six make nine in a
  // row, so Finish inserts four 3s even into the default set.
  w.U(0, 48);
  w.U(93, 8);
  for (int i = 0; i < s.sub_layers; ++i) {
    w.U(i == 0, 1);  // profile present on the first sub-layer
    w.U(1, 1);       // level present on all
  }
  // The flag pairs are padded to eight as soon as there is one sub-layer, 16 bits in all: two
  // sub-layers write two pairs and six of padding. Without sub-layers nothing is written.
  if (s.sub_layers > 0) {
    for (int i = s.sub_layers; i < 8; ++i) w.U(0, 2);
  }
  for (int i = 0; i < s.sub_layers; ++i) {
    // The 88 profile bits must follow the flags above, so only the first sub-layer has them, while
    // each has its 8 level bits. Two sub-layers thus take 88 + 8 + 8 = 104 bits. The patterns are
    // not zero, so a parser that skips the wrong number of bits reads a wrong size.
    if (i == 0) w.U(0x5A5A5A5A5AULL, 44), w.U(0x3C3C3C3C3CULL, 44);
    w.U(0xA5, 8);
  }
  w.Ue(s.sps_id);
  w.Ue(s.chroma);
  if (s.chroma == 3) w.U(0, 1);
  w.Ue(s.width);
  w.Ue(s.height);
  w.U(1, 1);  // conformance window, which the parser leaves alone
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);
  w.Ue(0);  // bit depths
  w.Ue(0);
  return w.Finish();
}

// The parameter is a copy, so the insertion leaves the caller's bytes as they were.
Bytes StartCode4(Bytes nal) {
  nal.insert(nal.begin(), {0, 0, 0, 1});
  return nal;
}
Bytes StartCode3(Bytes nal) {
  nal.insert(nal.begin(), {0, 0, 1});
  return nal;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kH264Pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const Bytes kH264Slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kH265Vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00};
const Bytes kH265Slice = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x06, 0xB8, 0x63, 0xEF, 0x3A, 0x7F};

struct Result {
  int32_t r, w, h;
};

using Parser = int32_t (*)(const uint8_t*, int32_t, int32_t*, int32_t*);

// Parses from an exact-size heap copy, so a read past the end shows under
// AddressSanitizer.
Result Parse(Parser parser, const Bytes& buf) {
  auto* copy = new uint8_t[buf.size()];
  std::copy(buf.begin(), buf.end(), copy);
  Result res{0, kUntouched, kUntouched};
  res.r = parser(copy, static_cast<int32_t>(buf.size()), &res.w, &res.h);
  delete[] copy;
  return res;
}
Result ParseH264(const Bytes& buf) { return Parse(GetWidthHeight, buf); }
Result ParseH265(const Bytes& buf) { return Parse(H265GetWidthHeight, buf); }

TEST(SpsTest, EncoderOutputSizes) {
  struct Case {
    const char* encoder;
    int w, h;
    int want_w, want_h, want_r;
  };
  // The expected sizes are the coded ones, in whole blocks of 16, with cropping not applied: 1080
  // needs 68 rows of blocks, 68 * 16 = 1088, and 66 x 34 becomes 80 x 48.
  const Case cases[] = {
      {"libx264", 1920, 1080, 1920, 1088, -1},
      {"libx264", 640, 360, 640, 368, -1},
      {"libx264", 66, 34, 80, 48, -1},
      {"libx265", 640, 360, 640, 368, 0},
      {"libx265", 1920, 1080, 1920, 1088, 0},
      {"libx265", 66, 34, 80, 48, 0},  // the ultrafast preset codes in units of 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto stream = EncodeVideo({c.encoder, c.w, c.h, AV_PIX_FMT_YUV420P, 1});
    ASSERT_FALSE(stream.empty());
    const Result res = std::string(c.encoder) == "libx264" ? ParseH264(stream[0]) : ParseH265(stream[0]);
    EXPECT_EQ(res.r, c.want_r);
    EXPECT_EQ(res.w, c.want_w);
    EXPECT_EQ(res.h, c.want_h);
  }
}

TEST(SpsTest, H264Cases) {
  auto sps = [](H264Sps s) { return StartCode4(BuildH264Sps(s)); };
  H264Sps high;
  high.profile = 100;
  H264Sps high_scaling = high;
  high_scaling.scaling = true;
  H264Sps poc1;
  poc1.poc_type = 1;
  H264Sps poc2;
  poc2.poc_type = 2;
  H264Sps yuv444 = high;
  yuv444.profile = 244;
  H264Sps high444 = high;
  high444.profile = 122;  // chroma 3 accepted under 122 by this parser's rules
  high444.chroma = 3;
  high444.scaling = true;
  H264Sps separate = high444;
  separate.separate_planes = 1;
  H264Sps chroma4 = high;
  chroma4.chroma = 4;
  H264Sps depth_mismatch = high;
  depth_mismatch.depth_luma = 2;
  H264Sps depth7 = high;
  depth7.depth_luma = depth7.depth_chroma = 7;
  H264Sps depth10 = high;
  depth10.profile = 110;
  depth10.depth_luma = depth10.depth_chroma = 2;
  H264Sps too_wide;
  // 513 * 16 = 8208 is one macroblock above the limit; 512 gives 8192, which must still pass.
  too_wide.width_mbs = 513;
  H264Sps widest;
  widest.width_mbs = 512;
  widest.height_units = 1;
  H264Sps huge;
  huge.huge_ue = true;

  struct Case {
    const char* name;
    Bytes buf;
    Result want;
  };
  // The return code alone does not tell success from failure here. A size comes with 0 when the
  // parameter set ends the buffer and with -1 when another unit follows, while input without a
  // start code gives 0 and no size. That is why each row states all three values.
  const Case cases[] = {
      {"baseline alone", sps({}), {0, 1280, 720}},
      {"baseline, PPS, slice", Join({sps({}), kH264Pps, kH264Slice}), {-1, 1280, 720}},
      {"three-byte start code", Join({StartCode3(BuildH264Sps({})), kH264Pps}), {-1, 1280, 720}},
      {"high", Join({sps(high), kH264Pps}), {-1, 1280, 720}},
      {"high with scaling lists", sps(high_scaling), {0, 1280, 720}},
      {"poc type 1", sps(poc1), {0, 1280, 720}},
      {"poc type 2", sps(poc2), {0, 1280, 720}},
      {"4:4:4 with twelve scaling lists", sps(high444), {0, 1280, 720}},
      {"10-bit", sps(depth10), {0, 1280, 720}},
      {"widest", sps(widest), {0, 8192, 16}},
      {"separate colour planes", sps(separate), {-1, kUntouched, kUntouched}},
      {"chroma format 4", sps(chroma4), {-1, kUntouched, kUntouched}},
      {"bit depths differ", sps(depth_mismatch), {-1, kUntouched, kUntouched}},
      {"bit depth 15", sps(depth7), {-1, kUntouched, kUntouched}},
      {"too wide", sps(too_wide), {-1, kUntouched, kUntouched}},
      {"32 leading zeros", sps(huge), {-1, kUntouched, kUntouched}},
      {"slices only", Join({kH264Slice, kH264Slice}), {-1, kUntouched, kUntouched}},
      {"no start code", Bytes(64, 0x55), {0, kUntouched, kUntouched}},
      {"four bytes", Bytes{0, 0, 0, 1}, {0, kUntouched, kUntouched}},
      {"empty", Bytes{}, {0, kUntouched, kUntouched}},
  };
  for (const Case& c : cases) {
    const Result got = ParseH264(c.buf);
    EXPECT_EQ(got.r, c.want.r) << c.name;
    EXPECT_EQ(got.w, c.want.w) << c.name;
    EXPECT_EQ(got.h, c.want.h) << c.name;
  }
  // Profile 244 carries chroma and bit-depth fields that this parser does
  // not expect, so it cannot come out with the right size.
  const Result p244 = ParseH264(sps(yuv444));
  // Only the right size is ruled out; which code or other size comes back is left open.
  EXPECT_FALSE(p244.w == 1280 && p244.h == 720);
}

TEST(SpsTest, H265Cases) {
  auto sps = [](H265Sps s) { return StartCode4(BuildH265Sps(s)); };
  const Bytes tail = kH265Slice;  // the last byte of a buffer is never read
  H265Sps two_layers;
  two_layers.sub_layers = 2;
  H265Sps six_layers;
  six_layers.sub_layers = 6;
  H265Sps seven_layers;
  seven_layers.sub_layers = 7;
  H265Sps id31;
  id31.sps_id = 31;
  H265Sps id32;
  id32.sps_id = 32;
  H265Sps yuv422;
  yuv422.chroma = 2;
  H265Sps yuv444;
  yuv444.chroma = 3;
  H265Sps grey;
  grey.chroma = 0;
  H265Sps emulation;
  emulation.compatibility = 0;  // 00 00 00 00 in the first bytes: 03 inserted
  H265Sps odd;
  odd.width = 66;
  odd.height = 34;
  H265Sps too_wide;
  too_wide.width = 8200;
  H265Sps too_small;
  too_small.height = 8;
  H265Sps largest;
  largest.width = 8192;
  largest.height = 16;

  struct Case {
    const char* name;
    Bytes buf;
    Result want;
  };
  // Here the code does follow the outcome: 0 comes with a size and -1 with both outputs left
  // alone.
  const Case cases[] = {
      {"VPS, SPS, slice", Join({kH265Vps, sps({}), tail}), {0, 1920, 1080}},
      {"SPS first", Join({sps({}), tail}), {0, 1920, 1080}},
      {"two sub-layers", Join({sps(two_layers), tail}), {0, 1920, 1080}},
      {"six sub-layers", Join({sps(six_layers), tail}), {0, 1920, 1080}},
      {"emulation prevention in the profile", Join({sps(emulation), tail}), {0, 1920, 1080}},
      {"odd size as written", Join({sps(odd), tail}), {0, 66, 34}},
      {"sps id 31", Join({sps(id31), tail}), {0, 1920, 1080}},
      {"largest", Join({sps(largest), tail}), {0, 8192, 16}},
      {"seven sub-layers", Join({sps(seven_layers), tail}), {-1, kUntouched, kUntouched}},
      {"sps id 32", Join({sps(id32), tail}), {-1, kUntouched, kUntouched}},
      {"4:2:2", Join({sps(yuv422), tail}), {-1, kUntouched, kUntouched}},
      {"4:4:4", Join({sps(yuv444), tail}), {-1, kUntouched, kUntouched}},
      {"grey", Join({sps(grey), tail}), {-1, kUntouched, kUntouched}},
      {"too wide", Join({sps(too_wide), tail}), {-1, kUntouched, kUntouched}},
      {"too small", Join({sps(too_small), tail}), {-1, kUntouched, kUntouched}},
      {"no SPS", Join({kH265Vps, tail, tail}), {-1, kUntouched, kUntouched}},
      {"header at the end", Bytes{0, 0, 1, 0x42, 0x01, 0x00}, {-1, kUntouched, kUntouched}},
      {"empty", Bytes{}, {-1, kUntouched, kUntouched}},
  };
  for (const Case& c : cases) {
    const Result got = ParseH265(c.buf);
    EXPECT_EQ(got.r, c.want.r) << c.name;
    EXPECT_EQ(got.w, c.want.w) << c.name;
    EXPECT_EQ(got.h, c.want.h) << c.name;
  }
  // Only the first SPS counts.
  const Result first = ParseH265(Join({sps(yuv422), sps({}), tail}));
  // The refused 4:2:2 set comes first and must end the search, although the one after it would
  // parse.
  EXPECT_EQ(first.r, -1);
}

// Every prefix of a key frame parses to either nothing or the full size,
// without reading past the buffer.
TEST(SpsTest, TruncatedInputNeverGivesAWrongSize) {
  struct Case {
    const char* name;
    Bytes buf;
    bool h265;
    int w, h;
  };
  H264Sps scaled;
  scaled.profile = 100;
  scaled.scaling = true;
  H264Sps poc1;
  poc1.poc_type = 1;
  H265Sps layers;
  layers.sub_layers = 3;
  // Zero flags add a fourth zero byte to the run, so some cuts fall around inserted 3s.
  layers.compatibility = 0;
  std::vector<Case> cases = {
      {"H.264 scaling lists", Join({StartCode4(BuildH264Sps(scaled)), kH264Pps}), false, 1280, 720},
      {"H.264 poc type 1", Join({StartCode3(BuildH264Sps(poc1)), kH264Pps}), false, 1280, 720},
      {"H.265 sub-layers", Join({kH265Vps, StartCode4(BuildH265Sps(layers)), kH265Slice}), true, 1920, 1080},
  };
  // 320 and 240 are multiples of 16, so the coded size equals the picture size and no rounding
  // enters the comparison.
  const auto x264 = EncodeVideo({"libx264", 320, 240, AV_PIX_FMT_YUV420P, 1});
  const auto x265 = EncodeVideo({"libx265", 320, 240, AV_PIX_FMT_YUV420P, 1});
  ASSERT_FALSE(x264.empty());
  ASSERT_FALSE(x265.empty());
  // The loop below copies and parses each prefix, so its cost grows with the square of the length;
  // 400 bytes keep that small.
  cases.push_back({"libx264 key frame", Bytes(x264[0].begin(), x264[0].begin() + std::min<size_t>(x264[0].size(), 400)),
                   false, 320, 240});
  cases.push_back({"libx265 key frame", Bytes(x265[0].begin(), x265[0].begin() + std::min<size_t>(x265[0].size(), 400)),
                   true, 320, 240});
  for (const Case& c : cases) {
    bool complete_seen = false;
    // Both ends are included: the empty buffer and the whole one.
    for (size_t len = 0; len <= c.buf.size(); ++len) {
      const Bytes cut(c.buf.begin(), c.buf.begin() + len);
      const Result got = c.h265 ? ParseH265(cut) : ParseH264(cut);
      // Both outputs must agree, so a result with only one of them written counts as neither
      // untouched nor full and fails.
      const bool untouched = got.w == kUntouched && got.h == kUntouched;
      const bool full = got.w == c.w && got.h == c.h;
      ASSERT_TRUE(untouched || full) << c.name << " cut at " << len << ": " << got.w << "x" << got.h;
      ASSERT_TRUE(got.r == 0 || got.r == -1) << c.name << " cut at " << len;
      // Only H.265 is held to -1 when no size is found; the H.264 parser may return 0 then, as it
      // does for an empty buffer.
      if (untouched && c.h265) {
        ASSERT_EQ(got.r, -1) << c.name << " cut at " << len;
      }
      complete_seen |= full;
    }
    // Without this, a parser that never reports a size would pass all the checks in the loop.
    EXPECT_TRUE(complete_seen) << c.name;
  }
}

}  // namespace
