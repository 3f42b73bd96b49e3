// Tours through the program as BuildProgram puts it together, against the
// device simulator: play groups shown in turn, a group played alone, and the
// group manager changing groups meanwhile. A camera that two groups share
// stays live in every round, tiles a smaller group leaves unused are empty,
// the red frame marks the one selected tile, deleting or editing a group
// leaves neither a dangling row nor a rotation out of reach, the tour's
// buttons say what they do, the loop dialog offers the groups as they are,
// and the group tree shows each camera's state as the device tree does.
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <set>

#include "groupvideo.h"
#include "program_fixture.h"
#include "treerow.h"
#include "unitAddGroup.h"
#include "unitgroupform.h"
#include "unitloopgroup.h"
#include "unitpopupvideo.h"

namespace tessel::testing {
namespace {

const char* const kMustStopLoop = "正在轮巡视频，请先停止轮巡再播放视频分组";

json Entry(const std::string& id, int channel, const std::string& name) {
  return {{"orielid", id}, {"channel", channel}, {"name", name}};
}

class Tours : public ProgramTest {
 protected:
  // "Entrances" (Door, Lobby, Hall) and "Recorder" (Hall, Stairs, Yard,
  // Lobby) share two cameras at other tiles and differ in size; "Outer"
  // (Door) holds "Nested" (Hall, Yard); "Other" (Yard).
  std::string ToursFile() const {
    json entrances = {
        {"groupid", 21},
        {"name", "Entrances"},
        {"cameralist", {Entry("EXCL01", 0, "Door"), Entry(IPCameraID(), 0, "Lobby"), Entry("NVR03", 0, "Hall")}}};
    json recorder = {{"groupid", 22},
                     {"name", "Recorder"},
                     {"cameralist",
                      {Entry("NVR03", 0, "Hall"), Entry("NVR03", 1, "Stairs"), Entry("CAM02", 0, "Yard"),
                       Entry(IPCameraID(), 0, "Lobby")}}};
    json nested = {
        {"groupid", 24}, {"name", "Nested"}, {"cameralist", {Entry("NVR03", 0, "Hall"), Entry("CAM02", 0, "Yard")}}};
    json outer = {
        {"groupid", 23}, {"name", "Outer"}, {"cameralist", {Entry("EXCL01", 0, "Door")}}, {"grouplist", {nested}}};
    json other = {{"groupid", 25}, {"name", "Other"}, {"cameralist", {Entry("CAM02", 0, "Yard")}}};
    return json{{"grouplist", {entrances, recorder, outer, other}}}.dump();
  }

  // Signs in with the tours' group file and waits for the groups, the camera
  // by address and every own worker's connection.
  void SignInToTours(const std::string& options = {}) {
    // A test clock a second off the system's: the rotation, which sleeps
    // until a switch is due by the system's clock when the two agree, then
    // checks the test clock every 10 ms, so that moving it takes effect.
    clock.Shift(1);
    groupFileText = ToursFile();
    SignIn(true, options);
    ASSERT_TRUE(WaitFor([&] {
      return window->DevGroupList().size() == 5 && Cam(IPCameraID()) != nullptr && AllOwnWorkersConnected();
    }));
  }

  std::vector<TZRCamera*> EntrancesCams() { return {Cam("EXCL01"), Cam(IPCameraID()), Cam("NVR03", 1)}; }
  std::vector<TZRCamera*> RecorderCams() { return {Cam("NVR03", 1), Cam("NVR03", 2), Cam("CAM02"), Cam(IPCameraID())}; }

  // Tours run with the longest loop time, so that the test clock alone
  // makes the switches, however slow the machine.
  static constexpr int kLoop = 180;

  // Moves the test clock into the next group's pre-connection, lets it
  // happen while the group on the wall keeps playing, then on to the switch.
  void NextRound() {
    clock.Shift(kLoop - tessel::kPreConnectLead + 5);
    ASSERT_TRUE(RotationPassed());
  }
  void Switch() { clock.Shift(tessel::kPreConnectLead - 4); }

  // Starts the group loop through its dialog with the named groups.
  void StartTour(const std::set<std::string>& names) {
    execModal = [&, names](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
      if (!dialog) return 0;
      d->setResult(0);
      d->show();
      for (TGroupPanel* tile : dialog->mvGroup)
        tile->FCheck->setChecked(names.count(tile->FCheck->text().toStdString()));
      dialog->spnbxLoop->setValue(kLoop);
      dialog->btnLoopClick();
      return d->result();
    };
    Panel().btnGroupLoopClick();
    execModal = nullptr;
  }

  // Tile i shows cams[i] live: its decoder has the camera, the camera's
  // worker has its stream open, and new pictures titled with the camera's
  // caption keep arriving. On failure says which tile is not.
  ::testing::AssertionResult WaitLive(const std::vector<TZRCamera*>& cams) {
    std::vector<uint64_t> base;
    for (size_t i = 0; i < cams.size(); ++i)
      base.push_back(window->Video(static_cast<int>(i))->Handle()->PresentCount());
    std::string fault;
    const bool live = WaitFor([&] {
      for (size_t i = 0; i < cams.size(); ++i) {
        const int t = static_cast<int>(i);
        TZRDecoderDisplay* dd = window->FDD(t);
        const std::string at = "tile " + std::to_string(t) + " (" + cams[i]->Caption + "): ";
        if (dd->Camera() != cams[i]) {
          fault = at + "shows " + (dd->Camera() ? dd->Camera()->Caption : "nothing");
        } else if (!cams[i]->Device || !cams[i]->Device->IsOpenStream()) {
          fault = at + "stream not open";
        } else if (dd->OSDString() != cams[i]->Caption) {
          fault = at + "pictures titled " + dd->OSDString();
        } else if (window->Video(t)->Handle()->PresentCount() < base[i] + 3) {
          fault = at + "no new pictures";
        } else {
          continue;
        }
        return false;
      }
      return true;
    });
    if (live) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault;
  }

  // The tiles that show the red frame: the tile's own, or a frame drawn into
  // the pictures of the tile's camera.
  std::vector<int> FramedTiles() {
    std::vector<int> out;
    for (int i = 0; i < kTileCount; ++i) {
      TZRCamera* cam = window->FDD(i)->Camera();
      const bool drawn = cam && cam->Device && cam->Device->IsOpenStream() && window->FDD(i)->Selected();
      if (window->Video(i)->Selected() || drawn) out.push_back(i);
    }
    return out;
  }

  // The group manager, shown; act works in it.
  void InManager(const std::function<void(TfrmGroup&)>& act) {
    TfrmGroup& manager = program->MakeGroupManager();
    manager.show();
    act(manager);
    manager.hide();
  }
  static QTreeWidgetItem* ManagerRow(TfrmGroup& m, const std::string& name) {
    for (QTreeWidgetItemIterator it(m.tvGroup); *it; ++it)
      if ((*it)->text(0).toStdString() == name) return *it;
    return nullptr;
  }
  void DeleteInManager(const std::string& name) {
    InManager([&](TfrmGroup& m) {
      QTreeWidgetItem* row = ManagerRow(m, name);
      ASSERT_NE(row, nullptr) << name;
      m.tvGroup->setCurrentItem(row);
      m.btnDelGroupClick();
    });
  }

  // Every camera row of the group tree: its camera and its picture.
  std::vector<std::pair<TZRCamera*, std::string>> GroupCameraRows() {
    std::vector<std::pair<TZRCamera*, std::string>> out;
    for (QTreeWidgetItemIterator it(Panel().tvGroup); *it; ++it) {
      if (TfrmUI::Kind(*it) != TRowKind::GroupCamera) continue;
      TTreeRow* row = Panel().Row(*it);
      out.emplace_back(TfrmUI::CameraTag(*it), row ? row->Picture(kRowImage).toStdString() : std::string());
    }
    return out;
  }
  std::string DevicePicture(TZRCamera* cam) {
    TTreeRow* row = Panel().Row(cam->TreeItem);
    return row ? row->Picture(kRowImage).toStdString() : std::string();
  }
  // The group rows of cam, all with the picture of its device-tree row.
  bool GroupRowsAgree(TZRCamera* cam, const std::string& picture) {
    if (DevicePicture(cam) != picture) return false;
    int rows = 0;
    for (const auto& [c, pic] : GroupCameraRows()) {
      if (c != cam) continue;
      ++rows;
      if (pic != picture) return false;
    }
    return rows > 0;
  }

  // The streams the devices have open now.
  int OpenOnDevices() {
    int open = 0;
    for (const char* id : {"EXCL01", "CAM02", "NVR03", "IPCAM4"}) {
      const json streams = sim->stats(id).value("open_streams", json::array());
      open += static_cast<int>(streams.size());
    }
    return open;
  }

  // The device goes offline: it drops its links and refuses new ones, and
  // its workers give up after their three attempts. (Not a wrong password:
  // the device's connection remembers that for the rest of the process.)
  void TakeOffline(const std::string& id) {
    std::string error;
    ASSERT_TRUE(sim->setFault(id, "refuse", "on", error)) << error;
    ASSERT_TRUE(sim->setFault(id, "drop", "", error)) << error;
  }
};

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

// Deleting "Outer" in the group manager, while nothing plays, while it plays
// alone and while its nested group plays alone.
class DeletingAGroup : public Tours, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeletingAGroup, TakesItsNestedGroupsAlongAndEndsTheirPlay) {
  SignInToTours();
  auto& p = Panel();
  const std::string played = GetParam();
  if (!played.empty()) {
    TZRGroup* g = Group(played);
    ASSERT_NE(g, nullptr);
    g->OnVideoPlayClick();
    ASSERT_TRUE(g->PlayGroup);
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

  // A play of a deleted group has ended, and every control is back.
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(p.btnDisconnectAll->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  EXPECT_FALSE(p.btnPrevPage->isEnabled());
  StartTour({"Entrances"});
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_NE(window->GroupDisplay(), nullptr);
  p.btnGroupLoopClick();

  // A camera of the deleted nested group reports: its rows change. (Once:
  // the rows are the same whatever played.)
  if (!played.empty()) return;
  TakeOffline("NVR03");
  EXPECT_TRUE(WaitFor([&] { return DevicePicture(hall) == "imgnvrcameraoffline"; }));
}

INSTANTIATE_TEST_SUITE_P(Playing, DeletingAGroup, ::testing::Values("", "Outer", "Nested"),
                         [](const auto& info) { return info.index == 0 ? std::string("Nothing") : info.param; });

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
