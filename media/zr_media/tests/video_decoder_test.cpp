// The video decoder through the library's exports, on streams encoded at
// test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <map>
#include <random>
#include <string>

#include "guarded.h"
#include "test_streams.h"
#include "zr_media.h"

using namespace zr_media_test;

namespace {

struct Rgb {
  int r, g, b;
};

// Bytes per pixel of the packed output types.
int PixelBytes(int type) { return type == 2 ? 2 : type == 3 ? 3 : 4; }

// Memory for one picture of w x h in the output type, rows at `stride`.
size_t OutputSize(int type, int w, int h, int stride) {
  return type == 0 ? static_cast<size_t>(w * h * 3 / 2) : static_cast<size_t>(stride) * h;
}

Rgb PixelAt(const uint8_t* out, int type, int stride, int x, int y) {
  const uint8_t* p = out + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * PixelBytes(type);
  switch (type) {
    case 2: {
      const int v = p[0] | (p[1] << 8);
      return {(v >> 11) << 3, ((v >> 5) & 63) << 2, (v & 31) << 3};
    }
    case 3:
    case 4: return {p[2], p[1], p[0]};
  }
  return {};
}

// Checks the test picture's colours at the middle of its top and bottom
// halves (away from the moving square and the boundary).
void ExpectPicture(const uint8_t* out, int type, int w, int h, int stride, bool grey = false) {
  const int ys[2] = {h / 2 - std::max(2, h / 6), h - 1 - h / 8};
  const Colour* colours[2] = {&kRed, &kBlue};
  // The middle of a row and its last pixel, which must be written too.
  for (int i = 0; i < 4; ++i) {
    const Colour& c = *colours[i % 2];
    const int y = ys[i % 2];
    const int x = i < 2 ? w / 2 : w - 1;
    SCOPED_TRACE("type " + std::to_string(type) + " x " + std::to_string(x) + " y " + std::to_string(y));
    if (type == 0) {
      if (grey) continue;  // grey sources differ in range; the layout is what counts
      EXPECT_NEAR(out[y * w + x], c.y, 8);
      EXPECT_NEAR(out[w * h + (y / 2) * (w / 2) + x / 2], c.u, 10);
      EXPECT_NEAR(out[w * h + (w * h) / 4 + (y / 2) * (w / 2) + x / 2], c.v, 10);
      continue;
    }
    const Rgb px = PixelAt(out, type, stride, x, y);
    if (grey) {
      EXPECT_NEAR(px.r, px.g, 10);
      EXPECT_NEAR(px.g, px.b, 10);
      continue;
    }
    EXPECT_NEAR(px.r, c.r, 40);
    EXPECT_NEAR(px.g, c.g, 40);
    EXPECT_NEAR(px.b, c.b, 40);
    if (type == 4) {
      EXPECT_EQ(out[static_cast<size_t>(y) * stride + x * 4 + 3], 255);
    }
  }
}

class Decoder {
 public:
  Decoder() { handle_ = ZR_Media_CreateVideoDecoder(); }
  ~Decoder() {
    if (handle_) ZR_Media_VideoDeocderRelease(handle_);
  }
  MediaCodecHandle get() const { return handle_; }
  int Init(int codec, int w, int h) { return ZR_Media_VideoDecoderInit(handle_, codec, w, h); }
  int Decode(const Bytes& pkt, uint8_t* out, int stride, int type, int* answer = nullptr) {
    int ignored = 0;
    return ZR_Media_VideoDecoderDecode(handle_, pkt.data(), static_cast<int32_t>(pkt.size()), out,
                                       answer ? answer : &ignored, stride, type);
  }

 private:
  MediaCodecHandle handle_ = nullptr;
};

int CodecId(const std::string& encoder) { return encoder == "libx265" ? ZR_MEDIA_CODEC_H265 : ZR_MEDIA_CODEC_H264; }

// Streams are cached by their settings: encoding is the slow part of these tests.
const std::vector<Bytes>& Stream(const StreamSettings& settings) {
  static std::map<std::string, std::vector<Bytes>> cache;
  const std::string key = settings.encoder + "/" + std::to_string(settings.width) + "x" +
                          std::to_string(settings.height) + "/" + std::to_string(settings.format) + "/" +
                          std::to_string(settings.frames);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, EncodeVideo(settings)).first;
  return it->second;
}

class VideoDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZR_Media_init(); }
};

TEST_F(VideoDecoderTest, InitResults) {
  struct Case {
    int codec, w, h, want;
  };
  const Case cases[] = {
      {ZR_MEDIA_CODEC_H264, 64, 48, 0},
      {ZR_MEDIA_CODEC_H265, 64, 48, 0},
      {0, 64, 48, -1},
      {27, 64, 48, -1},   // H.264's number in newer FFmpeg, not this interface's
      {173, 64, 48, -1},  // HEVC's number in newer FFmpeg
      {ZR_MEDIA_CODEC_AAC, 64, 48, -1},
      {-5, 64, 48, -1},
      {ZR_MEDIA_CODEC_H264, 0, 48, -2},
      {ZR_MEDIA_CODEC_H264, 64, -1, -2},
      {ZR_MEDIA_CODEC_H265, 20000, 48, -2},
  };
  for (const Case& c : cases) {
    Decoder d;
    ASSERT_NE(d.get(), nullptr);
    EXPECT_EQ(d.Init(c.codec, c.w, c.h), c.want) << c.codec << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(ZR_Media_VideoDecoderInit(nullptr, ZR_MEDIA_CODEC_H264, 64, 48), -3);
}

TEST_F(VideoDecoderTest, NullHandleTouchesNothing) {
  const auto& stream = Stream({"libx264", 64, 48});
  ASSERT_FALSE(stream.empty());
  Guarded out(64 * 48 * 4);
  int answer = 12345;
  EXPECT_EQ(ZR_Media_VideoDecoderDecode(nullptr, stream[0].data(), static_cast<int32_t>(stream[0].size()), out.data(),
                                        &answer, 64 * 4, 4),
            -3);
  EXPECT_EQ(answer, 12345);
  EXPECT_TRUE(out.Untouched());
  EXPECT_EQ(ZR_Media_VideoDeocderRelease(nullptr), -3);
}

TEST_F(VideoDecoderTest, HandleWithoutWorkingInitGivesNoPicture) {
  const auto& stream = Stream({"libx264", 64, 48});
  ASSERT_FALSE(stream.empty());
  struct Case {
    const char* name;
    int codec, w, h;
    bool init;
  };
  const Case cases[] = {
      {"never initialised", 0, 0, 0, false},
      {"unknown codec", 0, 64, 48, true},
      {"bad size", ZR_MEDIA_CODEC_H264, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    if (c.init) {
      EXPECT_LT(d.Init(c.codec, c.w, c.h), 0);
    }
    Guarded out(64 * 48 * 4);
    for (const Bytes& pkt : stream) {
      int answer = 0;
      EXPECT_EQ(d.Decode(pkt, out.data(), 64 * 4, 4, &answer), 1);
      EXPECT_LT(answer, 0);
    }
    EXPECT_TRUE(out.Untouched());
  }
}

// Every output type on H.264 and H.265, at a size that is and one that is
// not a multiple of the macroblock size, with an exact and a padded stride.
TEST_F(VideoDecoderTest, OutputTypesWriteTheirLayoutInsideTheMemory) {
  const int types[] = {0, 2, 3, 4, 1, 5, -1, 99};
  for (const char* encoder : {"libx264", "libx265"}) {
    for (const auto& [w, h] : {std::pair{64, 48}, std::pair{66, 34}}) {
      const auto& stream = Stream({encoder, w, h});
      ASSERT_FALSE(stream.empty()) << encoder;
      for (int type : types) {
        for (int pad : {0, 12}) {
          SCOPED_TRACE(std::string(encoder) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " +
                       std::to_string(type) + " pad " + std::to_string(pad));
          const bool writes = type == 0 || (type >= 2 && type <= 4);
          const int stride = (writes && type != 0 ? w * PixelBytes(type) : w * 4) + pad;
          Decoder d;
          ASSERT_EQ(d.Init(CodecId(encoder), w, h), 0);
          Guarded out(OutputSize(type, w, h, stride));
          int pictures = 0;
          for (const Bytes& pkt : stream) {
            int answer = 0;
            const int r = d.Decode(pkt, out.data(), stride, type, &answer);
            ASSERT_TRUE(r == 0 || r == 1) << r;
            EXPECT_GE(answer, 0);
            if (r == 0) ++pictures;
            if (!writes) {
              EXPECT_TRUE(out.Untouched());
            } else if (r == 0) {
              EXPECT_TRUE(out.GuardsIntact());
              ExpectPicture(out.data(), type, w, h, stride);
            }
          }
          EXPECT_GT(pictures, 0);
        }
      }
    }
  }
}

TEST_F(VideoDecoderTest, StrideTooShortOrOddPlanarSizeIsRefused) {
  const auto& stream = Stream({"libx264", 64, 48});
  ASSERT_FALSE(stream.empty());
  struct Case {
    int w, h, type, stride;
  };
  const Case cases[] = {
      {64, 48, 4, 64 * 4 - 1}, {64, 48, 3, 100}, {64, 48, 2, 0}, {64, 48, 4, -256}, {63, 48, 0, 0}, {64, 47, 0, 0},
  };
  // No memory at all is refused the same way.
  {
    Decoder d;
    ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, 64, 48), 0);
    bool refused = false;
    for (const Bytes& pkt : stream) refused |= d.Decode(pkt, nullptr, 64 * 4, 4) == 5;
    EXPECT_TRUE(refused);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " type " + std::to_string(c.type) + " stride " +
                 std::to_string(c.stride));
    Decoder d;
    ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, c.w, c.h), 0);
    Guarded out(static_cast<size_t>(c.w) * c.h * 4);
    bool refused = false;
    for (const Bytes& pkt : stream) {
      const int r = d.Decode(pkt, out.data(), c.stride, c.type);
      ASSERT_TRUE(r == 1 || r == 5) << r;
      refused |= r == 5;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(out.Untouched());
  }
}

// The caller's memory holds the init size; pictures of another size are
// scaled to it, never written past it.
TEST_F(VideoDecoderTest, PictureOfAnotherSizeIsConvertedToTheInitSize) {
  struct Case {
    const char* encoder;
    int stream_w, stream_h, init_w, init_h, type;
  };
  const Case cases[] = {
      {"libx264", 128, 96, 64, 48, 4}, {"libx264", 128, 96, 64, 48, 0}, {"libx265", 128, 96, 48, 32, 3},
      {"libx264", 64, 48, 128, 96, 4}, {"libx265", 64, 48, 96, 80, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.stream_w) + "x" + std::to_string(c.stream_h) +
                 " into " + std::to_string(c.init_w) + "x" + std::to_string(c.init_h) + " type " +
                 std::to_string(c.type));
    const auto& stream = Stream({c.encoder, c.stream_w, c.stream_h});
    ASSERT_FALSE(stream.empty());
    Decoder d;
    ASSERT_EQ(d.Init(CodecId(c.encoder), c.init_w, c.init_h), 0);
    const int stride = c.type == 0 ? 0 : c.init_w * PixelBytes(c.type);
    Guarded out(OutputSize(c.type, c.init_w, c.init_h, stride));
    int pictures = 0;
    for (const Bytes& pkt : stream) {
      if (d.Decode(pkt, out.data(), stride, c.type) == 0) {
        ++pictures;
        ASSERT_TRUE(out.GuardsIntact());
        ExpectPicture(out.data(), c.type, c.init_w, c.init_h, stride);
      }
    }
    EXPECT_GT(pictures, 0);
  }
}

// Sources that are not 8-bit 4:2:0 are converted from their own format.
TEST_F(VideoDecoderTest, OtherSourceFormatsConvertSafely) {
  struct Case {
    const char* encoder;
    AVPixelFormat format;
    bool grey;
  };
  const Case cases[] = {
      {"libx264", AV_PIX_FMT_YUV422P, false},     {"libx264", AV_PIX_FMT_YUV444P, false},
      {"libx264", AV_PIX_FMT_GRAY8, true},        {"libx264", AV_PIX_FMT_YUV420P10LE, false},
      {"libx264", AV_PIX_FMT_YUV422P10LE, false}, {"libx265", AV_PIX_FMT_YUV422P, false},
      {"libx265", AV_PIX_FMT_GRAY8, true},        {"libx265", AV_PIX_FMT_YUV420P10LE, false},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " format " + std::to_string(c.format));
    if (!EncoderSupports(c.encoder, c.format)) continue;
    const auto& stream = Stream({c.encoder, 64, 48, c.format, 4});
    ASSERT_FALSE(stream.empty());
    ++tried;
    for (int type : {4, 0, 2}) {
      Decoder d;
      ASSERT_EQ(d.Init(CodecId(c.encoder), 64, 48), 0);
      const int stride = type == 0 ? 0 : 64 * PixelBytes(type);
      Guarded out(OutputSize(type, 64, 48, stride));
      int pictures = 0;
      for (const Bytes& pkt : stream) {
        if (d.Decode(pkt, out.data(), stride, type) == 0) {
          ++pictures;
          ASSERT_TRUE(out.GuardsIntact());
          ExpectPicture(out.data(), type, 64, 48, stride, c.grey);
        }
      }
      EXPECT_GT(pictures, 0) << "type " << type;
    }
  }
  EXPECT_GT(tried, 0);
}

// Damaged input never breaks the decoder or the memory; the clean stream
// decodes again afterwards on the same handle.
TEST_F(VideoDecoderTest, CorruptPacketsLeaveTheHandleUsable) {
  using Damage = void (*)(std::vector<Bytes>&, std::mt19937&);
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {
      {"garbage packets",
       [](std::vector<Bytes>& s, std::mt19937& rng) {
         for (Bytes& p : s) {
           for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
         }
       }},
      {"key frame cut in half", [](std::vector<Bytes>& s, std::mt19937&) { s[0].resize(s[0].size() / 2); }},
      {"bytes flipped after the headers",
       [](std::vector<Bytes>& s, std::mt19937& rng) {
         for (Bytes& p : s) {
           for (size_t i = p.size() / 3; i < p.size(); i += 7) p[i] ^= static_cast<uint8_t>(rng() | 1);
         }
       }},
      {"tiny packets",
       [](std::vector<Bytes>& s, std::mt19937&) {
         for (size_t i = 0; i < s.size(); ++i) s[i].resize(i % 4);
       }},
      {"start codes only",
       [](std::vector<Bytes>& s, std::mt19937&) {
         for (Bytes& p : s) p = {0, 0, 0, 1, 0, 0, 1, 0, 0, 1};
       }},
  };
  for (const char* encoder : {"libx264", "libx265"}) {
    const auto& clean = Stream({encoder, 64, 48, AV_PIX_FMT_YUV420P, 8});
    ASSERT_FALSE(clean.empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(encoder) + ": " + c.name);
      std::mt19937 rng(7);
      std::vector<Bytes> damaged = clean;
      c.damage(damaged, rng);
      Decoder d;
      ASSERT_EQ(d.Init(CodecId(encoder), 64, 48), 0);
      Guarded out(64 * 48 * 4);
      for (const Bytes& pkt : damaged) {
        const int r = d.Decode(pkt, out.data(), 64 * 4, 4);
        ASSERT_TRUE(r == 0 || r == 1) << r;
        ASSERT_TRUE(out.GuardsIntact());
      }
      int pictures = 0;
      for (int round = 0; round < 2; ++round) {
        for (const Bytes& pkt : clean) {
          if (d.Decode(pkt, out.data(), 64 * 4, 4) == 0) {
            ++pictures;
            ASSERT_TRUE(out.GuardsIntact());
          }
        }
      }
      ASSERT_GT(pictures, 0);
      ExpectPicture(out.data(), 4, 64, 48, 64 * 4);
    }
  }
}

TEST_F(VideoDecoderTest, GarbageFirstPacketGivesNoPictureAndANegativeAnswer) {
  Decoder d;
  ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, 64, 48), 0);
  // An SPS whose fields run out: the decoder refuses it. With the decoding
  // threads an error may surface a few packets after the packet that caused it.
  const Bytes garbage = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Guarded out(64 * 48 * 4);
  int answer = 0;
  bool negative = false;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(d.Decode(garbage, out.data(), 64 * 4, 4, &answer), 1);
    negative |= answer < 0;
  }
  EXPECT_TRUE(negative);
  EXPECT_TRUE(out.Untouched());
  // Empty and missing input is no picture either.
  EXPECT_EQ(d.Decode(Bytes{}, out.data(), 64 * 4, 4, &answer), 1);
  EXPECT_LT(answer, 0);
  EXPECT_EQ(ZR_Media_VideoDecoderDecode(d.get(), nullptr, 10, out.data(), &answer, 64 * 4, 4), 1);
  // A length no padded packet can hold is refused before anything is read.
  answer = 0;
  EXPECT_EQ(ZR_Media_VideoDecoderDecode(d.get(), garbage.data(), INT32_MAX - 8, out.data(), &answer, 64 * 4, 4), 1);
  EXPECT_LT(answer, 0);
  EXPECT_TRUE(out.Untouched());
}

TEST_F(VideoDecoderTest, ReinitOnTheSameHandleStartsAFreshDecoder) {
  const auto& h264 = Stream({"libx264", 64, 48});
  const auto& h265 = Stream({"libx265", 96, 64});
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(h265.empty());
  Decoder d;
  ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, 64, 48), 0);
  Guarded small(64 * 48 * 4);
  for (const Bytes& pkt : h264) d.Decode(pkt, small.data(), 64 * 4, 4);
  ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H265, 96, 64), 0);
  Guarded big(96 * 64 * 4);
  int pictures = 0;
  for (const Bytes& pkt : h265) pictures += d.Decode(pkt, big.data(), 96 * 4, 4) == 0;
  EXPECT_GT(pictures, 0);
  EXPECT_TRUE(big.GuardsIntact());
  ExpectPicture(big.data(), 4, 96, 64, 96 * 4);
}

// A decode that writes nothing keeps the picture in the handle; the picture
// export then writes parts of it at any size into a place inside a larger
// picture (a tile with an inset), never outside that place, each row in full.
TEST_F(VideoDecoderTest, PictureWritesAPartScaledIntoItsPlaceOnly) {
  struct Case {
    const char* encoder;
    int x, y, w, h;    // the part of the 128 x 96 picture (top half red, bottom half blue)
    int out_w, out_h;  // its size in the caller's picture
    int type;
    const Colour* colour;  // the part's colour at its middle and last pixels (null: both halves)
  };
  const Case cases[] = {
      {"libx264", 0, 0, 128, 96, 413, 238, 4, nullptr},  // enlarged to an odd width
      {"libx264", 0, 0, 128, 96, 41, 23, 4, nullptr},    // reduced to an odd size
      {"libx264", 0, 0, 128, 96, 16, 12, 4, nullptr},    // reduced past what a block's loads reach
      {"libx264", 0, 0, 128, 96, 128, 96, 3, nullptr},   // its own size
      {"libx264", 0, 48, 128, 48, 37, 17, 4, &kBlue},    // the lower picture of a stacked pair, into an inset
      {"libx264", 0, 48, 128, 48, 200, 100, 2, &kBlue},
      {"libx265", 32, 60, 64, 30, 19, 7, 4, &kBlue},  // a part inside
      {"libx265", 0, 0, 128, 48, 1, 1, 4, &kRed},
      {"libx264", 0, 0, 128, 96, 64, 48, 0, nullptr},  // planar, contiguous
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " part " + std::to_string(c.x) + "," + std::to_string(c.y) + " " +
                 std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.out_w) + "x" +
                 std::to_string(c.out_h) + " type " + std::to_string(c.type));
    const auto& stream = Stream({c.encoder, 128, 96});
    ASSERT_FALSE(stream.empty());
    Decoder d;
    ASSERT_EQ(d.Init(CodecId(c.encoder), 128, 96), 0);
    // The place: c.out_w x c.out_h at (3, 2) of a picture 7 pixels wider and
    // 5 taller, so that writes beside it show.
    const int bpp = c.type == 0 ? 1 : PixelBytes(c.type);
    const int stride = (c.out_w + 7) * bpp;
    Guarded whole(c.type == 0 ? OutputSize(0, c.out_w, c.out_h, 0) : static_cast<size_t>(stride) * (c.out_h + 5));
    uint8_t* place = c.type == 0 ? whole.data() : whole.data() + 2 * stride + 3 * bpp;
    Guarded none(16);
    int pictures = 0;
    for (const Bytes& pkt : stream) {
      const int r = d.Decode(pkt, none.data(), 0, ZR_MEDIA_OUT_NONE);
      ASSERT_TRUE(none.Untouched());
      if (r != 0) continue;
      ++pictures;
      ASSERT_EQ(ZR_Media_VideoDecoderPicture(d.get(), c.x, c.y, c.w, c.h, place, stride, c.type, c.out_w, c.out_h), 0);
    }
    ASSERT_GT(pictures, 0);
    ASSERT_TRUE(whole.GuardsIntact());
    if (c.type == 0) {
      ExpectPicture(place, 0, c.out_w, c.out_h, 0);
      continue;
    }
    // Every row of the place written to its last pixel, nothing beside it.
    for (int y = 0; y < c.out_h + 5; ++y) {
      for (int x = 0; x < c.out_w + 7; ++x) {
        const uint8_t* px = whole.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp;
        const bool inside = x >= 3 && x < 3 + c.out_w && y >= 2 && y < 2 + c.out_h;
        const bool untouched = std::all_of(px, px + bpp, [](uint8_t b) { return b == Guarded::kFill; });
        ASSERT_EQ(untouched, !inside) << x << "," << y;
        if (inside && c.type == 4) {
          ASSERT_EQ(px[3], 255) << x << "," << y;
        }
      }
    }
    if (!c.colour) {
      ExpectPicture(place, c.type, c.out_w, c.out_h, stride);
      continue;
    }
    for (const auto& [x, y] : {std::pair{c.out_w / 2, c.out_h / 2}, std::pair{c.out_w - 1, c.out_h - 1}}) {
      const Rgb px = PixelAt(place, c.type, stride, x, y);
      EXPECT_NEAR(px.r, c.colour->r, 40) << x << "," << y;
      EXPECT_NEAR(px.g, c.colour->g, 40) << x << "," << y;
      EXPECT_NEAR(px.b, c.colour->b, 40) << x << "," << y;
    }
  }
}

// The rectangle is one of the picture at the init size: a stream whose
// pictures are of another size (a coded 1088 lines shown as 1080) has it
// taken from the same place of its own picture.
TEST_F(VideoDecoderTest, PictureOfAnotherSizeTakesThePartFromTheSamePlace) {
  const auto& stream = Stream({"libx264", 128, 96});
  ASSERT_FALSE(stream.empty());
  Decoder d;
  ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, 128, 112), 0);
  for (const Bytes& pkt : stream) d.Decode(pkt, nullptr, 0, ZR_MEDIA_OUT_NONE);
  struct Part {
    int y;
    const Colour& colour;
  };
  for (const Part& part : {Part{0, kRed}, Part{56, kBlue}}) {
    Guarded out(32 * 16 * 4);
    ASSERT_EQ(ZR_Media_VideoDecoderPicture(d.get(), 0, part.y, 128, 56, out.data(), 32 * 4, 4, 32, 16), 0) << part.y;
    ASSERT_TRUE(out.GuardsIntact());
    for (const auto& [x, y] : {std::pair{16, 8}, std::pair{31, 15}, std::pair{0, 14}}) {
      const Rgb px = PixelAt(out.data(), 4, 32 * 4, x, y);
      EXPECT_NEAR(px.r, part.colour.r, 40) << part.y << ": " << x << "," << y;
      EXPECT_NEAR(px.b, part.colour.b, 40) << part.y << ": " << x << "," << y;
    }
  }
}

// The picture stays in the handle through packets that bring none; a part
// that is not one of the picture is refused, and nothing is written then.
TEST_F(VideoDecoderTest, PictureKeepsTheLastOneAndRefusesBadParts) {
  const auto& stream = Stream({"libx264", 64, 48});
  ASSERT_FALSE(stream.empty());
  Decoder d;
  ASSERT_EQ(d.Init(ZR_MEDIA_CODEC_H264, 64, 48), 0);
  Guarded out(64 * 48 * 4);
  EXPECT_EQ(ZR_Media_VideoDecoderPicture(d.get(), 0, 0, 64, 48, out.data(), 64 * 4, 4, 64, 48), 1);
  EXPECT_EQ(ZR_Media_VideoDecoderPicture(nullptr, 0, 0, 64, 48, out.data(), 64 * 4, 4, 64, 48), -3);
  EXPECT_TRUE(out.Untouched());
  ASSERT_EQ(d.Decode(stream[0], nullptr, 0, ZR_MEDIA_OUT_NONE), 0);
  const Bytes garbage(300, 0x5A);
  EXPECT_EQ(d.Decode(garbage, nullptr, 0, ZR_MEDIA_OUT_NONE), 1);
  struct Bad {
    const char* why;
    int x, y, w, h, stride, type, out_w, out_h;
  };
  const Bad bad[] = {
      {"beyond the right edge", 8, 0, 64, 48, 64 * 4, 4, 64, 48},
      {"beyond the bottom", 0, 2, 64, 48, 64 * 4, 4, 64, 48},
      {"empty", 0, 0, 0, 48, 64 * 4, 4, 64, 48},
      {"negative corner", -2, 0, 32, 24, 64 * 4, 4, 64, 48},
      {"corner between chroma samples", 1, 0, 32, 24, 64 * 4, 4, 64, 48},
      {"no target size", 0, 0, 64, 48, 64 * 4, 4, 0, 48},
      {"stride below a row", 0, 0, 64, 48, 63 * 4, 4, 64, 48},
      {"odd planar size", 0, 0, 64, 48, 0, 0, 63, 48},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(ZR_Media_VideoDecoderPicture(d.get(), b.x, b.y, b.w, b.h, out.data(), b.stride, b.type, b.out_w, b.out_h),
              5)
        << b.why;
  }
  EXPECT_TRUE(out.Untouched());
  // The first picture, still there after the packet that brought none.
  ASSERT_EQ(ZR_Media_VideoDecoderPicture(d.get(), 0, 0, 64, 48, out.data(), 64 * 4, 4, 64, 48), 0);
  EXPECT_TRUE(out.GuardsIntact());
  ExpectPicture(out.data(), 4, 64, 48, 64 * 4);
}

}  // namespace
