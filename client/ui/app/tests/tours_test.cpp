// Tours through the program as BuildProgram puts it together, against the
// device simulator: play groups shown in turn, a group played alone, and the
// group manager changing groups meanwhile. A camera that two groups share
// stays live in every round, tiles a smaller group leaves unused are empty,
// the red frame marks the one selected tile, deleting or editing a group
// leaves neither a dangling row nor a rotation out of reach, the tour's
// buttons say what they do, the loop dialog offers the groups as they are,
// and the group tree shows each camera's state as the device tree does.
#include "tours_fixture.h"

namespace tessel::testing {
namespace {

// Both ways a camera reaches the wall: every camera with a worker of its own,
// and the first two only, the rest borrowing the pools' workers.
class ToursOnWorkers : public Tours, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToursOnWorkers, ACameraOfTwoGroupsStaysLiveEveryRoundAndUnusedTilesAreEmpty) {
  SignInToTours(GetParam());
  StartTour({"Entrances", "Recorder"});
  auto& p = Panel();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool entrances = round % 2 == 0;
    const std::vector<TZRCamera*> cams = entrances ? EntrancesCams() : RecorderCams();
    ASSERT_TRUE(WaitLive(cams));
    // The next group, connected in advance, takes nothing from the wall.
    NextRound();
    ASSERT_TRUE(WaitLive(cams));
    if (entrances && round > 0) {
      // The fourth tile, Lobby's in the round before, is empty: no camera,
      // no tip, no snapshot.
      EXPECT_EQ(window->FDD(3)->Camera(), nullptr);
      EXPECT_FALSE(window->Video(3)->ShowTips());
      window->pnlVideo1Click(window->Video(3));
      EXPECT_FALSE(p.btnSnap->isEnabled());
      window->pnlVideo1Click(window->Video(0));
      EXPECT_TRUE(p.btnSnap->isEnabled());
    }
    Switch();
  }
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  // Every stream the tour opened is closed again, on the devices too.
  EXPECT_TRUE(WaitFor([&] { return OpenOnDevices() == 0; })) << OpenOnDevices();
}

INSTANTIATE_TEST_SUITE_P(Workers, ToursOnWorkers, ::testing::Values("", "preconnectmax=2\n"),
                         [](const auto& info) { return info.index == 0 ? "Own" : "Pooled"; });

TEST_F(Tours, TheRedFrameMarksTheSelectedTileOnlyDuringAndAfterATour) {
  SignInToTours();
  StartTour({"Entrances", "Recorder"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  const std::vector<int> one{1}, two{2};
  window->pnlVideo1Click(window->Video(1));
  EXPECT_TRUE(WaitFor([&] { return FramedTiles() == one; })) << ::testing::PrintToString(FramedTiles());

  // A double click (a click first) opens the pop-up window; once it closes
  // the frame is on that tile alone.
  execModal = [](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    popup->show();
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1Click(window->Video(2));
  window->pnlVideo1DblClick(window->Video(2));
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  EXPECT_TRUE(WaitFor([&] { return FramedTiles() == two; })) << ::testing::PrintToString(FramedTiles());

  // The next group keeps the selected tile: its camera there carries the frame.
  NextRound();
  Switch();
  ASSERT_TRUE(WaitLive(RecorderCams()));
  EXPECT_TRUE(WaitFor([&] { return FramedTiles() == two; })) << ::testing::PrintToString(FramedTiles());

  // After the tour the selected tile is the one framed, and a camera placed
  // goes there.
  Panel().btnGroupLoopClick();
  EXPECT_EQ(FramedTiles(), two);
  ASSERT_TRUE(WaitFor([&] { return !Cam("CAM02")->Device->IsOpenStream(); }));
  Cam("CAM02")->OnVideoPlayClick();
  EXPECT_EQ(window->FDD(2)->Camera(), Cam("CAM02"));
  ASSERT_TRUE(WaitFor([&] { return Showing(2, Cam("CAM02")); }));
  EXPECT_EQ(FramedTiles(), two);
}

// What plays when "Outer" is deleted in the group manager: nothing, it or
// its nested group alone from its row, or a tour of both started from the
// loop dialog.
struct PlayedWhenDeleted {
  const char* name;
  const char* alone;  // the group played alone; empty for none
  std::set<std::string> tour;
};
void PrintTo(const PlayedWhenDeleted& played, std::ostream* os) { *os << played.name; }

class DeletingAGroup : public Tours, public ::testing::WithParamInterface<PlayedWhenDeleted> {};

TEST_P(DeletingAGroup, TakesItsNestedGroupsAlongAndEndsTheirPlay) {
  SignInToTours();
  auto& p = Panel();
  const PlayedWhenDeleted& played = GetParam();
  const bool playing = *played.alone || !played.tour.empty();
  if (*played.alone) {
    TZRGroup* g = Group(played.alone);
    ASSERT_NE(g, nullptr);
    g->OnVideoPlayClick();
    ASSERT_TRUE(g->PlayGroup);
  }
  if (!played.tour.empty()) {
    StartTour(played.tour);
    ASSERT_EQ(p.btnGroupLoop->text().toStdString(), "停止轮巡");
  }
  if (playing) {
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() && window->FDD(0)->Camera()->Device->IsOpenStream(); }));
  }
  TZRCamera* hall = Cam("NVR03", 1);
  DeleteInManager("Outer");

  // The nested group went with its parent, rows and all: no camera points at
  // a row that is gone.
  std::vector<std::string> names;
  for (const auto& [name, g] : window->DevGroupList()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Entrances", "Recorder", "Other"}));
  EXPECT_EQ(p.GetGroupTreeItem(24), nullptr);
  for (const auto& e : window->IDList()) {
    if (!e.camera->GroupItem) continue;
    bool alive = false;
    for (QTreeWidgetItemIterator it(p.tvGroup); *it; ++it) alive = alive || *it == e.camera->GroupItem;
    EXPECT_TRUE(alive) << e.camera->Caption;
  }

  // A play of a deleted group has ended, its streams are closed on the
  // devices, the operator's layout is back and every control with it.
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return OpenOnDevices() == 0; })) << OpenOnDevices();
  EXPECT_EQ(window->Mode(), 2);
  EXPECT_EQ(PressedLayouts(), std::vector<int>{2});
  EXPECT_EQ(p.btnGroupLoop->text().toStdString(), "轮巡");
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(p.btnDisconnectAll->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
  EXPECT_TRUE(p.spnbxLoop->isEnabled());
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  EXPECT_FALSE(p.btnPrevPage->isEnabled());
  StartTour({"Entrances"});
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_NE(window->GroupDisplay(), nullptr);
  p.btnGroupLoopClick();

  // A camera of the deleted nested group reports: its rows change. (Once:
  // the rows are the same whatever played.)
  if (playing) return;
  TakeOffline("NVR03");
  EXPECT_TRUE(WaitFor([&] { return DevicePicture(hall) == "imgnvrcameraoffline"; }));
}

INSTANTIATE_TEST_SUITE_P(Playing, DeletingAGroup,
                         ::testing::Values(PlayedWhenDeleted{"Nothing", "", {}},
                                           PlayedWhenDeleted{"Outer", "Outer", {}},
                                           PlayedWhenDeleted{"Nested", "Nested", {}},
                                           PlayedWhenDeleted{"TourOfBoth", "", {"Outer", "Nested"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tour of three groups loses each one deleted at once: the wall goes on
// with the rest, moving on from a group it shows, and ends with the last.
TEST_F(Tours, ADeletedGroupLeavesTheTourAtOnceAndTheLastEndsIt) {
  SignInToTours();
  auto& p = Panel();
  // Entrances (2 x 2), Outer (Door, 1 x 1), Other (Yard, 1 x 1), in the
  // dialog's order.
  StartTour({"Entrances", "Outer", "Other"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));

  // The next group goes: the wall keeps what it shows, and the switch comes
  // to the one after it.
  DeleteInManager("Outer");
  EXPECT_NE(window->GroupDisplay(), nullptr);
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  NextRound();
  Switch();
  ASSERT_TRUE(WaitLive({Cam("CAM02")}));
  EXPECT_EQ(window->Mode(), 1);

  // The group on the wall goes: the wall moves on to the next at once (no
  // clock moves), and its camera's stream closes.
  DeleteInManager("Other");
  EXPECT_NE(window->GroupDisplay(), nullptr);
  EXPECT_EQ(p.btnGroupLoop->text().toStdString(), "停止轮巡");
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  EXPECT_EQ(window->Mode(), 2);
  EXPECT_TRUE(WaitFor([&] { return sim->stats("CAM02").value("open_streams", json::array()).empty(); }));

  // The last group goes: the tour ends and every control is back.
  DeleteInManager("Entrances");
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(p.btnGroupLoop->text().toStdString(), "轮巡");
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(p.btnDisconnectAll->isEnabled());
  EXPECT_TRUE(p.btnScreen[2]->isEnabled());
  EXPECT_TRUE(WaitFor([&] { return OpenOnDevices() == 0; })) << OpenOnDevices();
  EXPECT_TRUE(messages.empty()) << messages[0];
  // A camera placed now goes on the wall.
  Cam("CAM02")->OnVideoPlayClick();
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_TRUE(TileStreams(0, Cam("CAM02")));
}

TEST_F(Tours, EditingTheGroupOnTheWallChangesItOnlyForItsNextShowing) {
  // Hall, Stairs and Lobby borrow pooled workers.
  SignInToTours("preconnectmax=2\n");
  TZRGroup* recorder = Group("Recorder");
  recorder->OnVideoPlayClick();
  ASSERT_TRUE(WaitLive(RecorderCams()));
  TZRCamera* lobby = Cam(IPCameraID());
  TNexaCamera* lobbyWorker = lobby->Device;

  // Lobby leaves the group.
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmAddGroup*>(d);
    if (!dialog) return 0;
    for (int i = 0; i < dialog->lstGroupCamera->count(); ++i)
      if (dialog->lstGroupCamera->item(i)->text() == "Lobby")
        dialog->lstGroupCamera->setCurrentItem(dialog->lstGroupCamera->item(i));
    dialog->btnDelClick();
    dialog->btnSaveClick();
    return 1;
  };
  InManager([&](TfrmGroup& m) {
    m.tvGroup->setCurrentItem(ManagerRow(m, "Recorder"));
    m.btnEditGroupClick();
  });
  ASSERT_EQ(recorder->CameraList.size(), 3u);
  // The wall keeps what it shows.
  ASSERT_TRUE(WaitLive(RecorderCams()));

  // Ending the play closes and gives back every camera it showed.
  recorder->OnVideoPlayClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(lobby->Device, nullptr);
  EXPECT_TRUE(WaitFor([&] { return !lobbyWorker->IsConnected() && OpenOnDevices() == 0; })) << OpenOnDevices();
  EXPECT_FALSE(Panel().btnNextPage->isEnabled());
  EXPECT_FALSE(Panel().btnPrevPage->isEnabled());

  // Played again, the group is what the edit made it.
  recorder->OnVideoPlayClick();
  ASSERT_TRUE(WaitLive({Cam("NVR03", 1), Cam("NVR03", 2), Cam("CAM02")}));
  EXPECT_EQ(window->FDD(3)->Camera(), nullptr);
  recorder->OnVideoPlayClick();
}

TEST_F(Tours, APlayClickDuringATourSaysWhyAndThePagesRestAfterIt) {
  SignInToTours();
  auto& p = Panel();
  StartTour({"Entrances", "Recorder"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  Cam("CAM02")->OnVideoPlayClick();
  EXPECT_EQ(messages, std::vector<std::string>{kMustStopLoop});
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  EXPECT_FALSE(p.btnPrevPage->isEnabled());
  EXPECT_FALSE(p.btnSnap->isEnabled());  // the selected tile is empty again
}

// A camera's play button pressed right after a tour ends, before the
// camera's own worker has closed the tour's stream (it is waiting for its
// device's answer to a set-up): the wall is empty, and the click puts the
// camera on it.
TEST_F(Tours, APlayClickRightAfterATourPutsTheCameraOnTheWall) {
  SignInToTours();
  StartTour({"Entrances", "Recorder"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  TZRCamera* door = Cam("EXCL01");
  ASSERT_TRUE(door->IsPreConnect);
  TNexaCamera* own = door->Device;
  std::string error;
  ASSERT_TRUE(sim->setFault("EXCL01", "delay_ms", "5000", error)) << error;
  TraceCapture trace;
  own->GetFaceCount();
  // The worker is on its way to the set-up exchange, and waits for the answer.
  ASSERT_TRUE(WaitFor([&] { return trace.Contains(R"({"IPCam":{"V2":{"Stat":{}}})"); }));
  Panel().btnGroupLoopClick();
  ASSERT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  ASSERT_TRUE(own->IsOpenStream());  // the tour's stream is still to be closed
  door->OnVideoPlayClick();
  EXPECT_EQ(window->FDD(0)->Camera(), door);
  sim->clearFaults("EXCL01");
  EXPECT_TRUE(WaitLive({door}));
  // The row follows the worker's events, which reach the UI after its first
  // pictures may have; and nothing of the ended tour closes it afterwards.
  auto rowSaysPlaying = [&] { return Panel().Row(door->TreeItem)->Picture("btnplay") == "imgstopvideo"; };
  EXPECT_TRUE(WaitFor(rowSaysPlaying));
  // The device answers the set-up at last, and the worker goes on with what
  // the ended tour left it.
  EXPECT_TRUE(WaitFor([&] { return trace.Contains("Set Face Feature result:"); }));
  EXPECT_TRUE(WaitLive({door}));
  EXPECT_TRUE(rowSaysPlaying());
}

TEST_F(Tours, TheLoopDialogOffersTheGroupsAsTheyAreNow) {
  SignInToTours();
  auto offered = [&] {
    std::vector<std::string> names;
    execModal = [&](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
      if (!dialog) return 0;
      d->show();
      EXPECT_EQ(d->windowTitle().toStdString(), "轮巡");  // not the broadcast dialog's "广播"
      for (TGroupPanel* tile : dialog->mvGroup) names.push_back(tile->FCheck->text().toStdString());
      d->reject();
      return 0;
    };
    Panel().btnGroupLoopClick();
    execModal = nullptr;
    return names;
  };
  EXPECT_EQ(offered(), (std::vector<std::string>{"Entrances", "Recorder", "Outer", "Nested", "Other"}));

  DeleteInManager("Other");
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmAddGroup*>(d);
    if (!dialog) return 0;
    dialog->edtGroupName->setText("Fresh");
    dialog->lstCamera->setCurrentItem(dialog->lstCamera->item(0));
    dialog->btnAddClick();
    dialog->btnSaveClick();
    return 1;
  };
  InManager([&](TfrmGroup& m) {
    m.tvGroup->setCurrentItem(m.mvRootItem);
    m.btnAddGroupClick();
  });
  EXPECT_EQ(offered(), (std::vector<std::string>{"Entrances", "Recorder", "Outer", "Nested", "Fresh"}));
  EXPECT_EQ(window->GroupDisplay(), nullptr);
}

TEST_F(Tours, GroupRowsShowWhatTheDeviceTreeShows) {
  SignInToTours();
  // Door (in "Entrances" and "Outer") and the recorder's channels (Hall in
  // three groups, Stairs in one) online first, in both trees.
  TZRCamera* door = Cam("EXCL01");
  TZRCamera* hall = Cam("NVR03", 1);
  TZRCamera* stairs = Cam("NVR03", 2);
  ASSERT_TRUE(WaitFor([&] {
    return GroupRowsAgree(door, "imgcameraonline") && GroupRowsAgree(hall, "imgnvrcameraonline") &&
           GroupRowsAgree(stairs, "imgnvrcameraonline");
  }));

  // The recorder reports Stairs' camera gone.
  stairs->ConnectToNVR = false;
  Panel().UpdateNVRStatus(window->GetNVR("NVR03"));
  EXPECT_TRUE(GroupRowsAgree(stairs, "imgnvrcameraoffline"));
  EXPECT_TRUE(GroupRowsAgree(hall, "imgnvrcameraonline"));

  // Door and the recorder go offline.
  TakeOffline("EXCL01");
  TakeOffline("NVR03");
  EXPECT_TRUE(WaitFor([&] {
    return GroupRowsAgree(door, "imgcameraoffline") && GroupRowsAgree(hall, "imgnvrcameraoffline");
  })) << DevicePicture(door)
      << " " << DevicePicture(hall);
}

}  // namespace
}  // namespace tessel::testing
