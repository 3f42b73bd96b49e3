#include "videowindow.h"

#include "nearestscale.h"

#include <utility>

namespace {

// At most this many pictures of the show size wait for reuse: one being
// scaled per presenting thread, one pending, one shown.
constexpr std::size_t MaxSpares = 2;

// Whether a picture is reduced to the show size on the display's thread:
// when it has more pixels than the show size (an enlargement is left to the
// widget's paint, which writes the larger picture only once).
bool Reduces(const QImage& frame, QSize show) {
  if (show.isEmpty() || frame.isNull() || frame.size() == show) return false;
  if (!IsNearestScalable(frame.format())) return false;
  return static_cast<qint64>(show.width()) * show.height() < static_cast<qint64>(frame.width()) * frame.height();
}

}  // namespace

void TVideoWindow::Present(QImage& frame) {
  QImage reduced;
  {
    std::unique_lock<std::mutex> guard(FLock);
    if (!Reduces(frame, FShowSize)) {
      std::swap(FPending, frame);
      FFresh = true;
      const bool notify = Announce();
      guard.unlock();
      if (notify) Notify();
      return;
    }
    for (auto it = FSpares.begin(); it != FSpares.end(); ++it) {
      if (it->isDetached() && it->size() == FShowSize && it->format() == frame.format()) {
        reduced = std::move(*it);
        FSpares.erase(it);
        break;
      }
    }
    if (reduced.isNull()) reduced = QImage(FShowSize, frame.format());
  }
  // The scale runs outside the lock: the UI thread may take the pending
  // picture meanwhile.
  ScaleNearest(frame, reduced);
  bool notify;
  {
    std::lock_guard<std::mutex> guard(FLock);
    std::swap(FPending, reduced);
    if (reduced.size() == FShowSize && reduced.format() == FPending.format()) {
      FSpares.push_back(std::move(reduced));
      while (FSpares.size() > MaxSpares) FSpares.erase(FSpares.begin());
    }
    FFresh = true;
    notify = Announce();
  }
  if (notify) Notify();
}

bool TVideoWindow::Announce() {
  ++FPresentCount;
  if (!FNotify || FRepaintQueued) return false;
  FRepaintQueued = true;
  return true;
}

void TVideoWindow::Notify() {
  // Called without FLock: the repaint it triggers may wake the UI thread at
  // once, which would otherwise find the lock still held in TakeFrame and
  // wait for this thread, two more task switches per picture.
  std::lock_guard<std::mutex> guard(FNotifyLock);
  if (FNotify) FNotify();
}

TRect TVideoWindow::ClientRect() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FClientRect;
}

void TVideoWindow::SetClientRect(const TRect& rc) {
  std::lock_guard<std::mutex> guard(FLock);
  FClientRect = rc;
}

void TVideoWindow::SetShowSize(QSize size) {
  std::lock_guard<std::mutex> guard(FLock);
  if (size == FShowSize) return;
  FShowSize = size;
  FSpares.clear();
}

void TVideoWindow::SetNotify(TNotify notify) {
  // FNotifyLock first: a trigger being called finishes before the swap, so
  // a removed one is never called after this returns.
  std::lock_guard<std::mutex> calling(FNotifyLock);
  std::lock_guard<std::mutex> guard(FLock);
  FNotify = std::move(notify);
  FRepaintQueued = false;
}

bool TVideoWindow::TakeFrame(QImage& shown) {
  std::lock_guard<std::mutex> guard(FLock);
  FRepaintQueued = false;
  if (!FFresh) return false;
  std::swap(FPending, shown);
  FFresh = false;
  return true;
}

std::uint64_t TVideoWindow::PresentCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FPresentCount;
}
