#include "nearestscale.h"

#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSEL_SCALE_X86 1
#endif

bool IsNearestScalable(QImage::Format format) {
  return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
         format == QImage::Format_ARGB32_Premultiplied;
}

namespace {

// The source indices under the centres of target pixels `first`,
// `first` + 1, ... of a target `target` pixels long over a source `source`
// long: (2x + 1) * source / (2 * target), stepped without a division each.
void SourceIndices(int source, int target, int first, std::vector<int>& out) {
  const std::int64_t den = 2 * static_cast<std::int64_t>(target);
  const std::int64_t num = (2 * static_cast<std::int64_t>(first) + 1) * source;
  const std::int64_t step = 2 * static_cast<std::int64_t>(source);
  std::int64_t q = num / den, r = num % den;
  const std::int64_t qStep = step / den, rStep = step % den;
  for (int& index : out) {
    index = static_cast<int>(q);
    q += qStep;
    r += rStep;
    if (r >= den) {
      ++q;
      r -= den;
    }
  }
}

#ifdef TESSEL_SCALE_X86
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The path asked for, or the fastest one below it the processor runs.
TNearestPath Runnable(TNearestPath path) {
#ifdef TESSEL_SCALE_X86
  if (path >= TNearestPath::Avx2 && HasAvx2()) return TNearestPath::Avx2;
  if (path >= TNearestPath::Ssse3 && HasSsse3()) return TNearestPath::Ssse3;
#else
  (void)path;
#endif
  return TNearestPath::Plain;
}

// Writes one target row from one source row, column by column.
class TRowScaler {
 public:
  // The row's written columns take the source columns `columns` of a source
  // row `sourceWidth` wide (`straight`: one to one, the target as wide as
  // the source), written the way `path` says (one the processor runs).
  TRowScaler(std::vector<int> columns, int sourceWidth, bool straight, TNearestPath path);
  void Write(const std::uint32_t* in, std::uint32_t* out) const;

 private:
  void WriteGathered(const std::uint32_t* in, std::uint32_t* out, std::size_t from) const;
#ifdef TESSEL_SCALE_X86
  // Sets FLoads and FGroups for groups of `size` columns taken from up to
  // `maxLoads` runs of `size` source pixels; false for a reduction too
  // strong for that (written one pixel at a time).
  bool PlanGroups(std::size_t size, int maxLoads, int sourceWidth);
  void PlanShuffles(int sourceWidth);
  void WriteShuffled(const std::uint32_t* in, std::uint32_t* out) const;
  void WritePermuted(const std::uint32_t* in, std::uint32_t* out) const;
#endif

  std::vector<int> FColumns;
  // Columns taken one to one from the first one on (a plain copy).
  bool FStraight;
  TNearestPath FPath;
  // Ssse3: groups of 4 columns written by byte shuffles of FLoads runs of 4
  // source pixels from the group's first column on, or-ed together: 16 mask
  // bytes per run and group.
  // Avx2: groups of 8 columns written by permutes of FLoads runs of 8 source
  // pixels from the group's first column on.
  // The columns after the groups are written one at a time.
  std::size_t FGroups = 0;
  int FLoads = 0;
  std::vector<std::uint8_t> FMasks;
};

#ifdef TESSEL_SCALE_X86
// The most runs of 4 source pixels a group of 4 target pixels is shuffled
// from: enough for reductions to a little under half (the tiles of a 4 x 4
// wall). Stronger reductions gain nothing measurable from a third run.
constexpr int MaxLoads = 2;
// The most runs of 8 source pixels a group of 8 target pixels is permuted
// from: reductions to about a ninth; stronger ones are written one pixel at
// a time (the processor's gather instruction measured slower than that).
constexpr int MaxPermuteLoads = 8;
// A mask byte that clears its target byte.
constexpr std::uint8_t Cleared = 0x80;

template <int Loads>
__attribute__((target("ssse3"))) void ShuffleGroups(const std::uint32_t* in, std::uint32_t* out, const int* columns,
                                                    const std::uint8_t* masks, std::size_t groups) {
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* from = in + columns[g * 4];
    __m128i pixels = _mm_setzero_si128();
    for (int l = 0; l < Loads; ++l) {
      const __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * l));
      const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks + (g * Loads + l) * 16));
      pixels = _mm_or_si128(pixels, _mm_shuffle_epi8(run, mask));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * 4), pixels);
  }
}

// Each group's 8 columns, less its first, say which pixel of which run each
// target pixel takes: a permute of every run picks by the offset's low 3
// bits, and the run is the one the offset reaches (the runs taken in order,
// each over the pixels at and past its start).
template <int Loads>
__attribute__((target("avx2"))) void PermuteGroups(const std::uint32_t* in, std::uint32_t* out, const int* columns,
                                                   std::size_t groups) {
  for (std::size_t g = 0; g < groups; ++g) {
    const int first = columns[g * 8];
    const std::uint32_t* from = in + first;
    const __m256i offsets = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + g * 8)),
                                             _mm256_set1_epi32(first));
    __m256i pixels = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), offsets);
    for (int l = 1; l < Loads; ++l) {
      const __m256i run =
          _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8 * l)), offsets);
      pixels = _mm256_blendv_epi8(pixels, run, _mm256_cmpgt_epi32(offsets, _mm256_set1_epi32(8 * l - 1)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * 8), pixels);
  }
}

#endif

TRowScaler::TRowScaler(std::vector<int> columns, int sourceWidth, bool straight, TNearestPath path)
    : FColumns(std::move(columns)), FStraight(straight), FPath(path) {
  if (FStraight) return;
#ifdef TESSEL_SCALE_X86
  if (FPath == TNearestPath::Avx2)
    PlanGroups(8, MaxPermuteLoads, sourceWidth);
  else if (FPath == TNearestPath::Ssse3)
    PlanShuffles(sourceWidth);
#else
  (void)sourceWidth;
#endif
}

#ifdef TESSEL_SCALE_X86
bool TRowScaler::PlanGroups(std::size_t size, int maxLoads, int sourceWidth) {
  const std::size_t n = FColumns.size();
  int span = 0;  // the most source pixels a group reaches past its first
  for (std::size_t g = 0; g < n / size; ++g) span = std::max(span, FColumns[g * size + size - 1] - FColumns[g * size]);
  const int loads = span / static_cast<int>(size) + 1;
  if (loads > maxLoads) return false;  // a reduction too strong: gathered
  FLoads = loads;
  // The groups whose loads stay inside the source row: all but maybe the
  // last few.
  const int runs = static_cast<int>(size) * FLoads;
  while (FGroups < n / size && FColumns[FGroups * size] + runs <= sourceWidth) ++FGroups;
  return true;
}

void TRowScaler::PlanShuffles(int sourceWidth) {
  if (!PlanGroups(4, MaxLoads, sourceWidth)) return;
  FMasks.resize(FGroups * static_cast<std::size_t>(FLoads) * 16);
  for (std::size_t g = 0; g < FGroups; ++g)
    for (int l = 0; l < FLoads; ++l)
      for (std::size_t k = 0; k < 4; ++k) {
        const int offset = FColumns[g * 4 + k] - FColumns[g * 4];
        for (std::size_t b = 0; b < 4; ++b)
          FMasks[(g * FLoads + l) * 16 + k * 4 + b] =
              offset / 4 == l ? static_cast<std::uint8_t>((offset % 4) * 4 + b) : Cleared;
      }
}

#endif

void TRowScaler::WriteGathered(const std::uint32_t* in, std::uint32_t* out, std::size_t from) const {
  // A local table: the target pixels could alias the member for all the
  // compiler knows, which would reload it for every pixel.
  const int* columns = FColumns.data();
  const std::size_t n = FColumns.size();
  for (std::size_t i = from; i < n; ++i) out[i] = in[columns[i]];
}

#ifdef TESSEL_SCALE_X86
void TRowScaler::WriteShuffled(const std::uint32_t* in, std::uint32_t* out) const {
  const int* columns = FColumns.data();
  static_assert(MaxLoads == 2, "one shuffle per run count the constructor allows");
  if (FLoads == 1)
    ShuffleGroups<1>(in, out, columns, FMasks.data(), FGroups);
  else
    ShuffleGroups<2>(in, out, columns, FMasks.data(), FGroups);
}

template <std::size_t... Counts>
constexpr auto PermutesOf(std::index_sequence<Counts...>) {
  return std::array{&PermuteGroups<static_cast<int>(Counts) + 1>...};
}

void TRowScaler::WritePermuted(const std::uint32_t* in, std::uint32_t* out) const {
  // One permute per run count the constructor allows.
  static constexpr auto permutes = PermutesOf(std::make_index_sequence<MaxPermuteLoads>());
  permutes[static_cast<std::size_t>(FLoads) - 1](in, out, FColumns.data(), FGroups);
}
#endif

void TRowScaler::Write(const std::uint32_t* in, std::uint32_t* out) const {
  if (FStraight) {
    std::memcpy(out, in + FColumns.front(), FColumns.size() * 4);
    return;
  }
  std::size_t written = 0;
#ifdef TESSEL_SCALE_X86
  if (FGroups > 0 && FPath == TNearestPath::Avx2) {
    WritePermuted(in, out);
    written = FGroups * 8;
  } else if (FGroups > 0) {
    WriteShuffled(in, out);
    written = FGroups * 4;
  }
#endif
  WriteGathered(in, out, written);
}

}  // namespace

bool NearestPathRuns(TNearestPath path) { return path == TNearestPath::Fastest || Runnable(path) == path; }

void ScaleNearest(const QImage& from, QImage& to, const QRect& target, const QRect& clip, TNearestPath path) {
  if (from.isNull() || to.isNull() || target.isEmpty() || !IsNearestScalable(from.format()) ||
      !IsNearestScalable(to.format()))
    return;
  const QRect area = target & clip & to.rect();
  if (area.isEmpty()) return;
  const int sw = from.width(), sh = from.height();
  const int tw = target.width(), th = target.height();

  std::vector<int> columns(static_cast<std::size_t>(area.width()));
  SourceIndices(sw, tw, area.left() - target.left(), columns);
  std::vector<int> rows(static_cast<std::size_t>(area.height()));
  SourceIndices(sh, th, area.top() - target.top(), rows);
  // The bytes of a source row the columns read.
  const std::size_t spanFirst = static_cast<std::size_t>(columns.front()) * 4;
  const std::size_t spanEnd = static_cast<std::size_t>(columns.back()) * 4 + 4;
  const TRowScaler scaler(std::move(columns), sw, sw == tw, Runnable(path));

  const std::size_t rowBytes = static_cast<std::size_t>(area.width()) * 4;
  const qsizetype stride = to.bytesPerLine();
  uchar* first = to.bits() + area.top() * stride + static_cast<qsizetype>(area.left()) * 4;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    uchar* out = first + static_cast<qsizetype>(i) * stride;
    if (i > 0 && rows[i] == rows[i - 1]) {
      std::memcpy(out, out - stride, rowBytes);
      continue;
    }
#ifdef TESSEL_SCALE_X86
    // The next source row a reduction reads is usually cold (the picture
    // came from another pass over memory, and a strong reduction skips
    // rows, which the processor does not foresee): fetched while this row
    // is written.
    if (i + 1 < rows.size() && rows[i + 1] != rows[i]) {
      const char* next = reinterpret_cast<const char*>(from.constScanLine(rows[i + 1]));
      for (std::size_t b = spanFirst; b < spanEnd; b += 64) _mm_prefetch(next + b, _MM_HINT_T0);
    }
#endif
    scaler.Write(reinterpret_cast<const std::uint32_t*>(from.constScanLine(rows[i])),
                 reinterpret_cast<std::uint32_t*>(out));
  }
}

bool DrawScaledNearest(QPainter& painter, const QRect& target, const QImage& picture) {
  if (picture.isNull() || picture.format() != QImage::Format_RGB32 || target.isEmpty()) return false;
  QPaintEngine* engine = painter.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return false;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  auto& image = *static_cast<QImage*>(device);
  // A shared image would be copied on the first write, away from the
  // memory the engine paints into.
  if (!IsNearestScalable(image.format()) || !image.isDetached()) return false;
  // An opaque picture over the target is a plain copy in these modes only.
  const QPainter::CompositionMode mode = painter.compositionMode();
  if (painter.opacity() != 1.0 ||
      (mode != QPainter::CompositionMode_SourceOver && mode != QPainter::CompositionMode_Source))
    return false;
  const QTransform transform = painter.deviceTransform();
  if (transform.type() > QTransform::TxScale || transform.m11() <= 0 || transform.m22() <= 0) return false;
  const QRectF mapped = transform.mapRect(QRectF(target));
  const QRect onDevice = mapped.toAlignedRect();
  if (QRectF(onDevice) != mapped) return false;  // edges between device pixels: Qt's drawing handles them

  // The system clip is in device pixels (none set: the whole device); the
  // painter's own clip is in its logical coordinates.
  QRegion clip = engine->systemClip();
  if (clip.isEmpty()) clip = image.rect();
  if (painter.hasClipping()) clip &= transform.map(painter.clipRegion());
  clip &= onDevice & image.rect();
  for (const QRect& rect : clip) ScaleNearest(picture, image, onDevice, rect);
  return true;
}
