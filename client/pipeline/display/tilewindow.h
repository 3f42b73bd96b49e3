// A minimal tile widget: the window a tile's displays flip their pictures
// to. It shows the newest picture scaled to its own size (the display's
// thread does the scaling), black until the first one arrives. The wall's video tile will host the same window object.
#pragma once

#include "videowindow.h"

#include <QImage>
#include <QWidget>

class QPainter;

class TTileWindow : public QWidget {
 public:
  explicit TTileWindow(QWidget* parent = nullptr);
  ~TTileWindow() override;

  // The handle to give the tile's decoder and display thread.
  const TWindowHandle& Handle() const { return FWindow; }
  // The picture shown last (UI thread).
  const QImage& ShownFrame() const { return FShown; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // Draws a picture over the whole tile.
  void DrawFrame(QPainter& painter, const QImage& frame) const;

 private:
  void UpdateClientRect();

  TWindowHandle FWindow;
  QImage FShown;
};
