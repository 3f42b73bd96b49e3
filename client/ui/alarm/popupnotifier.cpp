/*
 * Stacks three labels over a painted gradient. The setters store a value and refresh its label or
 * the background without showing the window, so a caller sets the content first and then calls
 * ShowPopUp, which fits the window to the new text, places it and restarts the hide timer. A left
 * press and a direct call of Click share one path to the hook.
 */
#include "popupnotifier.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace tessel {

namespace {
constexpr int kWidth = 280;
constexpr int kMargin = 8;
}  // namespace

// Red sits in the low byte: 0x00FF8000 gives red 0, green 128, blue 255. Bits above the lowest 24
// are ignored.
QColor ColorFromBGR(unsigned value) { return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF); }

TPopupNotifier::TPopupNotifier(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("mvPopup");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedWidth(kWidth);
  // second_ has no initial colour of its own; copying first_ gives a plain white background until
  // SetGradient is called.
  second_ = first_;
  lblTitle_ = new QLabel(this);
  QFont bold = lblTitle_->font();
  bold.setBold(true);
  lblTitle_->setFont(bold);
  lblText_ = new QLabel(this);
  lblText_->setWordWrap(true);
  lblURL_ = new QLabel(this);
  QFont link = lblURL_->font();
  link.setUnderline(true);
  lblURL_->setFont(link);
  lblURL_->setCursor(Qt::PointingHandCursor);
  // Plain text only: what a message carries is never read as markup.
  for (QLabel* l : {lblTitle_, lblText_, lblURL_}) {
    l->setTextFormat(Qt::PlainText);
    // Presses on a label fall through to the pop-up, whose mousePressEvent handles them.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The background runs from light at the top to dark at the bottom: the
  // title and text at the top are dark, the link line at the bottom light.
  for (QLabel* l : {lblTitle_, lblText_}) l->setStyleSheet("color: black;");
  lblURL_->setStyleSheet("color: white;");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->addWidget(lblTitle_);
  layout->addWidget(lblText_);
  layout->addWidget(lblURL_);
  hideTimer_.setSingleShot(true);
  connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
}

void TPopupNotifier::SetGradient(const QColor& first, const QColor& second) {
  first_ = first;
  second_ = second;
  update();
}

void TPopupNotifier::SetTitle(const QString& title) {
  title_ = title;
  lblTitle_->setText(title);
}

void TPopupNotifier::SetText(const QString& text) {
  text_ = text;
  QString shown = text;
  // Only the label gets bare line feeds; Text() still returns the string as it was set.
  shown.replace("\r\n", "\n");
  lblText_->setText(shown);
}

void TPopupNotifier::SetURL(const QString& url) {
  url_ = url;
  lblURL_->setText(url);
}

void TPopupNotifier::ShowPopUp() {
  ++shownCount_;
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() and bottom() are the last pixel inside, hence the + 1. With an area from 0 to
    // 1919 the left edge is 1919 - 280 - 8 + 1 = 1632, which leaves 8 pixels free on the right.
    // The max keeps the top edge on the screen when startY_ plus the height exceeds the area.
    move(area.right() - width() - kMargin + 1, std::max(area.top(), area.bottom() + 1 - startY_ - height()));
  }
  show();
  if (displayMs_ > 0)
    hideTimer_.start(displayMs_);
  else
    hideTimer_.stop();
}

void TPopupNotifier::Click() {
  hideTimer_.stop();
  hide();
  if (OnURLClick) OnURLClick(url_);
}

void TPopupNotifier::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, first_);
  g.setColorAt(1, second_);
  p.fillRect(rect(), g);
  p.setPen(second_.darker(150));
  // A one-pixel outline reaches one pixel past the rectangle's width and height, so both shrink by
  // one to stay visible.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TPopupNotifier::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    e->accept();
    Click();
    return;
  }
  QWidget::mousePressEvent(e);
}

}  // namespace tessel
