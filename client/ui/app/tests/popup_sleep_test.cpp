// A battery camera that falls asleep while the pop-up video window shows it,
// through the program as BuildProgram puts it together against the device
// simulator: the window's tile keeps the camera with the sleep tip and its
// retry (never the tip of a camera without live video, which has no retry),
// and the retry wakes the camera and plays it in the window; whether the
// camera has a worker of its own or the window's serves it, and whether the
// window was opened from an alarm or from the camera's wall tile, which gets
// the camera back asleep, with the tip, when the window closes.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QLabel>
#include <QPushButton>

#include "program_fixture.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"

namespace tessel::testing {
namespace {

class PopupSleep : public ProgramTest {
 protected:
  // The yard camera runs on a battery.
  void SignInWithBatteryYard(const std::string& options = {}) {
    editScenario = [](json& s) { s["devices"][1]["serial_id"] = "ZRB0002"; };
    SignIn(true, options);
    ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
    ASSERT_TRUE(Cam("CAM02")->IsBatteryIPC);
  }

  // The yard camera falls asleep: past half a minute without pictures the
  // tile carries the sleep tip with its retry and keeps the camera, also
  // when the live watch looks again later.
  void FallsAsleepOn(TVideoCtrl* tile, TZRCamera* yard) {
    std::string error;
    ASSERT_TRUE(sim->setFault("CAM02", "sleep", "on", error)) << error;
    ASSERT_TRUE(JumpUntil([&] { return Tipped(tile, sbHibernate); }, 60000))
        << tile->ShowTips() << " " << tile->Tips()->text().toStdString();
    clock.Jump(TLiveWatch::kNoPictureMs + 1000);
    window->LiveWatch().Check();
    EXPECT_TRUE(Tipped(tile, sbHibernate));
    EXPECT_EQ(tile->Tips()->text().toStdString(), "摄像机已经休眠");
    EXPECT_FALSE(tile->RetryButton()->isHidden());
    EXPECT_FALSE(tile->ShowLoading());
    EXPECT_EQ(tile->Camera(), yard);
  }

  int Wakeups() { return sim->stats("CAM02")["wakeups"].get<int>(); }
};

// Opened from an alarm: woken by the retry, the camera plays in the window.
// Asleep again when the window closes, it is woken when the window opens for
// it once more.
TEST_F(PopupSleep, TheRetryWakesACameraWithItsOwnWorkerInTheWindow) {
  SignInWithBatteryYard();
  TZRCamera* yard = Cam("CAM02");
  ASSERT_TRUE(yard->IsPreConnect);
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TVideoCtrl* tile = popup.mvVideo();
    ASSERT_TRUE(PopupPlays(popup, yard));
    FallsAsleepOn(tile, yard);
    const int wakeups = Wakeups();
    tile->RetryButton()->click();
    EXPECT_TRUE(PopupPlays(popup, yard));
    EXPECT_TRUE(WaitFor([&] { return !tile->ShowTips() && !tile->ShowLoading(); }));
    EXPECT_EQ(Wakeups(), wakeups + 1);
    FallsAsleepOn(tile, yard);
  });
  AlarmClick("CAM02");
  ASSERT_EQ(modalRuns, 1);

  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    EXPECT_TRUE(PopupPlays(popup, yard));
    EXPECT_TRUE(WaitFor([&] { return !popup.mvVideo()->ShowTips() && !popup.mvVideo()->ShowLoading(); }));
  });
  const int wakeups = Wakeups();
  AlarmClick("CAM02");
  ASSERT_EQ(modalRuns, 1);
  EXPECT_EQ(Wakeups(), wakeups + 1);
}

// The yard camera has no worker of its own: the window's serves it, takes it
// to be asleep when it falls silent (not reconnecting it, which would wake
// it) and wakes it with the retry.
TEST_F(PopupSleep, TheRetryWakesACameraThatTheWindowsOwnWorkerServes) {
  SignInWithBatteryYard("preconnectmax=1\n");
  TZRCamera* yard = Cam("CAM02");
  ASSERT_FALSE(yard->IsPreConnect);
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TVideoCtrl* tile = popup.mvVideo();
    ASSERT_TRUE(PopupPlays(popup, yard));
    ASSERT_EQ(yard->Device, popup.mvSelfConnector());
    FallsAsleepOn(tile, yard);
    const int wakeups = Wakeups();
    tile->RetryButton()->click();
    EXPECT_TRUE(PopupPlays(popup, yard));
    EXPECT_TRUE(WaitFor([&] { return !tile->ShowTips() && !tile->ShowLoading(); }));
    EXPECT_EQ(Wakeups(), wakeups + 1);
  });
  AlarmClick("CAM02");
  EXPECT_EQ(modalRuns, 1);
}

// Opened from the camera's wall tile: the sleep tip is the window's, not the
// wall tile's. Closed while the camera sleeps, the window gives the camera
// back to its tile with the sleep tip, and the tile's retry wakes it there.
TEST_F(PopupSleep, ACameraAsleepWhenTheWindowClosesGoesBackToItsTileWithTheSleepTip) {
  SignInWithBatteryYard();
  TZRCamera* yard = Cam("CAM02");
  yard->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, yard));
  TVideoCtrl* wall = window->Video(0);
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    ASSERT_TRUE(PopupPlays(popup, yard));
    FallsAsleepOn(popup.mvVideo(), yard);
    EXPECT_FALSE(wall->ShowTips());
  });
  window->pnlVideo1DblClick(wall);
  ASSERT_EQ(modalRuns, 1);

  EXPECT_TRUE(Tipped(wall, sbHibernate));
  EXPECT_EQ(wall->Camera(), yard);
  window->LiveWatch().Check();
  EXPECT_TRUE(Tipped(wall, sbHibernate));
  const int wakeups = Wakeups();
  wall->RetryButton()->click();
  EXPECT_TRUE(TilePlays(0, yard));
  EXPECT_TRUE(WaitFor([&] { return !wall->ShowTips() && !wall->ShowLoading(); }));
  EXPECT_EQ(Wakeups(), wakeups + 1);
}

}  // namespace
}  // namespace tessel::testing
