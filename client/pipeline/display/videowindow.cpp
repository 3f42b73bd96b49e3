#include "videowindow.h"

#include <cstring>
#include <utility>

namespace {

// At most this many pictures of the show size wait for reuse: one being
// scaled per presenting thread, one pending, one shown.
constexpr std::size_t MaxSpares = 2;

bool Scalable(const QImage& image) {
  return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32 ||
         image.format() == QImage::Format_ARGB32_Premultiplied;
}

}  // namespace

void ScaleNearest(const QImage& from, QImage& to) {
  const int sw = from.width(), sh = from.height();
  const int tw = to.width(), th = to.height();
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  std::vector<int> column(static_cast<std::size_t>(tw));
  for (int x = 0; x < tw; ++x)
    column[static_cast<std::size_t>(x)] =
        static_cast<int>((static_cast<std::int64_t>(2 * x + 1) * sw) / (2 * static_cast<std::int64_t>(tw)));
  const std::size_t rowBytes = static_cast<std::size_t>(tw) * 4;
  int lastRow = -1;
  for (int y = 0; y < th; ++y) {
    const int sy = static_cast<int>((static_cast<std::int64_t>(2 * y + 1) * sh) / (2 * static_cast<std::int64_t>(th)));
    auto* out = reinterpret_cast<std::uint32_t*>(to.scanLine(y));
    if (sy == lastRow) {
      std::memcpy(out, to.constScanLine(y - 1), rowBytes);
      continue;
    }
    const auto* in = reinterpret_cast<const std::uint32_t*>(from.constScanLine(sy));
    for (int x = 0; x < tw; ++x) out[x] = in[column[static_cast<std::size_t>(x)]];
    lastRow = sy;
  }
}

void TVideoWindow::Present(QImage& frame) {
  QImage scaled;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FShowSize.isEmpty() || frame.isNull() || frame.size() == FShowSize || !Scalable(frame)) {
      std::swap(FPending, frame);
      FFresh = true;
      Announce();
      return;
    }
    for (auto it = FSpares.begin(); it != FSpares.end(); ++it) {
      if (it->isDetached() && it->size() == FShowSize && it->format() == frame.format()) {
        scaled = std::move(*it);
        FSpares.erase(it);
        break;
      }
    }
    if (scaled.isNull()) scaled = QImage(FShowSize, frame.format());
  }
  // The scale runs outside the lock: the UI thread may take the pending
  // picture meanwhile.
  ScaleNearest(frame, scaled);
  std::lock_guard<std::mutex> guard(FLock);
  std::swap(FPending, scaled);
  if (scaled.size() == FShowSize && scaled.format() == FPending.format()) {
    FSpares.push_back(std::move(scaled));
    while (FSpares.size() > MaxSpares) FSpares.erase(FSpares.begin());
  }
  FFresh = true;
  Announce();
}

void TVideoWindow::Announce() {
  ++FPresentCount;
  if (FNotify && !FRepaintQueued) {
    FRepaintQueued = true;
    FNotify();
  }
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
