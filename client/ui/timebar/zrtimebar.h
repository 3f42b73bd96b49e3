// zrtimebar.h - TZRTimebar, the time bar under the pop-up window's video: one
// day of a camera's recordings as coloured blocks on a dark track, a tick
// scale with hour (and, zoomed in, half- and quarter-hour) labels, and a blue
// marker for the current playback time with that time (or a note in its
// place) written above it.
//
// The visible part of the day is StartTime .. EndTime (seconds of the day);
// the track runs from x = 20 to width - 20, so a time t lies at
// Trunc((t - StartTime) / PixelTime) + 20. The mouse wheel zooms around the
// marker (1x shows the whole day, 24x one hour), dragging the track pans the
// visible part, dragging the marker moves it; when a drag or pan ends with the
// marker at a new time, OnCurrentTimeChange is raised with that time.
//
// Recording times arrive as UTC Unix seconds; a block is placed on the local
// day by the local offset from UTC (GetUTCOffsetSeconds unless a test gives
// another source).
//
// UI thread only.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Kind of a recording: timed, motion, person, face, passive infrared, sensor.
enum TZRRecordtype { rtTime, rtMD, rtHuman, rtFace, rtPIR, rtSensor };

// A colour written as the platform's $BBGGRR number (blue in the high byte).
QColor ColorFromBGR(uint32_t bgr);

// The block colour of each record type.
class TZRRecordTypeColor {
 public:
  TZRRecordTypeColor();

  QColor TimeColor() const { return FTimeColor; }
  void SetTimeColor(const QColor& v) { FTimeColor = v; }
  QColor MDColor() const { return FMDColor; }
  void SetMDColor(const QColor& v) { FMDColor = v; }
  QColor HumanColor() const { return FHumanColor; }
  void SetHumanColor(const QColor& v) { FHumanColor = v; }
  QColor FaceColor() const { return FFaceColor; }
  void SetFaceColor(const QColor& v) { FFaceColor = v; }
  QColor PIRColor() const { return FPIRColor; }
  void SetPIRColor(const QColor& v) { FPIRColor = v; }
  QColor SensorColor() const { return FSensorColor; }
  void SetSensorColor(const QColor& v) { FSensorColor = v; }

  // The colour of a record type; nothing for a value outside the enumeration.
  std::optional<QColor> ColorOf(TZRRecordtype type) const;

 private:
  QColor FSensorColor;
  QColor FFaceColor;
  QColor FPIRColor;
  QColor FHumanColor;
  QColor FMDColor;
  QColor FTimeColor;
};

// One recording. StarTime and EndTime are seconds of the (local) day; the UTC
// values are the Unix seconds as given.
class TZRTimeBlock {
 public:
  uint32_t StarTime() const { return FStartTime; }
  void SetStarTime(uint32_t v) { FStartTime = v; }
  TZRRecordtype RecordType() const { return FRecordType; }
  void SetRecordType(TZRRecordtype v) { FRecordType = v; }
  uint32_t EndTime() const { return FEndTime; }
  void SetEndTime(uint32_t v) { FEndTime = v; }
  uint32_t UTCStartTime() const { return FUTCStartTime; }
  void SetUTCStartTime(uint32_t v) { FUTCStartTime = v; }
  uint32_t UTCEndTime() const { return FUTCEndTime; }
  void SetUTCEndTime(uint32_t v) { FUTCEndTime = v; }

 private:
  uint32_t FStartTime = 0;
  TZRRecordtype FRecordType = rtTime;
  uint32_t FEndTime = 0;
  uint32_t FUTCStartTime = 0;
  uint32_t FUTCEndTime = 0;
};

// The blocks, keyed and ordered by the decimal text of their UTCStartTime.
using TZRTimeBlockList = std::map<std::string, std::unique_ptr<TZRTimeBlock>>;

class TZRTimebar;
using TOnTimeChange = std::function<void(TZRTimebar* Sender, uint32_t pTime)>;
using TZRTimebarMouseEvent =
    std::function<void(TZRTimebar* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)>;
using TZRTimebarMouseMoveEvent = std::function<void(TZRTimebar* Sender, Qt::KeyboardModifiers Shift, int X, int Y)>;
using TZRTimebarMouseWheelEvent = std::function<void(TZRTimebar* Sender, Qt::KeyboardModifiers Shift, int WheelDelta)>;
// Where a local day starts relative to UTC: the offset in seconds, east positive.
using TZRUTCOffsetSource = std::function<int64_t()>;

// One line of the tick scale, with its label when it has one.
struct TZRTimebarTick {
  int Time = 0;  // seconds of the day
  int X = 0;     // the line's x
  int Y1 = 0;    // the line runs from Y1 down to Y2, Y2 itself not drawn
  int Y2 = 0;
  int LabelX = 0;  // the label's left edge; it is drawn at y = height - 23
  QString Label;   // empty: no label
  bool operator==(const TZRTimebarTick&) const = default;
};

class TZRTimebar : public QWidget {
 public:
  static constexpr int kDaySeconds = 86400;
  static constexpr float kMinScale = 1.0f;
  static constexpr float kMaxScale = 24.0f;
  // Each wheel notch zooms in or out by this factor.
  static constexpr float kWheelFactor = 1.05f;

  explicit TZRTimebar(QWidget* parent = nullptr);
  ~TZRTimebar() override;

  // ---- properties
  QColor BackgroundColor() const { return FBackgroundColor; }
  void SetBackgroundColor(const QColor& v) { FBackgroundColor = v; }
  QColor TimeLineColor() const { return FTimeLineColor; }
  void SetTimeLineColor(const QColor& v) { FTimeLineColor = v; }
  QColor CurrentTimeColor() const { return FCurrentTimeColor; }
  void SetCurrentTimeColor(const QColor& v) { FCurrentTimeColor = v; }
  TZRRecordTypeColor& RecordTypeColor() const { return *FRecordTypeColor; }

  float viewScale() const { return FViewScale; }
  // Clamps to 1 .. 24 and centres the visible span (86400 / scale seconds) on
  // the marker, kept inside the day; repaints.
  void SetViewScale(float v);
  int StartTime() const { return FStartTime; }
  // Moves the visible window to start at v, keeping its span; values outside
  // 0 .. 86400 are ignored. Does not repaint.
  void SetStartTime(int v);
  int EndTime() const { return FEndTime; }
  // Moves the visible window to end at v, keeping its span; values outside
  // 0 .. 86400 are ignored. Does not repaint.
  void SetEndTime(int v);
  int CurrentTime() const { return FCurrentTime; }
  // Moves the marker (and, when it falls outside, the window with it); ignored
  // during a drag or pan and for values outside 0 .. 86400. Does not repaint.
  void SetCurrentTime(int v);
  const TZRTimeBlockList& TimeBlock() const { return FTimeBlock; }

  // A note the marker's label shows in place of the marker's time (empty:
  // the time), such as that nothing plays. A drag or pan on the bar takes it
  // away, so the label shows the time the marker goes to. Repaints.
  void SetMarkerNote(const QString& note);
  const QString& MarkerNote() const { return FMarkerNote; }
  // The marker's label as painted: the note, else the time "hh:mm:ss".
  QString MarkerLabel() const;

  // ---- blocks
  // Adds a recording from pStart to pEnd (UTC Unix seconds); a second block
  // with the same pStart is dropped. Does not repaint.
  void AddTimeBlock(uint32_t pStart, uint32_t pEnd, TZRRecordtype pType);
  // Removes all blocks and repaints.
  void CleartimeBlock();

  // ---- geometry as the last paint (or mouse action) worked it out
  int BLT() const { return FBLT; }
  double PixelTime() const { return FPixelTime; }
  bool IsPanning() const { return FIsDown; }
  bool IsDragging() const { return FCurrentDown; }
  // Works out the tick step and seconds per pixel for the current window and
  // width, as every paint does first.
  void UpdateScale();
  // x of a time of the day on the track.
  int TimeToX(int64_t seconds) const;
  // The tick lines and labels a paint draws now.
  std::vector<TZRTimebarTick> Ticks();
  // The ticks whose labels a paint writes, left to right: a label that would
  // come closer than kLabelGap pixels to the one written before it is left
  // out, so labels never run together on a narrow or crowded bar.
  std::vector<TZRTimebarTick> ShownLabels();
  // The width a label takes when written.
  int LabelWidth(const QString& label) const;
  static constexpr int kLabelGap = 6;
  // Where a block is filled, cut to the track; nothing when none of it shows.
  std::optional<QRect> BlockRect(const TZRTimeBlock& block) const;

  // Replaces the source of the UTC offset (GetUTCOffsetSeconds by default);
  // affects blocks added afterwards.
  void SetUTCOffsetSource(TZRUTCOffsetSource source) { FUTCOffset = std::move(source); }

  // ---- the built-in mouse behaviour, which the mouse events below call
  // until a user assigns handlers of their own
  void TimebarMouseDown(TZRTimebar* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void TimebarMouseMove(TZRTimebar* Sender, Qt::KeyboardModifiers Shift, int X, int Y);
  void TimebarMouseUp(TZRTimebar* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void TimebarMouseWheel(TZRTimebar* Sender, Qt::KeyboardModifiers Shift, int WheelDelta);

  // ---- events
  TOnTimeChange OnCurrentTimeChange;
  TZRTimebarMouseEvent OnMouseDown;
  TZRTimebarMouseEvent OnMouseUp;
  TZRTimebarMouseMoveEvent OnMouseMove;
  TZRTimebarMouseWheelEvent OnMouseWheel;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QFont LabelFont() const;
  // A tick spacing in pixels, kept as the fraction Num / Den so that tick
  // positions come out exact.
  struct TSpacing {
    int64_t Num;
    int64_t Den;
  };
  TSpacing ChooseStep();
  int Track() const { return width() - 40; }
  // Seconds covered by dx pixels of the track, truncated towards zero.
  int PixelsToSeconds(int64_t dx) const;
  int MarkerX() const { return TimeToX(FCurrentTime); }

  QColor FCurrentTimeColor;
  QColor FTimeLineColor;
  QColor FBackgroundColor;
  std::unique_ptr<TZRRecordTypeColor> FRecordTypeColor;
  float FViewScale = 1.0f;
  int FStartTime = 0;
  int FEndTime = kDaySeconds;
  int FCurrentTime = kDaySeconds / 2;
  int FBLT = 3600;
  double FPixelTime = 0.0;       // seconds per pixel of the track, 0 without a track
  QPointer<QWidget> FPrevFocus;  // had the keyboard focus before the mouse came in
  int FDownX = 0;
  int FDownY = 0;
  bool FIsDown = false;       // panning the track
  bool FCurrentDown = false;  // dragging the marker
  TZRTimeBlockList FTimeBlock;
  uint32_t FOldCurrentTime = 0;
  TZRUTCOffsetSource FUTCOffset;
  QString FMarkerNote;
};
