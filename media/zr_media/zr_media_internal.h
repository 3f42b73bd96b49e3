// Internals shared by ZR_Media's sources: the codec handle and its helpers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdint>

struct SwsContext;
struct SwrContext;

// One cached picture conversion and what it was made for. A tile showing two
// stacked pictures converts two parts of each picture, and a snapshot a
// third, so a few are kept at once.
struct ZR_MediaScale {
  SwsContext* ctx;
  int key[7];  // source width, height, format; target width, height, format; flags
  uint64_t used;
};

struct ZR_MediaCodec {
  const AVCodec* codec;
  AVCodecContext* ctx;      // open codec context, null until an init succeeds
  AVFrame* frame;           // receives decoded pictures or samples
  AVFrame* shown;           // video: the last picture that came out, kept until the next
  AVPacket* packet;         // reused for every packet sent
  AVBufferPool* pool;       // padded packet buffers, reused once the decoder lets go
  int pool_size;            // bytes of each pooled buffer, padding included
  ZR_MediaScale scales[3];  // cached picture conversions, the least recently used replaced
  uint64_t scale_uses;      // clock of the cache
  int width, height;        // video: the size of the caller's output memory
  int audio_rate;           // audio: the rate the caller takes its samples at
  SwrContext* resampler;    // audio: to mono S16 at audio_rate; kept from packet to packet
  int resample_key[4];      // the frames it was made for: channels, format, rate; and audio_rate
};

namespace zr_media {

// Video decoders open in the process (they choose their thread count by it).
extern std::atomic<int> g_openVideoDecoders;

// Prints one diagnostic text (printf format, the line end part of the text)
// to standard output, or hands it to the host's function (ZR_Media_set_diag).
void Diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Maps this interface's codec numbers to FFmpeg's; AV_CODEC_ID_NONE for any
// other number.
AVCodecID MapCodecId(int32_t id);

// Frees everything the handle holds and zeroes it, keeping the handle.
void ClearHandle(ZR_MediaCodec* h);

// Frees an audio decoder's resampler.
void FreeResampler(ZR_MediaCodec* h);

// A conversion from the cache for these sizes, formats and flags (made when
// none fits); null when it cannot be made.
SwsContext* CachedScale(ZR_MediaCodec* h, int src_w, int src_h, int src_format, int dst_w, int dst_h, int dst_format,
                        int flags);

// Whether ScaleNearestYuv420ToBgra takes this picture: 8-bit 4:2:0, limited
// range.
bool ScalesNearestYuv420(const AVFrame* f);

// Writes the rectangle (x, y, w, h) of such a picture, x and y even, into
// out as BGRA at out_w x out_h (rows at stride), nearest pixel; nothing
// beyond out_w pixels of a row is written. Every path writes the same bytes;
// the one given must be one the processor runs (BestNearestPath or below).
enum class NearestPath { Plain, Shuffles, Avx2 };
NearestPath BestNearestPath();
void ScaleNearestYuv420ToBgra(const AVFrame* f, int x, int y, int w, int h, uint8_t* out, int stride, int out_w,
                              int out_h, NearestPath path = BestNearestPath());

// Makes the context, frame and packet of a decoder for codec; false (with
// the handle cleared) when memory is short.
bool AllocateDecoder(ZR_MediaCodec* h, const AVCodec* codec);

// Copies data into the handle's packet, in a pooled buffer with FFmpeg's
// zeroed padding behind it. False when memory is short.
bool FillPaddedPacket(ZR_MediaCodec* h, const uint8_t* data, int32_t length);

}  // namespace zr_media
