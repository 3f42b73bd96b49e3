// ptzpad.cpp - the shared pan-tilt-zoom pad.
#include "ptzpad.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QPushButton>

#include <array>

namespace tessel {

namespace {

struct HotSpot {
  int id;
  const char* name;
  std::array<QPoint, 3> poly;   // inside the bounding box of the spot
  std::array<QPoint, 3> arrow;  // the arrow drawn in it, pointing outwards
};

// The four arrows point away from the pad's centre; each hot spot is a
// triangle whose base is its bounding box's outer edge.
const std::array<HotSpot, 4>& HotSpots() {
  static const std::array<HotSpot, 4> spots = {{
      {ptz::kUp,
       "Up",
       {QPoint(25, 3), QPoint(132, 3), QPoint(79, 58)},
       {QPoint(79, 12), QPoint(58, 40), QPoint(100, 40)}},
      {ptz::kDown,
       "down",
       {QPoint(26, 155), QPoint(133, 155), QPoint(79, 99)},
       {QPoint(79, 146), QPoint(58, 118), QPoint(100, 118)}},
      {ptz::kLeft,
       "left",
       {QPoint(4, 26), QPoint(4, 132), QPoint(59, 79)},
       {QPoint(12, 79), QPoint(40, 58), QPoint(40, 100)}},
      {ptz::kRight,
       "Right",
       {QPoint(154, 26), QPoint(154, 132), QPoint(99, 79)},
       {QPoint(146, 79), QPoint(118, 58), QPoint(118, 100)}},
  }};
  return spots;
}

template <size_t N>
QPolygon Polygon(const std::array<QPoint, N>& points) {
  QPolygon poly;
  for (const QPoint& pt : points) poly << pt;
  return poly;
}

}  // namespace

TPtzPad::TPtzPad(QWidget* parent) : QWidget(parent) {
  setObjectName("imgPTZ");
  setMouseTracking(true);
  setFixedSize(kPictureSide, kPictureSide);
}

int TPtzPad::HotSpotAt(const QPoint& p) {
  for (const auto& s : HotSpots())
    if (Polygon(s.poly).containsPoint(p, Qt::OddEvenFill)) return s.id;
  return ptz::kNone;
}

QString TPtzPad::HotSpotName(int id) {
  for (const auto& s : HotSpots())
    if (s.id == id) return QString::fromLatin1(s.name);
  return {};
}

int TPtzPad::CommandAt(const QPoint& p) const { return HotSpotAt(ToPicture(p)); }

QPoint TPtzPad::ToPicture(const QPoint& p) const {
  // The picture is stretched over the pad.
  return QPoint(width() > 0 ? p.x() * kPictureSide / width() : 0, height() > 0 ? p.y() * kPictureSide / height() : 0);
}

void TPtzPad::SetTag(int tag) {
  if (tag == FTag) return;
  FTag = tag;
  update();
}

QPushButton* TPtzPad::MakeZoomButton(int command, const QString& caption, QWidget* parent) {
  auto* b = new QPushButton(caption, parent);
  b->setProperty("Tag", command);
  connect(b, &QPushButton::pressed, this, [this, command] {
    if (OnZoomPress) OnZoomPress(command);
  });
  connect(b, &QPushButton::released, this, [this, command] {
    if (OnZoomRelease) OnZoomRelease(command);
  });
  return b;
}

void TPtzPad::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(width() / double(kPictureSide), height() / double(kPictureSide));
  // A round pad with an arrow towards each edge; the spot under the mouse
  // lights up.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x2c, 0x35, 0x45));
  p.drawEllipse(QRect(2, 2, 154, 154));
  p.setBrush(QColor(0x3a, 0x45, 0x58));
  p.drawEllipse(QRect(54, 54, 50, 50));
  for (const auto& s : HotSpots()) {
    p.setBrush(s.id == FTag ? QColor(0x4d, 0x9d, 0xe0) : QColor(0xd8, 0xde, 0xe6));
    p.drawPolygon(Polygon(s.arrow));
  }
}

void TPtzPad::Hover(int id) {
  if (id == FTag) return;
  const int left = FTag;
  if (left != ptz::kNone) {
    SetTag(ptz::kNone);
    if (OnHotSpotExit) OnHotSpotExit(left);
  }
  if (id != ptz::kNone) {
    SetTag(id);
    if (OnHotSpotEnter) OnHotSpotEnter(id);
  }
}

// While a press holds a direction, the Tag stays on it: the release must
// report the direction that is moving the camera, wherever the mouse went.
void TPtzPad::mouseMoveEvent(QMouseEvent* event) {
  if (!FHolding) Hover(CommandAt(event->position().toPoint()));
}

void TPtzPad::leaveEvent(QEvent*) {
  if (!FHolding) Hover(ptz::kNone);
}

void TPtzPad::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // A press may come without a move before it (a touch screen).
  Hover(CommandAt(event->position().toPoint()));
  if (FTag == ptz::kNone) return;
  FHolding = true;
  if (OnPress) OnPress(FTag);
}

void TPtzPad::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (OnRelease) OnRelease(FTag);
  if (!FHolding) return;
  FHolding = false;
  const QPoint at = event->position().toPoint();
  Hover(rect().contains(at) ? CommandAt(at) : ptz::kNone);
}

}  // namespace tessel
