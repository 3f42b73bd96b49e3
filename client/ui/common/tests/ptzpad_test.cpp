// The PTZ pad: its hot spots, its arrows, and what the mouse on it and on its
// zoom buttons reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>

#include <string>
#include <vector>

#include "ptzpad.h"

using namespace tessel;

namespace {

// What a pad reported, in order: "enter 2", "exit 2", "press 2", "release 0", ...
struct Recorder {
  std::vector<std::string> events;
  void Attach(TPtzPad& pad) {
    auto log = [this](const char* what) {
      return [this, what](int id) { events.push_back(std::string(what) + " " + std::to_string(id)); };
    };
    pad.OnHotSpotEnter = log("enter");
    pad.OnHotSpotExit = log("exit");
    pad.OnPress = log("press");
    pad.OnRelease = log("release");
    pad.OnZoomPress = log("zoom");
    pad.OnZoomRelease = log("unzoom");
  }
};

void Mouse(QWidget& w, QEvent::Type type, QPoint at) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
  QMouseEvent e(type, at, w.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                type == QEvent::MouseMove ? Qt::MouseButtons(Qt::NoButton) : held, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

// A point inside each arrow's hot spot and one between them, in the picture.
const QPoint kUpAt(79, 10), kDownAt(79, 150), kLeftAt(10, 79), kRightAt(150, 79), kCentre(79, 79);

TEST(PtzPad, HotSpotsOfThePicture) {
  const std::pair<QPoint, int> cases[] = {
      {kUpAt, ptz::kUp},     {kDownAt, ptz::kDown},      {kLeftAt, ptz::kLeft},          {kRightAt, ptz::kRight},
      {kCentre, ptz::kNone}, {QPoint(2, 2), ptz::kNone}, {QPoint(157, 157), ptz::kNone},
  };
  for (const auto& [p, id] : cases) EXPECT_EQ(TPtzPad::HotSpotAt(p), id) << p.x() << "," << p.y();
  EXPECT_EQ(TPtzPad::HotSpotName(ptz::kUp).toStdString(), "Up");
  EXPECT_EQ(TPtzPad::HotSpotName(ptz::kNone).toStdString(), "");
}

TEST(PtzPad, PressOnAnArrowSendsItsDirectionAndReleaseStops) {
  const std::pair<QPoint, int> cases[] = {
      {kUpAt, ptz::kUp}, {kDownAt, ptz::kDown}, {kLeftAt, ptz::kLeft}, {kRightAt, ptz::kRight}};
  for (const auto& [at, command] : cases) {
    SCOPED_TRACE(command);
    TPtzPad pad;
    Recorder r;
    r.Attach(pad);
    Mouse(pad, QEvent::MouseMove, at);
    EXPECT_EQ(pad.Tag(), command);
    Mouse(pad, QEvent::MouseButtonPress, at);
    Mouse(pad, QEvent::MouseButtonRelease, at);
    const std::string c = std::to_string(command);
    EXPECT_EQ(r.events, (std::vector<std::string>{"enter " + c, "press " + c, "release " + c}));
  }
}

TEST(PtzPad, PressBetweenTheArrowsSendsNothingButReleaseIsReported) {
  TPtzPad pad;
  Recorder r;
  r.Attach(pad);
  Mouse(pad, QEvent::MouseMove, kCentre);
  Mouse(pad, QEvent::MouseButtonPress, kCentre);
  Mouse(pad, QEvent::MouseButtonRelease, kCentre);
  EXPECT_EQ(r.events, (std::vector<std::string>{"release 0"}));
}

// Dragging off the arrow before letting go still stops what the press
// started: the release reports the pressed direction, then the hover moves on.
TEST(PtzPad, ReleaseAfterDraggingOffReportsThePressedDirection) {
  TPtzPad pad;
  Recorder r;
  r.Attach(pad);
  Mouse(pad, QEvent::MouseButtonPress, kUpAt);
  Mouse(pad, QEvent::MouseMove, kRightAt);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&pad, &leave);
  EXPECT_EQ(pad.Tag(), ptz::kUp);
  Mouse(pad, QEvent::MouseButtonRelease, kCentre);
  EXPECT_EQ(pad.Tag(), ptz::kNone);
  EXPECT_EQ(r.events, (std::vector<std::string>{"enter 2", "press 2", "release 2", "exit 2"}));
}

TEST(PtzPad, HoverMovesTheTagFromSpotToSpotAndLeavingClearsIt) {
  TPtzPad pad;
  Recorder r;
  r.Attach(pad);
  Mouse(pad, QEvent::MouseMove, kUpAt);
  Mouse(pad, QEvent::MouseMove, kUpAt + QPoint(1, 1));  // same spot: nothing new
  Mouse(pad, QEvent::MouseMove, kRightAt);
  EXPECT_EQ(pad.Tag(), ptz::kRight);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&pad, &leave);
  EXPECT_EQ(pad.Tag(), ptz::kNone);
  EXPECT_EQ(r.events, (std::vector<std::string>{"enter 2", "exit 2", "enter 5", "exit 5"}));
}

TEST(PtzPad, StretchedPadFindsTheSpotsOfThePicture) {
  TPtzPad pad;
  pad.setFixedSize(316, 79);  // twice as wide, half as high
  EXPECT_EQ(pad.CommandAt(QPoint(158, 5)), ptz::kUp);
  EXPECT_EQ(pad.CommandAt(QPoint(300, 40)), ptz::kRight);
  EXPECT_EQ(pad.CommandAt(QPoint(158, 40)), ptz::kNone);
}

TEST(PtzPad, ZoomButtonsReportTheirCommands) {
  QWidget host;
  TPtzPad pad(&host);
  Recorder r;
  r.Attach(pad);
  QPushButton* in = pad.MakeZoomButton(ptz::kZoomIn, "in", &host);
  QPushButton* out = pad.MakeZoomButton(ptz::kZoomOut, "out", &host);
  EXPECT_EQ(in->property("Tag").toInt(), ptz::kZoomIn);
  for (QPushButton* b : {in, out}) {
    Mouse(*b, QEvent::MouseButtonPress, b->rect().center());
    Mouse(*b, QEvent::MouseButtonRelease, b->rect().center());
  }
  EXPECT_EQ(r.events, (std::vector<std::string>{"zoom 8", "unzoom 8", "zoom 9", "unzoom 9"}));
}

TEST(PtzPad, DrawsAnArrowPointingTowardsEachEdge) {
  TPtzPad pad;
  const QImage picture = pad.grab().toImage();
  ASSERT_EQ(picture.size(), QSize(158, 158));
  // Light pixels on the pad (inside its circle) at a distance from an edge.
  auto across = [&](int direction, int depth) {
    int n = 0;
    for (int i = 0; i < 158; ++i) {
      QPoint at;
      switch (direction) {
        case ptz::kUp: at = QPoint(i, depth); break;
        case ptz::kDown: at = QPoint(i, 157 - depth); break;
        case ptz::kLeft: at = QPoint(depth, i); break;
        default: at = QPoint(157 - depth, i); break;
      }
      const QPoint off = at - kCentre;
      if (off.x() * off.x() + off.y() * off.y() < 74 * 74 && qGray(picture.pixel(at)) > 160) ++n;
    }
    return n;
  };
  for (int direction : {ptz::kUp, ptz::kDown, ptz::kLeft, ptz::kRight}) {
    SCOPED_TRACE(direction);
    // Narrow at the edge it points to, wide towards the centre; nothing
    // from one edge to the other (no cross).
    EXPECT_GT(across(direction, 16), 0);
    EXPECT_LT(across(direction, 16), across(direction, 36));
    EXPECT_EQ(across(direction, 4), 0);
  }
}

}  // namespace
