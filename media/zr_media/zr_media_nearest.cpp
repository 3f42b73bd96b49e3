// Nearest-pixel scaling of an 8-bit 4:2:0 picture straight into BGRA at
// another size: the way a tile shows a camera's picture, written once.
//
// FFmpeg's scaler takes about ten times longer per target pixel than its
// plain conversion and, for widths that are not a multiple of 8, either
// falls back to a slow path (odd widths) or writes up to 7 pixels past the
// end of each row (even ones), which would smear a part written into a
// place of a larger picture. Here each block of 16 target pixels of a row
// takes the samples under their centres from the source row, with byte
// shuffles of up to four 16-byte loads where the processor runs SSSE3 (the
// shuffles are planned once per size), else one at a time, and converts
// them with SSE2 (every x86-64 processor has it); where the processor runs
// AVX2, two blocks at a time go through each instruction. The last pixels
// of a row go through a block of their own, so nothing beyond the row is
// written.
// Colours as FFmpeg's converter gives them by default: BT.601, limited
// range.
#include "zr_media_internal.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zr_media {

namespace {

// 16 pixels from their Y, U and V bytes to BGRA (A 255), in 16-bit fixed
// point: each term is the sample offset times 64, multiplied by the
// coefficient times 4 keeping the high half, which is the offset times the
// coefficient / 256 with no overflow on the way.
inline void ConvertBlock(__m128i y8, __m128i u8, __m128i v8, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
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

// 32 pixels, two blocks of 16 (one per 128-bit lane), as ConvertBlock
// converts each: the same arithmetic lane by lane, so the same bytes.
__attribute__((target("avx2"))) inline void ConvertPair(__m256i y8, __m256i u8, __m256i v8, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i r[2], g[2], b[2];
  for (int half = 0; half < 2; ++half) {
    const __m256i y16 = half ? _mm256_unpackhi_epi8(y8, zero) : _mm256_unpacklo_epi8(y8, zero);
    const __m256i u16 = half ? _mm256_unpackhi_epi8(u8, zero) : _mm256_unpacklo_epi8(u8, zero);
    const __m256i v16 = half ? _mm256_unpackhi_epi8(v8, zero) : _mm256_unpacklo_epi8(v8, zero);
    const __m256i c = _mm256_slli_epi16(_mm256_sub_epi16(y16, _mm256_set1_epi16(16)), 6);
    const __m256i d = _mm256_slli_epi16(_mm256_sub_epi16(u16, _mm256_set1_epi16(128)), 6);
    const __m256i e = _mm256_slli_epi16(_mm256_sub_epi16(v16, _mm256_set1_epi16(128)), 6);
    const __m256i luma = _mm256_mulhi_epi16(c, _mm256_set1_epi16(298 * 4));
    r[half] = _mm256_add_epi16(luma, _mm256_mulhi_epi16(e, _mm256_set1_epi16(409 * 4)));
    g[half] = _mm256_sub_epi16(_mm256_sub_epi16(luma, _mm256_mulhi_epi16(d, _mm256_set1_epi16(100 * 4))),
                               _mm256_mulhi_epi16(e, _mm256_set1_epi16(208 * 4)));
    b[half] = _mm256_add_epi16(luma, _mm256_mulhi_epi16(d, _mm256_set1_epi16(516 * 4)));
  }
  const __m256i r8 = _mm256_packus_epi16(r[0], r[1]);
  const __m256i g8 = _mm256_packus_epi16(g[0], g[1]);
  const __m256i b8 = _mm256_packus_epi16(b[0], b[1]);
  const __m256i a8 = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bg_lo = _mm256_unpacklo_epi8(b8, g8), bg_hi = _mm256_unpackhi_epi8(b8, g8);
  const __m256i ra_lo = _mm256_unpacklo_epi8(r8, a8), ra_hi = _mm256_unpackhi_epi8(r8, a8);
  // Each lane holds its block's pixels 0-3, 4-7, 8-11 and 12-15 in p0..p3.
  const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, ra_lo), p1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);
  const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, ra_hi), p3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);
  auto* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// How one plane's samples of a block of 16 target pixels are gathered: from
// `loads` 16-byte loads at `base` on (0: one at a time), each shuffled by
// its mask (a byte of 0x80 takes nothing from that load).
constexpr int kMaxLoads = 4;
struct BlockPlan {
  int base = 0;
  int loads = 0;
  alignas(16) uint8_t masks[kMaxLoads][16];
};

// Two neighbouring blocks gathered at once, one per lane: as many loads as
// the one that needs more (0: one of them is gathered one at a time).
struct PairPlan {
  int base[2] = {0, 0};
  int loads = 0;
  alignas(32) uint8_t masks[kMaxLoads][32];
};

// Plans the blocks of a row whose samples sit at `index` (ascending).
void PlanBlocks(std::vector<BlockPlan>& plans, const int* index, int blocks) {
  plans.resize(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    BlockPlan& plan = plans[static_cast<size_t>(b)];
    const int* at = index + 16 * b;
    plan.base = at[0];
    const int span = at[15] - at[0];
    plan.loads = span < 16 * kMaxLoads ? span / 16 + 1 : 0;
    for (int k = 0; k < kMaxLoads; ++k)
      for (int j = 0; j < 16; ++j) {
        const int offset = at[j] - plan.base - 16 * k;
        plan.masks[k][j] = offset >= 0 && offset < 16 ? static_cast<uint8_t>(offset) : 0x80;
      }
  }
}

// Pairs the blocks two by two (a last odd block stays alone). A block's
// masks take nothing from loads past its own, so the pair's extra loads
// for the smaller one only read.
void PlanPairs(std::vector<PairPlan>& pairs, const std::vector<BlockPlan>& blocks) {
  pairs.resize(blocks.size() / 2);
  for (size_t p = 0; p < pairs.size(); ++p) {
    const BlockPlan& a = blocks[2 * p];
    const BlockPlan& b = blocks[2 * p + 1];
    PairPlan& pair = pairs[p];
    pair.base[0] = a.base;
    pair.base[1] = b.base;
    pair.loads = a.loads > 0 && b.loads > 0 ? std::max(a.loads, b.loads) : 0;
    for (int k = 0; k < kMaxLoads; ++k) {
      std::memcpy(pair.masks[k], a.masks[k], 16);
      std::memcpy(pair.masks[k] + 16, b.masks[k], 16);
    }
  }
}

__attribute__((target("ssse3"))) __m128i GatherShuffled(const uint8_t* row, const BlockPlan& plan) {
  __m128i got = _mm_setzero_si128();
  for (int k = 0; k < plan.loads; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + plan.base + 16 * k));
    got = _mm_or_si128(got, _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(plan.masks[k]))));
  }
  return got;
}

inline __m128i GatherOneByOne(const uint8_t* row, const int* index) {
  alignas(16) uint8_t got[16];
  for (int j = 0; j < 16; ++j) got[j] = row[index[j]];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(got));
}

// The 16 samples of a block: shuffled when planned so and the loads stay
// within the row's `room` bytes (its line size), else one at a time.
inline __m128i GatherBlock(const uint8_t* row, const int* index, const BlockPlan& plan, int room, bool shuffles) {
  if (shuffles && plan.loads > 0 && plan.base + 16 * plan.loads <= room) return GatherShuffled(row, plan);
  return GatherOneByOne(row, index);
}

// The 32 samples of a pair of blocks (index: the first block's), as
// GatherBlock gathers each.
__attribute__((target("avx2"))) inline __m256i GatherPair(const uint8_t* row, const int* index, const PairPlan& pair,
                                                          const BlockPlan* blocks, int room) {
  if (pair.loads > 0 && pair.base[1] + 16 * pair.loads <= room) {
    __m256i got = _mm256_setzero_si256();
    for (int k = 0; k < pair.loads; ++k) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + pair.base[0] + 16 * k));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + pair.base[1] + 16 * k));
      const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      got = _mm256_or_si256(
          got, _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(pair.masks[k]))));
    }
    return got;
  }
  const __m128i lo = GatherBlock(row, index, blocks[0], room, true);
  const __m128i hi = GatherBlock(row, index + 16, blocks[1], room, true);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The source index under the centre of each of `count` target pixels
// spread over `length` source pixels from `first`.
void CentreMap(std::vector<int>& map, int first, int length, int count) {
  map.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    map[static_cast<size_t>(i)] =
        first + static_cast<int>((static_cast<int64_t>(2 * i + 1) * length) / (2 * static_cast<int64_t>(count)));
}

// The maps and plans of one size of part and target row.
struct Plans {
  int x = -1, w = 0, out_w = 0;
  std::vector<int> columns, chroma;
  std::vector<BlockPlan> luma_blocks, chroma_blocks;
  std::vector<PairPlan> luma_pairs, chroma_pairs;
};

// One source row's three planes, each with its line size (how far loads
// may reach).
struct SourceRow {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int room_y, room_u, room_v;
};

// The row's last out_w % 16 pixels: a block of their own, the rest black,
// and only theirs copied into the row.
void WriteTail(const SourceRow& src, const Plans& plans, int from, uint8_t* line) {
  const int out_w = plans.out_w;
  if (from >= out_w) return;
  alignas(16) uint8_t ys[16], us[16], vs[16];
  alignas(16) uint8_t tail[64];
  std::memset(ys, 16, sizeof ys);
  std::memset(us, 128, sizeof us);
  std::memset(vs, 128, sizeof vs);
  for (int i = from; i < out_w; ++i) {
    ys[i - from] = src.y[plans.columns[static_cast<size_t>(i)]];
    us[i - from] = src.u[plans.chroma[static_cast<size_t>(i)]];
    vs[i - from] = src.v[plans.chroma[static_cast<size_t>(i)]];
  }
  ConvertBlock(_mm_load_si128(reinterpret_cast<const __m128i*>(ys)),
               _mm_load_si128(reinterpret_cast<const __m128i*>(us)),
               _mm_load_si128(reinterpret_cast<const __m128i*>(vs)), tail);
  std::memcpy(line + static_cast<ptrdiff_t>(from) * 4, tail, static_cast<size_t>(out_w - from) * 4);
}

// Blocks from `first` on, one at a time.
void WriteBlocks(const SourceRow& src, const Plans& plans, int first, bool shuffles, uint8_t* line) {
  const int blocks = plans.out_w / 16;
  const int* const columns = plans.columns.data();
  const int* const chroma = plans.chroma.data();
  for (int b = first; b < blocks; ++b) {
    const int i = 16 * b;
    const size_t at = static_cast<size_t>(b);
    const __m128i y8 = GatherBlock(src.y, columns + i, plans.luma_blocks[at], src.room_y, shuffles);
    const __m128i u8 = GatherBlock(src.u, chroma + i, plans.chroma_blocks[at], src.room_u, shuffles);
    const __m128i v8 = GatherBlock(src.v, chroma + i, plans.chroma_blocks[at], src.room_v, shuffles);
    ConvertBlock(y8, u8, v8, line + static_cast<ptrdiff_t>(i) * 4);
  }
  WriteTail(src, plans, 16 * blocks, line);
}

__attribute__((target("avx2"))) void WritePairs(const SourceRow& src, const Plans& plans, uint8_t* line) {
  const int* const columns = plans.columns.data();
  const int* const chroma = plans.chroma.data();
  const int pairs = static_cast<int>(plans.luma_pairs.size());
  for (int p = 0; p < pairs; ++p) {
    const int i = 32 * p;
    const size_t at = static_cast<size_t>(p);
    const BlockPlan* luma = plans.luma_blocks.data() + 2 * p;
    const BlockPlan* chromas = plans.chroma_blocks.data() + 2 * p;
    const __m256i y8 = GatherPair(src.y, columns + i, plans.luma_pairs[at], luma, src.room_y);
    const __m256i u8 = GatherPair(src.u, chroma + i, plans.chroma_pairs[at], chromas, src.room_u);
    const __m256i v8 = GatherPair(src.v, chroma + i, plans.chroma_pairs[at], chromas, src.room_v);
    ConvertPair(y8, u8, v8, line + static_cast<ptrdiff_t>(i) * 4);
  }
  // A last odd block and the pixels after it.
  WriteBlocks(src, plans, 2 * pairs, true, line);
}

}  // namespace

NearestPath BestNearestPath() {
  static const NearestPath best = __builtin_cpu_supports("avx2")    ? NearestPath::Avx2
                                  : __builtin_cpu_supports("ssse3") ? NearestPath::Shuffles
                                                                    : NearestPath::Plain;
  return best;
}

bool ScalesNearestYuv420(const AVFrame* f) {
  return f->format == AV_PIX_FMT_YUV420P && f->color_range != AVCOL_RANGE_JPEG;
}

void ScaleNearestYuv420ToBgra(const AVFrame* f, int x, int y, int w, int h, uint8_t* out, int stride, int out_w,
                              int out_h, NearestPath path) {
  // The maps and plans of the last size, kept per thread; taken by
  // reference once, since each use of a thread-local in a shared library is
  // a call.
  thread_local Plans kept;
  thread_local std::vector<int> rows_kept;
  Plans& plans = kept;
  std::vector<int>& rows_v = rows_kept;
  // Each of 16 target pixels' samples lies further on than the one before.
  if (plans.x != x || plans.w != w || plans.out_w != out_w) {
    const int blocks = out_w / 16;
    CentreMap(plans.columns, x, w, out_w);
    plans.chroma.resize(plans.columns.size());
    for (size_t i = 0; i < plans.columns.size(); ++i) plans.chroma[i] = plans.columns[i] >> 1;
    PlanBlocks(plans.luma_blocks, plans.columns.data(), blocks);
    PlanBlocks(plans.chroma_blocks, plans.chroma.data(), blocks);
    PlanPairs(plans.luma_pairs, plans.luma_blocks);
    PlanPairs(plans.chroma_pairs, plans.chroma_blocks);
    plans.x = x;
    plans.w = w;
    plans.out_w = out_w;
  }
  CentreMap(rows_v, y, h, out_h);
  const int* const rows = rows_v.data();
  for (int j = 0; j < out_h; ++j) {
    uint8_t* line = out + static_cast<ptrdiff_t>(j) * stride;
    const int sy = rows[j];
    if (j > 0 && sy == rows[j - 1]) {
      // An enlargement repeats source rows: the row above is this one.
      std::memcpy(line, line - stride, static_cast<size_t>(out_w) * 4);
      continue;
    }
    const SourceRow src{f->data[0] + static_cast<ptrdiff_t>(sy) * f->linesize[0],
                        f->data[1] + static_cast<ptrdiff_t>(sy >> 1) * f->linesize[1],
                        f->data[2] + static_cast<ptrdiff_t>(sy >> 1) * f->linesize[2],
                        f->linesize[0],
                        f->linesize[1],
                        f->linesize[2]};
    if (path == NearestPath::Avx2)
      WritePairs(src, plans, line);
    else
      WriteBlocks(src, plans, 0, path == NearestPath::Shuffles, line);
  }
}

}  // namespace zr_media
