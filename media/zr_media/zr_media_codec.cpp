// The codec handle: creation, release, the codec number map, padded packets,
// the encoder entry points and the media-file entry points.
#define ZR_MEDIA_BUILDING
#include "zr_media.h"
#include "zr_media_internal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Manages the life of a codec handle and gives the decoders their shared tools: the decoder
// allocation, the padded input packet and the cache of scaling contexts. A handle starts as zeroed
// memory, an init call clears it and then fills it, and release clears it once more before freeing
// the memory. ClearHandle is the common way back to the empty state, so a failed init leaves a
// handle that can be initialised again or released. The file functions work on a separate handle,
// from which they read raw picture packets without decoding them.
struct ZR_MediaFile {
  AVFormatContext* format;
  // Index into format->streams; packets of other streams are skipped when reading.
  int stream;
  AVCodecContext* ctx;
  AVFrame* frame;
  AVFrame* frame2;
  // Set by ZR_Media_getcapframe from the packet it took, so it stays at its old value until
  // another frame is read.
  int64_t last_pos;
};

namespace zr_media {

// The interface numbers are matched by name, not cast, so callers do not depend on FFmpeg's enum
// values. An unknown number becomes AV_CODEC_ID_NONE, which the inits answer with -1.
AVCodecID MapCodecId(int32_t id) {
  switch (id) {
    case ZR_MEDIA_CODEC_H264: return AV_CODEC_ID_H264;
    case ZR_MEDIA_CODEC_H265: return AV_CODEC_ID_HEVC;
    case ZR_MEDIA_CODEC_AAC: return AV_CODEC_ID_AAC;
    default: return AV_CODEC_ID_NONE;
  }
}

// Atomic because handles on different threads may open and close at the same time.
std::atomic<int> g_openVideoDecoders{0};

// Works on a zeroed, half-filled or fully open handle, since the FFmpeg free calls accept null
// members. The handle's own memory stays allocated.
void ClearHandle(ZR_MediaCodec* h) {
  // This must run before the members are reset, as it reads them. The encoder inits set codec but
  // leave h->width at 0, so clearing an encoder does not lower the count.
  if (h->ctx && h->codec && h->width > 0) g_openVideoDecoders.fetch_sub(1);
  avcodec_free_context(&h->ctx);
  av_frame_free(&h->frame);
  av_frame_free(&h->shown);
  av_packet_free(&h->packet);
  // Buffers still held inside the decoder keep the pool alive until they
  // come back; uninit only drops our reference.
  av_buffer_pool_uninit(&h->pool);
  for (ZR_MediaScale& s : h->scales) sws_freeContext(s.ctx);
  FreeResampler(h);
  *h = ZR_MediaCodec{};
}

// The context comes back allocated but not opened; the caller sets its fields and opens it. If one
// allocation fails, the others are freed too, so false means an empty handle.
bool AllocateDecoder(ZR_MediaCodec* h, const AVCodec* codec) {
  h->ctx = avcodec_alloc_context3(codec);
  h->frame = av_frame_alloc();
  h->shown = av_frame_alloc();
  h->packet = av_packet_alloc();
  if (h->ctx && h->frame && h->shown && h->packet) return true;
  ClearHandle(h);
  return false;
}

// The returned context belongs to the handle: callers must not free it, nor keep it across another
// call, which may evict it.
SwsContext* CachedScale(ZR_MediaCodec* h, int src_w, int src_h, int src_format, int dst_w, int dst_h, int dst_format,
                        int flags) {
  const int key[7] = {src_w, src_h, src_format, dst_w, dst_h, dst_format, flags};
  ZR_MediaScale* slot = &h->scales[0];
  for (ZR_MediaScale& s : h->scales) {
    if (s.ctx && std::equal(std::begin(key), std::end(key), s.key)) {
      s.used = ++h->scale_uses;
      return s.ctx;
    }
    // An empty slot has used == 0 and therefore wins over filled ones; otherwise the least
    // recently used is replaced. With uses 5, 3 and 9, the slot with 3 goes.
    if (!s.ctx || s.used < slot->used) slot = &s;
  }
  sws_freeContext(slot->ctx);
  *slot = ZR_MediaScale{};
  slot->ctx = sws_getContext(src_w, src_h, static_cast<AVPixelFormat>(src_format), dst_w, dst_h,
                             static_cast<AVPixelFormat>(dst_format), flags, nullptr, nullptr, nullptr);
  // The slot was already reset, so a failure leaves it empty and the next call can use it.
  if (!slot->ctx) return nullptr;
  std::copy(std::begin(key), std::end(key), slot->key);
  slot->used = ++h->scale_uses;
  return slot->ctx;
}

// On success h->packet owns a reference to a pool buffer holding a copy of data, so the caller's
// memory is free for reuse at once. Unreferencing the packet returns the buffer to the pool.
bool FillPaddedPacket(ZR_MediaCodec* h, const uint8_t* data, int32_t length) {
  if (!h->packet && !(h->packet = av_packet_alloc())) return false;
  av_packet_unref(h->packet);
  // Checked first so that the sum below cannot overflow an int.
  if (length < 0 || length > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  const int need = length + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!h->pool || need > h->pool_size) {
    // Grow by doubling so a stream settles on one pool after a few key
    // frames; from then on packets reuse returned buffers.
    const int64_t doubled = std::min<int64_t>(2 * int64_t{h->pool_size}, INT_MAX);
    // For example, a first small packet gives a 65536-byte pool; a later one of 100000 bytes
    // exceeds it, and doubling gives 131072.
    const int size = static_cast<int>(std::max<int64_t>({need, doubled, 64 * 1024}));
    av_buffer_pool_uninit(&h->pool);
    h->pool = av_buffer_pool_init(static_cast<size_t>(size), av_buffer_alloc);
    if (!h->pool) {
      h->pool_size = 0;
      return false;
    }
    h->pool_size = size;
  }
  AVBufferRef* buf = av_buffer_pool_get(h->pool);
  if (!buf) return false;
  std::memcpy(buf->data, data, static_cast<size_t>(length));
  // FFmpeg's bitstream readers may read past the end of the data. Pool buffers come back with old
  // contents, so the padding is zeroed for each packet.
  std::memset(buf->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  h->packet->buf = buf;
  h->packet->data = buf->data;
  h->packet->size = length;
  return true;
}

namespace {

MediaCodecHandle CreateHandle() { return static_cast<MediaCodecHandle>(std::calloc(1, sizeof(ZR_MediaCodec))); }

// The memory came from calloc, so it goes back through free, after ClearHandle has released what
// it points to.
int32_t ReleaseHandle(MediaCodecHandle h) {
  if (!h) return -3;
  ClearHandle(h);
  std::free(h);
  return 0;
}

bool IsVideo(AVCodecID id) { return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC; }

}  // namespace
}  // namespace zr_media

using namespace zr_media;

extern "C" {

void ZR_Media_init(void) { av_log_set_level(AV_LOG_ERROR); }

MediaCodecHandle ZR_Media_CreateVideoDecoder(void) { return CreateHandle(); }
MediaCodecHandle ZR_Media_CreateAudioDecoder(void) { return CreateHandle(); }
MediaCodecHandle ZR_Media_CreateVideoEncoder(void) { return CreateHandle(); }
MediaCodecHandle ZR_Media_CreateAudioEncoder(void) { return CreateHandle(); }

int32_t ZR_Media_VideoDeocderRelease(MediaCodecHandle h) { return ReleaseHandle(h); }
int32_t ZR_Media_AudioDecoderRelease(MediaCodecHandle h) { return ReleaseHandle(h); }
int32_t ZR_Media_VideoEncoderRelease(MediaCodecHandle h) { return ReleaseHandle(h); }
int32_t ZR_Media_AudioEncoderRelease(MediaCodecHandle h) { return ReleaseHandle(h); }

int32_t ZR_Media_VideoEncoderInit(MediaCodecHandle h, int32_t codec_id, int32_t width, int32_t height, int32_t bit_rate,
                                  int32_t gop_size) {
  if (!h) return -3;
  ClearHandle(h);
  const AVCodecID id = MapCodecId(codec_id);
  // The IsVideo test makes an AAC identifier fail with -1 here instead of opening an audio
  // encoder.
  const AVCodec* codec = IsVideo(id) ? avcodec_find_encoder(id) : nullptr;
  if (!codec) return -1;
  h->ctx = avcodec_alloc_context3(codec);
  h->frame = av_frame_alloc();
  if (!h->ctx || !h->frame) {
    ClearHandle(h);
    return -2;
  }
  AVCodecContext* c = h->ctx;
  c->bit_rate = bit_rate;
  c->bit_rate_tolerance = 32000000;
  c->width = width;
  c->height = height;
  c->time_base = AVRational{25, 1};
  c->gop_size = gop_size;
  // Without B-frames, pictures are not reordered.
  c->max_b_frames = 0;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ClearHandle(h);
    return -2;
  }
  // Set only after a successful open.
  h->codec = codec;
  return 0;
}

int32_t ZR_Media_VideoEncoderEncode(MediaCodecHandle, const uint8_t*, int32_t, uint8_t*, int32_t*) { return 1; }

int32_t ZR_Media_AudioEncoderInit(MediaCodecHandle h, int32_t codec_id, int32_t sample_rate, int32_t channels,
                                  int32_t bit_rate, uint8_t** extradata, int32_t* extradata_size) {
  if (!h) return -3;
  ClearHandle(h);
  const AVCodecID id = MapCodecId(codec_id);
  const AVCodec* codec = id == AV_CODEC_ID_AAC ? avcodec_find_encoder(id) : nullptr;
  if (!codec) return -1;
  h->ctx = avcodec_alloc_context3(codec);
  if (!h->ctx) return -2;
  AVCodecContext* c = h->ctx;
  c->bit_rate = bit_rate;
  c->sample_rate = sample_rate;
  av_channel_layout_default(&c->ch_layout, channels);
  // An encoder opens only with a sample format it supports; take its first.
  c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ClearHandle(h);
    return -2;
  }
  h->codec = codec;
  if (extradata_size) {
    *extradata_size = c->extradata_size;
    if (extradata && c->extradata_size > 0) {
      *extradata = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(c->extradata_size)));
      if (*extradata) std::memcpy(*extradata, c->extradata, static_cast<size_t>(c->extradata_size));
    }
  }
  // Zero or more means success here, unlike the other inits where only 0 does.
  return c->frame_size;
}

int32_t ZR_Media_AudioEncoderEncode(MediaCodecHandle, const uint8_t*, int32_t, uint8_t*, int32_t*) { return -1; }

MediaFileHandle ZR_Media_createfile(const char*, int32_t, int32_t, int32_t) { return nullptr; }

int32_t ZR_Media_write_frame(MediaFileHandle, const uint8_t*, int32_t, int32_t, int64_t) { return -1; }

int32_t ZR_Media_closewritefile(MediaFileHandle) { return -1; }

int64_t ZR_Media_get_playPos(MediaFileHandle f) {
  Diag("ZR_Media_closefile:%d\n", static_cast<int>(reinterpret_cast<intptr_t>(f)));
  if (!f) return -2;
  return f->last_pos;
}

int32_t ZR_Media_seek_file(MediaFileHandle f, int32_t pos) {
  Diag("ZR_Media_closefile:%d\n", static_cast<int>(reinterpret_cast<intptr_t>(f)));
  if (!f) return -2;
  const AVRational tb = f->format->streams[f->stream]->time_base;
  const long long ts = static_cast<long long>(pos) * 1000;
  const long long ts1 = (static_cast<long long>(pos) - 15) * 1000;
  const long long ts2 = (static_cast<long long>(pos) + 15) * 1000;
  Diag("pos:%d,time_base.num:%d,time_base.den:%d\n", pos, tb.num, tb.den);
  Diag("ts:%lld, ts1:%lld, ts2:%lld", ts, ts1, ts2);
  const int r = avformat_seek_file(f->format, -1, ts1, ts, ts2, AVSEEK_FLAG_ANY);
  // Drops what the decoder still holds from the old position, so it does not mix with packets read
  // after the seek.
  if (f->ctx) avcodec_flush_buffers(f->ctx);
  return r;
}

int32_t ZR_Media_getcapframe(MediaFileHandle f, uint8_t* out) {
  if (!f || !out) return -1;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return -1;
  for (;;) {
    if (av_read_frame(f->format, pkt) < 0) {
      av_packet_free(&pkt);
      return -1;
    }
    if (pkt->stream_index == f->stream) break;
    // Each skipped packet must be released before the next read fills it again.
    av_packet_unref(pkt);
  }
  const AVCodecParameters* par = f->format->streams[f->stream]->codecpar;
  const int w = par->width, hgt = par->height;
  f->last_pos = pkt->pos;
  if (par->codec_id != AV_CODEC_ID_NONE && w > 0 && hgt > 0) {
    // The packet is a raw picture; its rows are packet size / height apart.
    const uint8_t* src[4] = {pkt->data, nullptr, nullptr, nullptr};
    // A 640x480 picture of 2 packed bytes a pixel has 614400 bytes, so its rows are 614400 / 480 =
    // 1280 apart.
    const int src_stride[4] = {pkt->size / hgt, 0, 0, 0};
    // For 640x480, Y starts at 0, U at 307200 and V at 384000, 460800 bytes in all.
    uint8_t* dst[4] = {out, out + w * hgt, out + w * hgt + w * hgt / 4, nullptr};
    const int dst_stride[4] = {w, w / 2, w / 2, 0};
    SwsContext* sws = sws_getContext(w, hgt, static_cast<AVPixelFormat>(par->format), w, hgt, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws) {
      sws_scale(sws, src, src_stride, 0, hgt, dst, dst_stride);
      sws_freeContext(sws);
    }
  } else {
    // Copies no more than the packet holds, and nothing when the size product is zero or negative.
    const int want = w * hgt * 3 / 2;
    std::memcpy(out, pkt->data, static_cast<size_t>(std::max(0, std::min(want, pkt->size))));
  }
  av_packet_free(&pkt);
  return 0;
}

}  // extern "C"
