// The pop-up video window end to end, through the program as BuildProgram
// puts it together, against the device simulator and the fake cloud: what
// the window, its control pane and the wall around it tell the operator.
// A camera reached by address, which the cloud knows no message node for,
// has no alarm messages and plays without a failure message, and a failed
// alarm list leaves no busy cover; a recorder's alarm item shows that
// recorder and its alarms, never the camera shown before; a wall camera lent
// to the window is not shown as dead on the wall or in the tree, and comes
// back to its tile; and an alarm notification stays clickable over the open
// window and switches it.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include "program_fixture.h"
#include "treerow.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"

namespace tessel::testing {
namespace {

class PopupFlowTest : public ProgramTest {
 protected:
  // Runs the pop-up window the way the program does (QDialog::exec, with its
  // modality) and runs body inside it; the window is closed afterwards.
  void OnExec(std::function<void(TfrmPopupVideo&)> body) {
    modalRuns = 0;
    execModal = [this, body = std::move(body)](QDialog* d) {
      auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
      if (!popup) return 0;
      ++modalRuns;
      QTimer::singleShot(0, popup, [popup, &body] {
        body(*popup);
        popup->reject();
      });
      return popup->exec();
    };
  }

  // The pane has the reply to its alarm list request (or a failure message
  // came instead).
  bool AlarmListAnswered(TfrmPopupVideo& popup) {
    return WaitFor([&] { return popup.DevControl()->rectLoading()->isHidden() || !messages.empty(); });
  }

  // The camera's device-tree row (its recorder's row for a recorder channel)
  // says it is reconnecting.
  bool RowReconnecting(TZRCamera* cam) {
    const QTreeWidgetItem* item = cam->IsNVRCamera ? window->GetNVR(cam->ID)->TreeItem : cam->TreeItem;
    TTreeRow* row = Panel().Row(item);
    return row && row->IsVisible(kRowBusy);
  }

  // The alarm types of the pane's rows, in order.
  static std::vector<std::string> RowTypes(const TfrmDevControl* pane) {
    std::vector<std::string> types;
    for (const auto& m : pane->mvMsgList) types.push_back(m.value("type", ""));
    return types;
  }

  void OpenAlarmItemOf(QTreeWidgetItem* row) {
    Panel().tvDevices->setCurrentItem(row);
    Panel().miAlarmMessageClick();
  }
};

// The cloud has no message node for a device reached by address: its alarm
// list is empty, not a failure, and the video plays. A list that fails says
// so once, and the pane waits no longer either.
TEST_F(PopupFlowTest, AnAlarmListWithoutMessagesOrThatFailedLeavesThePaneReady) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  struct Case {
    const char* name;
    TZRCamera* camera;
    json faults;
    std::vector<std::string> messages;
    bool saysNone;  // the pane says the device has no alarms
  } cases[] = {
      {"a camera reached by address", Cam(IPCameraID()), json::object(), {}, true},
      {"the node look-up fails", Cam("EXCL01"), {{"/device/device", {{"status", 502}}}}, {"链接失败"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    cloud.SetFaults(c.faults);
    c.camera->OnVideoPlayClick();
    ASSERT_TRUE(TilePlays(0, c.camera));
    OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
      TfrmDevControl* pane = popup.DevControl();
      EXPECT_TRUE(PopupPlays(popup, c.camera));
      EXPECT_TRUE(AlarmListAnswered(popup));
      EXPECT_TRUE(WaitFor([&] { return pane->rectLoading()->isHidden(); }));
      EXPECT_EQ(pane->lvMessage()->count(), 0);
      EXPECT_EQ(pane->lblNoAlarm()->isVisible(), c.saysNone);
      EXPECT_EQ(messages, c.messages);
    });
    window->pnlVideo1DblClick(window->Video(0));
    ASSERT_EQ(modalRuns, 1);
    EXPECT_EQ(messages, c.messages);
    c.camera->OnVideoPlayClick();  // off the wall again
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() == nullptr; }));
  }
}

// The recorder's row (a device, no channel of its own) after the window
// showed another camera: the window shows the recorder's first connected
// channel and the recorder's alarm list, nothing of the camera before.
TEST_F(PopupFlowTest, ARecordersAlarmItemShowsTheRecorderNotTheCameraShownBefore) {
  // One alarm of the recorder besides the exclusive camera's.
  editScenario = [](json& scenario) {
    json recorder = scenario["messages"][0];
    recorder["orielid"] = "NVR03";
    recorder["type"] = "md";
    scenario["messages"].push_back(recorder);
  };
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  TZRCamera* hall = Cam("NVR03", 1);
  TZRCamera* stairs = Cam("NVR03", 2);
  ASSERT_TRUE(WaitFor([&] { return hall->IsConnected && stairs->IsConnected; }));

  // The recorder's channel state as its worker reads it: every channel, or
  // the first channel's camera away from the recorder.
  for (const bool hallAway : {false, true}) {
    SCOPED_TRACE(hallAway ? "the first channel away" : "every channel connected");
    TZRCamera* shown = hallAway ? stairs : hall;
    OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
      EXPECT_TRUE(PopupPlays(popup, door));
      EXPECT_TRUE(WaitFor([&] { return RowTypes(popup.DevControl()) == std::vector<std::string>{"pir"}; }));
    });
    OpenAlarmItemOf(door->TreeItem);
    ASSERT_EQ(modalRuns, 1);

    hall->IsConnected = !hallAway;
    OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
      TfrmDevControl* pane = popup.DevControl();
      // Nothing of the camera shown before: no picture held, no alarm row,
      // no page to go on from.
      EXPECT_FALSE(popup.mvVideo()->HasVideo());
      EXPECT_EQ(pane->lvMessage()->count(), 0);
      EXPECT_EQ(pane->mvLastTime, 0u);
      EXPECT_EQ(popup.mvDD()->Camera(), shown);
      EXPECT_EQ(popup.windowTitle().toStdString(), shown->Caption);
      EXPECT_TRUE(PopupPlays(popup, shown));
      // The recorder's own alarm.
      EXPECT_TRUE(WaitFor([&] { return RowTypes(pane) == std::vector<std::string>{"md"}; }));
      EXPECT_EQ(pane->lvMessage()->count(), 1);
    });
    OpenAlarmItemOf(window->GetNVR("NVR03")->TreeItem);
    ASSERT_EQ(modalRuns, 1);
    hall->IsConnected = true;
  }
  EXPECT_TRUE(messages.empty());
}

// While the window shows a wall camera, the camera's tile keeps it without
// pictures: past the live watch's wait neither the tile nor the tree row
// says it is dead; closing the window gives the camera its pictures back,
// whether a double click on the tile or the row's alarm item opened it.
TEST_F(PopupFlowTest, ACameraLentToTheWindowIsNotShownAsDeadOnTheWall) {
  SignIn(true, "preconnectmax=2\n");
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  struct Case {
    const char* name;
    TZRCamera* camera;
    bool fromRow;  // the row's alarm item opens the window, else the tile
  } cases[] = {{"its own worker", Cam("CAM02"), false},
               {"a pooled worker", Cam("NVR03", 1), false},
               {"its own worker, from its row", Cam("CAM02"), true}};
  ASSERT_TRUE(cases[0].camera->IsPreConnect);
  ASSERT_FALSE(cases[1].camera->IsPreConnect);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZRCamera* cam = c.camera;
    cam->OnVideoPlayClick();
    ASSERT_TRUE(TilePlays(0, cam));
    TVideoCtrl* wall = window->Video(0);
    OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
      ASSERT_TRUE(PopupPlays(popup, cam));
      EXPECT_EQ(window->FDD(0)->Camera(), cam);
      // Past the live watch's wait on the clock, in steps that each see a
      // new picture in the window.
      for (int64_t waited = 0; waited <= TLiveWatch::kNoPictureMs + 1000; waited += 500) {
        clock.Jump(500);
        const uint64_t before = popup.mvVideo()->Handle()->PresentCount();
        ASSERT_TRUE(WaitFor([&] { return popup.mvVideo()->Handle()->PresentCount() > before; }));
        window->LiveWatch().Check();
        ASSERT_FALSE(wall->ShowTips()) << waited << " ms: " << wall->Tips()->text().toStdString();
        ASSERT_FALSE(RowReconnecting(cam)) << waited << " ms";
        ASSERT_FALSE(popup.mvVideo()->ShowTips()) << waited << " ms";
      }
    });
    if (c.fromRow) {
      OpenAlarmItemOf(cam->TreeItem);
    } else {
      window->pnlVideo1DblClick(wall);
    }
    ASSERT_EQ(modalRuns, 1);
    EXPECT_TRUE(TilePlays(0, cam));
    window->LiveWatch().Check();
    EXPECT_FALSE(wall->ShowTips());
    EXPECT_FALSE(RowReconnecting(cam));
    cam->OnVideoPlayClick();  // off the wall again
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() == nullptr; }));
  }
}

// The window runs modally; an alarm notification over it is clicked as the
// operator clicks it: the notification goes and the window switches to the
// alarm's device.
TEST_F(PopupFlowTest, AnAlarmNotificationClickedOverTheOpenWindowSwitchesIt) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  TZRCamera* door = Cam("EXCL01");
  TPopupNotifier* note = program->Push().mvPopup();
  auto clickNote = [&] {
    QWindow* w = note->windowHandle();
    if (!w) return;
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  };
  auto alarm = [&](const std::string& id) {
    const int shown = note->ShownCount();
    const json message = {{"orielid", id}, {"time", std::time(nullptr)}, {"warningMsg", "画面变化"}};
    program->Push().mqttAlarmMQTTPublish("alarms", message.dump());
    return note->ShownCount() == shown + 1 && note->isVisible();
  };
  // A click on a wall tile as the operator clicks it.
  auto clickTile = [&](int tile) {
    TVideoCtrl* t = window->Video(tile);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      t->mapTo(window.get(), t->rect().center()));
  };
  clickTile(1);
  ASSERT_TRUE(window->Video(1)->Selected());
  OnExec([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    // The main window waits for the window meanwhile.
    clickTile(2);
    EXPECT_FALSE(window->Video(2)->Selected());
    EXPECT_TRUE(window->Video(1)->Selected());
    EXPECT_TRUE(PopupPlays(popup, yard));
    EXPECT_TRUE(AlarmListAnswered(popup));
    EXPECT_EQ(pane->lvMessage()->count(), 0);
    ASSERT_TRUE(alarm("EXCL01"));
    clickNote();
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(popup.mvID, "EXCL01");
    EXPECT_TRUE(PopupPlays(popup, door));
    EXPECT_EQ(popup.windowTitle().toStdString(), door->Caption);
    // The pane lists the alarms of the device now shown.
    EXPECT_TRUE(WaitFor([&] { return RowTypes(pane) == std::vector<std::string>{"pir"}; }));
    EXPECT_EQ(pane->lvMessage()->count(), 1);
  });
  ASSERT_TRUE(alarm("CAM02"));
  clickNote();
  ASSERT_EQ(modalRuns, 1);
  EXPECT_FALSE(note->isVisible());
}

}  // namespace
}  // namespace tessel::testing
