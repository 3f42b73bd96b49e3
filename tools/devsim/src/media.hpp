// Test media of the device simulator: a colour-bar pattern encoded once into
// a short loop per stream, and an A-law tone.
//
// The picture (documented so that tests can check decoded pixels):
//  - the upper three quarters hold eight vertical bars of equal width, left
//    to right: white (255,255,255), yellow (255,255,0), cyan (0,255,255),
//    green (0,255,0), magenta (255,0,255), red (255,0,0), blue (0,0,255),
//    black (0,0,0);
//  - the lower quarter is dark grey (40,40,40) with the stream's label in
//    white letters at its left, the running time within the loop in white
//    letters at its right ("MM:SS" since the loop's first frame; left out
//    when it does not fit beside the label) and, between them, a white square
//    that moves left to right once per loop, a step each frame. (A frame
//    counter in letters would change every frame and about double the
//    stream's bit rate; the square shows the frame's place instead.)
// PTZ moves the picture as a camera head would move over the scene: panning
// right (pan +1) shifts the bars one bar width to the left (wrapping round),
// raising the head (tilt +1) moves the band's top edge down by an eighth of
// the height, and zooming in (zoom +1) widens the bars about the picture's
// centre line by half their width (zoom z: 1 + z/2 times as wide; the band
// keeps its height). With pan p and zoom z, the point at x (0 <= x < width)
// shows bar i = floor(8 (w/2 + (x - w/2) / (1 + z/2)) / w) of the scene, in
// the colour kBarColours[(i + p) mod 8].
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr std::array<Rgb, 8> kBarColours{{{255, 255, 255},
                                                 {255, 255, 0},
                                                 {0, 255, 255},
                                                 {0, 255, 0},
                                                 {255, 0, 255},
                                                 {255, 0, 0},
                                                 {0, 0, 255},
                                                 {0, 0, 0}}};
inline constexpr Rgb kBandColour{40, 40, 40};

struct Packet {
  std::vector<uint8_t> data;  // Annex B; key frames carry the parameter sets
  bool key = false;
};

// PTZ position of a channel, in steps from the home position 0, 0, 0.
struct PtzPosition {
  static constexpr int kPanMin = -8, kPanMax = 8;    // positive: turned right
  static constexpr int kTiltMin = -2, kTiltMax = 1;  // positive: raised
  static constexpr int kZoomMin = 0, kZoomMax = 3;   // positive: zoomed in
  int pan = 0;
  int tilt = 0;
  int zoom = 0;
  bool operator==(const PtzPosition &) const = default;
};

// The left edge of scene bar `bar` (0..8; 8 the right edge of the last) in a
// picture `width` wide at zoom z; may lie outside the picture when zoomed.
int zoomedBarEdge(int bar, int width, int zoom);

struct EncodedLoop {
  std::string codec;  // "H264" or "H265"
  int width = 0;
  int height = 0;
  int fps = 0;
  std::vector<Packet> packets;  // starts with a key frame; one GOP per second
};

// Draws frame `index` of `count` as planar YUV 4:2:0 (BT.601, limited range);
// at fps frames a second with the running time, without it when fps is 0.
void drawPattern(std::vector<uint8_t> &yuv, int width, int height, const std::string &label, int index, int count,
                 PtzPosition ptz = {}, int fps = 0);

// The running time shown in frame `index` at fps frames a second, e.g.
// "00:03"; empty when fps is 0.
std::string loopClock(int index, int fps);

// Encodes `seconds` of the pattern; null with error set on failure.
std::shared_ptr<EncodedLoop> encodeLoop(const std::string &codec, int width, int height, int fps,
                                        const std::string &label, int seconds, std::string &error,
                                        PtzPosition ptz = {});

// A 1 kHz tone, mono, as the frames a device sends, in a loop: "G711A":
// 320-byte A-law frames of 40 ms at 8000 Hz; "AAC": AAC-LC frames of 1024
// samples, each with its ADTS header, at any rate ADTS names (8000 Hz: 128
// ms a frame). The loop is seamless: decoded frame after frame, round and
// round, it is one unbroken tone (an AAC loop holds whole periods of the tone
// and none of the encoder's start-up frames).
struct AudioLoop {
  std::string codec;
  int sampleRate = 8000;
  int samplesPerFrame = 320;
  std::vector<std::vector<uint8_t>> frames;
  // Time from one frame to the next.
  std::chrono::nanoseconds period() const {
    return std::chrono::nanoseconds(int64_t{1000000000} * samplesPerFrame / sampleRate);
  }
  // Milliseconds from the first frame to frame n.
  int64_t frameMs(uint64_t n) const {
    return static_cast<int64_t>(n * static_cast<uint64_t>(samplesPerFrame) * 1000 / static_cast<uint64_t>(sampleRate));
  }
};
// Whether ADTS names this sampling rate (96000 down to 7350 Hz).
bool aacRateSupported(int sampleRate);
std::shared_ptr<AudioLoop> makeAudioLoop(const std::string &codec, int sampleRate, std::string &error);

// One 40 ms frame (320 bytes) of a 1 kHz tone, G.711 A-law at 8000 Hz.
const std::vector<uint8_t> &alawToneFrame();
uint8_t linearToAlaw(int16_t pcm);

}  // namespace devsim
