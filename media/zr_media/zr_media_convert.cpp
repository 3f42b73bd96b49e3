// Stand-alone pixel conversions and resizing on caller memory. Each call
// makes and frees its own conversion context, so calls share nothing.
#define ZR_MEDIA_BUILDING
#include "zr_media.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// One picture in caller memory: planar YUV 4:2:0 in the contiguous layout
// (Y, then U, then V, strides w, w/2, w/2) or one packed plane of
// w * bytes-per-pixel a row.
struct Picture {
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
};

int BytesPerPixel(AVPixelFormat f) {
  switch (f) {
    case AV_PIX_FMT_RGB565LE:
    case AV_PIX_FMT_UYVY422: return 2;
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA: return 4;
    default: return 3;
  }
}

Picture Describe(const uint8_t* base, AVPixelFormat f, int w, int h) {
  Picture p;
  auto* b = const_cast<uint8_t*>(base);
  p.planes[0] = b;
  if (f == AV_PIX_FMT_YUV420P) {
    p.planes[1] = b + w * h;
    p.planes[2] = b + w * h + (w * h) / 4;
    p.strides[0] = w;
    p.strides[1] = p.strides[2] = w / 2;
  } else {
    p.strides[0] = w * BytesPerPixel(f);
  }
  return p;
}

// The contiguous 4:2:0 layout holds chroma planes of exactly w/2 x h/2 and
// packed 4:2:2 pairs of pixels: odd sides there would read or write past the
// caller's memory.
bool SidesFit(AVPixelFormat f, int w, int h) {
  if (w < 1 || h < 1) return false;
  if (f == AV_PIX_FMT_YUV420P) return w % 2 == 0 && h % 2 == 0;
  if (f == AV_PIX_FMT_UYVY422) return w % 2 == 0;
  return true;
}

bool Convert(const uint8_t* src, AVPixelFormat src_format, int sw, int sh, uint8_t* dst, AVPixelFormat dst_format,
             int dw, int dh) {
  if (!src || !dst || !SidesFit(src_format, sw, sh) || !SidesFit(dst_format, dw, dh)) return false;
  SwsContext* sws = sws_getContext(sw, sh, src_format, dw, dh, dst_format, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const Picture in = Describe(src, src_format, sw, sh);
  Picture out = Describe(dst, dst_format, dw, dh);
  sws_scale(sws, in.planes, in.strides, 0, sh, out.planes, out.strides);
  sws_freeContext(sws);
  return true;
}

}  // namespace

extern "C" {

int32_t ZR_Media_RGB24toYV12(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  return Convert(src, AV_PIX_FMT_RGB24, width, height, dst, AV_PIX_FMT_YUV420P, width, height) ? 0 : -1;
}

int32_t ZR_Media_YV12ToRGBXX(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t type,
                             int32_t flag) {
  AVPixelFormat target;
  switch (type) {
    case 2: target = AV_PIX_FMT_RGB565LE; break;
    case 3: target = AV_PIX_FMT_BGR24; break;
    case 4: target = flag ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA; break;
    default: target = AV_PIX_FMT_RGB24; break;
  }
  return Convert(src, AV_PIX_FMT_YUV420P, width, height, dst, target, width, height) ? type : -1;
}

int32_t ZR_Media_YUYVToRGB24(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  return Convert(src, AV_PIX_FMT_UYVY422, width, height, dst, AV_PIX_FMT_RGB24, width, height) ? 0 : -1;
}

int32_t ZR_Media_ResizeRGB24(const uint8_t* src, uint8_t* dst, int32_t src_width, int32_t src_height, int32_t dst_width,
                             int32_t dst_height) {
  return Convert(src, AV_PIX_FMT_BGR24, src_width, src_height, dst, AV_PIX_FMT_BGR24, dst_width, dst_height) ? dst_width
                                                                                                             : -1;
}

int32_t ZR_Media_ResizeYV12(const uint8_t* src, uint8_t* dst, int32_t src_width, int32_t src_height, int32_t dst_width,
                            int32_t dst_height) {
  return Convert(src, AV_PIX_FMT_YUV420P, src_width, src_height, dst, AV_PIX_FMT_YUV420P, dst_width, dst_height)
             ? dst_width
             : -1;
}

}  // extern "C"
