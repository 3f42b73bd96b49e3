// zrtimebar.cpp - the time bar control.
#include "zrtimebar.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

#include "timeutil.h"

namespace {

// Tick steps tried in turn, in seconds; the first that leaves more than six
// pixels between ticks is used.
constexpr int kTickSteps[] = {10, 30, 60, 120, 180, 300, 600, 1800, 3600};
constexpr int kMinTickSpacing = 6;
// Spacing used when no step leaves enough room: 6.6 pixels.
constexpr int64_t kFallbackSpacingNum = 66;
constexpr int64_t kFallbackSpacingDen = 10;

// Layout of the control, in pixels.
constexpr int kTrackMargin = 20;  // the track runs from 20 to width - 20
constexpr int kTrackTop = 20;     // the dark track: (10, 20) .. (W - 10, H - 25)
constexpr int kTrackInset = 10;
constexpr int kTrackBottomGap = 25;
constexpr int kBlockTop = 25;  // blocks: y 25 .. H - 30
constexpr int kBlockBottomGap = 30;
constexpr int kLabelBottomGap = 23;  // tick labels at y = H - 23
constexpr int kBandBottomGap = 10;   // presses between y 20 and H - 10 act
constexpr int kMarkerGrab = 3;       // a press closer than this to the marker drags it

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

QColor ControlColor() { return ColorFromBGR(0x1E1E1E); }
QColor TrackColor() { return ColorFromBGR(0x070707); }
QColor TickColor() { return ColorFromBGR(0x6C6C6C); }
QColor MarkerColor() { return ColorFromBGR(0xFF0000); }  // blue
QColor MarkerTextColor() { return ColorFromBGR(0xFFFFFF); }

// Draws text with its top-left corner at (x, y) on an opaque background.
void DrawOpaqueText(QPainter& painter, const QFont& font, int x, int y, const QString& text, const QColor& color,
                    const QColor& background) {
  QFontMetrics metrics(font);
  QRect box(x, y, metrics.horizontalAdvance(text), metrics.height());
  painter.fillRect(box, background);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(box, Qt::AlignLeft | Qt::AlignTop, text);
}

}  // namespace

QColor ColorFromBGR(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// ---- TZRRecordTypeColor

TZRRecordTypeColor::TZRRecordTypeColor()
    : FSensorColor(ColorFromBGR(0)),
      FFaceColor(ColorFromBGR(0)),
      FPIRColor(ColorFromBGR(0)),
      FHumanColor(ColorFromBGR(0x009900)),
      FMDColor(ColorFromBGR(0x000099)),
      FTimeColor(ColorFromBGR(0x999900)) {}

std::optional<QColor> TZRRecordTypeColor::ColorOf(TZRRecordtype type) const {
  switch (type) {
    case rtTime: return FTimeColor;
    case rtMD: return FMDColor;
    case rtHuman: return FHumanColor;
    case rtFace: return FFaceColor;
    case rtPIR: return FPIRColor;
    case rtSensor: return FSensorColor;
  }
  return std::nullopt;
}

// ---- TZRTimebar

TZRTimebar::TZRTimebar(QWidget* parent)
    : QWidget(parent),
      FRecordTypeColor(std::make_unique<TZRRecordTypeColor>()),
      FUTCOffset([] { return tessel::GetUTCOffsetSeconds(); }) {
  // Every paint covers the whole control, so nothing is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  OnMouseDown = [this](TZRTimebar* s, Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
    TimebarMouseDown(s, b, m, x, y);
  };
  OnMouseUp = [this](TZRTimebar* s, Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
    TimebarMouseUp(s, b, m, x, y);
  };
  OnMouseMove = [this](TZRTimebar* s, Qt::KeyboardModifiers m, int x, int y) { TimebarMouseMove(s, m, x, y); };
  OnMouseWheel = [this](TZRTimebar* s, Qt::KeyboardModifiers m, int delta) { TimebarMouseWheel(s, m, delta); };
}

TZRTimebar::~TZRTimebar() = default;

void TZRTimebar::SetViewScale(float v) {
  // NaN compares false both ways and ends at the lower bound.
  v = (v >= kMinScale) ? std::min(v, kMaxScale) : kMinScale;
  FViewScale = v;
  const double span = std::trunc(kDaySeconds / static_cast<double>(v));
  const double half = span / 2;
  FStartTime = static_cast<int>(std::trunc(FCurrentTime - half));
  FEndTime = static_cast<int>(std::trunc(FCurrentTime + half));
  if (FStartTime < 0) {
    FStartTime = 0;
    FEndTime = static_cast<int>(span);
  } else if (FEndTime > kDaySeconds) {
    FEndTime = kDaySeconds;
    FStartTime = kDaySeconds - static_cast<int>(span);
  }
  update();
}

void TZRTimebar::SetCurrentTime(int v) {
  if (FIsDown || FCurrentDown || v < 0 || v > kDaySeconds) return;
  const int span = FEndTime - FStartTime;
  FCurrentTime = v;
  if (v > FEndTime) {
    FEndTime = v;
    FStartTime = v - span;
  }
  if (v < FStartTime) {
    FStartTime = v;
    FEndTime = v + span;
  }
}

void TZRTimebar::SetStartTime(int v) {
  if (v < 0 || v > kDaySeconds) return;
  const int span = FEndTime - FStartTime;
  FStartTime = v;
  FEndTime = v + span;
  if (FCurrentTime < FStartTime || FCurrentTime > FEndTime) FCurrentTime = FStartTime + span / 2;
}

void TZRTimebar::SetEndTime(int v) {
  if (v < 0 || v > kDaySeconds) return;
  const int span = FEndTime - FStartTime;
  FEndTime = v;
  FStartTime = v - span;
  if (FCurrentTime < FStartTime || FCurrentTime > FEndTime) FCurrentTime = FStartTime + span / 2;
}

void TZRTimebar::AddTimeBlock(uint32_t pStart, uint32_t pEnd, TZRRecordtype pType) {
  const int64_t offset = FUTCOffset ? FUTCOffset() : 0;
  auto block = std::make_unique<TZRTimeBlock>();
  block->SetUTCStartTime(pStart);
  block->SetUTCEndTime(pEnd);
  block->SetStarTime(static_cast<uint32_t>(tessel::LocalSecondsOfDay(pStart, offset)));
  block->SetEndTime(static_cast<uint32_t>(tessel::LocalSecondsOfDay(pEnd, offset)));
  block->SetRecordType(pType);
  // A key already held keeps its first block.
  FTimeBlock.try_emplace(std::to_string(pStart), std::move(block));
}

void TZRTimebar::CleartimeBlock() {
  FTimeBlock.clear();
  update();
}

TZRTimebar::TSpacing TZRTimebar::ChooseStep() {
  const int span = FEndTime - FStartTime;
  const int track = Track();
  TSpacing spacing{kFallbackSpacingNum, kFallbackSpacingDen};
  for (int step : kTickSteps) {
    const int n = span / step;
    if (n <= 0) continue;
    if (track > kMinTickSpacing * n) {
      FBLT = step;
      spacing = {track, n};
      break;
    }
  }
  // With no track there is no mapping; 0 marks that for everything below.
  FPixelTime = track > 0 ? static_cast<double>(span) / track : 0.0;
  return spacing;
}

void TZRTimebar::UpdateScale() { ChooseStep(); }

// Positions are worked out from the span and the track width in whole
// numbers, (t - start) x track / span truncated, rather than through the
// rounded seconds per pixel, so that a tick, a block edge and the marker at
// the same time land on the same pixel.
int TZRTimebar::TimeToX(int64_t seconds) const {
  const int64_t span = FEndTime - FStartTime;
  const int64_t track = Track();
  if (track <= 0 || span <= 0) return kTrackMargin;
  return ClampToInt((seconds - FStartTime) * track / span + kTrackMargin);
}

int TZRTimebar::PixelsToSeconds(int64_t dx) const {
  const int64_t track = Track();
  if (track <= 0) return 0;
  return ClampToInt(int64_t{FEndTime - FStartTime} * dx / track);
}

std::vector<TZRTimebarTick> TZRTimebar::Ticks() {
  const TSpacing spacing = ChooseStep();
  const int64_t track = Track();
  const int64_t span = FEndTime - FStartTime;
  std::vector<TZRTimebarTick> ticks;
  if (track <= 0 || span <= 0) return ticks;
  const int64_t count = track * spacing.Den / spacing.Num;
  const int offset = static_cast<int>(FloorMod(FBLT - FloorMod(FStartTime, FBLT), FBLT));
  const int64_t offsetPx = track * offset / span;
  const int h = height();
  for (int64_t i = 0; i <= count; ++i) {
    const int64_t at = i * spacing.Num / spacing.Den + offsetPx;
    TZRTimebarTick tick;
    tick.Time = ClampToInt(FStartTime + offset + i * FBLT);
    tick.X = ClampToInt(at + kTrackMargin);
    tick.LabelX = ClampToInt(at + 6);
    const int t = tick.Time;
    const int hour = t / 3600;
    if (t % 3600 == 0) {
      tick.Y1 = 25;
      tick.Y2 = h - 30;
      tick.Label = QString::asprintf("%.2d:00", hour);
    } else if (t % 1800 == 0) {
      tick.Y1 = 30;
      tick.Y2 = h - 35;
      if (FBLT < 300) tick.Label = QString::asprintf("%.2d:30", hour);
    } else if (t % 900 == 0 && FBLT < 180) {
      tick.Y1 = 30;
      tick.Y2 = h - 35;
      if (FBLT < 120) tick.Label = QString::asprintf(t % 3600 < 1800 ? "%.2d:15" : "%.2d:45", hour);
    } else {
      tick.Y1 = 35;
      tick.Y2 = h - 40;
    }
    ticks.push_back(tick);
  }
  return ticks;
}

QFont TZRTimebar::LabelFont() const {
  QFont labelFont = font();
  labelFont.setPointSize(8);
  labelFont.setBold(false);
  return labelFont;
}

int TZRTimebar::LabelWidth(const QString& label) const { return QFontMetrics(LabelFont()).horizontalAdvance(label); }

std::vector<TZRTimebarTick> TZRTimebar::ShownLabels() {
  std::vector<TZRTimebarTick> shown;
  for (const TZRTimebarTick& tick : Ticks()) {
    if (tick.Label.isEmpty()) continue;
    if (!shown.empty() && tick.LabelX < shown.back().LabelX + LabelWidth(shown.back().Label) + kLabelGap) continue;
    shown.push_back(tick);
  }
  return shown;
}

std::optional<QRect> TZRTimebar::BlockRect(const TZRTimeBlock& block) const {
  const int blockBottom = height() - kBlockBottomGap;
  const int64_t span = FEndTime - FStartTime;
  const int64_t track = Track();
  if (track <= 0 || span <= 0 || blockBottom <= kBlockTop) return std::nullopt;
  const int64_t x = TimeToX(block.StarTime());
  // Taken unsigned: a block that ends before it starts within the day runs
  // past midnight and so to the right end of the track.
  const uint32_t length = block.EndTime() - block.StarTime();
  const int64_t w = int64_t{length} * track / span + 1;
  const int64_t left = std::max<int64_t>(x, kTrackMargin);
  const int64_t right = std::min<int64_t>(x + w, width() - kTrackMargin);
  if (right <= left) return std::nullopt;
  return QRect(static_cast<int>(left), kBlockTop, static_cast<int>(right - left), blockBottom - kBlockTop);
}

void TZRTimebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int w = width();
  const int h = height();
  const std::vector<TZRTimebarTick> ticks = Ticks();
  painter.fillRect(rect(), ControlColor());
  painter.fillRect(QRect(QPoint(kTrackInset, kTrackTop), QPoint(w - kTrackInset - 1, h - kTrackBottomGap - 1)),
                   TrackColor());
  if (Track() <= 0) return;

  // Blocks in list order, later ones over earlier ones. A type outside the
  // colour table keeps the colour used last.
  QColor brush = TrackColor();
  for (const auto& [key, block] : FTimeBlock) {
    if (auto colour = FRecordTypeColor->ColorOf(block->RecordType())) brush = *colour;
    if (auto box = BlockRect(*block)) painter.fillRect(*box, brush);
  }

  for (const TZRTimebarTick& tick : ticks) {
    painter.setPen(TickColor());
    if (tick.Y2 > tick.Y1) painter.drawLine(tick.X, tick.Y1, tick.X, tick.Y2 - 1);
  }
  for (const TZRTimebarTick& tick : ShownLabels())
    DrawOpaqueText(painter, LabelFont(), tick.LabelX, h - kLabelBottomGap, tick.Label, TickColor(), ControlColor());

  // The marker: an I-beam outline across the track.
  const int mx = MarkerX();
  const QPolygon beam({QPoint(mx - 4, 20), QPoint(mx + 4, 20), QPoint(mx + 1, 23), QPoint(mx + 1, h - 23),
                       QPoint(mx + 4, h - 20), QPoint(mx - 4, h - 20), QPoint(mx - 1, h - 23), QPoint(mx - 1, 23)});
  painter.setPen(MarkerColor());
  painter.setBrush(Qt::NoBrush);
  painter.drawPolygon(beam);

  QFont timeFont = font();
  timeFont.setPointSize(8);
  timeFont.setBold(true);
  const QString text = MarkerLabel();
  int x = mx - 30;
  if (!FMarkerNote.isEmpty()) {
    // A note, wider than a time, is centred on the marker and kept on the bar.
    const int noteWidth = QFontMetrics(timeFont).horizontalAdvance(text);
    x = std::max(0, std::min(mx - noteWidth / 2, w - noteWidth));
  }
  DrawOpaqueText(painter, timeFont, x, 5, text, MarkerTextColor(), MarkerColor());
}

void TZRTimebar::SetMarkerNote(const QString& note) {
  FMarkerNote = note;
  update();
}

QString TZRTimebar::MarkerLabel() const {
  if (!FMarkerNote.isEmpty()) return FMarkerNote;
  return QString::asprintf("%.2d:%.2d:%.2d", FCurrentTime / 3600, FCurrentTime % 3600 / 60, FCurrentTime % 60);
}

// ---- mouse

void TZRTimebar::TimebarMouseDown(TZRTimebar*, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y) {
  UpdateScale();
  FDownX = X;
  FDownY = Y;
  if (Track() <= 0) return;  // no track, nothing to drag
  if (Y > kTrackTop && Y < height() - kBandBottomGap) {
    const int mx = MarkerX();
    if (X > mx - kMarkerGrab && X < mx + kMarkerGrab)
      FCurrentDown = true;
    else
      FIsDown = true;
    FOldCurrentTime = static_cast<uint32_t>(FCurrentTime);
    if (!FMarkerNote.isEmpty()) SetMarkerNote({});
    QWidget* target = parentWidget() ? parentWidget() : this;
    target->setCursor(Qt::PointingHandCursor);
  }
}

void TZRTimebar::TimebarMouseMove(TZRTimebar*, Qt::KeyboardModifiers, int X, int Y) {
  UpdateScale();
  const int d = PixelsToSeconds(int64_t{FDownX} - X);
  if (FCurrentDown) {
    FCurrentTime = std::clamp(FCurrentTime - d, FStartTime, FEndTime);
    update();
  } else if (FIsDown) {
    const int span = FEndTime - FStartTime;
    const int fromStart = FCurrentTime - FStartTime;
    if (FStartTime + d < 0) {
      FStartTime = 0;
      FEndTime = span;
    } else if (FEndTime + d > kDaySeconds) {
      FEndTime = kDaySeconds;
      FStartTime = kDaySeconds - span;
    } else {
      FStartTime += d;
      FEndTime += d;
    }
    FCurrentTime = FStartTime + fromStart;
    update();
  }
  FDownX = X;
  FDownY = Y;
}

void TZRTimebar::TimebarMouseUp(TZRTimebar*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
  const bool wasMoving = FIsDown || FCurrentDown;
  FIsDown = false;
  FCurrentDown = false;
  QWidget* target = parentWidget() ? parentWidget() : this;
  target->unsetCursor();
  // Only the end of a drag or pan reports: a click elsewhere must not turn a
  // marker moved by playback into a seek.
  if (wasMoving && static_cast<uint32_t>(FCurrentTime) != FOldCurrentTime && OnCurrentTimeChange)
    OnCurrentTimeChange(this, static_cast<uint32_t>(FCurrentTime));
}

void TZRTimebar::TimebarMouseWheel(TZRTimebar*, Qt::KeyboardModifiers, int WheelDelta) {
  SetViewScale(WheelDelta < 0 ? FViewScale * kWheelFactor : FViewScale / kWheelFactor);
}

void TZRTimebar::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (OnMouseDown) OnMouseDown(this, event->button(), event->modifiers(), p.x(), p.y());
  event->accept();
}

void TZRTimebar::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (OnMouseMove) OnMouseMove(this, event->modifiers(), p.x(), p.y());
  event->accept();
}

void TZRTimebar::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  if (OnMouseUp) OnMouseUp(this, event->button(), event->modifiers(), p.x(), p.y());
  event->accept();
}

void TZRTimebar::wheelEvent(QWheelEvent* event) {
  // Only the vertical wheel zooms.
  const int delta = event->angleDelta().y();
  if (delta == 0) {
    event->ignore();
    return;
  }
  if (OnMouseWheel) OnMouseWheel(this, event->modifiers(), delta);
  event->accept();
}

// The pointer over the control takes the keyboard focus to the control's
// parent, so that keys and wheel turns stay with the bar's page, and gives it
// back to whoever had it when the pointer leaves.
void TZRTimebar::enterEvent(QEnterEvent* event) {
  QWidget* current = QApplication::focusWidget();
  if (parentWidget() && current != parentWidget()) {
    FPrevFocus = current;
    parentWidget()->setFocus(Qt::MouseFocusReason);
  }
  QWidget::enterEvent(event);
}

void TZRTimebar::leaveEvent(QEvent* event) {
  if (FPrevFocus) FPrevFocus->setFocus(Qt::MouseFocusReason);
  FPrevFocus = nullptr;
  QWidget::leaveEvent(event);
}
