// The program as BuildProgram puts it together, end to end against the device
// simulator (real SDK, relay and a device reached by address), the fake cloud
// services and the fake object storage: sign-in fills both trees and connects
// every device with its right password, the device-list export, the cloud's
// groups become the group file, a group rotation cycles the tiles on the test
// clock, a group played alone and the pop-up window's hand-over with the
// rotation, the plain loop pages, the pop-up window lists the day's alarms,
// counts people, searches a day and plays it back for a pre-connected camera
// (in the local day of every zone the suite runs in), an alarm's pop-up gives
// the camera back to its wall tile, the pop-up's retry after the relay time
// limit, a device added with blanks around its fields, closing during the
// loop stops it first, and the library-loop mode; devices that go away and
// come back by themselves, a recorder channel that falls silent or leaves
// beside a healthy one, a corrected device password.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QCalendarWidget>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>

#include <sstream>

#include "groupvideo.h"
#include "p2pconnect.h"
#include "program_fixture.h"
#include "timeutil.h"
#include "unitAddDevice.h"
#include "treerow.h"
#include "unitdevcontrol.h"
#include "unitloopgroup.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"
#include "zrtimebar.h"

namespace tessel::testing {
namespace {

TEST_F(ProgramTest, SignInFillsBothTreesAndConnectsEveryDeviceWithItsPassword) {
  // The private store answers late: the group file is there first, and its
  // groups still find the camera reached by address.
  TfrmMain& w = SignIn(true, {}, {{"rest:/user/privateStore", {{"delay", 1}}}});
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden() && window->IDList().size() == 5; }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  // The device tree: the two cameras, the recorder with its channels, then
  // the camera reached by address from the private store.
  ASSERT_EQ(p.mvRootItem->childCount(), 4);
  EXPECT_EQ(p.Row(p.mvRootItem->child(2))->Style().toStdString(), "nvritem");
  EXPECT_EQ(p.mvRootItem->child(2)->childCount(), 2);
  EXPECT_EQ(p.Row(p.mvRootItem->child(3))->Text("name").toStdString(), "Lobby");
  ASSERT_NE(Cam(IPCameraID()), nullptr);
  // The exclusively bound device signs in with the derived password.
  EXPECT_EQ(Cam("EXCL01")->Password,
            DerivedDevicePassword("EXCL01", kListedExclusive, TModelConfig::DefaultDevicePasswordSalt()));
  EXPECT_EQ(Cam("CAM02")->Password, "pw0002");
  // Every channel is pre-connected and connects.
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  for (const auto& e : window->IDList()) {
    SCOPED_TRACE(e.camera->ID);
    EXPECT_TRUE(e.camera->IsPreConnect);
    EXPECT_FALSE(e.camera->ShowStatus) << e.camera->StatusTxt;
  }
  for (const char* id : {"EXCL01", "CAM02", "NVR03", "IPCAM4"}) {
    const json stats = sim->stats(id);
    EXPECT_GE(stats.value("logins", 0), 1) << id << " " << stats.dump();
    EXPECT_EQ(stats.value("login_failures", 0), 0) << id << " " << stats.dump();
  }
  ASSERT_TRUE(WaitFor([&] { return p.mvRootItem->text(0).toStdString() == "Home (5/5)"; }))
      << p.mvRootItem->text(0).toStdString();
  // The group tree from the group file in storage: nested groups, the
  // cameras found in the account (the one by address included).
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3; }));
  ASSERT_EQ(p.mvGroupRootItem->childCount(), 2);
  TZRGroup* back = Group("Back");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->CameraList.size(), 3u);
  EXPECT_EQ(back->CameraList[2].second, Cam(IPCameraID()));
  EXPECT_EQ(back->ScreenMode(), 2);
  EXPECT_TRUE(back->TreeItem->isExpanded());
  // Its rows: three cameras and the nested group.
  EXPECT_EQ(back->TreeItem->childCount(), 4);
  // The cloud's groups are not asked for while the file exists.
  for (const auto& e : cloud.Log()) EXPECT_NE(e.value("path", ""), "/device/group");
}

// Cameras of the account that are switched off: when their workers give up,
// the program asks the SIM-card service (and, for a battery camera whose card
// says nothing against it, the log service) why, and the rows say so.
TEST_F(ProgramTest, AnOfflineCameraShowsWhyFromTheSimAndBatteryServices) {
  constexpr int64_t kPast = 1'000'000, kFuture = 4'000'000'000;
  const auto card = [&](int64_t total, int64_t used) {
    return json{{"totalFlow", total}, {"usedFlow", used}, {"packageName", "Plan A"}, {"iccid", "898600ICCID"},
                {"cardStatus", 0},    {"canRecharge", 1}, {"startTime", kPast},      {"stopTime", kFuture}};
  };
  struct Case {
    const char* id;
    const char* serial;  // "ZRB..." is a battery camera
    json card;           // null: no SIM card
    json logs;           // the camera's battery records, newest first
    const char* status;  // the row's status text; empty: none
    bool simMark;
    bool batteryAsked;
  } cases[] = {
      {"SIM4G1", "ZRA0201", card(100, 100), json::array(), "卡无流量", true, false},
      {"BATT01", "ZRB0202", card(1024, 10), {{{"Battry", "5"}}}, "已无电量", true, true},
      {"BATT02", "ZRB0203", nullptr, {{{"Battry", "85"}}}, "", false, true},
  };
  json cards = json::object(), logs = json::object();
  int64_t number = 201;
  for (const auto& c : cases) {
    extraDevices.push_back({{"orielid", c.id},
                            {"device_id", number},
                            {"nickname", c.id},
                            {"device_password", "pw"},
                            {"serial_id", c.serial},
                            {"channel_count", 1},
                            {"cameralist", {{{"camera_id", number * 10}, {"name", "CH1"}}}}});
    ++number;
    if (!c.card.is_null()) cards[c.id] = c.card;
    if (!c.logs.empty()) logs[c.id] = c.logs;
  }
  ossScenario = {{"sim_cards", cards}, {"logs", logs}};
  SignIn(true, {}, {}, [&] {
    // The program's own look-ups, not the fixture's recorders.
    Panel().Hooks.check4GTraffic = nullptr;
    Panel().Hooks.checkBattery = nullptr;
  });

  const auto asked = [&](const std::string& server, const std::string& id) {
    for (const auto& e : oss.Log(server)) {
      const std::string text = e.dump();
      if (text.find(id) != std::string::npos) return e.value("verdict", "") == "ok";
    }
    return false;
  };
  // Workers give up after a few failed attempts; the limit only keeps a
  // broken test from hanging.
  QElapsedTimer t;
  t.start();
  const auto answered = [&] {
    for (const auto& c : cases) {
      TZRCamera* cam = Cam(c.id);
      if (!cam || !asked("sim", c.id) || (c.batteryAsked && !asked("log", c.id))) return false;
      if (*c.status && cam->StatusTxt != c.status) return false;
    }
    return true;
  };
  while (!answered() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(answered()) << oss.Log().dump(1);
  // The battery results come on the UI thread after the fake has answered:
  // every look-up has reported.
  ASSERT_TRUE(TZROneShotThread::WaitAllDone(20000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TZRCamera* cam = Cam(c.id);
    TTreeRow* row = Panel().Row(cam->TreeItem);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(cam->IsConnected);
    EXPECT_EQ(cam->ShowStatus, *c.status != 0);
    EXPECT_EQ(row->IsVisible("statusgroup"), *c.status != 0);
    if (*c.status) {
      EXPECT_EQ(row->Text("txtstatus").toStdString(), c.status);
    }
    EXPECT_EQ(cam->Is4GIPC, c.simMark);
    if (c.simMark) {
      EXPECT_EQ(row->Picture("imgNet").toStdString(), "img4G_2");
    }
    EXPECT_EQ(asked("log", c.id), c.batteryAsked);
  }
}

TEST_F(ProgramTest, ALogoDoubleClickExportsTheDeviceListAsListed) {
  SignIn(true, {}, {}, [&] { Panel().imgLogoDblClick(); });
  ASSERT_TRUE(WaitFor([&] { return WasPosted(WM_BINDALARM); }));
  std::ifstream in(folder.path() / "devlst.csv", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  // The listed password of the exclusively bound device, never the derived one.
  EXPECT_EQ(text.str(), "Door,EXCL01,\"abc123\"\r\nYard,CAM02,\"pw0002\"\r\nRecorder,NVR03,\"pw0003\"\r\n");
}

TEST_F(ProgramTest, WithoutAGroupFileTheCloudGroupsBecomeIt) {
  TfrmMain& w = SignIn(false);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden() && window->DevGroupList().size() == 2; }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_EQ(p.mvGroupRootItem->childCount(), 2);
  ASSERT_NE(Group("Cloud recorder"), nullptr);
  EXPECT_EQ(Group("Cloud recorder")->CameraList.size(), 2u);
  // The private store was read as well: the camera by address is there.
  ASSERT_TRUE(WaitFor([&] { return Cam(IPCameraID()) != nullptr; }));
  // The new group file in storage.
  bool found = false;
  ASSERT_TRUE(WaitFor([&] {
    oss.Object(kGroupObject, &found);
    return found;
  }));
  const json file = json::parse(oss.Object(kGroupObject, &found));
  ASSERT_EQ(file["grouplist"].size(), 2u);
  EXPECT_EQ(file["grouplist"][1]["groupid"], 32);
  EXPECT_EQ(file["grouplist"][1]["cameralist"][1]["orielid"], "NVR03");
  EXPECT_EQ(file["grouplist"][1]["cameralist"][1]["channel"], 1);
}

TEST_F(ProgramTest, GroupLoopCyclesTheTilesOnTheTestClock) {
  // Two channels get workers of their own; the rest borrow the pools' and
  // the status service marks them.
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  EXPECT_TRUE(Cam("CAM02")->IsPreConnect);
  EXPECT_FALSE(Cam("NVR03", 1)->IsPreConnect);
  // The status service's answer (status 3) marked the recorder's first channel online.
  EXPECT_TRUE(Cam("NVR03", 1)->IsConnected);
  TZRGroup* front = Group("Front");
  TZRGroup* back = Group("Back");
  ASSERT_TRUE(front && back);

  // The loop dialog: both groups with cameras, ten seconds each.
  int dialogs = 0;
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
    if (!dialog) return 0;
    ++dialogs;
    d->setResult(0);
    d->show();
    EXPECT_EQ(dialog->mvGroup.size(), 2u);  // "Inner" has no camera
    dialog->btnSelectAllClick();
    dialog->spnbxLoop->setValue(10);
    dialog->btnLoopClick();
    return d->result();
  };
  p.btnGroupLoopClick();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(p.GroupLoopTag(), 1);
  ASSERT_NE(window->GroupDisplay(), nullptr);
  EXPECT_FALSE(p.btnLoop->isEnabled());
  // Front on the wall: its cameras on their own workers.
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("EXCL01")) && Showing(1, Cam("CAM02")); }));
  EXPECT_EQ(window->Mode(), 2);
  EXPECT_EQ(RowPicture(front, "btnplay"), "imgstopvideo");
  // A tile click hands the selection to the rotation and selects the camera's row.
  window->pnlVideo1Click(window->Video(1));
  EXPECT_EQ(window->GroupDisplay()->Selected(), 1);
  EXPECT_EQ(p.tvDevices->currentItem(), Cam("CAM02")->TreeItem);

  // The clock moves past the loop time: Back comes, on the second pool.
  clock.Shift(11);
  ASSERT_TRUE(WaitFor(
      [&] { return Showing(0, Cam("NVR03", 1)) && Showing(1, Cam("NVR03", 2)) && Showing(2, Cam(IPCameraID())); }));
  EXPECT_EQ(Cam("NVR03", 1)->Device, window->Connector2()[0]);
  EXPECT_EQ(Cam(IPCameraID())->Device, window->Connector2()[2]);
  ASSERT_TRUE(WaitFor([&] { return RowPicture(back, "btnplay") == "imgstopvideo"; }));
  EXPECT_EQ(RowPicture(front, "btnplay"), "imgPlay");
  EXPECT_FALSE(Cam("EXCL01")->Device->IsOpenStream());

  // And again: Front returns.
  clock.Shift(11);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("EXCL01")) && Showing(1, Cam("CAM02")); }));

  // Stopping ends the rotation and empties the wall.
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_TRUE(window->GroupList().empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(window->FDD(i)->Camera(), nullptr) << i;
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(window->tmrRefreshVideo()->isActive());
}

TEST_F(ProgramTest, PopupPausesTheRotationAndGivesTheCameraBackToItsTile) {
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  TZRGroup* back = Group("Back");
  ASSERT_NE(back, nullptr);
  // "Back" alone from its row's play button: the recorder's channels and the
  // camera by address on pooled workers.
  back->OnVideoPlayClick();
  EXPECT_TRUE(back->PlayGroup);
  ASSERT_NE(window->GroupDisplay(), nullptr);
  EXPECT_FALSE(p.btnLoop->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("NVR03", 1)) && Showing(2, Cam(IPCameraID())); }));
  TZRCamera* lobby = Cam(IPCameraID());
  TNexaCamera* pooled = lobby->Device;
  EXPECT_EQ(pooled, window->Connector1()[2]);
  // Playing a group while a rotation runs is refused.
  Group("Front")->OnVideoPlayClick();
  EXPECT_EQ(messages, std::vector<std::string>{"正在轮巡视频，请先停止轮巡再播放视频分组"});

  // A double click on the camera by address: the pop-up window shows it with
  // its own worker while the rotation waits.
  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    EXPECT_EQ(popup->mvDD()->Camera(), lobby);
    EXPECT_EQ(lobby->Device, popup->mvSelfConnector());
    EXPECT_EQ(window->PopupCamera(), lobby);
    EXPECT_TRUE(WaitFor([&] { return popup->mvSelfConnector()->IsOpenStream(); }));
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(2));
  EXPECT_EQ(popups, 1);
  // Back on its tile with the pooled worker it had.
  EXPECT_EQ(lobby->Device, pooled);
  ASSERT_TRUE(WaitFor([&] { return Showing(2, lobby); }));

  // A group played alone is never switched; its second click ends it.
  clock.Shift(40);
  ASSERT_TRUE(RotationPassed());
  EXPECT_TRUE(Showing(0, Cam("NVR03", 1)));
  back->OnVideoPlayClick();
  EXPECT_FALSE(back->PlayGroup);
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_EQ(RowPicture(back, "btnplay"), "imgPlay");
  // The pooled workers of the group are given back.
  EXPECT_EQ(lobby->Device, nullptr);
}

TEST_F(ProgramTest, PopupPausesTheGroupLoop) {
  SignIn(true, "preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == 3 && Cam(IPCameraID()) != nullptr; }));
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
    if (!dialog) return 0;
    d->setResult(0);
    d->show();
    dialog->btnSelectAllClick();
    dialog->spnbxLoop->setValue(10);
    dialog->btnLoopClick();
    return d->result();
  };
  p.btnGroupLoopClick();
  TZRCamera* door = Cam("EXCL01");
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door) && Showing(1, Cam("CAM02")); }));
  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    EXPECT_EQ(popup->mvDD()->Camera(), door);
    // Paused: the loop time passes and nothing switches (the pause asked
    // again only wakes the rotation for a look at the clock).
    clock.Shift(11);
    EXPECT_TRUE(RotationPassed([&] { window->GroupDisplay()->PauseLoop(); }));
    EXPECT_EQ(window->FDD(1)->Camera(), Cam("CAM02"));
    EXPECT_TRUE(Cam("CAM02")->Device->IsOpenStream());
    clock.Shift(-11);
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(popups, 1);
  // The camera goes back to its tile in the group on the wall, and the
  // rotation goes on: the next switch comes with the clock.
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
  clock.Shift(11);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("NVR03", 1)) && Showing(2, Cam(IPCameraID())); }));
  p.btnGroupLoopClick();
  EXPECT_EQ(window->GroupDisplay(), nullptr);
}

TEST_F(ProgramTest, PlainLoopPagesThroughTheOnlineCameras) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected() && p.mvRootItem->text(0).endsWith("(5/5)"); }));
  // A camera on the wall first: the loop empties the wall.
  Cam("CAM02")->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, Cam("CAM02")); }));
  // 2 x 2: five online cameras make two groups.
  p.btn1Click(2);
  p.btnLoopClick();
  EXPECT_EQ(p.LoopTag(), 1);
  EXPECT_EQ(p.btnLoop->text().toStdString(), "停止轮巡");
  ASSERT_EQ(window->GroupList().size(), 2u);
  EXPECT_EQ(window->GroupList()[0].first, "分组1");
  EXPECT_TRUE(p.btnNextPage->isEnabled());
  EXPECT_FALSE(p.btnScreen[3]->isEnabled());
  const auto& ids = window->IDList();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[0].camera) && Showing(3, ids[3].camera); }));
  // A play click on a camera is refused while the loop runs.
  ids[4].camera->OnVideoPlayClick();
  EXPECT_EQ(window->FDD(0)->Camera(), ids[0].camera);

  p.btnNextPageClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[4].camera); }));
  // Paging back at once: the first group's streams, whose close may still be
  // on its way, open again.
  p.btnPrevPageClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, ids[0].camera) && Showing(1, ids[1].camera); }));

  p.btnLoopClick();
  EXPECT_EQ(p.LoopTag(), 0);
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(window->FDD(i)->Camera(), nullptr) << i;
  EXPECT_FALSE(p.btnNextPage->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
}

TEST_F(ProgramTest, PopupSearchesADayAndPlaysItBackForAPreConnectedCamera) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  door->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
  TNexaCamera* own = door->Device;

  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    TfrmDevControl* pane = popup->DevControl();
    // The camera is shown through its own worker, attached to the window's decoder.
    EXPECT_EQ(popup->mvDD()->Camera(), door);
    EXPECT_EQ(door->Device, own);
    EXPECT_EQ(window->PopupCamera(), door);
    EXPECT_TRUE(WaitFor([&] { return own->IsOpenStream(); }));
    // The day's alarm list, and the people count the camera's own worker reports.
    EXPECT_TRUE(WaitFor([&] { return pane->lvMessage()->count() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return popup->FaceCountBars().size() == 3; }));
    EXPECT_FALSE(popup->pnlChart()->isHidden());
    if (popup->FaceCountBars().size() == 3) {
      EXPECT_EQ(popup->FaceCountBars()[1].value, 7);
    }
    // Today's recordings onto the time bar.
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
    pane->calPlaybackDaySelect(QDate::currentDate());
    EXPECT_TRUE(WaitFor([&] { return !popup->mvTimeBar()->TimeBlock().empty() && pane->calPlayback()->isEnabled(); }));
    EXPECT_TRUE(pane->aniPlayback()->isHidden());
    EXPECT_FALSE(popup->mvTimeBar()->isHidden());
    if (popup->mvTimeBar()->TimeBlock().empty()) {
      popup->reject();
      return popup->result();
    }
    // Playback from the middle of the first recording, with its progress.
    const auto& block = *popup->mvTimeBar()->TimeBlock().begin()->second;
    const uint32_t at = (block.StarTime() + block.EndTime()) / 2;
    popup->TimeBarCurrentTimeChange(at);
    EXPECT_TRUE(WaitFor([&] { return own->IsPlayBack() && pane->btnPause()->isEnabled() && popup->mvPlayTime != 0; }));
    EXPECT_GE(popup->mvPlayTime, static_cast<uint32_t>(block.UTCStartTime()));
    EXPECT_GE(sim->stats("EXCL01").value("playbacks", 0), 1);
    popup->reject();
    return popup->result();
  };
  window->pnlVideo1DblClick(window->Video(0));
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(window->PopupCamera(), nullptr);
  // Closed during the playback: the playback stops (the worker carries the
  // stop out on its own thread) and the camera is back on its tile with its
  // live stream.
  EXPECT_TRUE(WaitFor([&] { return !own->IsPlayBack(); }));
  EXPECT_EQ(door->Device, own);
  ASSERT_TRUE(WaitFor([&] { return Showing(0, door); }));
}

// Run in UTC and in zones east and west of it: the simulator records from
// every local hour on, and the pop-up's search, time bar, marker, pause and
// steps all keep to that local day.
TEST_F(ProgramTest, PopupPlaybackKeepsToTheLocalDayOfTheRecordings) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TNexaCamera* own = Cam("EXCL01")->Device;
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    TZRTimebar* bar = popup.mvTimeBar();
    ASSERT_TRUE(WaitFor([&] { return own->IsOpenStream(); }));
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
    pane->calPlaybackDaySelect(QDate::currentDate());
    ASSERT_TRUE(WaitFor([&] { return !bar->TimeBlock().empty() && pane->calPlayback()->isEnabled(); }));
    // One recording from each local hour on.
    std::vector<uint32_t> starts, hours;
    const TZRTimeBlock* ten = nullptr;
    for (const auto& [key, block] : bar->TimeBlock()) {
      starts.push_back(block->StarTime());
      if (block->StarTime() == 10 * 3600) ten = block.get();
    }
    for (uint32_t h = 0; h < 24; ++h) hours.push_back(h * 3600);
    EXPECT_EQ(starts, hours);
    ASSERT_NE(ten, nullptr);

    // Every progress sets the marker and the playback time together: the
    // marker is the played device time on the bar's local day.
    auto markerShowsPlayTime = [&] {
      const int64_t intoBlock = int64_t{popup.mvPlayTime} - int64_t{ten->UTCStartTime()};
      return bar->CurrentTime() == static_cast<int>(ten->StarTime() + intoBlock);
    };
    auto playingFrom = [&](int64_t from) {
      return WaitFor([&] { return own->IsPlayBack() && popup.mvPlayTime > from && popup.mvPlayTime <= from + 10; });
    };
    // 10:05 local, inside the recording of 10:00.
    popup.TimeBarCurrentTimeChange(10 * 3600 + 300);
    EXPECT_TRUE(playingFrom(int64_t{ten->UTCStartTime()} + 299)) << popup.mvPlayTime;
    EXPECT_TRUE(markerShowsPlayTime()) << bar->CurrentTime();

    // Pause, then play on from where it stopped.
    pane->btnPauseClick();
    EXPECT_EQ(ControlTag(pane->btnPause()), 1);
    EXPECT_TRUE(WaitFor([&] { return !own->IsPlayBack(); }));
    const int64_t paused = popup.mvPlayTime;
    pane->btnPauseClick();
    EXPECT_TRUE(playingFrom(paused)) << paused << " then " << popup.mvPlayTime;
    EXPECT_TRUE(markerShowsPlayTime()) << bar->CurrentTime();

    // Thirty seconds back.
    const int64_t before = popup.mvPlayTime;
    pane->btnPrev30Click();
    EXPECT_TRUE(playingFrom(before - 31)) << before << " then " << popup.mvPlayTime;
    EXPECT_TRUE(markerShowsPlayTime()) << bar->CurrentTime();
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

TEST_F(ProgramTest, AnAlarmsPopupGivesTheCameraBackToItsWallTile) {
  // The plain camera has a worker of its own; the recorder's first channel
  // borrows the pooled worker of its tile.
  SignIn(true, "preconnectmax=2\n");
  ASSERT_TRUE(WaitFor(
      [&] { return window->IDList().size() == 5 && Cam("CAM02")->Device && Cam("CAM02")->Device->IsConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  TZRCamera* hall = Cam("NVR03", 1);
  ASSERT_TRUE(yard->IsPreConnect);
  ASSERT_FALSE(hall->IsPreConnect);
  yard->OnVideoPlayClick();
  hall->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, yard));
  ASSERT_TRUE(TilePlays(1, hall));
  TNexaCamera* own = yard->Device;
  TNexaCamera* pooled = hall->Device;
  EXPECT_EQ(pooled, window->Connector1()[1]);

  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    auto streaming = [&](TZRCamera* cam) {
      return WaitFor([&] {
        return popup.mvDD()->Camera() == cam && cam->Device && cam->Device->DD() == popup.mvDD() &&
               cam->Device->IsOpenStream();
      });
    };
    if (modalRuns == 1) {
      EXPECT_TRUE(streaming(yard));
      // Its tile keeps the camera meanwhile.
      EXPECT_EQ(window->FDD(0)->Camera(), yard);
      return;
    }
    EXPECT_TRUE(streaming(hall));
    EXPECT_EQ(hall->Device, popup.mvSelfConnector());
    // Another device's alarm switches the window: the recorder's channel
    // goes back to its tile at once, the camera comes into the window. (The
    // window's worker shared the recorder's connection with the pooled one
    // and ended it on leaving: the pooled worker's pictures come back once
    // it has connected again, its own business.)
    AlarmClick("CAM02");
    EXPECT_TRUE(streaming(yard));
    EXPECT_EQ(hall->Device, pooled);
    EXPECT_TRUE(TileStreams(1, hall));
  });
  AlarmClick("CAM02");
  ASSERT_EQ(modalRuns, 1);
  EXPECT_EQ(yard->Device, own);
  EXPECT_TRUE(TilePlays(0, yard));
  EXPECT_TRUE(TilePlays(1, hall));

  AlarmClick("NVR03");
  ASSERT_EQ(modalRuns, 2);
  EXPECT_EQ(yard->Device, own);
  EXPECT_EQ(hall->Device, pooled);
  EXPECT_TRUE(TilePlays(0, yard));
  EXPECT_TRUE(TileStreams(1, hall));
  EXPECT_TRUE(WaitFor([&] { return !window->LiveWatch().NoLive(0); }));
  // The window's own worker was given up with it.
  EXPECT_TRUE(WaitFor([&] { return !program->Popup().mvSelfConnector()->IsConnected(); }));
}

// The relay's time limit: the device goes quiet ten minutes after the
// stream opened (the workers' clock is moved on) and the window's tile says
// so, for a camera shown through its own worker and for one the window's
// worker serves. Its retry button resumes the camera in the window; closing
// the window, with or without a retry, ends the window's stream and takes
// the tip away.
TEST_F(ProgramTest, ThePopupsRetryAfterTheRelayLimitKeepsTheCameraInTheWindow) {
  SignIn(true, "preconnectmax=2\n");
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  TNexaCamera* own = yard->Device;
  ASSERT_TRUE(yard->IsPreConnect);
  TNexaCamera* windows = program->Popup().mvSelfConnector();
  struct Case {
    const char* name;
    TZRCamera* camera;
    const char* device;
    TNexaCamera* worker;  // shows it in the window
  } cases[] = {{"its own worker", yard, "CAM02", own}, {"the window's worker", Cam("NVR03", 1), "NVR03", windows}};
  ASSERT_FALSE(cases[1].camera->IsPreConnect);
  for (const Case& c : cases) {
    for (const bool retry : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (retry ? ", retried" : ", closed with the tip"));
      OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
        TVideoCtrl* tile = popup.mvVideo();
        EXPECT_FALSE(tile->ShowTips());
        ASSERT_TRUE(WaitFor([&] { return c.worker->IsOpenStream() && c.worker->DD() == popup.mvDD(); }));
        std::string error;
        ASSERT_TRUE(sim->setFault(c.device, "silent", "on", error)) << error;
        ASSERT_TRUE(WaitForSilence(c.device, c.worker));
        EXPECT_TRUE(JumpPastRelayLimit([&] { return tile->ShowTips() && tile->ShowTipsType() == sbServerLimited; }));
        EXPECT_EQ(popup.mvDD()->Camera(), nullptr);
        EXPECT_EQ(tile->Camera(), c.camera);
        sim->clearFaults(c.device);
        if (!retry) return;
        tile->RetryButton()->click();
        EXPECT_FALSE(tile->ShowTips());
        EXPECT_EQ(popup.mvDD()->Camera(), c.camera);
        EXPECT_TRUE(WaitFor([&] { return c.worker->IsOpenStream() && c.worker->DD() == popup.mvDD(); }));
        const uint64_t shown = tile->Handle()->PresentCount();
        EXPECT_TRUE(WaitFor([&] { return tile->Handle()->PresentCount() >= shown + 3; }));
      });
      AlarmClick(c.device);
      ASSERT_EQ(modalRuns, 1);
      EXPECT_FALSE(program->Popup().mvVideo()->ShowTips());
      EXPECT_EQ(yard->Device, own);
      EXPECT_EQ(c.camera->Device, c.camera == yard ? own : nullptr);
      // The device streams to nobody any more.
      EXPECT_TRUE(WaitFor([&] {
        const json stats = sim->stats(c.device);
        // (The window's worker is given up: it is no longer connected.)
        const bool given = c.worker == own ? !own->IsOpenStream() : !windows->IsConnected();
        return given && stats.contains("open_streams") && stats["open_streams"].empty();
      })) << sim->stats(c.device).dump();
    }
  }
  // Its play button puts the camera on the wall.
  yard->OnVideoPlayClick();
  EXPECT_TRUE(TilePlays(0, yard));
}

// A wall camera meets the relay's time limit while the pop-up window shows
// another camera: the tip and its retry are on the wall camera's tile, and
// the window's camera plays. (The window's camera, served by the window's
// worker, is still signing in to its slow device when the workers' clock
// jumps: its stream opens afterwards and only the wall camera's stream is
// ten minutes old.)
TEST_F(ProgramTest, ARelayLimitOnTheWallWhileThePopupIsOpenTipsTheWallTile) {
  SignIn(true, "preconnectmax=2\n");
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  TZRCamera* hall = Cam("NVR03", 1);
  ASSERT_TRUE(door->IsPreConnect);
  ASSERT_FALSE(hall->IsPreConnect);
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));
  TVideoCtrl* wall = window->Video(0);
  std::string error;
  ASSERT_TRUE(sim->setFault("NVR03", "delay_ms", "1500", error)) << error;
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TVideoCtrl* tile = popup.mvVideo();
    ASSERT_EQ(popup.mvDD()->Camera(), hall);
    ASSERT_FALSE(popup.mvSelfConnector()->IsOpenStream());
    std::string error;
    ASSERT_TRUE(sim->setFault("EXCL01", "silent", "on", error)) << error;
    ASSERT_TRUE(WaitForSilence("EXCL01", door->Device));
    EXPECT_TRUE(JumpPastRelayLimit([&] { return wall->ShowTips() && wall->ShowTipsType() == sbServerLimited; }));
    EXPECT_EQ(wall->Camera(), door);
    EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
    // The window shows its camera, without the tip.
    sim->clearFaults("NVR03");
    EXPECT_FALSE(tile->ShowTips() && tile->ShowTipsType() == sbServerLimited);
    EXPECT_EQ(popup.mvDD()->Camera(), hall);
    // Its pictures come, with no tip over them. (A first picture later than
    // the live watch allows brings the tile its "no live video" tip, which
    // goes at the watch's next look once pictures come: waited for.)
    EXPECT_TRUE(WaitFor([&] { return tile->Handle()->PresentCount() >= 3 && !tile->ShowTips(); }))
        << tile->ShowTipsType() << " " << tile->Tips()->text().toStdString();
    sim->clearFaults("EXCL01");
  });
  AlarmClick("NVR03");
  ASSERT_EQ(modalRuns, 1);
  // The wall tile's retry resumes Door there.
  ASSERT_TRUE(wall->ShowTips());
  wall->RetryButton()->click();
  EXPECT_FALSE(wall->ShowTips());
  EXPECT_TRUE(TilePlays(0, door));
}

// A wall tile shows the relay-limit tip for Door, which left its tile free.
// Putting a camera there, Door itself or another, takes the tip (and its
// retry, which would resume Door) off the tile that now plays.
TEST_F(ProgramTest, ACameraPlacedOnATileWithATipTakesTheTipAway) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  TVideoCtrl* tile = window->Video(0);
  for (TZRCamera* placed : {door, Cam("CAM02")}) {
    SCOPED_TRACE(placed->Caption);
    door->OnVideoPlayClick();
    ASSERT_TRUE(TilePlays(0, door));
    std::string error;
    ASSERT_TRUE(sim->setFault("EXCL01", "silent", "on", error)) << error;
    ASSERT_TRUE(WaitForSilence("EXCL01", door->Device));
    ASSERT_TRUE(JumpPastRelayLimit([&] { return tile->ShowTips() && tile->ShowTipsType() == sbServerLimited; }));
    sim->clearFaults("EXCL01");
    placed->OnVideoPlayClick();
    EXPECT_EQ(window->FDD(0)->Camera(), placed);
    EXPECT_FALSE(tile->ShowTips());
    EXPECT_TRUE(TilePlays(0, placed));
    EXPECT_FALSE(tile->ShowTips());
    placed->OnVideoPlayClick();  // off the wall again
    ASSERT_TRUE(WaitFor([&] { return !placed->Device->IsOpenStream(); }));
  }
}

// The window is taken down while a cloud reply is under way. The reply,
// handed over while the workers end (each end serves the event queue), makes
// no worker: none outlives the window. (The private store's reply brings the
// camera by address, which gets a worker of its own; left running, that
// worker's events would reach a side panel that is gone.)
TEST_F(ProgramTest, AReplyHandedOverWhileTheWindowIsTakenDownMakesNoWorker) {
  // Real workers that count themselves. The first one to end in the take-down
  // lets the held reply go and serves the event queue until it is answered.
  // (Its thread ends first: it calls the worker's virtual functions.)
  static std::atomic<int> live{0};
  static std::function<void()> onFirstEnd;
  struct Counted final : TNexaCamera {
    Counted() { ++live; }
    ~Counted() override {
      Terminate();
      if (auto first = std::exchange(onFirstEnd, nullptr)) first();
      --live;
    }
  };
  live = 0;
  newWorker = [] { return std::make_unique<Counted>(); };
  SignIn(true, {}, {{"rest:/user/privateStore", {{"hold", true}}}});
  ASSERT_TRUE(WaitFor([&] {
    if (cloud.State()["held"].get<int>() != 1 || window->IDList().size() != 4) return false;
    for (const auto& e : window->IDList())
      if (!(e.camera->Device && e.camera->Device->IsConnected())) return false;
    return true;
  }));
  ASSERT_EQ(Cam(IPCameraID()), nullptr);
  const int before = live;
  ASSERT_GT(before, 0);
  int madeDuringTakeDown = -1;
  TOrielAPI& oriel = window->Oriel();
  onFirstEnd = [&] {
    // The client's thread waits on the held request: nothing else settles.
    const uint64_t settled = oriel.RepliesSettled();
    cloud.Release();
    EXPECT_TRUE(WaitFor([&] { return oriel.RepliesSettled() > settled; })) << "the reply never came";
    madeDuringTakeDown = live - before;
  };
  window.reset();
  EXPECT_EQ(onFirstEnd, nullptr);
  EXPECT_EQ(madeDuringTakeDown, 0);
  EXPECT_EQ(live, 0);
}

TEST_F(ProgramTest, ADeviceAddedWithBlanksAroundItsFieldsIsKeptAsSent) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmAddDevice*>(d);
    if (!dialog) return 0;
    d->show();
    dialog->edtID->setText("  PORCH5 ");
    dialog->edtDesc->setText(" Porch  ");
    dialog->edtPwd->setText(" pw0005 ");
    dialog->imgAddClick();
    EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    return 1;
  };
  Panel().btnAddDevClick();
  EXPECT_TRUE(messages.empty()) << messages[0];
  ASSERT_TRUE(WaitFor([&] { return window->IDList().size() == 6; }));
  const TIDEntry& added = window->IDList().back();
  EXPECT_EQ(added.key, "PORCH5");
  TZRCamera* porch = added.camera;
  EXPECT_EQ(porch->ID, "PORCH5");
  EXPECT_EQ(porch->Password, "pw0005");
  EXPECT_EQ(porch->Caption, "Porch");
  EXPECT_EQ(Cam("PORCH5"), porch);
  ASSERT_NE(Panel().Row(porch->TreeItem), nullptr);
  EXPECT_EQ(Panel().Row(porch->TreeItem)->Text("name").toStdString(), "Porch");
  // Its worker reaches the device and signs in.
  ASSERT_TRUE(WaitFor([&] { return porch->Device && porch->Device->IsConnected(); }));
  const json stats = sim->stats("PORCH5");
  EXPECT_GE(stats.value("logins", 0), 1) << stats.dump();
  EXPECT_EQ(stats.value("login_failures", 0), 0) << stats.dump();
}

TEST_F(ProgramTest, ClosingDuringThePlainLoopStopsItFirst) {
  TfrmMain& w = SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected() && p.mvRootItem->text(0).endsWith("(5/5)"); }));
  p.btnLoopClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, window->IDList()[0].camera); }));
  // The first close stops the loop and is refused.
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.WillClose());
  EXPECT_EQ(p.LoopTag(), 0);
  EXPECT_EQ(w.GroupDisplay(), nullptr);
  EXPECT_EQ(killSelfCalls, 0);
  // Once the tiles are repainted the window closes itself and the process ends.
  ASSERT_TRUE(WaitFor([&] { return killSelfCalls == 1; }));
  EXPECT_FALSE(w.isVisible());
}

// ---- devices that go away and come back

TEST_F(ProgramTest, ACameraAwayForAMinuteComesBackOnItsTileByItself) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  yard->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, yard) && Presented(0) > 0; }));

  // Unplugged: the device turns connections away and drops the one it has.
  std::string error;
  ASSERT_TRUE(sim->setFault("CAM02", "refuse", "on", error)) << error;
  ASSERT_TRUE(sim->setFault("CAM02", "drop", "", error)) << error;
  const int64_t away = clock.NowMs();
  // Reported offline, on the row and the tile.
  ASSERT_TRUE(JumpUntil([&] { return !yard->IsConnected && window->Video(0)->ShowTips(); }, 30000));
  EXPECT_EQ(p.Row(yard->TreeItem)->Picture("image").toStdString(), "imgcameraoffline");
  EXPECT_EQ(window->Video(0)->Tips()->text().toStdString(), "设备离线，请检查设备后重新连接");
  // A minute away; the device is tried now and then, not hammered.
  JumpUntil([] { return false; }, 60000 - (clock.NowMs() - away));
  const int refused = sim->stats("CAM02")["connects_refused"].get<int>();
  EXPECT_GE(refused, 4);
  EXPECT_LE(refused, 8);
  // Still shown as offline meanwhile.
  EXPECT_FALSE(yard->IsConnected);
  EXPECT_EQ(p.Row(yard->TreeItem)->Picture("image").toStdString(), "imgcameraoffline");

  // Back. Nobody clicks: within the retry pause the camera is on its tile
  // again, live, and its row online.
  sim->clearFaults("CAM02");
  const int64_t back = clock.NowMs();
  const uint64_t before = Presented(0);
  ASSERT_TRUE(JumpUntil([&] { return yard->IsConnected; }, kOfflineMaxPauseMs + 10000));
  EXPECT_LE(clock.NowMs() - back, kOfflineMaxPauseMs + 5000);  // the pause and one connect stagger at most
  // (The clock stands still from here: the pictures come in real time.)
  ASSERT_TRUE(WaitFor([&] { return Showing(0, yard) && Presented(0) > before && !window->Video(0)->ShowTips(); }));
  EXPECT_EQ(p.Row(yard->TreeItem)->Picture("image").toStdString(), "imgcameraonline");
}

TEST_F(ProgramTest, AnUnpluggedBatteryCameraIsShownOfflineNotAsleep) {
  // The yard camera runs on a battery.
  editScenario = [](json& s) { s["devices"][1]["serial_id"] = "ZRB0002"; };
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  ASSERT_TRUE(yard->IsBatteryIPC);
  yard->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, yard) && Presented(0) > 0; }));
  std::string error;
  ASSERT_TRUE(sim->setFault("CAM02", "refuse", "on", error)) << error;
  ASSERT_TRUE(sim->setFault("CAM02", "drop", "", error)) << error;
  // Shown offline or asleep, whichever comes.
  auto picture = [&] { return p.Row(yard->TreeItem)->Picture("image").toStdString(); };
  ASSERT_TRUE(
      JumpUntil([&] { return picture() == "imgbatteryipcoffline" || picture() == "imgbatteryipchibernate"; }, 60000));
  EXPECT_EQ(picture(), "imgbatteryipcoffline");
  EXPECT_FALSE(yard->Device->IsHibernate());
  EXPECT_NE(window->Video(0)->ShowTipsType(), sbHibernate);
  EXPECT_EQ(window->Video(0)->Tips()->text().toStdString(), "设备离线，请检查设备后重新连接");
}

TEST_F(ProgramTest, ASilentRecorderChannelAndOneTakenOffLeaveTheOtherStreaming) {
  // The recorder's channels borrow the pooled workers of their tiles.
  SignIn(true, "preconnectmax=0\n");
  ASSERT_TRUE(WaitFor([&] { return window->IDList().size() == 5 && Cam(IPCameraID()) != nullptr; }));
  TZRCamera* hall = Cam("NVR03", 1);
  TZRCamera* stairs = Cam("NVR03", 2);
  hall->OnVideoPlayClick();
  stairs->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, hall) && Showing(1, stairs) && Presented(0) > 0 && Presented(1) > 0; }));
  TNexaCamera* quiet = hall->Device;
  TNexaCamera* healthy = stairs->Device;
  ASSERT_EQ(quiet->Connector(), healthy->Connector());
  // What befalls the healthy channel's worker from now on.
  std::vector<std::string> healthyEvents;
  healthy->OnConnecting = [&, previous = healthy->OnConnecting](TNexaCamera* s) {
    healthyEvents.push_back("Connecting");
    previous(s);
  };
  healthy->OnCloseStream = [&, previous = healthy->OnCloseStream](TNexaCamera* s) {
    healthyEvents.push_back("CloseStream");
    previous(s);
  };
  int quietReopened = 0;
  quiet->OnOpenStream = [&, previous = quiet->OnOpenStream](TNexaCamera* s) {
    ++quietReopened;
    previous(s);
  };
  const int connections = sim->stats("NVR03")["connections"].get<int>();

  // Channel 0 falls silent; its watchdog ends its connection cycle.
  std::string error;
  ASSERT_TRUE(sim->setFault("NVR03", "silent_channels", "0", error)) << error;
  ASSERT_TRUE(JumpUntil([&] { return quietReopened == 1; }, 20000, 1000, 100));
  // The other channel goes on playing, a second of pictures and more.
  uint64_t shown = Presented(1);
  EXPECT_TRUE(WaitFor([&] { return Presented(1) >= shown + 10; }));
  EXPECT_TRUE(healthyEvents.empty()) << healthyEvents[0];
  EXPECT_EQ(sim->stats("NVR03")["connections"].get<int>(), connections);

  // Channel 0 is taken off the wall: its pooled worker disconnects.
  hall->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return !quiet->IsConnected(); }));
  shown = Presented(1);
  EXPECT_TRUE(WaitFor([&] { return Presented(1) >= shown + 10; }));
  EXPECT_TRUE(healthyEvents.empty()) << healthyEvents[0];
  EXPECT_TRUE(healthy->IsConnected() && healthy->IsOpenStream());
  EXPECT_EQ(sim->stats("NVR03")["connections"].get<int>(), connections);
  EXPECT_FALSE(window->Video(1)->ShowTips());
}

TEST_F(ProgramTest, ACorrectedPasswordSignsInAtTheNextReconnect) {
  // The cloud lists the yard camera with a password the device refuses.
  editScenario = [](json& s) { s["devices"][1]["device_password"] = "pw-wrong"; };
  SignIn(true);
  auto& p = Panel();
  TZRCamera* yard = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    yard = Cam("CAM02");
    return yard && yard->ShowStatus;
  }));
  EXPECT_EQ(yard->StatusTxt, "密码错误");
  ASSERT_EQ(sim->stats("CAM02")["login_failures"].get<int>(), 1);

  // Edit → the right password → accepted by the cloud.
  p.tvDevices->setCurrentItem(yard->TreeItem);
  int dialogs = 0;
  execModal = [&](QDialog* d) {
    auto* dialog = dynamic_cast<TfrmAddDevice*>(d);
    if (!dialog) return 0;
    ++dialogs;
    dialog->edtPwd->setText("pw0002");
    dialog->imgAddClick();
    EXPECT_TRUE(WaitFor([&] { return !dialog->CoverShown(); }));
    return 0;
  };
  p.btnEditDevClick();
  ASSERT_EQ(dialogs, 1);
  EXPECT_EQ(yard->Password, "pw0002");

  // Reconnect from the tree's menu: the device is signed in to with it.
  p.pmDevicesPopup();
  ASSERT_TRUE(p.miRefresh->isEnabled());
  p.miRefreshClick();
  ASSERT_TRUE(WaitFor([&] { return yard->Device->IsConnected() && yard->IsConnected; }));
  EXPECT_EQ(sim->stats("CAM02")["logins"].get<int>(), 1);
  EXPECT_EQ(sim->stats("CAM02")["login_failures"].get<int>(), 1);
  EXPECT_FALSE(yard->ShowStatus);
  EXPECT_EQ(p.Row(yard->TreeItem)->Picture("image").toStdString(), "imgcameraonline");
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

class LibraryLoop : public PanelFixture {};

TEST_F(LibraryLoop, AChannelListStartsTheRotationWithNoGroupAndNoSignIn) {
  std::ofstream(folder.path() / "channelListForTSL.json") << "[]";
  // A remembered user with automatic sign-in: still nothing is signed in.
  {
    OptionSettings settings(Config().settings);
    std::vector<RememberedUser> users;
    ASSERT_TRUE(settings.WriteAfterSignIn({"bob", "bobpw", true, true}, users));
  }
  TMainWindowConfig c = Config();
  c.args = {"-S", "9"};
  TfrmMain& w = Make(c);
  ASSERT_NE(w.GroupDisplay(), nullptr);
  EXPECT_TRUE(w.GroupList().empty());
  // The rotation waits: nothing is playing after a pass of its thread.
  const uint64_t begun = w.GroupDisplay()->PassesBegun();
  ASSERT_TRUE(WaitFor([&] { return w.GroupDisplay()->PassesDone() > begun; }));
  EXPECT_EQ(w.GroupDisplay()->Status(), 1);
  EXPECT_FALSE(w.Oriel().IsLogined());
  EXPECT_TRUE(Panel().grpLogin->isEnabled());
  // Ending it (as the loop buttons do) leaves no rotation.
  w.UninitLoop();
  EXPECT_EQ(w.GroupDisplay(), nullptr);
}

}  // namespace
}  // namespace tessel::testing
