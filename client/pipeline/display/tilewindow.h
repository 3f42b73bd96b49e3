// A minimal tile widget: the window a tile's displays flip their pictures
// to. It shows the newest picture scaled to its own size, black until the
// first one arrives. The wall's video tile is one of these.
//
// The widget tells its displays its size (the window's show size): one
// whose pictures are larger writes them at that size on its own thread;
// any other picture comes at the size the display made it. The paint event
// scales (or copies) it nearest-pixel straight into the backing store,
// within the region being painted, so a tile larger than the video has its
// picture written once a frame. Painters that do not paint into a
// 32-bit image (a 24-bit one, a rotated painter, a fractional device pixel
// ratio putting the tile's edges between pixels) get Qt's scaled drawing.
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
  // The picture shown last: at the size the display made it, or the tile's
  // when that is smaller (UI thread).
  const QImage& ShownFrame() const { return FShown; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // Draws a picture over the whole tile, within the painter's clip.
  void DrawFrame(QPainter& painter, const QImage& frame) const;

 private:
  void UpdateClientRect();

  TWindowHandle FWindow;
  QImage FShown;
};
