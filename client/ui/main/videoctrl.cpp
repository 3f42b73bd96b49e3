/*
 * Implements one tile whose setters record state, pass it to the child widgets and ask for a
 * repaint, while paintEvent draws from that state. Video is pulled rather than pushed: a paint
 * takes the waiting picture from the window handle into FFrame. InitCtrl makes the child widgets,
 * and until then null checks skip them. Showing a tip follows an order: type and text first,
 * CtrlResize to fit the label, then SetShowTips. RetryClick later reads the stored type to choose
 * how to resume.
 */
#include "videoctrl.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "languagefile.h"
#include "unitnexa.h"
#include "unitzrmedia.h"
#include "zrcamera.h"

namespace {

constexpr int kRetryWidth = 80;
constexpr int kRowHeight = 25;
constexpr int kDots = 12;

// Every type but sbHibernate gets the time limit text, since ShowNoLive and ShowNote put their own
// text into the label.
QString TipText(TShowRetryButtonType type) {
  if (type == sbHibernate) return tessel::GetLangConst("HIBERNATE", QStringLiteral("摄像机已经休眠"));
  return tessel::GetLangConst("SERVERLIMITED",
                              QStringLiteral("视频观看已经超过10分钟，需持续不间断查看视频，请联系供应商"));
}

}  // namespace

TLoadingAnimation::TLoadingAnimation(QWidget* parent) : QWidget(parent), FTimer(new QTimer(this)) {
  // Mouse events pass through to the tile beneath, so clicks still reach it while the animation
  // covers it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  FTimer->setInterval(80);
  QObject::connect(FTimer, &QTimer::timeout, this, [this] {
    // At 80 ms a step, twelve steps make one turn in 960 ms.
    FStep = (FStep + 1) % kDots;
    update();
  });
}

bool TLoadingAnimation::Playing() const { return FTimer->isActive(); }

void TLoadingAnimation::showEvent(QShowEvent*) { FTimer->start(); }

void TLoadingAnimation::hideEvent(QHideEvent*) { FTimer->stop(); }

void TLoadingAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int side = std::min(width(), height());
  const double radius = std::max(6.0, side / 10.0);
  const double dot = std::max(1.5, radius / 5.0);
  const QPointF centre(width() / 2.0, height() / 2.0);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < kDots; ++i) {
    // The dot at the current step is brightest; the ones behind it fade.
    const int age = (FStep - i + kDots) % kDots;
    // 200 / 12 is 16 in whole numbers, so alpha falls from 255 at age 0 to 79 at age 11 and stays
    // in range.
    QColor c(255, 255, 255, 255 - age * (200 / kDots));
    p.setBrush(c);
    p.save();
    p.translate(centre);
    p.rotate(360.0 * i / kDots);
    p.drawEllipse(QPointF(0, -radius), dot, dot);
    p.restore();
  }
}

TVideoCtrl::TVideoCtrl(QWidget* parent) : TTileWindow(parent) { resize(100, 100); }

TVideoCtrl::~TVideoCtrl() = default;

void TVideoCtrl::InitCtrl() {
  FRetry = new QPushButton(tessel::GetLangConst("RECONNECT", QStringLiteral("重新连接")), this);
  FRetry->setGeometry(0, 0, kRetryWidth, kRowHeight);
  QObject::connect(FRetry, &QPushButton::clicked, this, [this] { RetryClick(); });
  FRetry->hide();

  FTips = new QLabel(tessel::GetLangConst("HIBERNATE", QStringLiteral("摄像机已经休眠")), this);
  QPalette pal = FTips->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  FTips->setPalette(pal);
  FTips->setAttribute(Qt::WA_TranslucentBackground);
  FTips->setGeometry(0, 30, 100, kRowHeight);
  FTips->hide();

  FLoading = new TLoadingAnimation(this);
  FLoading->setGeometry(rect());
  FLoading->hide();
}

void TVideoCtrl::SetColor(const QColor& color) {
  FColor = color;
  update();
}

void TVideoCtrl::SetSelected(bool v) {
  FSelected = v;
  update();
}

void TVideoCtrl::SetShowLoading(bool v) {
  FShowLoading = v;
  if (FLoading) FLoading->setVisible(v);
  update();
}

void TVideoCtrl::SetShowTips(bool v) {
  FShowTips = v;
  if (FTips) FTips->setVisible(v);
  // The button follows the tip only when FRetryShown allows it, so that flag must be set before
  // this call.
  if (FRetry) FRetry->setVisible(v && FRetryShown);
  update();
}

// Does not make a hidden tip appear; that takes SetShowTips(true). The retry button is allowed
// again even if a note had ruled it out.
void TVideoCtrl::SetShowTipsType(TShowRetryButtonType v) {
  FShowTipsType = v;
  FRetryShown = true;
  if (FTips) FTips->setText(TipText(v));
  CtrlResize();
}

void TVideoCtrl::ShowNoLive(TZRCamera* camera, const QString& text, bool retry) {
  FCamera = camera;
  FShowTipsType = sbNoLive;
  FRetryShown = retry;
  if (FTips) FTips->setText(text);
  CtrlResize();
  if (FShowLoading) SetShowLoading(false);
  SetShowTips(true);
  Invalidate();
}

void TVideoCtrl::ShowNote(const QString& text) {
  FShowTipsType = sbNote;
  FRetryShown = false;
  if (FTips) FTips->setText(text);
  CtrlResize();
  if (FShowLoading) SetShowLoading(false);
  SetShowTips(true);
  Invalidate();
}

void TVideoCtrl::Invalidate() {
  // A picture presented but not yet shown is dropped too, so a tile whose
  // camera was taken away does not show its last picture once more.
  QImage pending;
  Handle()->TakeFrame(pending);
  FFrame = QImage();
  update();
}

void TVideoCtrl::CtrlResize() {
  const int W = width();
  const int H = height();
  if (FTips) {
    // The width comes from the text, so callers set the text first. A text wider than the tile
    // gives a negative left edge and is cut equally at both sides.
    const int w = FTips->fontMetrics().horizontalAdvance(FTips->text());
    FTips->setGeometry((W - w) / 2, H / 2 - kRowHeight, w, kRowHeight);
  }
  if (FRetry) FRetry->setGeometry((W - kRetryWidth) / 2, H / 2, kRetryWidth, kRowHeight);
  if (FLoading) FLoading->setGeometry(rect());
}

void TVideoCtrl::RetryClick() {
  // Hiding the tip leaves FShowTipsType as it was, and the choice below depends on it.
  SetShowTips(false);
  TZRDecoderDisplay* dd = OnRetryDecoder ? OnRetryDecoder(this, FShowTipsType) : nullptr;
  if (dd) dd->SetCamera(FCamera);
  TNexaCamera* worker = FCamera ? FCamera->Device : nullptr;
  const int stream = OnRetryStream ? OnRetryStream(this) : 1;
  // A sleeping camera, or one without live video, is connected before its stream is opened; after
  // the time limit only the stream is opened again.
  if (FShowTipsType == sbHibernate || FShowTipsType == sbNoLive) {
    if (worker) {
      worker->Connect();
      worker->OpenStream(stream);
    }
    SetShowLoading(true);
  } else if (worker) {
    worker->OpenStream(stream);
  }
}

void TVideoCtrl::paintEvent(QPaintEvent*) {
  Handle()->TakeFrame(FFrame);
  QPainter p(this);
  // The video picture covers the whole tile, so the background is drawn
  // only without one.
  if (!FFrame.isNull()) {
    DrawFrame(p, FFrame);
  } else if (FBitmap.isNull()) {
    p.fillRect(rect(), FColor);
  } else {
    p.drawImage(rect(), FBitmap);
  }
  if (FSelected) {
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::red, 1));
    const int w = width();
    const int h = height();
    const QPoint frame[] = {{1, 1}, {w - 1, 1}, {w - 1, h - 1}, {1, h - 1}, {1, 1}};
    p.drawPolyline(frame, 5);
  }
}

void TVideoCtrl::resizeEvent(QResizeEvent* event) {
  TTileWindow::resizeEvent(event);
  CtrlResize();
}

void TVideoCtrl::mouseReleaseEvent(QMouseEvent* event) {
  // The release arrives here even when the mouse was dragged off the tile, so the position check
  // keeps that from counting as a click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick(this);
}

void TVideoCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick(this);
}
