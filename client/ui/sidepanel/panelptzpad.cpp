#include "panelptzpad.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <array>

namespace tessel {

namespace {

struct HotSpot {
  int id;
  const char* name;
  std::array<QPoint, 3> poly;   // inside the bounding box of the spot
  std::array<QPoint, 3> arrow;  // the arrow drawn in it, pointing outwards
};

// The four arrows point at the pad's centre; each triangle fills its
// bounding box's outer edge.
const std::array<HotSpot, 4>& HotSpots() {
  static const std::array<HotSpot, 4> spots = {{
      {2, "Up", {QPoint(25, 3), QPoint(132, 3), QPoint(79, 58)}, {QPoint(79, 12), QPoint(58, 40), QPoint(100, 40)}},
      {3, "down", {QPoint(26, 155), QPoint(133, 155), QPoint(79, 99)},
       {QPoint(79, 146), QPoint(58, 118), QPoint(100, 118)}},
      {4, "left", {QPoint(4, 26), QPoint(4, 132), QPoint(59, 79)}, {QPoint(12, 79), QPoint(40, 58), QPoint(40, 100)}},
      {5, "Right", {QPoint(154, 26), QPoint(154, 132), QPoint(99, 79)},
       {QPoint(146, 79), QPoint(118, 58), QPoint(118, 100)}},
  }};
  return spots;
}

}  // namespace

TPTZPad::TPTZPad(QWidget* parent) : QWidget(parent) {
  setObjectName("imgPTZ");
  setMouseTracking(true);
  setFixedSize(158, 158);
}

int TPTZPad::HotSpotAt(const QPoint& p) {
  for (const auto& s : HotSpots()) {
    QPolygon poly;
    for (const auto& pt : s.poly) poly << pt;
    if (poly.containsPoint(p, Qt::OddEvenFill)) return s.id;
  }
  return 0;
}

QString TPTZPad::HotSpotName(int id) {
  for (const auto& s : HotSpots())
    if (s.id == id) return QString::fromLatin1(s.name);
  return {};
}

QPoint TPTZPad::ToPicture(const QPoint& p) const {
  // The picture is stretched over the pad.
  return QPoint(width() > 0 ? p.x() * 158 / width() : 0, height() > 0 ? p.y() * 158 / height() : 0);
}

void TPTZPad::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(width() / 158.0, height() / 158.0);
  // A round pad with an arrow towards each edge; the spot under the mouse
  // lights up.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2c, 0x35, 0x45));
  p.drawEllipse(QRect(2, 2, 154, 154));
  p.setBrush(QColor(0x3a, 0x45, 0x58));
  p.drawEllipse(QRect(54, 54, 50, 50));
  for (const auto& s : HotSpots()) {
    QPolygon arrow;
    for (const auto& pt : s.arrow) arrow << pt;
    p.setBrush(s.id == FHover ? QColor(0x4d, 0x9d, 0xe0) : QColor(0xd8, 0xde, 0xe6));
    p.drawPolygon(arrow);
  }
}

void TPTZPad::mouseMoveEvent(QMouseEvent* event) {
  const int id = HotSpotAt(ToPicture(event->position().toPoint()));
  if (id == FHover) return;
  if (FHover && OnHotSpotExit) OnHotSpotExit(FHover);
  FHover = id;
  if (id && OnHotSpotEnter) OnHotSpotEnter(id);
  update();
}

void TPTZPad::leaveEvent(QEvent*) {
  if (FHover && OnHotSpotExit) OnHotSpotExit(FHover);
  FHover = 0;
  update();
}

void TPTZPad::mousePressEvent(QMouseEvent*) {
  if (OnDown) OnDown();
}

void TPTZPad::mouseReleaseEvent(QMouseEvent*) {
  if (OnUp) OnUp();
}

}  // namespace tessel
