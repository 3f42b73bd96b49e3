#include "videowindow.h"

#include <utility>

void TVideoWindow::Present(QImage& frame) {
  bool notify;
  {
    std::lock_guard<std::mutex> guard(FLock);
    std::swap(FPending, frame);
    FFresh = true;
    notify = Announce();
  }
  if (notify) Notify();
}

void TVideoWindow::Clear() {
  bool notify;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The widget swaps the empty picture in, dropping the one it shows.
    FPending = QImage();
    FFresh = true;
    notify = QueueRepaint();
  }
  if (notify) Notify();
}

bool TVideoWindow::Announce() {
  ++FPresentCount;
  return QueueRepaint();
}

bool TVideoWindow::QueueRepaint() {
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
  FShowSize = size;
}

QSize TVideoWindow::ShowSize() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FShowSize;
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
