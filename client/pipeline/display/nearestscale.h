// Nearest-pixel scaling of a tile's picture, fast enough to run in the
// widget's paint event: the picture is written once, straight into the
// image the painter paints on (the window's backing store), only where the
// painter may paint.
#pragma once

#include <QImage>
#include <QRect>

class QPainter;

// The 32-bit formats ScaleNearest reads and writes (pixels copied as they are).
bool IsNearestScalable(QImage::Format format);

// The ways a scaled row can be written, all giving the same pixels; the
// scale takes the fastest the processor runs (tests and the scale's
// benchmark ask for each one).
enum class TNearestPath {
  Plain,    // one pixel at a time
  Ssse3,    // 4 pixels a byte shuffle of at most 2 loads, else one at a time
  Avx2,     // 8 pixels a permute of up to 8 loads, else one at a time
  Fastest,  // the last of these the processor runs
};
// Whether the processor runs `path` (Plain and Fastest everywhere). A path
// it does not run is taken as the fastest one below it.
bool NearestPathRuns(TNearestPath path);

// Scales a 32-bit picture so that it covers `target` (in `to`'s pixels; it
// may reach beyond `to`), each target pixel taking the source pixel under its
// centre, and writes only the pixels of `target` that lie inside `clip` and
// inside `to`. Both are of 32-bit formats; pixels are copied as they are
// (a picture of Format_RGB32 keeps its top byte set, as Qt's drawing
// expects too). Target rows that take the same source row are copied from
// the row above. `path` says how rows are written (the same pixels on
// every path).
void ScaleNearest(const QImage& from, QImage& to, const QRect& target, const QRect& clip,
                  TNearestPath path = TNearestPath::Fastest);

// Draws an opaque picture (Format_RGB32) over `target`, in the painter's
// logical coordinates, as ScaleNearest does, directly into the painter's
// image: only when the painter paints with the raster engine into a QImage
// of a 32-bit format, with at most a translation and a scale that puts the
// target on whole device pixels, plain source-over at full opacity. Only
// what the system clip and the painter's own clip let through is written,
// so a widget above the tile keeps its pixels. False, with nothing drawn,
// when the painter is not such a one: the caller draws the picture itself.
bool DrawScaledNearest(QPainter& painter, const QRect& target, const QImage& picture);
