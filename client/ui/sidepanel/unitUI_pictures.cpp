// unitUI_pictures.cpp - TfrmUI's picture holders: the status, network, play
// and listen pictures that rows and buttons show, each kept under its
// holder's name (which the rows record, so tests read states by name).
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <utility>
#include <vector>

#include "unitUI.h"

namespace tessel {

namespace {

// A small round status picture in one colour, or a play / stop mark.
QPixmap Dot(const QColor& c, const QString& mark = {}) {
  QPixmap pm(24, 24);
  // A new QPixmap holds undefined pixels, so it is cleared before painting; otherwise the area
  // around the shape would show garbage.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(c);
  // Shapes are filled without an outline, so they keep to the exact coordinates given below.
  p.setPen(Qt::NoPen);
  if (mark == "play") {
    QPainterPath path;
    path.moveTo(7, 4);
    path.lineTo(20, 12);
    path.lineTo(7, 20);
    path.closeSubpath();
    p.drawPath(path);
  } else if (mark == "stop") {
    p.drawRect(6, 6, 12, 12);
  } else {
    // The circle spans 3 to 21 on both axes, leaving a 3 pixel margin; its centre (12, 12) is also
    // that of the text rectangle below.
    p.drawEllipse(3, 3, 18, 18);
    if (!mark.isEmpty()) {
      // Text is drawn with the pen, which is still NoPen from the shape; without this the mark
      // would not appear.
      p.setPen(Qt::white);
      QFont f;
      // A size in pixels, not points, keeps marks as long as "off" the same size on this fixed 24
      // pixel picture whatever the screen's DPI.
      f.setPixelSize(9);
      f.setBold(true);
      p.setFont(f);
      p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, mark);
    }
  }
  return pm;
}

}  // namespace

// Fills FPictures, which Picture() searches, so it has to run before a row or button asks for a
// picture. A second call would overwrite the map entries but add another set of labels with the
// same object names.
void TfrmUI::BuildPictures() {
  const std::vector<std::pair<const char*, QPixmap>> holders = {
      {"imgcameraconnecting", Dot(QColor(0xf0, 0xb4, 0x00))},
      {"imgcameraonline", Dot(QColor(0x2e, 0xb8, 0x5c))},
      {"imgcameraoffline", Dot(QColor(0x80, 0x80, 0x80))},
      // A state nobody told: a pale dot with a question mark.
      {"imgcameraunknown", Dot(QColor(0xb8, 0xb8, 0xb8), "?")},
      {"imgbatteryipcunknown", Dot(QColor(0xb8, 0xb8, 0xb8), "B?")},
      {"imgnvrunknown", Dot(QColor(0xb8, 0xb8, 0xb8), "N?")},
      {"imgbatteryipcconnecting", Dot(QColor(0xf0, 0xb4, 0x00), "B")},
      {"imgbatteryipconline", Dot(QColor(0x2e, 0xb8, 0x5c), "B")},
      {"imgbatteryipcoffline", Dot(QColor(0x80, 0x80, 0x80), "B")},
      {"imgbatteryipchibernate", Dot(QColor(0x3b, 0x6e, 0xc9), "Z")},
      {"imgnvrconnecting", Dot(QColor(0xf0, 0xb4, 0x00), "N")},
      {"imgnvrconnected", Dot(QColor(0x2e, 0xb8, 0x5c), "N")},
      {"imgnvrdisconnect", Dot(QColor(0x80, 0x80, 0x80), "N")},
      {"imgnvrcameraonline", Dot(QColor(0x2e, 0xb8, 0x5c), "C")},
      {"imgnvrcameraoffline", Dot(QColor(0x80, 0x80, 0x80), "C")},
      {"img4G_1", Dot(QColor(0x8e, 0x44, 0xad), "4G")},
      {"img4G_2", Dot(QColor(0xc0, 0x39, 0x2b), "4G")},
      {"imgWifi_1", Dot(QColor(0x29, 0x80, 0xb9), "W")},
      {"imgPlay", Dot(QColor(0xdd, 0xdd, 0xdd), "play")},
      {"imgstopvideo", Dot(QColor(0xe7, 0x4c, 0x3c), "stop")},
      {"imgAudio", Dot(QColor(0x2e, 0xb8, 0x5c), "on")},
      {"imgDisAudio", Dot(QColor(0x80, 0x80, 0x80), "off")},
      {"imgUp", Dot(QColor(0x2e, 0xb8, 0x5c), "T")},
      {"imgDown", Dot(QColor(0xe7, 0x4c, 0x3c), "T")},
      {"imgDisable", Dot(QColor(0x80, 0x80, 0x80), "T")},
      {"imgDownloadtemp", Dot(QColor(0x29, 0x80, 0xb9), "D")},
  };
  for (const auto& [name, pm] : holders) {
    FPictures[QString::fromLatin1(name)] = pm;
    // The form is the parent and deletes the label with itself.
    auto* holder = new QLabel(this);
    holder->setObjectName(name);
    holder->setPixmap(pm);
    // Without this, the child labels would appear along with the form.
    holder->hide();
  }
}

const QPixmap& TfrmUI::Picture(const QString& holder) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const QPixmap none;
  const auto it = FPictures.find(holder);
  if (it != FPictures.end()) return it->second;
  // An unknown name is reported and yields a null pixmap, so callers need no check of their own.
  ReportUnknownRowName("picture \"" + holder.toStdString() + "\"");
  return none;
}

}  // namespace tessel
