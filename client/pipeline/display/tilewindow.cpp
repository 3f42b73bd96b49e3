#include "tilewindow.h"

#include "nearestscale.h"

#include <QMetaObject>
#include <QPainter>

TTileWindow::TTileWindow(QWidget* parent) : QWidget(parent), FWindow(std::make_shared<TVideoWindow>()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Called on the display's thread, under the window's lock, so never after
  // the destructor removed it: it only posts a call to the UI thread (a call
  // still queued when the widget goes is dropped with it).
  FWindow->SetNotify([this] {
    QMetaObject::invokeMethod(
        this, [this] { update(); }, Qt::QueuedConnection);
  });
  UpdateClientRect();
}

TTileWindow::~TTileWindow() { FWindow->SetNotify({}); }

void TTileWindow::UpdateClientRect() {
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  FWindow->SetClientRect(TRect{origin.x(), origin.y(), origin.x() + width(), origin.y() + height()});
}

void TTileWindow::resizeEvent(QResizeEvent*) {
  UpdateClientRect();
  // Displays with pictures larger than the tile write them at its size;
  // with a fractional device pixel ratio the paint scales them all.
  const qreal dpr = devicePixelRatioF();
  FWindow->SetShowSize(dpr == 1.0 ? size() : QSize());
}

void TTileWindow::moveEvent(QMoveEvent*) { UpdateClientRect(); }

void TTileWindow::paintEvent(QPaintEvent*) {
  FWindow->TakeFrame(FShown);
  QPainter painter(this);
  if (FShown.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  DrawFrame(painter, FShown);
}

void TTileWindow::DrawFrame(QPainter& painter, const QImage& frame) const {
  if (!DrawScaledNearest(painter, rect(), frame)) painter.drawImage(rect(), frame);
}
