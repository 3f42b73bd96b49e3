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

struct ZR_MediaCodec {
  const AVCodec* codec;
  AVCodecContext* ctx;  // open codec context, null until an init succeeds
  AVFrame* frame;       // receives decoded pictures or samples
  AVPacket* packet;     // reused for every packet sent
  AVBufferPool* pool;   // padded packet buffers, reused once the decoder lets go
  int pool_size;        // bytes of each pooled buffer, padding included
  SwsContext* sws;      // cached picture conversion
  int width, height;    // video: the size of the caller's output memory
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

// Makes the context, frame and packet of a decoder for codec; false (with
// the handle cleared) when memory is short.
bool AllocateDecoder(ZR_MediaCodec* h, const AVCodec* codec);

// Copies data into the handle's packet, in a pooled buffer with FFmpeg's
// zeroed padding behind it. False when memory is short.
bool FillPaddedPacket(ZR_MediaCodec* h, const uint8_t* data, int32_t length);

}  // namespace zr_media
