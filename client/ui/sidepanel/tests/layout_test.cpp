// The side panel's layout around the wall: the splitter between the left
// panel and the wall moves the border between them.
#include <QApplication>
#include <QMouseEvent>

#include "panel_fixture.h"

namespace tessel::testing {
namespace {

class Layout : public PanelFixture {
 protected:
  // Drags the splitter sideways by dx pixels with the left button (the bar
  // keeps the mouse while it moves under it).
  void DragSplitter(int dx) {
    QWidget* bar = Panel().splmain;
    const QPoint from = bar->mapToGlobal(QPoint(bar->width() / 2, 100));
    auto send = [bar](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held) {
      QMouseEvent e(type, bar->mapFromGlobal(global), global, button, held, Qt::NoModifier);
      QApplication::sendEvent(bar, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(dx / 2, 3), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from + QPoint(dx, 0), Qt::LeftButton, Qt::NoButton);
    Process();
  }
};

TEST_F(Layout, TheSplitterMovesTheBorderBetweenTheLeftPanelAndTheWall) {
  struct Case {
    int dx;
    int left;  // the left panel's width afterwards; -1: as wide as it can be
  };
  // From the designed 249 pixels: wider, narrower, and beyond either end,
  // where each side keeps 20 pixels.
  const Case cases[] = {{100, 349}, {-150, 99}, {-1000, 20}, {5000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    Make();
    TfrmUI& p = Panel();
    p.ShowDataArea();
    window->pnlAll()->show();
    window->PlaceWall();
    window->SetScreen(2);
    Process();
    const int right = window->pnlAll()->geometry().right();
    DragSplitter(c.dx);
    const int left = c.left >= 0 ? c.left : p.width() - 8 - 20;
    EXPECT_EQ(p.pnlLeft->width(), left);
    EXPECT_EQ(p.splmain->x(), left);
    EXPECT_EQ(p.pnlcContainer->x(), left + 8);
    // The wall follows at once, its tiles laid out anew over its width.
    EXPECT_EQ(window->pnlAll()->x(), left + 8);
    EXPECT_EQ(window->pnlAll()->geometry().right(), right);
    const int wallWidth = window->pnlAll()->width();
    EXPECT_EQ(window->Video(1)->geometry().right(), window->pnlCon()->width() - 2);
    EXPECT_LE(window->Video(0)->width(), wallWidth / 2);
    window.reset();
  }
}

}  // namespace
}  // namespace tessel::testing
