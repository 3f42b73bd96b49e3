// panelptzpad.h - TPTZPad, the side panel's PTZ pad.
#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>

namespace tessel {

// The PTZ pad: four arrow hot spots and one tiny unnamed spot.
class TPTZPad : public QWidget {
 public:
  explicit TPTZPad(QWidget* parent = nullptr);
  // The hot spot's command under a point of the 158 x 158 picture; 0 none.
  static int HotSpotAt(const QPoint& p);
  static QString HotSpotName(int id);
  int Tag() const { return FTag; }
  void SetTag(int tag) { FTag = tag; }

  std::function<void(int id)> OnHotSpotEnter, OnHotSpotExit;
  std::function<void()> OnDown, OnUp;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPoint ToPicture(const QPoint& p) const;
  int FTag = 0;
  int FHover = 0;
};

}  // namespace tessel
