// Test streams made at test time with FFmpeg's own encoders.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace zr_media_test {

using Bytes = std::vector<uint8_t>;

// A YUV colour (8-bit, limited range, BT.601) and the RGB it shows as.
struct Colour {
  uint8_t y, u, v;
  uint8_t r, g, b;
};
inline constexpr Colour kRed{81, 90, 240, 255, 0, 0};
inline constexpr Colour kBlue{41, 240, 110, 0, 0, 255};

struct StreamSettings {
  std::string encoder;  // "libx264" or "libx265"
  int width;
  int height;
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  int frames = 6;
};

// Encodes settings.frames pictures whose top half is kRed and bottom half kBlue
// (row height / 2 on, rounded down to even), with a small grey square moving
// along the top edge so that later pictures carry changes. One Annex B
// access unit per packet, the first a key frame with its parameter sets.
// Empty when the encoder or the format is not available.
std::vector<Bytes> EncodeVideo(const StreamSettings& settings);

// True when the encoder exists and accepts the pixel format.
bool EncoderSupports(const std::string& encoder, AVPixelFormat format);

// Encodes `frames` AAC frames (1024 samples each) of a 440 Hz tone on the
// left channel and a 1000 Hz tone on the right (or just the first tone for
// mono), each behind an ADTS header.
std::vector<Bytes> EncodeAacAdts(int sample_rate, int channels, int frames);

// The NAL units of an Annex B access unit, without their start codes.
std::vector<Bytes> SplitNalUnits(const Bytes& access_unit);

}  // namespace zr_media_test
