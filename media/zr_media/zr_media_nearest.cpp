// Nearest-pixel scaling of an 8-bit 4:2:0 picture straight into BGRA at
// another size: the way a tile shows a camera's picture, written once.
//
// FFmpeg's scaler takes about ten times longer per target pixel than its
// plain conversion and, for widths that are not a multiple of 8, either
// falls back to a slow path (odd widths) or writes up to 7 pixels past the
// end of each row (even ones), which would smear a part written into a
// place of a larger picture. Here each target row takes its source row's
// samples under the target pixels' centres into three short rows, which are
// then converted 16 pixels at a time with SSE2 (every x86-64 processor has
// it); the last pixels of a row go through a block of their own, so nothing
// beyond the row is written. Colours as FFmpeg's converter gives them by
// default: BT.601, limited range.
#include "zr_media_internal.h"

#include <emmintrin.h>

#include <cstring>
#include <vector>

namespace zr_media {

namespace {

// 16 pixels from their Y, U and V bytes to BGRA (A 255), in 16-bit fixed
// point: each term is the sample offset times 64, multiplied by the
// coefficient times 4 keeping the high half, which is the offset times the
// coefficient / 256 with no overflow on the way.
inline void ConvertBlock(const uint8_t* ys, const uint8_t* us, const uint8_t* vs, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys));
  const __m128i u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(us));
  const __m128i v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vs));
  __m128i r[2], g[2], b[2];
  for (int half = 0; half < 2; ++half) {
    const __m128i y16 = half ? _mm_unpackhi_epi8(y8, zero) : _mm_unpacklo_epi8(y8, zero);
    const __m128i u16 = half ? _mm_unpackhi_epi8(u8, zero) : _mm_unpacklo_epi8(u8, zero);
    const __m128i v16 = half ? _mm_unpackhi_epi8(v8, zero) : _mm_unpacklo_epi8(v8, zero);
    const __m128i c = _mm_slli_epi16(_mm_sub_epi16(y16, _mm_set1_epi16(16)), 6);
    const __m128i d = _mm_slli_epi16(_mm_sub_epi16(u16, _mm_set1_epi16(128)), 6);
    const __m128i e = _mm_slli_epi16(_mm_sub_epi16(v16, _mm_set1_epi16(128)), 6);
    const __m128i luma = _mm_mulhi_epi16(c, _mm_set1_epi16(298 * 4));
    r[half] = _mm_add_epi16(luma, _mm_mulhi_epi16(e, _mm_set1_epi16(409 * 4)));
    g[half] = _mm_sub_epi16(_mm_sub_epi16(luma, _mm_mulhi_epi16(d, _mm_set1_epi16(100 * 4))),
                            _mm_mulhi_epi16(e, _mm_set1_epi16(208 * 4)));
    b[half] = _mm_add_epi16(luma, _mm_mulhi_epi16(d, _mm_set1_epi16(516 * 4)));
  }
  const __m128i r8 = _mm_packus_epi16(r[0], r[1]);
  const __m128i g8 = _mm_packus_epi16(g[0], g[1]);
  const __m128i b8 = _mm_packus_epi16(b[0], b[1]);
  const __m128i a8 = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i bg_lo = _mm_unpacklo_epi8(b8, g8), bg_hi = _mm_unpackhi_epi8(b8, g8);
  const __m128i ra_lo = _mm_unpacklo_epi8(r8, a8), ra_hi = _mm_unpackhi_epi8(r8, a8);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
}

// The source index under the centre of each of `count` target pixels
// spread over `length` source pixels from `first`.
void CentreMap(std::vector<int>& map, int first, int length, int count) {
  map.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    map[static_cast<size_t>(i)] =
        first + static_cast<int>((static_cast<int64_t>(2 * i + 1) * length) / (2 * static_cast<int64_t>(count)));
}

}  // namespace

bool ScalesNearestYuv420(const AVFrame* f) {
  return f->format == AV_PIX_FMT_YUV420P && f->color_range != AVCOL_RANGE_JPEG;
}

void ScaleNearestYuv420ToBgra(const AVFrame* f, int x, int y, int w, int h, uint8_t* out, int stride, int out_w,
                              int out_h) {
  // Kept per thread between calls; taken by reference once, since each use
  // of a thread-local in a shared library is a call.
  thread_local std::vector<int> columns_kept, rows_kept;
  thread_local std::vector<uint8_t> samples_kept;
  std::vector<int>& columns_v = columns_kept;
  std::vector<int>& rows_v = rows_kept;
  CentreMap(columns_v, x, w, out_w);
  CentreMap(rows_v, y, h, out_h);
  // Three rows of whole blocks, so the last block reads samples of its row
  // only (the rest stay black).
  const size_t padded = (static_cast<size_t>(out_w) + 15) / 16 * 16;
  std::vector<uint8_t>& samples = samples_kept;
  samples.assign(3 * padded, 128);
  uint8_t* const ys = samples.data();
  uint8_t* const us = ys + padded;
  uint8_t* const vs = us + padded;
  std::memset(ys, 16, padded);
  const int* const columns = columns_v.data();
  const int* const rows = rows_v.data();
  const int whole = out_w / 16 * 16;
  alignas(16) uint8_t tail[64];
  for (int j = 0; j < out_h; ++j) {
    uint8_t* line = out + static_cast<ptrdiff_t>(j) * stride;
    const int sy = rows[j];
    if (j > 0 && sy == rows[j - 1]) {
      // An enlargement repeats source rows: the row above is this one.
      std::memcpy(line, line - stride, static_cast<size_t>(out_w) * 4);
      continue;
    }
    const uint8_t* yrow = f->data[0] + static_cast<ptrdiff_t>(sy) * f->linesize[0];
    const uint8_t* urow = f->data[1] + static_cast<ptrdiff_t>(sy >> 1) * f->linesize[1];
    const uint8_t* vrow = f->data[2] + static_cast<ptrdiff_t>(sy >> 1) * f->linesize[2];
    for (int i = 0; i < out_w; ++i) {
      const int sx = columns[i];
      ys[i] = yrow[sx];
      us[i] = urow[sx >> 1];
      vs[i] = vrow[sx >> 1];
    }
    for (int i = 0; i < whole; i += 16) ConvertBlock(ys + i, us + i, vs + i, line + static_cast<ptrdiff_t>(i) * 4);
    if (whole < out_w) {
      ConvertBlock(ys + whole, us + whole, vs + whole, tail);
      std::memcpy(line + static_cast<ptrdiff_t>(whole) * 4, tail, static_cast<size_t>(out_w - whole) * 4);
    }
  }
}

}  // namespace zr_media
