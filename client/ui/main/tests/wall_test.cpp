// The wall: grid geometry, placement beside the side panel, the free-tile
// rule, selection, full screen, the repaint message and closing.
#include <gtest/gtest.h>

#include <QAction>
#include <QFrame>
#include <QMouseEvent>
#include <QTimer>

#include <set>

#include "mainwindow_fixture.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitzrmedia.h"
#include "wallgeometry.h"

namespace tessel {
namespace {

using testing::MainWindowFixture;

// ---------------------------------------------------------------- geometry

TEST(TileGeometry, KnownLayouts) {
  struct Case {
    int mode, width, height, index;
    TileGeometry expected;
  };
  const Case cases[] = {
      // 800 x 600, 3 x 3: W 796, H 596, w 265, h 198; the last column and
      // row take the remainders 1 and 2.
      {3, 800, 600, 0, {true, 1, 1, 265, 198}},
      {3, 800, 600, 1, {true, 267, 1, 265, 198}},
      {3, 800, 600, 2, {true, 533, 1, 266, 198}},
      {3, 800, 600, 4, {true, 267, 200, 265, 198}},
      {3, 800, 600, 8, {true, 533, 399, 266, 200}},
      {3, 800, 600, 9, {false, 0, 0, 0, 0}},
      {3, 800, 600, 63, {false, 0, 0, 0, 0}},
      // One tile: the whole panel less a 1-pixel margin.
      {1, 800, 600, 0, {true, 1, 1, 798, 598}},
      {1, 800, 600, 1, {false, 0, 0, 0, 0}},
      // 8 x 8 on 1663 x 1017: W 1654, H 1008, w 206 r 6, h 126 r 0.
      {8, 1663, 1017, 0, {true, 1, 1, 206, 126}},
      {8, 1663, 1017, 7, {true, 1450, 1, 212, 126}},
      {8, 1663, 1017, 63, {true, 1450, 890, 212, 126}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " per side, " << c.width << "x" << c.height << ", tile " << c.index);
    const TileGeometry g = TileGeometryFor(c.index, c.mode, c.width, c.height);
    EXPECT_EQ(g.visible, c.expected.visible);
    if (!g.visible) continue;
    EXPECT_EQ(g.left, c.expected.left);
    EXPECT_EQ(g.top, c.expected.top);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
  }
}

// Every layout 1..8 over several panel sizes tiles the panel exactly: 1-pixel
// margin and gaps, no overlap, nothing left over.
TEST(TileGeometry, EveryLayoutCoversThePanel) {
  const std::pair<int, int> sizes[] = {{800, 600}, {1024, 768}, {961, 581}, {1663, 1017}, {120, 90}};
  for (const auto& [width, height] : sizes) {
    for (int n = 1; n <= 8; ++n) {
      SCOPED_TRACE(::testing::Message() << n << " per side over " << width << "x" << height);
      for (int i = 0; i < kTileCount; ++i) {
        const TileGeometry g = TileGeometryFor(i, n, width, height);
        ASSERT_EQ(g.visible, i < n * n);
        if (!g.visible) continue;
        const int c = i % n;
        const int r = i / n;
        if (c == 0) {
          EXPECT_EQ(g.left, 1);
        }
        if (r == 0) {
          EXPECT_EQ(g.top, 1);
        }
        if (c + 1 < n) {
          EXPECT_EQ(TileGeometryFor(i + 1, n, width, height).left, g.left + g.width + 1);
        } else {
          EXPECT_EQ(g.left + g.width, width - 1);
        }
        if (r + 1 < n) {
          EXPECT_EQ(TileGeometryFor(i + n, n, width, height).top, g.top + g.height + 1);
        } else {
          EXPECT_EQ(g.top + g.height, height - 1);
        }
      }
    }
  }
}

TEST(WallGeometry, BesideTheSidePanelWithTruncatedSizes) {
  const WallGeometry g = WallGeometryFor(249, 8, 63, 56, 1218, 700);
  EXPECT_EQ(g.left, 257);
  EXPECT_EQ(g.top, 63);
  EXPECT_EQ(g.width, 961);
  EXPECT_EQ(g.height, 581);
  // Fractional sizes: the sum of the left widths is truncated, and each
  // height on its own.
  const WallGeometry f = WallGeometryFor(249.6, 8.6, 63.9, 56.9, 1218, 700);
  EXPECT_EQ(f.left, 258);
  EXPECT_EQ(f.top, 63);
  EXPECT_EQ(f.width, 960);
  EXPECT_EQ(f.height, 700 - 63 - 56);
}

TEST(FreeTileRule, Table) {
  struct Case {
    const char* what;
    int selected, mode;
    std::set<int> busy;
    int expected;
  };
  std::set<int> all;
  for (int i = 0; i < kTileCount; ++i) all.insert(i);
  std::set<int> allBut63 = all;
  allBut63.erase(63);
  const Case cases[] = {
      {"selected tile free", 4, 3, {0, 1}, 4},
      {"selected busy: first free shown tile", 0, 3, {0, 1, 2}, 3},
      {"all shown busy, hidden tile 10 free", 0, 2, {0, 1, 2, 3}, -1},
      {"3 x 3 all busy", 2, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1},
      {"hidden selected tile is not used", 10, 2, {}, 0},
      {"no layout yet", 0, 0, {}, -1},
      {"more than 8 per side shows all 64", 0, 9, allBut63, 63},
      {"8 x 8 all busy", 5, 8, all, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CanUseIndex(c.selected, c.mode, [&](int i) { return !c.busy.count(i); }), c.expected);
  }
}

// ---------------------------------------------------------------- the window

class WallTest : public MainWindowFixture {
 protected:
  // A shown window of the side panel's design size with the wall laid out:
  // the loading chain's last steps, as an account with few cameras runs them.
  TfrmMain& ShownWall(int mode) {
    TfrmMain& w = Make();
    w.resize(1218, 700);
    w.show();
    Process();
    w.SetScreen(mode);
    PostWindowMessage(&w, WM_GETDEVSTATUS, 0);
    Process();
    Process();
    return w;
  }

  static QImage Pixels(QWidget* w) { return w->grab().toImage(); }

  static void Click(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }

  TZRCamera camera;
};

TEST_F(WallTest, DataLoadedShowsTheWallBesideTheSidePanel) {
  TfrmMain& w = ShownWall(3);
  ASSERT_TRUE(w.pnlAll()->isVisible());
  EXPECT_EQ(w.pnlAll()->geometry(), QRect(257, 63, 961, 581));
  EXPECT_EQ(w.pnlCon()->geometry(), QRect(0, 0, 961, 581));
  EXPECT_TRUE(Panel().dataAreaShown);
  EXPECT_EQ(Panel().screenMode, 3);
  for (int i = 0; i < kTileCount; ++i) {
    const TileGeometry g = TileGeometryFor(i, 3, 961, 581);
    SCOPED_TRACE(i);
    EXPECT_EQ(w.Video(i)->isVisible(), g.visible);
    if (g.visible) {
      EXPECT_EQ(w.Video(i)->geometry(), QRect(g.left, g.top, g.width, g.height));
    }
  }
  // The wall follows the window's size.
  w.resize(1400, 800);
  Process();
  EXPECT_EQ(w.pnlAll()->geometry(), QRect(257, 63, 1400 - 257, 800 - 63 - 56));
  const TileGeometry last = TileGeometryFor(8, 3, 1400 - 257, 800 - 63 - 56);
  EXPECT_EQ(w.Video(8)->geometry(), QRect(last.left, last.top, last.width, last.height));
}

TEST_F(WallTest, LayoutBelowOneChangesNothing) {
  TfrmMain& w = ShownWall(2);
  w.SetScreen(0);
  w.SetScreen(-3);
  EXPECT_EQ(w.Mode(), 2);
  EXPECT_TRUE(w.Video(3)->isVisible());
  EXPECT_FALSE(w.Video(4)->isVisible());
}

TEST_F(WallTest, ClickSelectsTheTileAndDrawsItsFrame) {
  TfrmMain& w = ShownWall(3);
  EXPECT_EQ(w.Selected(), 0);
  EXPECT_TRUE(w.Video(0)->Selected());

  Click(w.Video(5));
  EXPECT_EQ(w.Selected(), 5);
  for (int i = 0; i < kTileCount; ++i) EXPECT_EQ(w.Video(i)->Selected(), i == 5) << i;
  EXPECT_FALSE(Panel().snapAudioEnabled);
  EXPECT_EQ(QColor(Pixels(w.Video(5)).pixel(1, 1)), QColor(Qt::red));
  EXPECT_NE(QColor(Pixels(w.Video(0)).pixel(1, 1)), QColor(Qt::red));

  // A tile that shows a camera enables the snapshot and listen buttons.
  w.FDD(7)->SetCamera(&camera);
  Click(w.Video(7));
  EXPECT_TRUE(Panel().snapAudioEnabled);
  EXPECT_FALSE(w.Video(5)->Selected());
  w.FDD(7)->SetCamera(nullptr);

  // A layout that hides the selected tile selects the first one: a hidden
  // tile shows no frame, and a camera placed there would play unseen.
  w.SetScreen(2);
  EXPECT_EQ(w.Selected(), 0);
  EXPECT_FALSE(w.Video(7)->isVisible());
  for (int i = 0; i < kTileCount; ++i) EXPECT_EQ(w.Video(i)->Selected(), i == 0) << i;
  EXPECT_EQ(QColor(Pixels(w.Video(0)).pixel(1, 1)), QColor(Qt::red));
  EXPECT_EQ(w.GetCanUseIndex(), 0);
  // One it keeps shown stays selected.
  Click(w.Video(3));
  w.SetScreen(4);
  EXPECT_EQ(w.Selected(), 3);
}

TEST_F(WallTest, FreeTileFollowsTheDecodersCameras) {
  TfrmMain& w = ShownWall(2);
  TZRCamera cams[4];
  w.FDD(0)->SetCamera(&cams[0]);
  EXPECT_EQ(w.GetCanUseIndex(), 1);
  for (int i = 1; i < 4; ++i) w.FDD(i)->SetCamera(&cams[i]);
  EXPECT_EQ(w.GetCanUseIndex(), -1);  // tile 10 is free but hidden
  w.SetScreen(3);
  EXPECT_EQ(w.GetCanUseIndex(), 4);
  for (int i = 0; i < 4; ++i) w.FDD(i)->SetCamera(nullptr);
}

TEST_F(WallTest, FullScreenTogglesAndEscapeLeavesIt) {
  TfrmMain& w = ShownWall(3);
  Click(w.Video(4));
  w.pmOptionsPopup();
  EXPECT_EQ(w.miFullscreen()->text(), QStringLiteral("进入全屏"));

  TraceCapture trace;
  w.FormKeyDown(27);  // outside full screen: only the trace line
  EXPECT_FALSE(w.IsFullScreen());
  EXPECT_TRUE(trace.Contains("key down ----- 27"));

  w.miFullscreen()->trigger();
  Process();
  EXPECT_TRUE(w.IsFullScreen());
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w.pnlAll()->geometry(), w.centralWidget()->rect());
  w.pmOptionsPopup();
  EXPECT_EQ(w.miFullscreen()->text(), QStringLiteral("退出全屏"));

  // Escape arrives as a key press of the window.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&w, &esc);
  Process();
  EXPECT_FALSE(w.IsFullScreen());
  EXPECT_FALSE(w.windowFlags() & Qt::FramelessWindowHint);
  const QRect client = w.centralWidget()->rect();
  EXPECT_EQ(w.pnlAll()->geometry(), QRect(257, 63, client.width() - 257, client.height() - 63 - 56));
  EXPECT_EQ(w.Selected(), 4);
  EXPECT_TRUE(w.Video(4)->Selected());
}

// The repaint drops the held picture of tiles left without a camera, of one
// or all; a tile that shows a camera (a tour's next group plays there) keeps
// its pictures.
TEST_F(WallTest, RepaintMessageDropsTheVideoOfOneTileOrAllLeftWithoutACamera) {
  TfrmMain& w = ShownWall(3);
  QImage green(64, 36, QImage::Format_RGB32);
  green.fill(Qt::green);
  TZRCamera playing;
  w.FDD(5)->SetCamera(&playing);
  for (int i : {3, 4, 5}) {
    QImage frame = green;
    w.Video(i)->Handle()->Present(frame);
    Pixels(w.Video(i));  // paints: the tile takes the picture
    ASSERT_TRUE(w.Video(i)->HasVideo());
  }
  const QPoint middle(w.Video(4)->width() / 2, w.Video(4)->height() / 2);
  EXPECT_EQ(QColor(Pixels(w.Video(4)).pixel(middle)), QColor(Qt::green));

  PostWindowMessage(&w, WM_REFRESHVIDEO, 5);
  PostWindowMessage(&w, WM_REFRESHVIDEO, 6);
  Process();
  EXPECT_FALSE(w.Video(4)->HasVideo());
  EXPECT_TRUE(w.Video(3)->HasVideo());
  EXPECT_TRUE(w.Video(5)->HasVideo());
  EXPECT_EQ(QColor(Pixels(w.Video(4)).pixel(middle)), QColor(Qt::black));  // the idle picture

  // Numbers outside 0..64 repaint nothing.
  PostWindowMessage(&w, WM_REFRESHVIDEO, 65);
  Process();
  EXPECT_TRUE(w.Video(3)->HasVideo());

  // The timer's one-shot repaint: all tiles.
  w.tmrRefreshVideo()->start();
  w.tmrRefreshVideoTimer();
  EXPECT_FALSE(w.tmrRefreshVideo()->isActive());
  Process();
  EXPECT_FALSE(w.Video(3)->HasVideo());
  EXPECT_TRUE(w.Video(5)->HasVideo());
  EXPECT_EQ(QColor(Pixels(w.Video(5)).pixel(middle)), QColor(Qt::green));
  w.FDD(5)->SetCamera(nullptr);
  EXPECT_EQ(killSelfCalls, 0);
}

TEST_F(WallTest, CloseEndsAtOnceOrAfterThePlainLoopStopped) {
  TfrmMain& w = ShownWall(3);
  w.close();
  EXPECT_EQ(killSelfCalls, 1);

  w.show();
  Process();
  Panel().plainLoopRunning = true;
  EXPECT_FALSE(w.close());
  EXPECT_EQ(killSelfCalls, 1);
  EXPECT_TRUE(w.WillClose());
  EXPECT_EQ(Panel().loopClicks, 1);
  // The loop's stop starts the repaint timer; its message closes again.
  w.tmrRefreshVideoTimer();
  Process();
  EXPECT_EQ(killSelfCalls, 2);
}

TEST_F(WallTest, DoubleClickHandsTheCameraToThePopupWindow) {
  TfrmMain& w = ShownWall(3);
  std::vector<TZRCamera*> shown;
  w.OnShowPopupVideo = [&](TZRCamera* c) { shown.push_back(c); };
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), w.Video(2)->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.Video(2), &dbl);
  EXPECT_TRUE(shown.empty());  // an empty tile opens nothing

  w.FDD(2)->SetCamera(&camera);
  QApplication::sendEvent(w.Video(2), &dbl);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], &camera);
  EXPECT_EQ(w.FDD(2)->Camera(), &camera);  // the tile keeps its camera
  w.FDD(2)->SetCamera(nullptr);
}

}  // namespace
}  // namespace tessel
