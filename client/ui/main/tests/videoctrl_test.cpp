// The video tile: tip and retry button placement, painting of the idle
// picture, the selection frame and the video, loading animation, retry.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "mainwindow_fixture.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zrcamera.h"

namespace tessel {
namespace {

// grab() renders the widget with its children off screen, so a tile needs no show() before its
// pixels are read.
QImage Pixels(QWidget* w) { return w->grab().toImage(); }

// A 2 x 2 idle picture with one colour per quarter.
QImage Quarters() {
  QImage img(2, 2, QImage::Format_RGB32);
  // Blue and green on top, yellow and white below: none equals the pure red of the selection
  // frame, so the two can't be confused in the checks.
  img.setPixel(0, 0, qRgb(0, 0, 255));
  img.setPixel(1, 0, qRgb(0, 255, 0));
  img.setPixel(0, 1, qRgb(255, 255, 0));
  img.setPixel(1, 1, qRgb(255, 255, 255));
  return img;
}

TEST(VideoCtrl, TipAndRetryButtonAreCentred) {
  // The odd size checks truncation: at 641 x 361 the button starts at x 280 and y 180. At 60 x 40
  // the tile is narrower than the button, whose left edge becomes -10, so it sticks out equally on
  // both sides.
  const QSize sizes[] = {{100, 100}, {320, 180}, {641, 361}, {60, 40}};
  for (const QSize& size : sizes) {
    for (auto type : {sbHibernate, sbServerLimited}) {
      SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height() << " tip " << type);
      TVideoCtrl tile;
      tile.InitCtrl();
      tile.resize(size);
      tile.SetShowTipsType(type);
      // The expected width is measured from the tile's own font and text, so the test holds
      // whatever font is installed.
      const int w = tile.Tips()->fontMetrics().horizontalAdvance(tile.Tips()->text());
      // The tip sits directly above the middle line and the button directly below it. In a 320 x
      // 180 tile the tip covers y 65 to 89 and the button starts at y 90.
      EXPECT_EQ(tile.Tips()->geometry(), QRect((size.width() - w) / 2, size.height() / 2 - 25, w, 25));
      EXPECT_EQ(tile.RetryButton()->geometry(), QRect((size.width() - 80) / 2, size.height() / 2, 80, 25));
    }
  }
}

TEST(VideoCtrl, ChangingTheTipWhileShownRecentresAtOnce) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.resize(400, 300);
  // isVisible() is true for a child only when its parent is shown too, so the visibility checks
  // need this.
  tile.show();
  tile.SetShowTipsType(sbHibernate);
  tile.SetShowTips(true);
  EXPECT_EQ(tile.Tips()->text(), QStringLiteral("摄像机已经休眠"));
  EXPECT_TRUE(tile.Tips()->isVisible());
  EXPECT_TRUE(tile.RetryButton()->isVisible());
  EXPECT_EQ(tile.RetryButton()->text(), QStringLiteral("重新连接"));
  const QRect before = tile.Tips()->geometry();

  tile.SetShowTipsType(sbServerLimited);
  EXPECT_EQ(tile.Tips()->text(), QStringLiteral("视频观看已经超过10分钟，需持续不间断查看视频，请联系供应商"));
  const int w = tile.Tips()->fontMetrics().horizontalAdvance(tile.Tips()->text());
  // The second text is much longer, so an unchanged rectangle would mean that the tip was not
  // placed anew.
  EXPECT_NE(tile.Tips()->geometry(), before);
  EXPECT_EQ(tile.Tips()->geometry(), QRect((400 - w) / 2, 125, w, 25));

  tile.SetShowTips(false);
  EXPECT_FALSE(tile.Tips()->isVisible());
  EXPECT_FALSE(tile.RetryButton()->isVisible());
}

TEST(VideoCtrl, UnselectedTilePaintsOnlyItsIdlePictureStretched) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.Picture() = Quarters();
  tile.resize(100, 80);
  const QImage img = Pixels(&tile);
  // Stretched to 100 x 80, the quarters meet at x 50 and y 40. The points lie well inside them,
  // and the two corners show that the picture reaches the edges.
  EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 255));
  EXPECT_EQ(img.pixel(1, 1), qRgb(0, 0, 255));
  EXPECT_EQ(img.pixel(90, 10), qRgb(0, 255, 0));
  EXPECT_EQ(img.pixel(10, 70), qRgb(255, 255, 0));
  EXPECT_EQ(img.pixel(99, 79), qRgb(255, 255, 255));
}

TEST(VideoCtrl, SelectedTileHasAOnePixelRedFrame) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.Picture() = Quarters();
  tile.resize(100, 80);
  tile.SetSelected(true);
  const QImage img = Pixels(&tile);
  const QRgb red = qRgb(255, 0, 0);
  // Top row 1 and left column 1, right column 99 and bottom row 79.
  for (QPoint p : {QPoint(1, 1), QPoint(50, 1), QPoint(1, 40), QPoint(99, 40), QPoint(50, 79), QPoint(99, 79)})
    EXPECT_EQ(img.pixel(p), red) << p.x() << "," << p.y();
  // Row 0 and column 0 lie outside the frame and keep the picture; the other points lie just
  // inside it. Together they catch a frame that is shifted or too thick.
  for (QPoint p : {QPoint(0, 0), QPoint(2, 2), QPoint(50, 0), QPoint(0, 40), QPoint(97, 40), QPoint(50, 77)})
    EXPECT_NE(img.pixel(p), red) << p.x() << "," << p.y();
  tile.SetSelected(false);
  EXPECT_NE(Pixels(&tile).pixel(1, 1), red);
}

TEST(VideoCtrl, VideoIsDrawnOverTheIdlePictureUntilInvalidated) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.Picture() = Quarters();
  tile.resize(100, 80);
  QImage frame(32, 18, QImage::Format_RGB32);
  frame.fill(qRgb(10, 200, 30));
  // The first grab paints the presented frame. Later grabs get no new one, so the video they show
  // must come from what the tile has kept.
  tile.Handle()->Present(frame);
  EXPECT_EQ(Pixels(&tile).pixel(10, 10), qRgb(10, 200, 30));
  // Repainted for another reason: the video stays.
  tile.SetSelected(true);
  EXPECT_EQ(Pixels(&tile).pixel(10, 10), qRgb(10, 200, 30));
  // The selection frame is drawn over the video as well.
  EXPECT_EQ(Pixels(&tile).pixel(1, 1), qRgb(255, 0, 0));
  tile.Invalidate();
  // With the video dropped, the blue quarter of the idle picture shows again.
  EXPECT_EQ(Pixels(&tile).pixel(10, 10), qRgb(0, 0, 255));
}

TEST(VideoCtrl, RepaintingPartOfAPlayingTileLeavesTheRestAsItWas) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.resize(320, 180);
  tile.SetShowTipsType(sbHibernate);
  tile.SetShowTips(true);
  QImage frame(64, 36, QImage::Format_RGB32);
  frame.fill(qRgb(10, 200, 30));
  tile.Handle()->Present(frame);
  // The whole tile, then only its left strip (clear of the centred tip and
  // button) with a newer picture, as the backing store gets them.
  QImage screen(tile.size(), QImage::Format_ARGB32_Premultiplied);
  screen.fill(Qt::black);
  tile.render(&screen);
  const QImage before = screen.copy();
  QImage newer(64, 36, QImage::Format_RGB32);
  newer.fill(qRgb(200, 20, 20));
  tile.Handle()->Present(newer);
  // The button starts at x (320 - 80) / 2 = 120, right of the strip. The tip's left edge depends
  // on the font, so both are asserted not to overlap it.
  const QRect strip(0, 0, 100, 180);
  ASSERT_FALSE(strip.intersects(tile.RetryButton()->geometry()));
  ASSERT_FALSE(strip.intersects(tile.Tips()->geometry()));
  // The newer picture is for the whole tile, but only the strip may be painted. Anything drawn
  // outside it would spoil pixels that are not being refreshed, such as those of the tip and
  // button.
  tile.render(&screen, QPoint(), QRegion(strip));
  // ASSERT stops at the first wrong pixel instead of reporting up to 57600 of them.
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(screen.pixel(x, y), strip.contains(x, y) ? qRgb(200, 20, 20) : before.pixel(x, y)) << x << "," << y;
  EXPECT_NE(before.pixel(tile.RetryButton()->geometry().center()), qRgb(10, 200, 30));  // the button was there
}

TEST(VideoCtrl, LoadingAnimationPlaysExactlyWhileShown) {
  TVideoCtrl tile;
  tile.InitCtrl();
  tile.resize(200, 100);
  tile.show();
  EXPECT_FALSE(tile.Loading()->isVisible());
  tile.SetShowLoading(true);
  EXPECT_TRUE(tile.ShowLoading());
  EXPECT_TRUE(tile.Loading()->isVisible());
  EXPECT_TRUE(tile.Loading()->Playing());
  EXPECT_EQ(tile.Loading()->geometry(), tile.rect());
  tile.resize(300, 150);
  // The animation has to follow a resize while it is showing, not just take its size when it is
  // started.
  EXPECT_EQ(tile.Loading()->geometry(), tile.rect());
  tile.SetShowLoading(false);
  EXPECT_FALSE(tile.Loading()->isVisible());
  EXPECT_FALSE(tile.Loading()->Playing());
}

TEST(VideoCtrl, RetryResumesTheCameraIntoTheChosenDecoder) {
  struct Case {
    TShowRetryButtonType tip;
    bool loading;
  };
  // Both tips resume the camera, but only the hibernate case is expected to show the loading
  // animation.
  for (const Case c : {Case{sbHibernate, true}, Case{sbServerLimited, false}}) {
    SCOPED_TRACE(c.tip);
    // The decoder and the camera are declared before the tile, so they outlive it; the tile is
    // given pointers to both.
    TZRDecoderDisplay dd(true);
    TZRCamera camera;
    TVideoCtrl tile;
    tile.InitCtrl();
    tile.SetCamera(&camera);
    std::vector<TShowRetryButtonType> asked;
    // The callback chooses the decoder for the retry. Recording each tip shows that it is asked
    // exactly once, with the tip that was set.
    tile.OnRetryDecoder = [&](TVideoCtrl*, TShowRetryButtonType tip) {
      asked.push_back(tip);
      return &dd;
    };
    tile.SetShowTipsType(c.tip);
    tile.SetShowTips(true);
    tile.RetryButton()->click();
    EXPECT_FALSE(tile.ShowTips());
    EXPECT_EQ(dd.Camera(), &camera);
    EXPECT_EQ(tile.ShowLoading(), c.loading);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.tip);
  }
}

class WallRetryTest : public testing::MainWindowFixture {};

TEST_F(WallRetryTest, ServerLimitedRetryGoesToThePopupDecoderWhileItIsVisible) {
  TfrmMain& w = Make();
  TZRDecoderDisplay popup(true);
  bool popupVisible = true;
  // The lambda reads popupVisible at each call, so the test can hide the popup later by changing
  // the flag. Null means that no popup is available.
  w.PopupDecoder = [&]() -> TZRDecoderDisplay* { return popupVisible ? &popup : nullptr; };
  TZRCamera camera;
  TVideoCtrl* tile = w.Video(3);
  tile->SetCamera(&camera);

  tile->SetShowTipsType(sbServerLimited);
  tile->RetryClick();
  EXPECT_EQ(popup.Camera(), &camera);
  EXPECT_EQ(w.FDD(3)->Camera(), nullptr);

  // Emptying the popup's decoder first lets the next check prove that a hibernate retry leaves it
  // alone, even while the popup is visible.
  popup.SetCamera(nullptr);
  tile->SetShowTipsType(sbHibernate);
  tile->RetryClick();
  EXPECT_EQ(popup.Camera(), nullptr);
  EXPECT_EQ(w.FDD(3)->Camera(), &camera);
  w.FDD(3)->SetCamera(nullptr);

  // Without a popup, the server-limited retry falls back to the tile's own decoder. That decoder
  // was emptied above, so a camera found in it comes from this retry.
  popupVisible = false;
  tile->SetShowTipsType(sbServerLimited);
  tile->RetryClick();
  EXPECT_EQ(w.FDD(3)->Camera(), &camera);
  // The camera is local to this test, so the window's decoder must not keep a pointer to it.
  w.FDD(3)->SetCamera(nullptr);
}

}  // namespace
}  // namespace tessel
