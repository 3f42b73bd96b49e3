// The stand-alone pixel conversions and resizers.
#include <gtest/gtest.h>

#include <string>

#include "guarded.h"
#include "test_streams.h"
#include "zr_media.h"

using namespace zr_media_test;

namespace {

// Feeds pictures of one solid colour to the conversions and resizers and looks at single pixels,
// so a wrong plane offset or byte order shows up as a wrong colour. Outputs lie in Guarded buffers
// of exactly the expected size, which exposes writes outside them. The last test turns to sizes
// that must be refused and checks that the output stays as it was.
constexpr int kW = 32, kH = 16;

// A planar 4:2:0 picture (contiguous layout) of one colour.
Bytes SolidYuv(const Colour& c, int w, int h) {
  // Luma takes w * h bytes and each chroma plane a quarter of that: 32 x 16 gives 512 + 128 + 128
  // = 768.
  Bytes yuv(static_cast<size_t>(w * h * 3 / 2));
  std::fill(yuv.begin(), yuv.begin() + w * h, c.y);
  std::fill(yuv.begin() + w * h, yuv.begin() + w * h + w * h / 4, c.u);
  std::fill(yuv.begin() + w * h + w * h / 4, yuv.end(), c.v);
  return yuv;
}

TEST(PixelHelpersTest, Yv12ToRgbTypesAndByteOrder) {
  struct Case {
    int type, flag, bytes;
    int r, g, b;  // byte offsets of the colours within a pixel, -1 for RGB565
  };
  const Case cases[] = {
      {3, 0, 3, 2, 1, 0},     // BGR24
      {4, 0, 4, 2, 1, 0},     // BGRA
      {4, 1, 4, 0, 1, 2},     // RGBA
      {7, 0, 3, 0, 1, 2},     // any other type: RGB24
      {0, 0, 3, 0, 1, 2},     // type 0 here is "other" too
      {2, 0, 2, -1, -1, -1},  // RGB565
  };
  for (const Colour& colour : {kRed, kBlue}) {
    const Bytes yuv = SolidYuv(colour, kW, kH);
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " flag " + std::to_string(c.flag));
      Guarded out(static_cast<size_t>(kW * kH * c.bytes));
      // The return value is the type passed in, also for the types that fall back to RGB24.
      EXPECT_EQ(ZR_Media_YV12ToRGBXX(yuv.data(), out.data(), kW, kH, c.type, c.flag), c.type);
      EXPECT_TRUE(out.GuardsIntact());
      // Row 8, column 16, which is pixel 272; in BGR24 that is byte 816.
      const uint8_t* p = out.data() + ((kH / 2) * kW + kW / 2) * c.bytes;
      int r, g, b;
      if (c.r < 0) {
        // The low byte comes first, with red in the top five bits. Shifting back leaves the lost
        // low bits zero, so full red reads 31 << 3 = 248, well within the tolerance of 24.
        const int v = p[0] | (p[1] << 8);
        r = (v >> 11) << 3;
        g = ((v >> 5) & 63) << 2;
        b = (v & 31) << 3;
      } else {
        r = p[c.r];
        g = p[c.g];
        b = p[c.b];
      }
      EXPECT_NEAR(r, colour.r, 24);
      EXPECT_NEAR(g, colour.g, 24);
      EXPECT_NEAR(b, colour.b, 24);
      if (c.bytes == 4) {
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

TEST(PixelHelpersTest, Rgb24ToYv12WritesThePlanarLayout) {
  for (const Colour& colour : {kRed, kBlue}) {
    Bytes rgb;
    for (int i = 0; i < kW * kH; ++i) rgb.insert(rgb.end(), {colour.r, colour.g, colour.b});
    Guarded out(static_cast<size_t>(kW * kH * 3 / 2));
    EXPECT_EQ(ZR_Media_RGB24toYV12(rgb.data(), out.data(), kW, kH), 0);
    EXPECT_TRUE(out.GuardsIntact());
    const uint8_t* yuv = out.data();
    // The three samples are bytes 259, 517 and 645, one in each plane. U is expected before V,
    // whatever order the name suggests.
    EXPECT_NEAR(yuv[kW * kH / 2 + 3], colour.y, 4);
    EXPECT_NEAR(yuv[kW * kH + 5], colour.u, 4);
    EXPECT_NEAR(yuv[kW * kH + kW * kH / 4 + 5], colour.v, 4);
  }
}

TEST(PixelHelpersTest, YuyvInputIsReadAsUYVY) {
  // Each pixel pair is U, Y, V, Y: red when read in that order, something
  // far from red in any other.
  Bytes packed;
  // Four bytes carry two pixels, hence half as many groups as pixels.
  for (int i = 0; i < kW * kH / 2; ++i) packed.insert(packed.end(), {kRed.u, kRed.y, kRed.v, kRed.y});
  Guarded out(static_cast<size_t>(kW * kH * 3));
  EXPECT_EQ(ZR_Media_YUYVToRGB24(packed.data(), out.data(), kW, kH), 0);
  EXPECT_TRUE(out.GuardsIntact());
  // Pixel 260 is row 8, column 4.
  const uint8_t* p = out.data() + (kW * kH / 2 + 4) * 3;
  EXPECT_NEAR(p[0], 255, 24);
  EXPECT_NEAR(p[1], 0, 24);
  EXPECT_NEAR(p[2], 0, 24);
}

TEST(PixelHelpersTest, ResizersKeepTheColourAndTheNewSize) {
  struct Size {
    int sw, sh, dw, dh;
  };
  // One enlargement, one reduction, and one change of shape whose 30 x 10 result has chroma planes
  // of 15 x 5 and RGB rows of 90 bytes, so row padding in the output would show.
  const Size sizes[] = {{32, 16, 64, 32}, {64, 48, 16, 12}, {32, 16, 30, 10}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                 std::to_string(s.dh));
    Bytes bgr;
    for (int i = 0; i < s.sw * s.sh; ++i) bgr.insert(bgr.end(), {10, 200, 90});
    Guarded rgb_out(static_cast<size_t>(s.dw * s.dh * 3));
    EXPECT_EQ(ZR_Media_ResizeRGB24(bgr.data(), rgb_out.data(), s.sw, s.sh, s.dw, s.dh), s.dw);
    EXPECT_TRUE(rgb_out.GuardsIntact());
    // The last pixel is checked because an output that stops early leaves the fill of 0xA5 there.
    const uint8_t* last = rgb_out.data() + (s.dw * s.dh - 1) * 3;
    EXPECT_NEAR(last[0], 10, 3);
    EXPECT_NEAR(last[1], 200, 3);
    EXPECT_NEAR(last[2], 90, 3);

    const Bytes yuv = SolidYuv(kBlue, s.sw, s.sh);
    Guarded yuv_out(static_cast<size_t>(s.dw * s.dh * 3 / 2));
    EXPECT_EQ(ZR_Media_ResizeYV12(yuv.data(), yuv_out.data(), s.sw, s.sh, s.dw, s.dh), s.dw);
    EXPECT_TRUE(yuv_out.GuardsIntact());
    // The last byte of each plane is checked: for 64 x 32 these are bytes 2047, 2559 and 3071.
    EXPECT_NEAR(yuv_out.data()[s.dw * s.dh - 1], kBlue.y, 3);
    EXPECT_NEAR(yuv_out.data()[s.dw * s.dh + s.dw * s.dh / 4 - 1], kBlue.u, 3);
    EXPECT_NEAR(yuv_out.data()[s.dw * s.dh * 3 / 2 - 1], kBlue.v, 3);
  }
}

// Sizes a layout cannot hold are refused with -1 before anything is read or
// written.
TEST(PixelHelpersTest, UnusableSizesAreRefused) {
  Bytes src(4096, 0x40);
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type, which lets calls with different
    // parameters share one table.
    int (*call)(const uint8_t*, uint8_t*);
  };
  const Case cases[] = {
      {"zero width", [](const uint8_t* s, uint8_t* d) { return ZR_Media_RGB24toYV12(s, d, 0, 8); }},
      {"odd planar width", [](const uint8_t* s, uint8_t* d) { return ZR_Media_RGB24toYV12(s, d, 15, 8); }},
      {"odd planar height", [](const uint8_t* s, uint8_t* d) { return ZR_Media_YV12ToRGBXX(s, d, 16, 9, 4, 0); }},
      {"odd packed 4:2:2 width", [](const uint8_t* s, uint8_t* d) { return ZR_Media_YUYVToRGB24(s, d, 15, 8); }},
      {"negative size", [](const uint8_t* s, uint8_t* d) { return ZR_Media_ResizeRGB24(s, d, 8, 8, -4, 8); }},
      {"odd planar resize", [](const uint8_t* s, uint8_t* d) { return ZR_Media_ResizeYV12(s, d, 16, 16, 9, 8); }},
      {"null source", [](const uint8_t*, uint8_t* d) { return ZR_Media_ResizeYV12(nullptr, d, 16, 16, 8, 8); }},
  };
  for (const Case& c : cases) {
    // A new buffer for each case keeps a write in one from being blamed on the next.
    Guarded out(1024);
    EXPECT_EQ(c.call(src.data(), out.data()), -1) << c.name;
    EXPECT_TRUE(out.Untouched()) << c.name;
  }
}

}  // namespace
