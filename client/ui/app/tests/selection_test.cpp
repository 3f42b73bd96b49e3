// One selection on the wall, as the operator sees it, through the program as
// BuildProgram puts it together against the device simulator: exactly one
// tile of the layout carries the red frame, the snapshot and listen buttons
// are usable exactly when that tile shows a camera, and the layout buttons
// tell the layout the wall shows, through tours, groups played alone, the
// plain loop and the operator's own layout changes.
#include "tours_fixture.h"

namespace tessel::testing {
namespace {

class Selection : public Tours {
 protected:
  // Exactly one tile of the layout shows a red frame, that one, and goes on
  // doing so while every tile of the layout with a camera presents two more
  // pictures (a repaint of the whole wall shows its tiles without their
  // pictures for a moment).
  ::testing::AssertionResult OneFrameAt(int tile) {
    const std::vector<int> one{tile};
    std::vector<int> seen;
    std::vector<uint64_t> since;  // the tiles' pictures when the frame was first seen so
    const bool held = WaitFor([&] {
      seen = SeenFramed();
      if (seen != one) {
        since.clear();
        return false;
      }
      if (since.empty()) {
        for (int i = 0; i < kTileCount; ++i) since.push_back(Presented(i));
        return false;
      }
      for (int i = 0; i < kTileCount; ++i)
        if (!window->Video(i)->isHidden() && window->FDD(i)->Camera() && Presented(i) < since[i] + 2) return false;
      return true;
    });
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "framed: " << ::testing::PrintToString(seen);
  }
  // The snapshot and listen buttons are both usable, or both not.
  bool ButtonsUsable(bool usable) {
    return Panel().btnSnap->isEnabled() == usable && Panel().btnAudioCtrl->isEnabled() == usable;
  }
  void Click(int tile) { window->pnlVideo1Click(window->Video(tile)); }
};

TEST_F(Selection, ATourKeepsTheOperatorsTileFramedAndTheButtonsFollowWhatItShows) {
  SignInToTours();
  Click(2);
  ASSERT_TRUE(OneFrameAt(2));
  ASSERT_TRUE(ButtonsUsable(false));

  // Entrances fills tiles 0 to 2: the selected tile shows Hall.
  StartTour({"Entrances", "Recorder"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  EXPECT_TRUE(OneFrameAt(2));
  EXPECT_TRUE(WaitFor([&] { return ButtonsUsable(true); }));

  // Recorder has a fourth camera; the operator selects its tile.
  NextRound();
  Switch();
  ASSERT_TRUE(WaitLive(RecorderCams()));
  Click(3);
  EXPECT_TRUE(OneFrameAt(3));
  EXPECT_TRUE(ButtonsUsable(true));

  // Entrances again leaves tile 3 empty: still framed, nothing to act on.
  NextRound();
  Switch();
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  EXPECT_TRUE(OneFrameAt(3));
  EXPECT_TRUE(WaitFor([&] { return ButtonsUsable(false); }));
}

TEST_F(Selection, AGroupStartThatEmptiesTheSelectedTileLeavesNothingToSnap) {
  SignInToTours();
  Click(3);
  Cam("CAM02")->OnVideoPlayClick();
  ASSERT_TRUE(TileStreams(3, Cam("CAM02")));
  ASSERT_TRUE(ButtonsUsable(true));

  // Entrances uses tiles 0 to 2 of the same layout.
  TZRGroup* entrances = Group("Entrances");
  entrances->OnVideoPlayClick();
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  EXPECT_EQ(window->FDD(3)->Camera(), nullptr);
  EXPECT_TRUE(ButtonsUsable(false));
  EXPECT_TRUE(OneFrameAt(3));
  entrances->OnVideoPlayClick();
}

TEST_F(Selection, ThePlainLoopFillingTheSelectedTileMakesTheButtonsUsable) {
  SignInToTours();
  ASSERT_TRUE(ButtonsUsable(false));
  auto& p = Panel();
  p.btnLoopClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, window->FDD(0)->Camera()); }));
  EXPECT_TRUE(WaitFor([&] { return ButtonsUsable(true); }));
  EXPECT_TRUE(OneFrameAt(0));
  p.btnLoopClick();
  EXPECT_TRUE(ButtonsUsable(false));
}

// The alarm list of the camera in the selected tile, opened from its
// device-tree row, takes the camera off the wall for the pop-up window.
TEST_F(Selection, TheButtonsFollowACameraTakenOffForItsAlarmList) {
  SignInToTours();
  TZRCamera* door = Cam("EXCL01");
  door->OnVideoPlayClick();
  ASSERT_TRUE(TileStreams(0, door));
  ASSERT_TRUE(ButtonsUsable(true));
  execModal = [](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    popup->show();
    popup->reject();
    return popup->result();
  };
  Panel().tvDevices->setCurrentItem(door->TreeItem);
  Panel().miAlarmMessageClick();
  execModal = nullptr;
  const bool shown = window->FDD(0)->Camera() != nullptr;
  EXPECT_TRUE(ButtonsUsable(shown)) << "tile 0 shows " << (shown ? "a camera" : "nothing");
}

// The operator's layout is 3 x 3 with tile 3 selected; a group of one camera
// shows 1 x 1.
TEST_F(Selection, AOneCameraGroupPressesNoLayoutButtonAndItsEndGivesTheLayoutBack) {
  SignInToTours();
  auto& p = Panel();
  p.btnScreen[3]->click();
  ASSERT_EQ(window->Mode(), 3);
  ASSERT_EQ(PressedLayouts(), std::vector<int>{3});
  Click(3);

  TZRGroup* other = Group("Other");
  other->OnVideoPlayClick();
  ASSERT_TRUE(WaitLive({Cam("CAM02")}));
  EXPECT_EQ(window->Mode(), 1);
  EXPECT_EQ(PressedLayouts(), std::vector<int>{});
  // The one tile shown carries the frame, and its camera is the one acted on.
  EXPECT_TRUE(OneFrameAt(0));
  EXPECT_TRUE(WaitFor([&] { return ButtonsUsable(true); }));

  other->OnVideoPlayClick();
  EXPECT_EQ(window->Mode(), 3);
  EXPECT_EQ(PressedLayouts(), std::vector<int>{3});
  // Every tile of the layout takes a camera again.
  Cam("CAM02")->OnVideoPlayClick();
  Cam("EXCL01")->OnVideoPlayClick();
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_TRUE(WaitFor([&] { return Cam("EXCL01")->Device->IsOpenStream() && Cam("CAM02")->Device->IsOpenStream(); }));
}

// A smaller layout chosen by the operator hides the selected tile: the frame
// and the next camera go to a tile that is shown.
TEST_F(Selection, ALayoutThatHidesTheSelectedTileSelectsOneShown) {
  SignInToTours();
  auto& p = Panel();
  p.btnScreen[3]->click();
  Click(8);
  ASSERT_TRUE(OneFrameAt(8));
  p.btnScreen[2]->click();
  EXPECT_TRUE(OneFrameAt(0));
  Cam("CAM02")->OnVideoPlayClick();
  EXPECT_TRUE(TileStreams(0, Cam("CAM02")));
  EXPECT_TRUE(ButtonsUsable(true));
  EXPECT_TRUE(OneFrameAt(0));
}

}  // namespace
}  // namespace tessel::testing
