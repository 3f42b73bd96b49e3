// What the wall and the device tree show of a camera that stops of its own
// accord, through the program as BuildProgram puts it together against the
// device simulator: a battery camera that falls asleep keeps its tile, with
// the sleep tip and its retry, and is woken there by the retry, its row's
// play button or the tree's reconnect; a password the device refused once is
// asked again when the operator reconnects; at the relay's time limit the
// stream closes with its tip and the retry opens it again.
#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "program_fixture.h"
#include "treerow.h"
#include "videoctrl.h"

namespace tessel::testing {
namespace {

class CameraState : public ProgramTest {
 protected:
  TTreeRow* RowOf(TZRCamera* cam) { return Panel().Row(cam->TreeItem); }
  std::string Picture(TZRCamera* cam, const char* element) { return RowOf(cam)->Picture(element).toStdString(); }

  // The tiles that show the camera or keep it under a tip.
  std::vector<int> TilesOf(TZRCamera* cam) {
    std::vector<int> tiles;
    for (int i = 0; i < kTileCount; ++i) {
      TVideoCtrl* tile = window->Video(i);
      if (window->FDD(i)->Camera() == cam || (tile->ShowTips() && tile->Camera() == cam)) tiles.push_back(i);
    }
    return tiles;
  }

  int Stat(const std::string& id, const char* key) { return sim->stats(id)[key].get<int>(); }
};

// The yard camera runs on a battery and falls asleep while it plays on tile
// 0; the operator has selected tile 1 meanwhile. Tile 0 keeps the camera with
// the sleep tip and its retry button; the row shows it asleep with its play
// button. Whichever way the operator wakes it, it plays on tile 0 again and
// on no other tile.
TEST_F(CameraState, ASleepingBatteryCameraIsWokenOnTheTileThatKeepsIt) {
  editScenario = [](json& s) { s["devices"][1]["serial_id"] = "ZRB0002"; };
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  ASSERT_TRUE(yard->IsBatteryIPC && yard->IsPreConnect);
  TVideoCtrl* tile = window->Video(0);
  yard->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, yard));
  window->pnlVideo1Click(window->Video(1));
  ASSERT_EQ(window->Selected(), 1);

  struct Way {
    const char* name;
    std::function<void()> wake;
  } ways[] = {
      {"the tile's retry button", [&] { tile->RetryButton()->click(); }},
      {"its row's play button",
       [&] {
         ASSERT_TRUE(RowOf(yard)->IsVisible(kRowPlay));
         EXPECT_EQ(Picture(yard, kRowPlay), "imgPlay");
         auto* play = qobject_cast<QAbstractButton*>(RowOf(yard)->Element(kRowPlay));
         ASSERT_NE(play, nullptr);
         play->click();
       }},
      {"the tree's reconnect",
       [&] {
         p.tvDevices->setCurrentItem(yard->TreeItem);
         p.pmDevicesPopup();
         ASSERT_TRUE(p.miRefresh->isEnabled());
         p.miRefreshClick();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::string error;
    ASSERT_TRUE(sim->setFault("CAM02", "sleep", "on", error)) << error;
    // Half a minute without pictures: asleep.
    ASSERT_TRUE(JumpUntil([&] { return Tipped(tile, sbHibernate); }, 60000));
    EXPECT_EQ(tile->Tips()->text().toStdString(), "摄像机已经休眠");
    EXPECT_FALSE(tile->RetryButton()->isHidden());
    EXPECT_EQ(tile->Camera(), yard);
    EXPECT_EQ(TilesOf(yard), std::vector<int>{0});
    // The row says so, also after the live watch has looked again.
    window->LiveWatch().Check();
    EXPECT_EQ(Picture(yard, kRowImage), "imgbatteryipchibernate");
    EXPECT_FALSE(RowOf(yard)->IsVisible(kRowBusy));
    EXPECT_TRUE(RowOf(yard)->IsVisible(kRowPlay));
    EXPECT_EQ(Picture(yard, kRowPlay), "imgPlay");
    const int wakeups = Stat("CAM02", "wakeups");

    way.wake();
    EXPECT_TRUE(TilePlays(0, yard));
    EXPECT_TRUE(WaitFor([&] { return !tile->ShowTips() && !tile->ShowLoading(); }));
    EXPECT_EQ(TilesOf(yard), std::vector<int>{0});
    EXPECT_EQ(window->FDD(1)->Camera(), nullptr);
    EXPECT_EQ(Stat("CAM02", "wakeups"), wakeups + 1);
    EXPECT_EQ(Picture(yard, kRowImage), "imgbatteryipconline");
    EXPECT_EQ(Picture(yard, kRowPlay), "imgstopvideo");
  }
}

// The device refused the password once; it accepts it again (its sign-in
// was switched back on). The operator's reconnect asks the device, which
// signs the camera in.
TEST_F(CameraState, TheOperatorsReconnectAsksTheDeviceThatRefusedThePassword) {
  std::string error;
  ASSERT_TRUE(sim->setFault("CAM02", "reject_password", "on", error)) << error;
  SignIn(true);
  auto& p = Panel();
  TZRCamera* yard = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    yard = Cam("CAM02");
    return yard && yard->ShowStatus;
  }));
  EXPECT_EQ(yard->StatusTxt, "密码错误");
  ASSERT_EQ(Stat("CAM02", "login_failures"), 1);
  sim->clearFaults("CAM02");

  p.tvDevices->setCurrentItem(yard->TreeItem);
  p.pmDevicesPopup();
  ASSERT_TRUE(p.miRefresh->isEnabled());
  p.miRefreshClick();
  ASSERT_TRUE(WaitFor([&] { return yard->Device->IsConnected() && yard->IsConnected; }));
  EXPECT_EQ(Stat("CAM02", "logins"), 1);
  EXPECT_FALSE(yard->ShowStatus);
  EXPECT_EQ(Picture(yard, kRowImage), "imgcameraonline");
}

// Ten minutes after its stream opened, the relay stops passing the door
// camera's pictures on (the workers' clock is moved on). The tile shows the
// relay-limit tip, the row shows the camera stopped, and the stream is closed
// on the device: when the relay lets pictures through again, none reach the
// tile under the tip. The retry opens the stream again and it plays.
TEST_F(CameraState, AtTheRelayLimitTheStreamClosesWithItsTipAndTheRetryOpensIt) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  TZRCamera* yard = Cam("CAM02");
  TVideoCtrl* tile = window->Video(0);
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));

  std::string error;
  ASSERT_TRUE(sim->setFault("EXCL01", "relay_limit_ms", "1", error)) << error;
  ASSERT_TRUE(WaitForSilence("EXCL01", door->Device));
  ASSERT_TRUE(JumpPastRelayLimit([&] { return Tipped(tile, sbServerLimited); }));
  EXPECT_EQ(tile->Camera(), door);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_EQ(Picture(door, kRowPlay), "imgPlay");
  EXPECT_TRUE(WaitFor([&] { return sim->stats("EXCL01")["open_streams"].empty(); }))
      << sim->stats("EXCL01")["open_streams"].dump();

  // The relay passes pictures on again: the yard camera, put on the next
  // tile now, plays, and none of the door camera's pictures reach its tile.
  ASSERT_TRUE(sim->setFault("EXCL01", "relay_limit_ms", "0", error)) << error;
  const uint64_t underTip = Presented(0);
  window->pnlVideo1Click(window->Video(1));
  yard->OnVideoPlayClick();
  ASSERT_TRUE(TileStreams(1, yard));
  const uint64_t witness = Presented(1);
  ASSERT_TRUE(WaitFor([&] { return Presented(1) >= witness + 10; }));
  EXPECT_EQ(Presented(0), underTip);
  EXPECT_TRUE(Tipped(tile, sbServerLimited));
  EXPECT_EQ(Picture(door, kRowPlay), "imgPlay");

  tile->RetryButton()->click();
  EXPECT_FALSE(tile->ShowTips());
  EXPECT_TRUE(TilePlays(0, door));
  EXPECT_EQ(Picture(door, kRowPlay), "imgstopvideo");
  EXPECT_EQ(TilesOf(door), std::vector<int>{0});
}

}  // namespace
}  // namespace tessel::testing
