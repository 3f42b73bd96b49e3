/*
 * Keeps what the main window sets in plain members and paints the banner, plus the left column and
 * tool bar once ShowDataArea was called. ApplyStartSettings fills the state that AutoLoginReady
 * and OptionChecked answer from. Setters of painted values end in update(), which leaves the
 * drawing to a later paintEvent.
 */
#include "sidepanel.h"

#include <QPainter>

TSidePanelArea::TSidePanelArea(QWidget* parent) : QWidget(parent) {
  setObjectName("frmUI");
  setAutoFillBackground(false);
}

void TSidePanelArea::ApplyStartSettings(const tessel::StartSettings& settings) {
  user = settings.lastUser;
  password = settings.lastPassword;
  autoLogin = settings.autoLogin;
  saveUser = settings.saveUser;
  userNames = settings.userNames;
  for (int tag = 1; tag <= 7; ++tag) {
    // Tags index FOptions directly, so slot 0 stays unused; a tag without an item leaves its slot
    // as it was.
    if (const auto item = tessel::OptionItemFromTag(tag)) FOptions[tag].store(settings.Option(*item));
  }
}

bool TSidePanelArea::AutoLoginReady() const { return autoLogin && !user.empty() && !password.empty(); }

void TSidePanelArea::SetTitle(const QString& t) {
  title = t;
  update();
}

void TSidePanelArea::SetLogo(const QImage& l) {
  logo = l;
  update();
}

bool TSidePanelArea::OptionChecked(tessel::OptionItem item) const {
  const int tag = static_cast<int>(item);
  // The range test must come first, as it guards the array index; a value outside 1 to 7 reads as
  // unchecked.
  return tag >= 1 && tag <= 7 && FOptions[tag].load();
}

void TSidePanelArea::ClickLoop() {
  ++loopClicks;
  plainLoopRunning = false;
}

void TSidePanelArea::ShowDataArea() {
  dataAreaShown = true;
  update();
}

void TSidePanelArea::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x1f, 0x26, 0x33));
  const int banner = static_cast<int>(kBannerHeight);
  p.fillRect(0, 0, width(), banner, QColor(0x0b, 0x3d, 0x73));
  int x = 17;
  if (!logo.isNull()) {
    p.drawImage(QRect(17, 5, 74, 55), logo);
    // The title starts at 103 beside a logo, at 17 without one.
    x = 17 + 74 + 12;
  }
  p.setPen(Qt::white);
  QFont f = font();
  f.setPixelSize(20);
  p.setFont(f);
  p.drawText(QRect(x, 0, width() - x, banner), Qt::AlignVCenter | Qt::AlignLeft, title);
  if (dataAreaShown) {
    const int left = static_cast<int>(kLeftPanelWidth);
    p.fillRect(0, banner, left, height() - banner, QColor(0x26, 0x2e, 0x3d));
    p.fillRect(left, banner, static_cast<int>(kSplitterWidth), height() - banner, QColor(0x1a, 0x20, 0x2a));
    const int toolbar = static_cast<int>(kToolbarHeight);
    // The bar starts at 257 and is given the full width, so it runs past the right edge, where the
    // painter clips it.
    p.fillRect(left + static_cast<int>(kSplitterWidth), height() - toolbar, width(), toolbar, QColor(0x2c, 0x35, 0x45));
  }
}
