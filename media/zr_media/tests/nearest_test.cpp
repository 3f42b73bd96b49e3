// The nearest-pixel scale of a 4:2:0 picture into BGRA, on every path the
// processor runs: the same bytes as the one-pixel-at-a-time path, the
// colours of the picture under each target pixel's centre, and nothing
// written beside the target rows or read beyond the source rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zr_media_internal.h"

using zr_media::NearestPath;

namespace {

// A picture of random samples whose rows are exactly as long as the picture
// is wide, placed at the end of their buffers (a sanitizer build sees a read
// past the last row).
class Picture {
 public:
  Picture(int w, int h, unsigned seed) : frame_(av_frame_alloc()) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(0, 255);
    const int cw = w / 2, ch = h / 2;
    planes_[0].resize(static_cast<size_t>(w) * h);
    planes_[1].resize(static_cast<size_t>(cw) * ch);
    planes_[2].resize(static_cast<size_t>(cw) * ch);
    for (auto& plane : planes_)
      for (auto& b : plane) b = static_cast<uint8_t>(sample(random));
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->color_range = AVCOL_RANGE_MPEG;
    frame_->width = w;
    frame_->height = h;
    frame_->linesize[0] = w;
    frame_->linesize[1] = frame_->linesize[2] = cw;
    for (int p = 0; p < 3; ++p) frame_->data[p] = planes_[p].data();
  }
  ~Picture() { av_frame_free(&frame_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  const AVFrame* frame() const { return frame_; }
  uint8_t At(int plane, int x, int y) const {
    return planes_[plane][static_cast<size_t>(y) * frame_->linesize[plane] + x];
  }

 private:
  AVFrame* frame_;
  std::vector<uint8_t> planes_[3];
};

constexpr uint8_t kFill = 0xA5;
constexpr int kMargin = 5;  // pixels beside each target row

struct Case {
  int src_w, src_h;
  int x, y, w, h;  // the part scaled
  int out_w, out_h;
};

std::string Name(const Case& c) {
  return std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + " part " + std::to_string(c.x) + "," +
         std::to_string(c.y) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
         std::to_string(c.out_w) + "x" + std::to_string(c.out_h);
}

std::vector<uint8_t> Scale(const Picture& picture, const Case& c, NearestPath path) {
  const int stride = (c.out_w + kMargin) * 4;
  std::vector<uint8_t> out(static_cast<size_t>(stride) * c.out_h, kFill);
  zr_media::ScaleNearestYuv420ToBgra(picture.frame(), c.x, c.y, c.w, c.h, out.data(), stride, c.out_w, c.out_h, path);
  return out;
}

const Case kCases[] = {
    {640, 360, 0, 0, 640, 360, 413, 238},    // a tile of the 4 x 4 wall
    {640, 360, 0, 0, 640, 360, 206, 118},    // of the 8 x 8 wall
    {640, 360, 0, 0, 640, 360, 100, 60},     // reduced past what a block's loads reach
    {640, 360, 0, 0, 640, 360, 957, 539},    // enlarged
    {640, 360, 0, 180, 640, 180, 137, 40},   // the lower picture of a stacked pair, into an inset
    {1280, 720, 0, 0, 1280, 720, 478, 269},  // a main stream
    {128, 96, 0, 0, 128, 96, 16, 12},        // one block
    {128, 96, 0, 0, 128, 96, 48, 20},        // a pair of blocks and one more
    {128, 96, 0, 0, 128, 96, 33, 5},         // two blocks and a pixel
    {128, 96, 0, 0, 128, 96, 15, 9},         // fewer pixels than a block
    {128, 96, 32, 60, 64, 30, 19, 7},        // a part inside
    {128, 96, 96, 0, 32, 96, 64, 50},        // a part at the right edge: loads meet the row's end
};

TEST(NearestScaleTest, EveryPathWritesTheSameBytesAsOneAtATime) {
  const NearestPath best = zr_media::BestNearestPath();
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    const Picture picture(c.src_w, c.src_h, static_cast<unsigned>(c.out_w * 31 + c.out_h));
    const std::vector<uint8_t> plain = Scale(picture, c, NearestPath::Plain);
    for (NearestPath path : {NearestPath::Shuffles, NearestPath::Avx2}) {
      if (path > best) continue;
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
      const std::vector<uint8_t> out = Scale(picture, c, path);
      ASSERT_EQ(out.size(), plain.size());
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], plain[i]) << "byte " << i;
    }
  }
}

// BT.601, limited range, as FFmpeg's converter gives it by default (the
// scale's 16-bit fixed point truncates each term: within 3).
double Channel(double value) { return std::clamp(value, 0.0, 255.0); }

TEST(NearestScaleTest, EachPixelHasTheColourUnderItsCentreAndNothingBesideIsWritten) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    const Picture picture(c.src_w, c.src_h, static_cast<unsigned>(c.out_w * 7 + c.out_h));
    const std::vector<uint8_t> out = Scale(picture, c, zr_media::BestNearestPath());
    const int stride = (c.out_w + kMargin) * 4;
    for (int j = 0; j < c.out_h; ++j) {
      const int sy = c.y + static_cast<int>(std::floor((j + 0.5) * c.h / c.out_h));
      for (int i = 0; i < c.out_w + kMargin; ++i) {
        const uint8_t* px = out.data() + static_cast<size_t>(j) * stride + static_cast<size_t>(i) * 4;
        if (i >= c.out_w) {
          for (int k = 0; k < 4; ++k) ASSERT_EQ(px[k], kFill) << i << "," << j;
          continue;
        }
        const int sx = c.x + static_cast<int>(std::floor((i + 0.5) * c.w / c.out_w));
        const double yy = 1.164 * (picture.At(0, sx, sy) - 16);
        const double u = picture.At(1, sx / 2, sy / 2) - 128;
        const double v = picture.At(2, sx / 2, sy / 2) - 128;
        ASSERT_NEAR(px[2], Channel(yy + 1.596 * v), 3.0) << i << "," << j;
        ASSERT_NEAR(px[1], Channel(yy - 0.391 * u - 0.813 * v), 3.0) << i << "," << j;
        ASSERT_NEAR(px[0], Channel(yy + 2.018 * u), 3.0) << i << "," << j;
        ASSERT_EQ(px[3], 255) << i << "," << j;
      }
    }
  }
}

}  // namespace
