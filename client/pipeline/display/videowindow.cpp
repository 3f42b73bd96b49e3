#include "videowindow.h"

#include <utility>

void TVideoWindow::Present(QImage& frame) {
  std::lock_guard<std::mutex> guard(FLock);
  std::swap(FPending, frame);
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
