// The window end of a tile: the place a display flips its back buffer to.
//
// A display runs on its tile's decoder thread and must neither block on the
// UI thread nor touch a widget. So the window is this small thread-safe slot:
// the display swaps its finished back buffer in (Present), and the widget that
// shows the tile swaps the newest picture out in its paint event (TakeFrame).
// Swapping keeps three pictures in rotation with no copy and no allocation per
// frame. The widget scales the newest picture to its own size as it paints
// (nearestscale.h), which writes the tile-sized picture once, into the
// backing store. The widget tells the size it shows pictures at
// (SetShowSize); a display whose pictures are larger writes them at that
// size in the first place (unitWin32Display.h), so that the widget only
// copies them. The widget's repaint is triggered through a notifier it
// installs, which posts a queued call; at most one such call is outstanding
// at a time.
#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// A rectangle with exclusive right and bottom edges.
struct TRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool operator==(const TRect&) const = default;
};

class TVideoWindow {
 public:
  using TNotify = std::function<void()>;

  // Display side (any thread). Hands the picture over: `frame` gets back the
  // picture the window held before (possibly null or of another size).
  void Present(QImage& frame);
  // The stream shown here ended: the window holds no picture (the widget
  // shows what it shows without one) until the next Present. Not counted as
  // a presented picture.
  void Clear();
  // The window's client area in screen coordinates.
  TRect ClientRect() const;
  // The size the widget shows pictures at, in device pixels; empty when it
  // does not say (then pictures are best written at their own size).
  QSize ShowSize() const;

  // Widget side (UI thread).
  void SetClientRect(const TRect& rc);
  // The size the widget shows pictures at, in device pixels (empty: not
  // known, as with a fractional device pixel ratio).
  void SetShowSize(QSize size);
  // Installs (or, with an empty function, removes) the repaint trigger. After
  // removal returns, the trigger is never called again.
  void SetNotify(TNotify notify);
  // Swaps the newest presented picture into `shown` (a null one after
  // Clear); false when nothing new arrived since the last call.
  bool TakeFrame(QImage& shown);

  // How many pictures were presented so far.
  std::uint64_t PresentCount() const;

 private:
  // Counts a presented picture; under FLock. Whether a repaint is to be
  // triggered (none is outstanding yet).
  bool Announce();
  // Under FLock: whether a repaint is to be triggered, and marks it asked for.
  bool QueueRepaint();
  // Calls the trigger; without FLock.
  void Notify();

  mutable std::mutex FLock;
  // Held while the trigger is called and while it is replaced; taken before
  // FLock when both are.
  std::mutex FNotifyLock;
  QImage FPending;
  QSize FShowSize;
  bool FFresh = false;
  bool FRepaintQueued = false;
  std::uint64_t FPresentCount = 0;
  TRect FClientRect;
  TNotify FNotify;  // written under both locks, read under either
};

// The handle a display is bound to; the widget and every display showing in
// it share the window object.
using TWindowHandle = std::shared_ptr<TVideoWindow>;
