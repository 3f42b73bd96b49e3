#include "media.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace devsim {

namespace {

// 5x7 letters for labels; each row's low five bits, bit 4 leftmost.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},      {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},       {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {28, 18, 17, 17, 17, 18, 28}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
    {'F', {31, 16, 16, 30, 16, 16, 16}}, {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},      {'K', {17, 18, 20, 24, 20, 18, 17}},
    {'L', {16, 16, 16, 16, 16, 16, 31}}, {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}},
    {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},  {'W', {17, 17, 17, 21, 21, 21, 10}},
    {'X', {17, 17, 10, 4, 10, 17, 17}},  {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'-', {0, 0, 0, 31, 0, 0, 0}},       {'.', {0, 0, 0, 0, 0, 12, 12}},      {':', {0, 12, 12, 0, 12, 12, 0}},
};

const uint8_t* glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& g : kFont)
    if (g.c == c) return g.rows;
  return nullptr;  // blank
}

struct Yuv {
  uint8_t y, u, v;
};
Yuv toYuv(Rgb c) {
  double y = 16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b;
  double u = 128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b;
  double v = 128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b;
  return {static_cast<uint8_t>(std::lround(y)), static_cast<uint8_t>(std::lround(u)),
          static_cast<uint8_t>(std::lround(v))};
}

// Paints an RGB picture held as one colour per pixel into the YUV planes.
void fill(std::vector<uint8_t>& yuv, int w, int h, int x0, int y0, int x1, int y1, Rgb c) {
  Yuv p = toYuv(c);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, w);
  y1 = std::min(y1, h);
  uint8_t* Y = yuv.data();
  uint8_t* U = Y + w * h;
  uint8_t* V = U + (w / 2) * (h / 2);
  for (int y = y0; y < y1; ++y) std::memset(Y + y * w + x0, p.y, static_cast<size_t>(std::max(0, x1 - x0)));
  for (int y = y0 / 2; y < (y1 + 1) / 2 && y < h / 2; ++y)
    for (int x = x0 / 2; x < (x1 + 1) / 2 && x < w / 2; ++x) {
      U[y * (w / 2) + x] = p.u;
      V[y * (w / 2) + x] = p.v;
    }
}

// Feeds `count` frames, each filled by fill(n), to an opened encoder and
// flushes it; every packet goes to take(). Frees the context and the frame.
void encodeAll(AVCodecContext*& ctx, AVFrame*& frame, int count, const std::function<void(int)>& fill,
               const std::function<void(const AVPacket*)>& take) {
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      take(pkt);
      av_packet_unref(pkt);
    }
  };
  for (int n = 0; n < count; ++n) {
    av_frame_make_writable(frame);
    fill(n);
    if (avcodec_send_frame(ctx, frame) < 0) break;
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

// Draws text in white 5x7 letters `scale` pixels per dot, from x on; returns
// the x after the text (six dots per letter).
int drawText(std::vector<uint8_t>& yuv, int w, int h, int x, int top, int scale, const std::string& text) {
  const Rgb white{255, 255, 255};
  for (char c : text) {
    if (const uint8_t* rows = glyph(c))
      for (int r = 0; r < 7; ++r)
        for (int b = 0; b < 5; ++b)
          if (rows[r] & (16 >> b))
            fill(yuv, w, h, x + b * scale, top + r * scale, x + (b + 1) * scale, top + (r + 1) * scale, white);
    x += 6 * scale;
  }
  return x;
}

}  // namespace

int zoomedBarEdge(int bar, int width, int zoom) {
  // The scene's edge w * bar / 8, moved away from the centre line by the
  // zoom factor (2 + zoom) / 2.
  const int64_t fromCentre = int64_t{width} * bar / 8 - width / 2;
  return static_cast<int>(width / 2 + fromCentre * (2 + zoom) / 2);
}

std::string loopClock(int index, int fps) {
  if (fps < 1) return {};
  const int seconds = index / fps;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60 % 100, seconds % 60);
  return text;
}

void drawPattern(std::vector<uint8_t>& yuv, int w, int h, const std::string& label, int index, int count,
                 PtzPosition ptz, int fps) {
  yuv.assign(static_cast<size_t>(w * h + 2 * (w / 2) * (h / 2)), 0);
  int barsBottom = h * 3 / 4 + ptz.tilt * h / 8;
  for (int i = 0; i < 8; ++i)
    fill(yuv, w, h, zoomedBarEdge(i, w, ptz.zoom), 0, zoomedBarEdge(i + 1, w, ptz.zoom), barsBottom,
         kBarColours[static_cast<size_t>(((i + ptz.pan) % 8 + 8) % 8)]);
  fill(yuv, w, h, 0, barsBottom, w, h, kBandColour);
  const Rgb white{255, 255, 255};
  int band = h - barsBottom;
  int scale = std::max(1, band / 14);
  int top = barsBottom + (band - 7 * scale) / 2;
  int x = drawText(yuv, w, h, scale * 2, top, scale, label);
  // The running time at the band's right end, when it fits beside the label.
  int end = w - scale * 2;
  const std::string clock = loopClock(index, fps);
  const int clockWidth = static_cast<int>(clock.size()) * 6 * scale - scale;
  if (!clock.empty() && end - clockWidth >= x + scale * 2) {
    drawText(yuv, w, h, end - clockWidth, top, scale, clock);
    end -= clockWidth + scale * 2;
  }
  int side = band / 2;
  int trackStart = x + scale * 2;
  int track = end - trackStart - side;
  if (track > 0) {
    int sx = trackStart + (count > 1 ? track * index / (count - 1) : 0);
    int sy = barsBottom + (band - side) / 2;
    fill(yuv, w, h, sx, sy, sx + side, sy + side, white);
  }
}

std::shared_ptr<EncodedLoop> encodeLoop(const std::string& codec, int width, int height, int fps,
                                        const std::string& label, int seconds, std::string& error, PtzPosition ptz) {
  bool hevc = codec == "H265";
  if (!hevc && codec != "H264") {
    error = "unsupported video codec " + codec;
    return nullptr;
  }
  if (width < 16 || height < 16 || width > 4096 || height > 4096 || width % 2 || height % 2 || fps < 1 || fps > 60) {
    error = "unsupported picture size or frame rate";
    return nullptr;
  }
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are noise here
  const AVCodec* enc = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!enc) {
    error = std::string("encoder ") + (hevc ? "libx265" : "libx264") + " is not available";
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = fps;
  ctx->keyint_min = fps;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "crf", "20", 0);  // constant quality keeps the bars' colours true
  if (hevc)
    av_opt_set(ctx->priv_data, "x265-params", "log-level=error:scenecut=0", 0);
  else
    av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
  if (avcodec_open2(ctx, enc, nullptr) < 0) {
    avcodec_free_context(&ctx);
    error = "cannot open the video encoder";
    return nullptr;
  }
  auto loop = std::make_shared<EncodedLoop>();
  loop->codec = codec;
  loop->width = width;
  loop->height = height;
  loop->fps = fps;
  std::vector<uint8_t> headers(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  int count = fps * std::max(1, seconds);
  std::vector<uint8_t> yuv;
  encodeAll(
      ctx, frame, count,
      [&](int i) {
        drawPattern(yuv, width, height, label, i, count, ptz, fps);
        const uint8_t* src[3] = {yuv.data(), yuv.data() + width * height,
                                 yuv.data() + width * height + (width / 2) * (height / 2)};
        for (int plane = 0; plane < 3; ++plane) {
          int pw = plane ? width / 2 : width, ph = plane ? height / 2 : height;
          for (int y = 0; y < ph; ++y)
            std::memcpy(frame->data[plane] + y * frame->linesize[plane], src[plane] + y * pw, pw);
        }
        frame->pts = i;
        frame->pict_type = (i % fps == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      },
      [&](const AVPacket* pkt) {
        Packet p;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (p.key) p.data = headers;
        p.data.insert(p.data.end(), pkt->data, pkt->data + pkt->size);
        loop->packets.push_back(std::move(p));
      });
  if (loop->packets.size() != static_cast<size_t>(count) || !loop->packets.front().key) {
    error = "the encoder did not give one packet per frame starting with a key frame";
    return nullptr;
  }
  return loop;
}

uint8_t linearToAlaw(int16_t pcm) {
  // G.711 A-law: 13-bit magnitude, segment number and four mantissa bits,
  // even bits inverted.
  static constexpr int kSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int v = pcm >> 3;
  int mask = 0xD5;
  if (v < 0) {
    mask = 0x55;
    v = -v - 1;
  }
  int seg = 0;
  while (seg < 8 && v > kSegEnd[seg]) ++seg;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int a = seg << 4;
  a |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
  return static_cast<uint8_t>(a ^ mask);
}

const std::vector<uint8_t>& alawToneFrame() {
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> f(320);
    for (size_t i = 0; i < f.size(); ++i)
      f[i] = linearToAlaw(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 8000.0)));
    return f;
  }();
  return frame;
}

}  // namespace devsim

namespace devsim {
namespace {

constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int adtsRateIndex(int sampleRate) {
  for (int i = 0; i < static_cast<int>(std::size(kAdtsRates)); ++i)
    if (kAdtsRates[i] == sampleRate) return i;
  return -1;
}

void adtsHeader(uint8_t* h, size_t payload, int rateIndex) {
  const size_t len = payload + 7;
  const int profile = 1;  // AAC LC
  const int channels = 1;
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, no CRC
  h[2] = static_cast<uint8_t>(profile << 6 | rateIndex << 2 | channels >> 2);
  h[3] = static_cast<uint8_t>((channels & 3) << 6 | (len >> 11));
  h[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
  h[6] = 0xFC;
}

constexpr double kToneHz = 1000;

// The smallest number of frames of `samples` each that holds whole periods
// of the tone at this rate: n with n x samples x tone / rate a whole number.
int wholePeriodFrames(int samples, int sampleRate) {
  const int64_t cycles = int64_t{samples} * static_cast<int64_t>(kToneHz);  // tone periods x rate in a frame
  return static_cast<int>(sampleRate / std::gcd(cycles, int64_t{sampleRate}));
}

std::shared_ptr<AudioLoop> encodeAacTone(int sampleRate, std::string& error) {
  const int rateIndex = adtsRateIndex(sampleRate);
  if (rateIndex < 0) {
    error = "AAC at " + std::to_string(sampleRate) + " Hz has no ADTS rate";
    return nullptr;
  }
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise here
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = enc ? avcodec_alloc_context3(enc) : nullptr;
  if (!ctx) {
    error = "no AAC encoder";
    return nullptr;
  }
  ctx->sample_rate = sampleRate;
  ctx->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->bit_rate = std::max(24000, 2 * sampleRate);
  if (avcodec_open2(ctx, enc, nullptr) < 0) {
    avcodec_free_context(&ctx);
    error = "cannot open the AAC encoder";
    return nullptr;
  }
  auto loop = std::make_shared<AudioLoop>();
  loop->codec = "AAC";
  loop->sampleRate = sampleRate;
  loop->samplesPerFrame = ctx->frame_size;
  // The loop: about a second of frames, whole periods of the tone, so that
  // its last frame leads into its first as into the next.
  const int unit = wholePeriodFrames(ctx->frame_size, sampleRate);
  const int loopFrames = unit * std::max(1, (sampleRate / ctx->frame_size + unit - 1) / unit);
  // The encoder's first packets carry its start-up (the first decodes to
  // silence, the next to the tone's onset); the loop is taken from the
  // steady tone after them, and the tone runs on past it so that the loop's
  // last packets are not the flush's.
  const int skip = 4;
  std::vector<std::vector<uint8_t>> packets;
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->sample_fmt;
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = ctx->sample_rate;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  encodeAll(
      ctx, frame, skip + loopFrames + 4,
      [&](int n) {
        auto* data = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i) {
          const int64_t t = int64_t{n} * frame->nb_samples + i;
          data[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * kToneHz * static_cast<double>(t) / sampleRate));
        }
        frame->pts = static_cast<int64_t>(n) * frame->nb_samples;
      },
      [&](const AVPacket* pkt) {
        std::vector<uint8_t> f(7 + static_cast<size_t>(pkt->size));
        adtsHeader(f.data(), static_cast<size_t>(pkt->size), rateIndex);
        std::memcpy(f.data() + 7, pkt->data, static_cast<size_t>(pkt->size));
        packets.push_back(std::move(f));
      });
  if (packets.size() < static_cast<size_t>(skip + loopFrames)) {
    error = "the AAC encoder gave too few frames";
    return nullptr;
  }
  loop->frames.assign(packets.begin() + skip, packets.begin() + skip + loopFrames);
  return loop;
}

}  // namespace

bool aacRateSupported(int sampleRate) { return adtsRateIndex(sampleRate) >= 0; }

std::shared_ptr<AudioLoop> makeAudioLoop(const std::string& codec, int sampleRate, std::string& error) {
  if (codec == "AAC") return encodeAacTone(sampleRate, error);
  if (codec != "G711A") {
    error = "unsupported audio codec " + codec;
    return nullptr;
  }
  if (sampleRate != 8000) {
    error = "G.711 A-law is sent at 8000 Hz only";
    return nullptr;
  }
  auto loop = std::make_shared<AudioLoop>();
  loop->codec = codec;
  loop->frames.push_back(alawToneFrame());
  return loop;
}

}  // namespace devsim

// libx265 keeps a few small blocks of every encoder it opened until the
// process ends; leak checkers of sanitizer builds are told to ignore them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
