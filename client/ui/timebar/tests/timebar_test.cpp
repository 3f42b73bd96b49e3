// The time bar: defaults, zoom, the time-to-pixel mapping, the tick scale,
// the marker and window setters, mouse drag and pan, and rendered blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zrtimebar.h"

// Checks the time bar from its plain getters up to painted pixels. MakeBar gives each test a bar
// with a fixed size, marker and zoom and no time zone shift, so that expected values can be worked
// out by hand. Input goes in as synthetic Qt mouse and wheel events, and results are read from the
// window, the ticks, the change callback or a rendered image. Nearly all expected numbers rest on
// a track that is 40 pixels narrower than the bar and starts at x = 20.
void PrintTo(const QColor& c, std::ostream* os) {
  *os << "rgb(" << c.red() << ", " << c.green() << ", " << c.blue() << ")";
}
// gtest finds PrintTo through the argument's type, and that search does not look inside the
// unnamed namespace below.
void PrintTo(const TZRTimebarTick& t, std::ostream* os) {
  *os << "{t " << t.Time << ", x " << t.X << ", y " << t.Y1 << ".." << t.Y2 << ", label " << t.LabelX << " \""
      << t.Label.toStdString() << "\"}";
}

namespace {

// 2023-11-14 00:00:00 UTC.
constexpr uint32_t kDay = 1699920000;
// The vertical numbers in the tests follow from this height: an hour tick ends at H - 30 = 70, the
// track at H - 25 = 75.
constexpr int kH = 100;

QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

const QColor kControl = Rgb(30, 30, 30);
const QColor kTrack = Rgb(7, 7, 7);
const QColor kTick = Rgb(108, 108, 108);
const QColor kBlue = Rgb(0, 0, 255);
const QColor kTeal = Rgb(0, 153, 153);
const QColor kDarkRed = Rgb(153, 0, 0);
const QColor kGreen = Rgb(0, 153, 0);
const QColor kBlack = Rgb(0, 0, 0);

// A bar of the given width with a zero UTC offset, zoomed to scale around
// the marker at current.
std::unique_ptr<TZRTimebar> MakeBar(int width, float scale = 1.0f, int current = 43200) {
  auto bar = std::make_unique<TZRTimebar>();
  bar->resize(width, kH);
  // Without this the machine's own zone would shift the blocks. With offset 0, kDay + 7200 lands
  // at second 7200 of the bar.
  bar->SetUTCOffsetSource([] { return int64_t{0}; });
  // The marker is placed while the whole day is shown, so any second of the day is accepted
  // without moving a window. The zoom then centres on it.
  bar->SetCurrentTime(current);
  bar->SetViewScale(scale);
  bar->UpdateScale();
  return bar;
}

void Mouse(QWidget* w, QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::LeftButton) {
  const QPointF local(x, y);
  // Qt reports the buttons as they are after the event, so a release has none held, while a move
  // has no button of its own but still a held one.
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  QMouseEvent event(type, local, w->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                    Qt::NoModifier);
  // sendEvent delivers at once, so a test can check the result on the next line.
  QApplication::sendEvent(w, &event);
}
void Press(QWidget* w, int x, int y) { Mouse(w, QEvent::MouseButtonPress, x, y); }
void Move(QWidget* w, int x, int y) { Mouse(w, QEvent::MouseMove, x, y); }
void Release(QWidget* w, int x, int y) { Mouse(w, QEvent::MouseButtonRelease, x, y); }

void Wheel(QWidget* w, int delta) {
  const QPointF at(50, 50);
  // The delta is the vertical angle, 120 for one notch of a usual wheel.
  QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                    false);
  QApplication::sendEvent(w, &event);
}

// grab paints the widget without showing it on screen. The fixed format lets pixels be compared as
// exact colours.
QImage Render(TZRTimebar& bar) { return bar.grab().toImage().convertToFormat(QImage::Format_RGB32); }

QColor At(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

struct Window {
  int start, end, current;
};
void ExpectWindow(const TZRTimebar& bar, const Window& w) {
  EXPECT_EQ(bar.StartTime(), w.start);
  EXPECT_EQ(bar.EndTime(), w.end);
  EXPECT_EQ(bar.CurrentTime(), w.current);
}

}  // namespace

TEST(TimebarColors, BlueGreenRedNumbersComeOutAsTheirRgb) {
  // The low byte is red and the third byte blue, so 0x123456 becomes red 0x56, green 0x34, blue
  // 0x12.
  struct Case {
    uint32_t bgr;
    QColor rgb;
  } cases[] = {
      {0x999900, kTeal}, {0x000099, kDarkRed}, {0x009900, kGreen},
      {0xFF0000, kBlue}, {0x1E1E1E, kControl}, {0x123456, Rgb(0x56, 0x34, 0x12)},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorFromBGR(c.bgr), c.rgb) << std::hex << c.bgr;

  TZRRecordTypeColor colours;
  struct TypeCase {
    TZRRecordtype type;
    QColor rgb;
  } types[] = {{rtTime, kTeal},  {rtMD, kDarkRed}, {rtHuman, kGreen},
               {rtFace, kBlack}, {rtPIR, kBlack},  {rtSensor, kBlack}};
  for (const TypeCase& t : types) EXPECT_EQ(colours.ColorOf(t.type), t.rgb) << t.type;
  // A number outside the listed types gives no colour at all, not black, which is a real type
  // colour.
  EXPECT_FALSE(colours.ColorOf(static_cast<TZRRecordtype>(9)).has_value());
}

TEST(Timebar, NewControlShowsTheWholeDayWithTheMarkerAtNoon) {
  TZRTimebar bar;
  EXPECT_EQ(bar.StartTime(), 0);
  EXPECT_EQ(bar.EndTime(), 86400);
  EXPECT_EQ(bar.CurrentTime(), 43200);
  EXPECT_EQ(bar.viewScale(), 1.0f);
  EXPECT_TRUE(bar.TimeBlock().empty());
  // With this attribute Qt does not clear the widget before painting, so the bar has to fill its
  // own background.
  EXPECT_TRUE(bar.testAttribute(Qt::WA_OpaquePaintEvent));
}

TEST(Timebar, ZoomClampsTheScaleAndKeepsTheWindowInsideTheDay) {
  // The window lasts 86400 / scale seconds with half on each side of the marker. At 24 that is
  // 3600 s, so 43200 gives 41400 to 45000. With the marker at 600 it would begin at -1200 and is
  // moved to 0 to 3600. A scale that is not a number counts as 1.
  struct Case {
    int current;
    float scale;
    float expectScale;
    Window window;
  } cases[] = {
      {43200, 24.0f, 24.0f, {41400, 45000, 43200}},
      {43200, 30.0f, 24.0f, {41400, 45000, 43200}},
      {43200, 0.5f, 1.0f, {0, 86400, 43200}},
      {43200, std::numeric_limits<float>::quiet_NaN(), 1.0f, {0, 86400, 43200}},
      {43200, 2.0f, 2.0f, {21600, 64800, 43200}},
      // An odd span (82285 s): the half is 41142.5 and each end is truncated.
      {43200, 1.05f, 1.05f, {2057, 84342, 43200}},
      // Near either end of the day the window is pushed back inside.
      {600, 1.05f, 1.05f, {0, 82285, 600}},
      {600, 24.0f, 24.0f, {0, 3600, 600}},
      {86000, 2.0f, 2.0f, {43200, 86400, 86000}},
      {86400, 24.0f, 24.0f, {82800, 86400, 86400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " x" << c.scale);
    auto bar = MakeBar(400, c.scale, c.current);
    EXPECT_FLOAT_EQ(bar->viewScale(), c.expectScale);
    ExpectWindow(*bar, c.window);
  }
}

TEST(Timebar, WheelZoomsInOnANegativeDeltaAndStopsAtTheLimits) {
  auto bar = MakeBar(400);
  Wheel(bar.get(), -120);
  EXPECT_FLOAT_EQ(bar->viewScale(), 1.05f);
  Wheel(bar.get(), 120);
  // Going in and out again goes through float rounding, so this compares with a tolerance. At the
  // limits the scale is clamped and the comparison can be exact.
  EXPECT_NEAR(bar->viewScale(), 1.0f, 1e-6);
  // One hundred notches are more than enough at 1.05 a notch: 66 of them already pass 24.
  for (int i = 0; i < 100; ++i) Wheel(bar.get(), -120);
  EXPECT_EQ(bar->viewScale(), 24.0f);
  EXPECT_EQ(bar->EndTime() - bar->StartTime(), 3600);
  for (int i = 0; i < 100; ++i) Wheel(bar.get(), 120);
  EXPECT_EQ(bar->viewScale(), 1.0f);
  ExpectWindow(*bar, {0, 86400, 43200});
  // A sideways wheel does not zoom.
  Wheel(bar.get(), 0);
  EXPECT_EQ(bar->viewScale(), 1.0f);
}

TEST(Timebar, TimeToPixelAtSeveralZoomLevels) {
  // Width 400: the track spans x = 20 .. 380, 360 pixels.
  struct Case {
    float scale;
    int current;
    double pixelTime;
    int time;
    int x;
  } cases[] = {
      {1.0f, 43200, 240.0f, 0, 20},      {1.0f, 43200, 240.0f, 239, 20},    {1.0f, 43200, 240.0f, 240, 21},
      {1.0f, 43200, 240.0f, 43200, 200}, {1.0f, 43200, 240.0f, 86400, 380}, {2.0f, 43200, 120.0f, 21600, 20},
      {2.0f, 43200, 120.0f, 43200, 200}, {2.0f, 43200, 120.0f, 64800, 380}, {24.0f, 43200, 10.0f, 41400, 20},
      {24.0f, 43200, 10.0f, 41409, 20},  {24.0f, 43200, 10.0f, 41410, 21},  {24.0f, 43200, 10.0f, 45000, 380},
      {24.0f, 600, 10.0f, 0, 20},        {24.0f, 600, 10.0f, 600, 80},      {24.0f, 600, 10.0f, 3600, 380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x" << c.scale << " t=" << c.time);
    auto bar = MakeBar(400, c.scale, c.current);
    EXPECT_DOUBLE_EQ(bar->PixelTime(), c.pixelTime);
    EXPECT_EQ(bar->TimeToX(c.time), c.x);
  }
}

namespace {
// The result points into the vector passed in, so the caller must keep the ticks in a variable
// while using it.
const TZRTimebarTick* FindTick(const std::vector<TZRTimebarTick>& ticks, int t) {
  for (const TZRTimebarTick& tick : ticks)
    if (tick.Time == t) return &tick;
  return nullptr;
}
}  // namespace

TEST(Timebar, TickStepAndLabelsChosenPerZoom) {
  // For each width and zoom: the step, then the label (or "-" for an
  // unlabelled tick, nothing for no tick at all) at a half-hour and at a
  // quarter-hour inside the window, and the quarter tick's top end.
  struct Case {
    int width;
    float scale;
    int step;
    const char* half;
    const char* quarter;
    int quarterTop;
  } cases[] = {
      {600, 1.0f, 1800, "-", nullptr, 0},  // the whole day: hours labelled, half-hours not
      {400, 1.0f, 1800, "-", nullptr, 0},      {200, 1.0f, 3600, nullptr, nullptr, 0},
      {600, 4.0f, 300, "-", "-", 35},  // 900 s with a step of 180 or more: a plain tick
      {800, 4.0f, 180, "11:30", "-", 35},      {400, 24.0f, 120, "11:30", nullptr, 0},
      {1000, 12.0f, 60, "11:30", "11:45", 30}, {1000, 24.0f, 30, "11:30", "11:45", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " x" << c.scale);
    auto bar = MakeBar(c.width, c.scale);
    const auto ticks = bar->Ticks();
    EXPECT_EQ(bar->BLT(), c.step);

    const TZRTimebarTick* hour = FindTick(ticks, 43200);
    // The pointer is used right below, so a missing tick has to end the test here. The ASSERT
    // inside the lambda ends only the lambda.
    ASSERT_NE(hour, nullptr);
    EXPECT_EQ(hour->Label, "12:00");
    EXPECT_EQ(hour->Y1, 25);
    EXPECT_EQ(hour->Y2, kH - 30);
    EXPECT_EQ(hour->X, bar->TimeToX(43200));

    // label: nullptr for no tick at the time, "-" for a tick without a label.
    auto expectTick = [&](int t, const char* label, int top) {
      SCOPED_TRACE(t);
      const TZRTimebarTick* tick = FindTick(ticks, t);
      if (!label) {
        EXPECT_EQ(tick, nullptr);
        return;
      }
      ASSERT_NE(tick, nullptr);
      EXPECT_EQ(tick->Label, std::string(label) == "-" ? QString() : QString(label));
      EXPECT_EQ(tick->Y1, top);
      // Ticks shrink at both ends as they get less important. With H = 100 a top of 30 ends at 65
      // and a top of 35 at 60.
      EXPECT_EQ(tick->Y2, kH - (top + 5));
    };
    // 41400 is 11:30 and 42300 is 11:45, both inside the window for every case in the table.
    expectTick(41400, c.half, 30);
    expectTick(42300, c.quarter, c.quarterTop);
  }
}

TEST(Timebar, WholeDayAtWidth600HasEveryHourLabelledAndBareHalfHours) {
  auto bar = MakeBar(600);
  const auto ticks = bar->Ticks();
  ASSERT_EQ(ticks.size(), 49u);  // 00:00 .. 24:00 in half hours
  EXPECT_EQ(ticks[0], (TZRTimebarTick{0, 20, 25, 70, 6, "00:00"}));
  // The track is 560 px wide, so 1800 s is 11.67 px, truncated to 11: x = 31. A label starts 14 px
  // left of its tick, here at 17.
  EXPECT_EQ(ticks[1], (TZRTimebarTick{1800, 31, 30, 65, 17, ""}));
  EXPECT_EQ(ticks[48].Label, "24:00");
  for (const TZRTimebarTick& t : ticks) EXPECT_EQ(t.Label.isEmpty(), t.Time % 3600 != 0) << t.Time;
  // A plain quarter tick, from 35 to H - 40, when the step is not a
  // multiple of 900.
  auto fine = MakeBar(400, 24.0f);
  const auto fineTicks = fine->Ticks();
  // 41520 is 11:32, a multiple of the 120 s step but not of 900.
  const TZRTimebarTick* plain = FindTick(fineTicks, 41520);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Y1, 35);
  EXPECT_EQ(plain->Y2, kH - 40);
  EXPECT_TRUE(plain->Label.isEmpty());
}

TEST(Timebar, LabelsNeverRunTogether) {
  struct Case {
    int width;
    float scale;
  };
  const Case cases[] = {{300, 1.0f}, {600, 1.0f}, {1200, 1.0f}, {2400, 1.0f}, {400, 24.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x" + std::to_string(c.scale));
    auto bar = MakeBar(c.width, c.scale);
    const auto shown = bar->ShownLabels();
    // front() is called further down, which needs at least one label.
    ASSERT_FALSE(shown.empty());
    for (size_t i = 1; i < shown.size(); ++i) {
      // A label ends at its left edge plus its drawn width. Measuring through the bar keeps the
      // test independent of the font in use.
      const int end = shown[i - 1].LabelX + bar->LabelWidth(shown[i - 1].Label);
      EXPECT_GE(shown[i].LabelX - end, TZRTimebar::kLabelGap) << shown[i].Label.toStdString();
    }
    // The labels written are the ticks' own, in order, the first one always.
    const auto ticks = bar->Ticks();
    auto first = std::find_if(ticks.begin(), ticks.end(), [](const TZRTimebarTick& t) { return !t.Label.isEmpty(); });
    ASSERT_NE(first, ticks.end());
    EXPECT_EQ(shown.front(), *first);
    for (const TZRTimebarTick& t : shown) EXPECT_NE(FindTick(ticks, t.Time), nullptr);
  }
  // Wide enough, every hour keeps its label.
  auto wide = MakeBar(2400);
  // Twenty-five labels are 00:00 to 24:00, both ends counted.
  EXPECT_EQ(wide->ShownLabels().size(), 25u);
}

TEST(Timebar, TicksStartAtTheFirstStepMultipleInsideTheWindow) {
  // Width 400 at 24x, window moved to 41405 .. 45005: the first multiple of
  // the 120 s step is 41520, 115 s (11.5 px, truncated to 11) in.
  auto bar = MakeBar(400, 24.0f);
  // 45005 is 5 s past the window's end at 45000, so the window moves by just those 5 s and ends at
  // the marker.
  bar->SetCurrentTime(45005);
  ExpectWindow(*bar, {41405, 45005, 45005});
  const auto ticks = bar->Ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks[0].Time, 41520);
  EXPECT_EQ(ticks[0].X, 31);
  EXPECT_EQ(ticks[0].LabelX, 17);
  EXPECT_EQ(ticks[1].Time, 41640);
  // 41640 is 235 s into the window, 23.5 px, truncated to 23. Each position is truncated from the
  // window's start, so rounding does not add up from tick to tick.
  EXPECT_EQ(ticks[1].X, 43);
}

TEST(Timebar, NoStepFitsOnANarrowBarAndThePreviousOneStays) {
  auto bar = MakeBar(600);
  EXPECT_EQ(bar->BLT(), 1800);
  bar->resize(100, kH);  // a 60 px track: even hours would be 2.5 px apart
  const auto ticks = bar->Ticks();
  EXPECT_EQ(bar->BLT(), 1800);
  // Lines are truncated one by one: the second is at 20 + 6 = 26, and the tenth, 59.4 px in, at
  // 79.
  ASSERT_EQ(ticks.size(), 10u);  // Trunc(60 / 6.6) + 1 lines at 6.6 px
  EXPECT_EQ(ticks[1].X, 26);
  EXPECT_EQ(ticks[9].X, 79);
}

TEST(Timebar, CurrentTimeSetterMovesTheWindowOnlyWhenTheMarkerLeavesIt) {
  // Values outside 0 to 86400 are ignored. A marker inside the window leaves it in place. One past
  // the end becomes the new end, 50000 giving 46400 to 50000, and one before the start becomes the
  // new start.
  struct Case {
    float scale;
    int value;
    Window after;
  } cases[] = {
      {1.0f, 86401, {0, 86400, 43200}},  {1.0f, -1, {0, 86400, 43200}},         {1.0f, 86400, {0, 86400, 86400}},
      {1.0f, 0, {0, 86400, 0}},          {24.0f, 42000, {41400, 45000, 42000}}, {24.0f, 50000, {46400, 50000, 50000}},
      {24.0f, 1000, {1000, 4600, 1000}}, {24.0f, 86400, {82800, 86400, 86400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x" << c.scale << " v=" << c.value);
    auto bar = MakeBar(400, c.scale);
    bar->SetCurrentTime(c.value);
    ExpectWindow(*bar, c.after);
  }
}

TEST(Timebar, StartAndEndSettersKeepTheSpanAndRecentreALostMarker) {
  // The span here is 3600 s. Start 42000 moves the end to 45600 and the marker at 43200 is still
  // inside, so it stays. Start 50000 leaves the marker behind, and it goes to the middle, 51800.
  // Values outside the day change nothing.
  struct Case {
    bool start;
    int value;
    Window after;
  } cases[] = {
      {true, 42000, {42000, 45600, 43200}},  {true, 50000, {50000, 53600, 51800}},
      {true, -1, {41400, 45000, 43200}},     {true, 86401, {41400, 45000, 43200}},
      {false, 44000, {40400, 44000, 43200}}, {false, 40000, {36400, 40000, 38200}},
      {false, -1, {41400, 45000, 43200}},    {false, 86401, {41400, 45000, 43200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.start ? "start " : "end ") << c.value);
    auto bar = MakeBar(400, 24.0f);
    if (c.start)
      bar->SetStartTime(c.value);
    else
      bar->SetEndTime(c.value);
    ExpectWindow(*bar, c.after);
  }
}

TEST(Timebar, PressInTheBandDragsOnTheMarkerAndPansElsewhere) {
  // Width 400, whole day: the marker is at x = 200; the band is 20 < y < 90.
  struct Case {
    int x, y;
    bool drag, pan;
  } cases[] = {
      {200, 50, true, false},  {202, 50, true, false},  {198, 50, true, false},  {203, 50, false, true},
      {197, 50, false, true},  {300, 50, false, true},  {200, 21, true, false},  {200, 89, true, false},
      {200, 20, false, false}, {200, 90, false, false}, {300, 20, false, false}, {300, 95, false, false},
  };
  // The bars become children of this widget. Each one is destroyed at the end of its round, which
  // also takes it off the parent's list, so the parent never deletes it a second time.
  QWidget parent;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    auto bar = MakeBar(400);
    bar->setParent(&parent);
    Press(bar.get(), c.x, c.y);
    EXPECT_EQ(bar->IsDragging(), c.drag);
    EXPECT_EQ(bar->IsPanning(), c.pan);
    // The bar sets the cursor on its parent, not on itself, so that is where the test looks.
    EXPECT_EQ(parent.cursor().shape() == Qt::PointingHandCursor, c.drag || c.pan);
    Release(bar.get(), c.x, c.y);
    EXPECT_FALSE(bar->IsDragging() || bar->IsPanning());
    EXPECT_EQ(parent.cursor().shape(), Qt::ArrowCursor);
  }
}

TEST(Timebar, DragAndPanRaiseTheChangeOnlyWhenTheyEndAtANewTime) {
  // A drag moves the marker by pixels times seconds per pixel: 10 px at 240 s is 2400 s, from
  // 43200 to 45600. A pan moves window and marker together, against the mouse: 10 px left at 10 s
  // shows 100 s later. At 2x a pull of 300 px would be 36000 s, but the window reaches the day's
  // start after 21600 s, and the marker moves by the same 21600 s.
  struct Case {
    const char* name;
    float scale;
    int pressX;
    std::vector<int> moves;
    Window after;
    std::optional<uint32_t> event;
  } cases[] = {
      // Whole day at width 400: 240 s per pixel, marker at x = 200.
      {"click on the marker", 1.0f, 200, {}, {0, 86400, 43200}, std::nullopt},
      {"drag right", 1.0f, 200, {210}, {0, 86400, 45600}, 45600u},
      {"drag left", 1.0f, 200, {195}, {0, 86400, 42000}, 42000u},
      {"drag out and back", 1.0f, 200, {210, 200}, {0, 86400, 43200}, std::nullopt},
      {"drag past the end", 1.0f, 200, {500}, {0, 86400, 86400}, 86400u},
      {"drag past the start", 1.0f, 200, {-300}, {0, 86400, 0}, 0u},
      {"pan the whole day", 1.0f, 100, {300}, {0, 86400, 43200}, std::nullopt},
      // 24x: 10 s per pixel, window 41400 .. 45000.
      {"pan later", 24.0f, 100, {90}, {41500, 45100, 43300}, 43300u},
      {"pan earlier", 24.0f, 100, {110, 120}, {41200, 44800, 43000}, 43000u},
      {"click on the track", 24.0f, 100, {}, {41400, 45000, 43200}, std::nullopt},
      // 2x: 120 s per pixel, window 21600 .. 64800; pans stop at the day's ends.
      {"pan to the start", 2.0f, 100, {400}, {0, 43200, 21600}, 21600u},
      {"pan to the end", 2.0f, 300, {0}, {43200, 86400, 64800}, 64800u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bar = MakeBar(400, c.scale);
    std::vector<uint32_t> raised;
    bar->OnCurrentTimeChange = [&](TZRTimebar* sender, uint32_t t) {
      EXPECT_EQ(sender, bar.get());
      raised.push_back(t);
    };
    Press(bar.get(), c.pressX, 50);
    int last = c.pressX;
    // The assignment remembers the last position, so that the release happens where the final move
    // ended and adds no movement of its own.
    for (int x : c.moves) Move(bar.get(), last = x, 50);
    Release(bar.get(), last, 50);
    ExpectWindow(*bar, c.after);
    if (c.event)
      EXPECT_EQ(raised, std::vector<uint32_t>{*c.event});
    else
      EXPECT_TRUE(raised.empty());
  }
}

TEST(Timebar, AMarkerNoteShowsInPlaceOfTheTimeUntilADragOrPan) {
  struct Case {
    const char* name;
    int x, y;
    bool noteStays;
  } cases[] = {
      {"drag the marker", 200, 50, false},
      {"pan the track", 300, 50, false},
      {"press above the band", 200, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bar = MakeBar(400);
    EXPECT_EQ(bar->MarkerLabel(), QStringLiteral("12:00:00"));
    bar->SetMarkerNote(QStringLiteral("已停止"));
    EXPECT_EQ(bar->MarkerLabel(), QStringLiteral("已停止"));
    Press(bar.get(), c.x, c.y);
    // The note goes at the press itself, before any move. A press outside the band starts nothing
    // and so leaves it.
    EXPECT_EQ(bar->MarkerLabel(), c.noteStays ? QStringLiteral("已停止") : QStringLiteral("12:00:00"));
    Release(bar.get(), c.x, c.y);
  }
}

// The label above the marker, white text on blue: its white pixels.
int LabelInk(const QImage& img) {
  int white = 0;
  for (int y = 5; y < 19; ++y)
    for (int x = 0; x < img.width(); ++x) white += At(img, x, y) == Rgb(255, 255, 255);
  return white;
}

TEST(TimebarRender, AMarkerNoteShowsWholeWhereverTheMarkerIs) {
  const QString note = QStringLiteral("回放已停止");
  auto middle = MakeBar(400);
  middle->SetMarkerNote(note);
  const int ink = LabelInk(Render(*middle));
  // Without this check a label that is not drawn at all would pass below, as 0 equals 0.
  EXPECT_GT(ink, 20);
  for (int at : {0, 86400}) {
    SCOPED_TRACE(at);
    auto edge = MakeBar(400, 1.0f, at);
    edge->SetMarkerNote(note);
    // The same amount of ink as in the middle means that nothing of the note was cut off at either
    // end of the bar.
    EXPECT_EQ(LabelInk(Render(*edge)), ink);
  }
}

TEST(Timebar, MarkerSetterIsIgnoredDuringADragAndAClickOutsideTheBandRaisesNothing) {
  auto bar = MakeBar(400);
  int raised = 0;
  bar->OnCurrentTimeChange = [&](TZRTimebar*, uint32_t) { ++raised; };
  Press(bar.get(), 200, 50);
  // While the user holds the marker, a position set from code must not pull it away.
  bar->SetCurrentTime(1000);
  EXPECT_EQ(bar->CurrentTime(), 43200);
  Release(bar.get(), 200, 50);
  bar->SetCurrentTime(1000);
  EXPECT_EQ(bar->CurrentTime(), 1000);
  // Playback moved the marker since the last press in the band: a click on
  // the label row, and one on the track edge, must not report that as a move.
  Press(bar.get(), 300, 95);
  Release(bar.get(), 300, 95);
  Press(bar.get(), 300, 20);
  Release(bar.get(), 300, 20);
  EXPECT_EQ(raised, 0);
}

TEST(Timebar, UserMouseHandlersReplaceTheBuiltInOnes) {
  auto bar = MakeBar(400);
  int downs = 0;
  // A handler set by the user runs instead of the built-in one, so this press on the marker starts
  // no drag and the move after it has no effect.
  bar->OnMouseDown = [&](TZRTimebar*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ++downs; };
  // An empty handler switches the built-in action off, here the wheel zoom.
  bar->OnMouseWheel = nullptr;
  Press(bar.get(), 200, 50);
  Move(bar.get(), 210, 50);
  Release(bar.get(), 210, 50);
  Wheel(bar.get(), -120);
  EXPECT_EQ(downs, 1);
  ExpectWindow(*bar, {0, 86400, 43200});
  EXPECT_EQ(bar->viewScale(), 1.0f);
}

TEST(Timebar, BarWithNoTrackPaintsAndIgnoresTheMouse) {
  // The margins take 40 px, so width 40 leaves a track of 0 px and 30 a negative one. Seconds per
  // pixel have no meaning there.
  for (int width : {40, 30, 0}) {
    SCOPED_TRACE(width);
    auto bar = MakeBar(width);
    bar->AddTimeBlock(kDay, kDay + 3600, rtTime);
    EXPECT_TRUE(bar->Ticks().empty());
    EXPECT_FALSE(bar->BlockRect(*bar->TimeBlock().begin()->second).has_value());
    // A bar of width 0 has no pixels to read, so only the others are rendered.
    if (width > 0) {
      const QImage img = Render(*bar);
      EXPECT_EQ(At(img, width / 2, 2), kControl);
    }
    Press(bar.get(), width / 2, 50);
    Move(bar.get(), width / 2 + 10, 50);
    Release(bar.get(), width / 2 + 10, 50);
    EXPECT_FALSE(bar->IsDragging() || bar->IsPanning());
    ExpectWindow(*bar, {0, 86400, 43200});
  }
}

TEST(TimebarBlocks, AddedBlocksAreKeyedByStartAndPlacedOnTheLocalDay) {
  // The second of the local day is start plus offset, wrapped into 0 to 86399. 80000 + 28800 is
  // 108800, less 86400 is 22400. 100 - 19800 is -19700, which has to wrap upwards to 66700 and not
  // stay negative.
  struct Case {
    int64_t offset;
    uint32_t start, end;
    uint32_t starTime, endTime;
  } cases[] = {
      {0, kDay + 80000, kDay + 80600, 80000, 80600},
      {28800, kDay + 80000, kDay + 80600, 22400, 23000},   // 8 h east: past midnight
      {-19800, kDay + 80000, kDay + 80600, 60200, 60800},  // 5 h 30 min west
      {-19800, 100, 200, 66700, 66800},                    // before 1970 locally
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.start);
    TZRTimebar bar;
    bar.SetUTCOffsetSource([&] { return c.offset; });
    bar.AddTimeBlock(c.start, c.end, rtHuman);
    ASSERT_EQ(bar.TimeBlock().size(), 1u);
    const auto& [key, block] = *bar.TimeBlock().begin();
    EXPECT_EQ(key, std::to_string(c.start));
    EXPECT_EQ(block->UTCStartTime(), c.start);
    EXPECT_EQ(block->UTCEndTime(), c.end);
    EXPECT_EQ(block->StarTime(), c.starTime);
    EXPECT_EQ(block->EndTime(), c.endTime);
    EXPECT_EQ(block->RecordType(), rtHuman);
  }
}

TEST(TimebarBlocks, TheDefaultOffsetIsTheLocalZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  TZRTimebar bar;
  bar.AddTimeBlock(kDay + 80000, kDay + 80600, rtTime);
  // EXPECT lets the test go on after a failure, so the zone is put back below in either case.
  EXPECT_EQ(bar.TimeBlock().begin()->second->StarTime(), 22400u);
  // A variable that was not set is removed again, as an empty TZ is not the same as none. tzset
  // makes the C library read the change.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(TimebarBlocks, SecondBlockWithTheSameStartIsDroppedAndClearEmptiesTheList) {
  auto bar = MakeBar(400);
  bar->AddTimeBlock(kDay + 7200, kDay + 9000, rtMD);
  bar->AddTimeBlock(kDay + 7200, kDay + 10800, rtTime);
  bar->AddTimeBlock(kDay + 3600, kDay + 4000, rtTime);
  ASSERT_EQ(bar->TimeBlock().size(), 2u);
  // The first block with a given start is kept whole; the later one changes neither its type nor
  // its end.
  const TZRTimeBlock& kept = *bar->TimeBlock().at(std::to_string(kDay + 7200));
  EXPECT_EQ(kept.RecordType(), rtMD);
  EXPECT_EQ(kept.UTCEndTime(), kDay + 9000);
  // The keys are text, so the list is in text order. That equals time order here because both
  // starts have ten digits.
  EXPECT_EQ(bar->TimeBlock().begin()->first, std::to_string(kDay + 3600));
  bar->CleartimeBlock();
  EXPECT_TRUE(bar->TimeBlock().empty());
}

TEST(TimebarRender, BackgroundTrackMarkerAndColouredBlocks) {
  // Width 400, whole day: 240 s per pixel.
  auto bar = MakeBar(400);
  // A block's edge is 20 plus its seconds divided by 240: 7200 s gives x = 50 and 14400 s gives
  // 80.
  bar->AddTimeBlock(kDay + 2 * 3600, kDay + 4 * 3600, rtTime);     // x 50 .. 80
  bar->AddTimeBlock(kDay + 6 * 3600, kDay + 8 * 3600, rtMD);       // x 110 .. 140
  bar->AddTimeBlock(kDay + 10 * 3600, kDay + 11 * 3600, rtFace);   // black
  bar->AddTimeBlock(kDay + 14 * 3600, kDay + 15 * 3600, rtHuman);  // x 230 .. 245
  // Overlap: the later start is painted over the earlier block.
  bar->AddTimeBlock(kDay + 16 * 3600, kDay + 20 * 3600, rtTime);
  bar->AddTimeBlock(kDay + 17 * 3600, kDay + 18 * 3600, rtMD);
  // 23:50 to 00:20 of the next day: from 23:50 to the right end of the track.
  bar->AddTimeBlock(kDay + 85800, kDay + 86400 + 1200, rtMD);
  const QImage img = Render(*bar);

  // Each edge is checked by a pixel on either side of it, so a shift by one pixel shows up. Most
  // block samples are at y = 27 and lie beside the hour ticks, which are drawn over the blocks.
  struct Px {
    int x, y;
    QColor colour;
  } pixels[] = {
      // The control, and the track (10, 20) .. (W - 10, H - 25) on it.
      {2, 2, kControl},
      {9, 20, kControl},
      {10, 20, kTrack},
      {389, 74, kTrack},
      {390, 74, kControl},
      {389, 75, kControl},
      // 02:00 - 04:00 covers x 50 .. 80 (both hour ticks) and y 25 .. 69.
      {49, 27, kTrack},
      {51, 27, kTeal},
      {79, 27, kTeal},
      {81, 27, kTrack},
      {51, 24, kTrack},
      {51, 69, kTeal},
      {51, 70, kTrack},
      {120, 50, kDarkRed},
      {175, 27, kBlack},
      {235, 27, kGreen},
      {265, 27, kTeal},
      {280, 27, kDarkRed},
      {310, 27, kTeal},
      // Past midnight: 23:50 is x 377, the track ends at 380 (the 24:00 tick).
      {376, 27, kTrack},
      {377, 27, kDarkRed},
      {379, 27, kDarkRed},
      {381, 27, kTrack},
      {22, 27, kTrack},
      // Hour ticks over the blocks; the marker's I-beam over everything.
      {20, 50, kTick},
      {80, 50, kTick},
      {200, 50, kTick},
      {199, 50, kBlue},
      {201, 50, kBlue},
      {196, 20, kBlue},
      {204, 80, kBlue},
      {200, 77, kControl},
  };
  for (const Px& p : pixels) EXPECT_EQ(At(img, p.x, p.y), p.colour) << "(" << p.x << ", " << p.y << ")";

  // The marker's time sits above it, white on blue.
  int white = 0, blue = 0;
  for (int y = 5; y < 19; ++y)
    for (int x = 170; x < 240; ++x) {
      const QColor c = At(img, x, y);
      white += c == Rgb(255, 255, 255);
      blue += c == kBlue;
    }
  // The exact counts depend on the font, so the limits only prove that there is text and a blue
  // ground behind it.
  EXPECT_GT(white, 10);
  EXPECT_GT(blue, 50);
}

TEST(TimebarRender, BlocksAreCutToTheTrackWhenZoomedIn) {
  // Width 400 at 24x: 41400 .. 45000, 10 s per pixel.
  auto bar = MakeBar(400, 24.0f);
  bar->AddTimeBlock(kDay + 36000, kDay + 39600, rtMD);     // 10:00 - 11:00, left of the window
  // The end, 42000, is 600 s into the window, so the block ends at x = 20 + 60 = 80.
  bar->AddTimeBlock(kDay + 39600, kDay + 42000, rtTime);   // 11:00 - 11:40, cut at the left
  // The start, 44400, is 3000 s in, at x = 320, and the block is painted up to the track's end at
  // 380.
  bar->AddTimeBlock(kDay + 44400, kDay + 48000, rtHuman);  // 12:20 - 13:20, cut at the right
  bar->AddTimeBlock(kDay + 48600, kDay + 50400, rtMD);     // 13:30 - 14:00, right of the window
  const QImage img = Render(*bar);
  struct Px {
    int x;
    QColor colour;
  } row[] = {{19, kTrack},  {21, kTeal},   {80, kTeal},   {81, kTrack},
             {319, kTrack}, {320, kGreen}, {379, kGreen}, {380, kTrack}};
  for (const Px& p : row) EXPECT_EQ(At(img, p.x, 27), p.colour) << p.x;
  // Dark red is used only by the two blocks outside the window, so a single such pixel anywhere
  // means one was painted.
  int red = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) red += At(img, x, y) == kDarkRed;
  EXPECT_EQ(red, 0);
}

TEST(Timebar, PointerOverTheBarLendsTheFocusToItsParentUntilItLeaves) {
  QWidget window;
  QWidget page(&window);
  page.setFocusPolicy(Qt::StrongFocus);
  QWidget editor(&window);
  editor.setFocusPolicy(Qt::StrongFocus);
  // The widgets are declared from the outside in, so they are destroyed from the inside out and no
  // parent deletes a child that lives on the stack.
  TZRTimebar bar(&page);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  editor.setFocus();
  // Some platform plugins never make a window active. Without focus on the editor to begin with,
  // the checks below would prove nothing.
  if (QApplication::focusWidget() != &editor) GTEST_SKIP() << "no focus on this platform";

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&bar, &enter);
  EXPECT_EQ(QApplication::focusWidget(), &page);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&bar, &leave);
  // The focus goes back to the widget that had it before the pointer came, not merely away from
  // the page.
  EXPECT_EQ(QApplication::focusWidget(), &editor);
}
