// The side panel's layout around the wall: the splitter between the left
// panel and the wall moves the border between them, and the PTZ pad below
// the trees follows the left panel's width.
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>

#include "ptzpad.h"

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

// The rectangle of a widget in another widget's coordinates.
QRect RectIn(const QWidget* w, const QWidget* in) {
  return QRect(in->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))), w->size());
}

TEST_F(Layout, ThePTZPadFollowsTheSplitter) {
  // Wider than designed, and narrower (as narrow as the trees' buttons let
  // the panel's contents be).
  for (int dx : {150, -60}) {
    SCOPED_TRACE(dx);
    Make();
    TfrmUI& p = Panel();
    p.ShowDataArea();
    window->pnlAll()->show();
    window->PlaceWall();
    Process();
    DragSplitter(dx);
    QWidget* tab = p.imgPTZ->parentWidget();
    ASSERT_TRUE(tab->isVisible());
    // What of the tab the left panel shows.
    const QRect room = tab->rect() & RectIn(p.pnlLeft, tab);
    EXPECT_GE(room.width(), p.pnlLeft->width() - 4);
    const QRect pad = RectIn(p.imgPTZ, tab), zoomIn = RectIn(p.btnZoomIn, tab), zoomOut = RectIn(p.btnZoomOut, tab);
    // The whole pad at its own size, centred, and both zoom buttons show.
    for (const QRect& r : {pad, zoomIn, zoomOut}) EXPECT_TRUE(room.contains(r)) << r.x() << "," << r.width();
    EXPECT_EQ(pad.size(), QSize(TPtzPad::kPictureSide, TPtzPad::kPictureSide));
    EXPECT_LE(std::abs(pad.left() - (room.width() - 1 - pad.right())), 1);
    // The zoom buttons at either edge, apart from each other.
    EXPECT_EQ(zoomIn.left(), room.width() - 1 - zoomOut.right());
    EXPECT_LT(zoomIn.right(), zoomOut.left());
    EXPECT_GT(zoomIn.width(), 20);
    window.reset();
  }
}

}  // namespace
}  // namespace tessel::testing
