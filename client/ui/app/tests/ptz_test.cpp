// Steering a camera's head with the mouse, end to end: the program as
// BuildProgram puts it together, the real SDK and the device simulator. Each
// arrow of the PTZ pad and each zoom button, on the side panel and on the
// pop-up window's control pane, moves the simulated head its way while held,
// and the release stops it.
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>

#include "program_fixture.h"
#include "ptzpad.h"
#include "unitdevcontrol.h"

namespace tessel::testing {
namespace {

using devsim::PtzPosition;

// One mouse event on a widget, as the window system delivers it.
void Mouse(QWidget* w, QEvent::Type type, QPoint at) {
  const bool move = type == QEvent::MouseMove;
  const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent e(type, at, w->mapToGlobal(at), move ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Where each arrow of the pad is, in its 158 x 158 picture.
QPoint ArrowAt(int command) {
  switch (command) {
    case ptz::kUp: return {79, 10};
    case ptz::kDown: return {79, 150};
    case ptz::kLeft: return {10, 79};
    default: return {150, 79};
  }
}

// A control of a PTZ surface under the operator's mouse: an arrow of the pad
// (hovered, then pressed) or a zoom button.
struct Surface {
  const char* name;
  TPtzPad* pad;
  QPushButton* zoomIn;
  QPushButton* zoomOut;

  void Press(int command, bool down) const {
    if (command == ptz::kZoomIn || command == ptz::kZoomOut) {
      QPushButton* b = command == ptz::kZoomIn ? zoomIn : zoomOut;
      Mouse(b, down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, b->rect().center());
      return;
    }
    const QPoint p = ArrowAt(command);
    const QPoint at(p.x() * pad->width() / TPtzPad::kPictureSide, p.y() * pad->height() / TPtzPad::kPictureSide);
    if (down) Mouse(pad, QEvent::MouseMove, at);
    Mouse(pad, down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at);
  }
};

// The page of a tab widget in front, as a click on its tab puts it.
void ShowTab(QWidget* page) {
  for (QWidget* w = page->parentWidget(); w; w = w->parentWidget())
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      tabs->setCurrentWidget(page);
      return;
    }
}

class PtzTest : public ProgramTest {
 protected:
  static constexpr char kCamera[] = "EXCL01";

  nlohmann::json Ptz() { return sim->stats(kCamera)["ptz"]; }
  PtzPosition Position() {
    const nlohmann::json at = Ptz()["position"][0];
    return {at["pan"].get<int>(), at["tilt"].get<int>(), at["zoom"].get<int>()};
  }

  // Each control of the surface in turn: held, it moves the head its way
  // and that way only; released, the head stops and stays.
  void SteerWith(const Surface& s) {
    struct Case {
      const char* name;
      int command;
      int PtzPosition::*axis;
      int way;
    } cases[] = {
        {"up", ptz::kUp, &PtzPosition::tilt, 1},          {"down", ptz::kDown, &PtzPosition::tilt, -1},
        {"left", ptz::kLeft, &PtzPosition::pan, -1},      {"right", ptz::kRight, &PtzPosition::pan, 1},
        {"zoom in", ptz::kZoomIn, &PtzPosition::zoom, 1}, {"zoom out", ptz::kZoomOut, &PtzPosition::zoom, -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + c.name);
      const PtzPosition from = Position();
      s.Press(c.command, true);
      EXPECT_TRUE(WaitFor([&] {
        const PtzPosition at = Position();
        return (at.*c.axis - from.*c.axis) * c.way >= 1;
      })) << "the head did not move";
      s.Press(c.command, false);
      ASSERT_TRUE(WaitFor([&] { return Ptz()["moving"][0] == 0; })) << "the head did not stop";
      const PtzPosition stopped = Position();
      PtzPosition others = stopped;
      others.*c.axis = from.*c.axis;
      EXPECT_TRUE(others == from) << "another axis moved";
      // It stays there while the camera sends a second of pictures more
      // (the head steps every 0.4 s while it moves).
      const uint64_t sent = sim->stats(kCamera)["frames_sent"].get<uint64_t>();
      ASSERT_TRUE(WaitFor([&] { return sim->stats(kCamera)["frames_sent"].get<uint64_t>() >= sent + 35; }));
      EXPECT_TRUE(Position() == stopped) << "the head moved on after the release";
    }
  }
};

TEST_F(PtzTest, SidePanelPadAndZoomButtonsSteerTheSelectedCamera) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam(kCamera);
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));
  ASSERT_EQ(window->Selected(), 0);
  ShowTab(Panel().imgPTZ->parentWidget());
  SteerWith({"side panel", Panel().imgPTZ, Panel().btnZoomIn, Panel().btnZoomOut});
}

TEST_F(PtzTest, ControlPanePadAndZoomButtonsSteerThePopupCamera) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam(kCamera);
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    ASSERT_TRUE(WaitFor([&] { return door->Device->IsOpenStream(); }));
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPTZ());
    SteerWith({"control pane", pane->imgPTZ(), pane->btnZoomIn(), pane->btnZoomOut()});
  });
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(modalRuns, 1);
}

}  // namespace
}  // namespace tessel::testing
