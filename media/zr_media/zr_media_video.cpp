// The video decoder: one compressed H.264/H.265 packet in, one picture out,
// written straight into the caller's memory in the layout of the output
// type and at the size given at init.
#define ZR_MEDIA_BUILDING
#include "zr_media.h"
#include "zr_media_internal.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <thread>

using namespace zr_media;

namespace {

// Largest picture side a decoder accepts for its output memory.
constexpr int kMaxSide = 16384;

// Pictures of at least this many pixels (a camera's main stream, 720p and
// up) may be decoded by several threads.
constexpr int64_t kMainStreamPixels = 1280 * 720;
constexpr int kMaxDecoderThreads = 4;

// Decoding threads for a new decoder (see ZR_Media_VideoDecoderInit).
int DecoderThreads(int width, int height) {
  if (int64_t{width} * height < kMainStreamPixels) return 1;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int share = cores / (g_openVideoDecoders.load() + 1);
  return std::clamp(share, 1, kMaxDecoderThreads);
}

// Receives one picture; true when one came out, and it is then kept in
// h->shown until the next one (so it can be converted again, for a snapshot,
// however many packets bring none). Any error other than "needs more input"
// lowers *answer.
bool ReceivePicture(ZR_MediaCodec* h, int* answer) {
  const int r = avcodec_receive_frame(h->ctx, h->frame);
  if (r == 0) {
    av_frame_unref(h->shown);
    av_frame_move_ref(h->shown, h->frame);
    return true;
  }
  if (r != AVERROR(EAGAIN) && r != AVERROR_EOF && *answer >= 0) *answer = r;
  return false;
}

// Describes the caller's memory for the output type and a picture of w x ht.
// False when the type is one the decoder does not write; *fits false when
// the memory description cannot hold the picture.
bool DescribeOutput(int w, int ht, uint8_t* out, int stride, int type, AVPixelFormat* format, uint8_t* planes[4],
                    int strides[4], bool* fits) {
  int bytes_per_pixel = 0;
  switch (type) {
    case ZR_MEDIA_OUT_YUV420P: *format = AV_PIX_FMT_YUV420P; break;
    case ZR_MEDIA_OUT_RGB565:
      *format = AV_PIX_FMT_RGB565LE;
      bytes_per_pixel = 2;
      break;
    case ZR_MEDIA_OUT_BGR24:
      *format = AV_PIX_FMT_BGR24;
      bytes_per_pixel = 3;
      break;
    case ZR_MEDIA_OUT_BGRA:
      *format = AV_PIX_FMT_BGRA;
      bytes_per_pixel = 4;
      break;
    default: return false;
  }
  for (int i = 0; i < 4; ++i) {
    planes[i] = nullptr;
    strides[i] = 0;
  }
  if (!out || w < 1 || ht < 1 || w > kMaxSide || ht > kMaxSide) {
    *fits = false;
    return true;
  }
  if (type == ZR_MEDIA_OUT_YUV420P) {
    // The contiguous layout has chroma planes of exactly w/2 x h/2; an odd
    // side would make the converter write past w * h * 3 / 2 bytes.
    *fits = w % 2 == 0 && ht % 2 == 0;
    planes[0] = out;
    planes[1] = out + w * ht;
    planes[2] = out + w * ht + (w * ht) / 4;
    strides[0] = w;
    strides[1] = strides[2] = w / 2;
  } else {
    // A stride shorter than a row would overlap rows and run the last one
    // past the memory.
    *fits = stride >= w * bytes_per_pixel;
    planes[0] = out;
    strides[0] = stride;
  }
  return true;
}

// FFmpeg's fast YUV-to-RGB path converts rows in blocks of 16 pixels: for
// other widths it leaves the last pixels of a row unwritten when the stride
// is tight and writes up to a block past the row (and past the memory, on
// the last row) when the stride has room. Those widths take the exact path.
// A picture converted to another size is scaled nearest-pixel: each target
// pixel is the source pixel under it, as the tiles show their pictures.
int ConversionFlags(int width, int type, bool resized) {
  const int filter = resized ? SWS_POINT : SWS_BICUBIC;
  if (type != ZR_MEDIA_OUT_YUV420P && width % 16 != 0) return filter | SWS_ACCURATE_RND;
  return filter;
}

// Converts the rectangle (x, y, w, ht) of the kept picture into the caller's
// memory at out_w x out_h; the result codes of the exports.
int32_t ConvertShown(ZR_MediaCodec* h, int x, int y, int w, int ht, uint8_t* out, int stride, int type, int out_w,
                     int out_h) {
  AVPixelFormat dst_format = AV_PIX_FMT_NONE;
  uint8_t* planes[4];
  int strides[4];
  bool fits = false;
  if (!DescribeOutput(out_w, out_h, out, stride, type, &dst_format, planes, strides, &fits)) return 0;
  if (!fits) return 5;
  // The source is the decoded picture as it is (8-bit 4:2:0 or not).
  const AVFrame* f = h->shown;
  const auto src_format = static_cast<AVPixelFormat>(f->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src_format);
  if (!desc || f->width < 1 || f->height < 1 || !sws_isSupportedInput(src_format)) return 5;
  if (x < 0 || y < 0 || w < 1 || ht < 1 || x > f->width - w || y > f->height - ht) return 5;
  // A part of the picture starts on whole pixels of every plane: its corner
  // lies on the chroma grid, and only planar layouts are cut.
  const uint8_t* src[4] = {};
  const bool whole = x == 0 && y == 0 && w == f->width && ht == f->height;
  if (!whole) {
    if (!(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return 5;
    if (x % (1 << desc->log2_chroma_w) != 0 || y % (1 << desc->log2_chroma_h) != 0) return 5;
  }
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    const bool chroma = c == 1 || c == 2;
    const int cx = chroma ? x >> desc->log2_chroma_w : x;
    const int cy = chroma ? y >> desc->log2_chroma_h : y;
    src[comp.plane] = f->data[comp.plane] + static_cast<ptrdiff_t>(cy) * f->linesize[comp.plane] + cx * comp.step;
  }
  const bool resized = out_w != w || out_h != ht;
  if (resized && type == ZR_MEDIA_OUT_BGRA && ScalesNearestYuv420(f)) {
    ScaleNearestYuv420ToBgra(f, x, y, w, ht, out, stride, out_w, out_h);
    return 0;
  }
  SwsContext* sws = CachedScale(h, w, ht, src_format, out_w, out_h, dst_format, ConversionFlags(out_w, type, resized));
  if (!sws) return 5;
  if (sws_scale(sws, src, f->linesize, 0, ht, planes, strides) <= 0) return 5;
  return 0;
}

}  // namespace

extern "C" {

int32_t ZR_Media_VideoDecoderInit(MediaCodecHandle h, int32_t codec_id, int32_t width, int32_t height) {
  if (!h) return -3;
  ClearHandle(h);
  const AVCodecID id = MapCodecId(codec_id);
  if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return -1;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return -1;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -2;
  if (!AllocateDecoder(h, codec)) return -2;
  h->ctx->width = width;
  h->ctx->height = height;
  // A wall runs one decoder per tile, each on its tile's own thread, so the
  // tiles already keep the cores busy: a sub stream (below 720p) decodes on
  // one thread, which costs the least CPU per picture and brings every
  // picture out at once. A main stream may use more threads, as many as the
  // cores left per open decoder allow (up to 4), so that a single large
  // picture keeps up; each extra frame thread delays its pictures by one.
  h->ctx->thread_count = DecoderThreads(width, height);
  h->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  if (avcodec_open2(h->ctx, codec, nullptr) < 0) {
    ClearHandle(h);
    return -2;
  }
  h->codec = codec;
  h->width = width;
  h->height = height;
  g_openVideoDecoders.fetch_add(1);
  return 0;
}

int32_t ZR_Media_VideoDecoderDecode(MediaCodecHandle h, const uint8_t* data, int32_t length, uint8_t* out,
                                    int32_t* decoder_result, int32_t out_stride, int32_t out_type) {
  if (!h) return -3;
  int answer = AVERROR(EINVAL);
  bool got = false;
  if (h->ctx && data && length > 0) {
    if (!FillPaddedPacket(h, data, length)) {
      answer = AVERROR(ENOMEM);
    } else {
      int r = avcodec_send_packet(h->ctx, h->packet);
      if (r == AVERROR(EAGAIN)) {
        // The decoder holds a finished picture: take it, then hand the
        // packet in again so no input is lost.
        int ignored = 0;
        got = ReceivePicture(h, &ignored);
        r = avcodec_send_packet(h->ctx, h->packet);
      }
      av_packet_unref(h->packet);
      answer = r < 0 ? r : length;
      if (!got) got = ReceivePicture(h, &answer);
    }
  }
  if (decoder_result) *decoder_result = answer;
  if (!got) return 1;

  // The target is always the init size, so a larger stream is scaled down
  // into the caller's memory instead of running past it.
  const AVFrame* f = h->shown;
  return ConvertShown(h, 0, 0, f->width, f->height, out, out_stride, out_type, h->width, h->height);
}

int32_t ZR_Media_VideoDecoderPicture(MediaCodecHandle h, int32_t x, int32_t y, int32_t width, int32_t height,
                                     uint8_t* out, int32_t out_stride, int32_t out_type, int32_t out_width,
                                     int32_t out_height) {
  if (!h) return -3;
  if (!h->shown || !h->shown->buf[0]) return 1;
  // The rectangle is one of the picture at the init size, as a decode
  // writes it: a stream whose pictures have another size (a coded height of
  // 1088 shown as 1080, a size that changed) has it taken from the same
  // place of its own picture.
  const AVFrame* f = h->shown;
  if (x < 0 || y < 0 || width < 1 || height < 1 || x > h->width - width || y > h->height - height) return 5;
  if (f->width != h->width || f->height != h->height) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (!desc) return 5;
    const auto map = [](int v, int from, int to) { return static_cast<int>(int64_t{v} * to / from); };
    const int right = map(x + width, h->width, f->width), bottom = map(y + height, h->height, f->height);
    x = map(x, h->width, f->width) >> desc->log2_chroma_w << desc->log2_chroma_w;
    y = map(y, h->height, f->height) >> desc->log2_chroma_h << desc->log2_chroma_h;
    width = std::max(1, right - x);
    height = std::max(1, bottom - y);
  }
  return ConvertShown(h, x, y, width, height, out, out_stride, out_type, out_width, out_height);
}

}  // extern "C"
