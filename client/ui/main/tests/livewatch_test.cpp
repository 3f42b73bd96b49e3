// Tiles whose camera delivers no pictures say so: on the test clock, the tip
// goes up after five silent seconds, at once on a connecting or disconnect
// event, and goes again with the next picture or when the camera leaves; a
// camera lent to the pop-up window is quiet on its wall tile until it is back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <utility>
#include <vector>

#include "clock.h"
#include "mainwindow_fixture.h"
#include "unitzrmedia.h"

namespace tessel {
namespace {

using testing::MainWindowFixture;

class LiveWatchTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    Make();
    window->LiveWatch().OnReconnecting = [this](TZRCamera* c, bool on) { told.emplace_back(c, on); };
    cam.IsConnected = true;
  }

  // The tile's decoder presents a picture and the tile paints it.
  void Present(int i) { Present(window->Video(i)); }
  static void Present(TVideoCtrl* tile) {
    QImage picture(16, 9, QImage::Format_RGB32);
    picture.fill(Qt::green);
    tile->Handle()->Present(picture);
    tile->grab();
  }
  void Check() { window->LiveWatch().Check(); }
  QString Tip(int i) { return window->Video(i)->Tips()->text(); }

  FakeClock clock;
  ScopedClock scoped{clock};
  TZRCamera cam;
  std::vector<std::pair<TZRCamera*, bool>> told;
};

TEST_F(LiveWatchTest, SilentCameraLosesItsPictureAndGetsTheTipUntilPicturesReturn) {
  TVideoCtrl* tile = window->Video(2);
  window->FDD(2)->SetCamera(&cam);
  Check();
  Present(2);
  ASSERT_TRUE(tile->HasVideo());
  Check();
  clock.Advance(TLiveWatch::kNoPictureMs - 1);
  Check();
  EXPECT_FALSE(tile->ShowTips());
  EXPECT_TRUE(tile->HasVideo());

  clock.Advance(1);
  Check();
  EXPECT_TRUE(tile->ShowTips());
  EXPECT_EQ(tile->ShowTipsType(), sbNoLive);
  EXPECT_EQ(Tip(2).toStdString(), "无实时视频");
  EXPECT_TRUE(tile->RetryButton()->isHidden());  // the worker reconnects by itself
  EXPECT_FALSE(tile->HasVideo());                // the stale picture is gone
  EXPECT_TRUE(window->LiveWatch().NoLive(2));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_pair(&cam, true));
  EXPECT_FALSE(window->LiveWatch().NoLive(3));

  // While no picture comes, every check tells the row again (a connect
  // event in between drew it online).
  clock.Advance(TLiveWatch::kCheckMs);
  Check();
  EXPECT_EQ(told.size(), 2u);

  Present(2);
  Check();
  EXPECT_FALSE(tile->ShowTips());
  EXPECT_TRUE(tile->HasVideo());
  EXPECT_EQ(told.back(), std::make_pair(&cam, false));
}

TEST_F(LiveWatchTest, LoadingAndOtherTipsComeFirst) {
  TVideoCtrl* tile = window->Video(0);
  window->FDD(0)->SetCamera(&cam);
  tile->SetShowLoading(true);
  Check();
  clock.Advance(3 * TLiveWatch::kNoPictureMs);
  Check();
  EXPECT_FALSE(tile->ShowTips());
  EXPECT_TRUE(tile->ShowLoading());
  // The stream opened but nothing comes: the wait starts when loading ends.
  tile->SetShowLoading(false);
  clock.Advance(TLiveWatch::kNoPictureMs - 1);
  Check();
  EXPECT_FALSE(tile->ShowTips());
  clock.Advance(1);
  Check();
  EXPECT_EQ(tile->ShowTipsType(), sbNoLive);

  // A time-limit tip is neither replaced nor taken away.
  TVideoCtrl* limited = window->Video(1);
  window->FDD(1)->SetCamera(&cam);
  limited->SetShowTipsType(sbServerLimited);
  limited->SetShowTips(true);
  clock.Advance(2 * TLiveWatch::kNoPictureMs);
  Check();
  window->LiveWatch().Connecting(&cam);
  window->FDD(1)->SetCamera(nullptr);
  Check();
  EXPECT_TRUE(limited->ShowTips());
  EXPECT_EQ(limited->ShowTipsType(), sbServerLimited);
}

TEST_F(LiveWatchTest, ConnectAndDisconnectEventsShowAtOnce) {
  TZRCamera other;
  TVideoCtrl* tile = window->Video(4);
  window->FDD(4)->SetCamera(&cam);
  window->FDD(5)->SetCamera(&other);
  Check();
  Present(4);
  Present(5);

  window->LiveWatch().Connecting(&cam);
  EXPECT_EQ(tile->ShowTipsType(), sbNoLive);
  EXPECT_TRUE(tile->ShowTips());
  EXPECT_EQ(Tip(4).toStdString(), "正在重新连接…");
  EXPECT_FALSE(tile->HasVideo());
  EXPECT_FALSE(window->Video(5)->ShowTips());  // only the tiles of that camera

  // The worker gave up: the reason, with the retry button, which
  // reconnects and shows the loading animation.
  window->LiveWatch().Disconnected(&cam, QStringLiteral("设备离线"));
  EXPECT_EQ(Tip(4).toStdString(), "设备离线");
  EXPECT_FALSE(tile->RetryButton()->isHidden());
  EXPECT_EQ(tile->Camera(), &cam);
  tile->RetryClick();
  EXPECT_FALSE(tile->ShowTips());
  EXPECT_TRUE(tile->ShowLoading());
  EXPECT_EQ(window->FDD(4)->Camera(), &cam);

  // The camera leaves the tile: its tip goes with it.
  tile->SetShowLoading(false);
  window->LiveWatch().Disconnected(&cam, QStringLiteral("密码错误"));
  ASSERT_TRUE(tile->ShowTips());
  window->FDD(4)->SetCamera(nullptr);
  Check();
  EXPECT_FALSE(tile->ShowTips());
}

// A wall camera lent to the pop-up window plays in the window's tile: its
// wall tile keeps it without pictures and says nothing, also on its worker's
// events, while the window's tile is watched as ever; once it is back, the
// wall tile waits afresh and says so if no picture comes.
TEST_F(LiveWatchTest, ACameraLentToThePopupIsQuietOnItsWallTileUntilItIsBack) {
  TVideoCtrl popupTile;
  popupTile.InitCtrl();
  TZRDecoderDisplay popupDD(true);
  window->LiveWatch().AddTile(&popupTile, &popupDD, true);
  TVideoCtrl* wall = window->Video(2);
  window->FDD(2)->SetCamera(&cam);
  Check();
  Present(2);
  Check();
  clock.Advance(TLiveWatch::kNoPictureMs);
  Check();
  ASSERT_TRUE(wall->ShowTips());  // a tip from before the loan goes with it
  told.clear();

  window->LiveWatch().Lend(&cam);
  popupDD.SetCamera(&cam);
  EXPECT_FALSE(wall->ShowTips());
  Check();
  for (int64_t waited = 0; waited <= 2 * TLiveWatch::kNoPictureMs; waited += TLiveWatch::kCheckMs) {
    clock.Advance(TLiveWatch::kCheckMs);
    Present(&popupTile);
    Check();
    ASSERT_FALSE(wall->ShowTips()) << waited;
  }
  EXPECT_FALSE(popupTile.ShowTips());
  // The row was told once that the camera is not reconnecting.
  EXPECT_EQ(told, (std::vector<std::pair<TZRCamera*, bool>>{{&cam, false}}));
  window->LiveWatch().Connecting(&cam);
  window->LiveWatch().Disconnected(&cam, QStringLiteral("设备离线"));
  EXPECT_FALSE(wall->ShowTips());
  EXPECT_TRUE(popupTile.ShowTips());
  EXPECT_EQ(popupTile.Tips()->text().toStdString(), "设备离线");

  popupDD.SetCamera(nullptr);
  window->LiveWatch().Lend(nullptr);
  clock.Advance(TLiveWatch::kNoPictureMs - 1);
  Check();
  EXPECT_FALSE(wall->ShowTips());
  clock.Advance(1);
  Check();
  EXPECT_TRUE(wall->ShowTips());
  EXPECT_EQ(Tip(2).toStdString(), "无实时视频");
  window->LiveWatch().Clear();  // the window's tile goes first
}

}  // namespace
}  // namespace tessel
