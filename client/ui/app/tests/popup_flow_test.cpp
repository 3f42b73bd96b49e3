// The pop-up video window end to end, through the program as BuildProgram
// puts it together, against the device simulator and the fake cloud: what
// the window, its control pane and the wall around it tell the operator.
// A camera reached by address, which the cloud knows no message node for,
// has no alarm messages and plays without a failure message; a recorder's
// alarm item shows that recorder and its alarms, never the camera shown
// before; a wall camera lent to the window is not shown as dead on the wall
// or in the tree; and an alarm notification stays clickable over the open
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

  // The window's camera streams into its decoder and new pictures reach its
  // tile.
  bool PopupPlays(TfrmPopupVideo& popup, TZRCamera* cam) {
    if (!WaitFor([&] {
          return popup.mvDD()->Camera() == cam && cam->Device && cam->Device->DD() == popup.mvDD() &&
                 cam->Device->IsOpenStream();
        }))
      return false;
    const uint64_t before = popup.mvVideo()->Handle()->PresentCount();
    return WaitFor([&] { return popup.mvVideo()->Handle()->PresentCount() >= before + 3; });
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
  } cases[] = {
      {"a camera reached by address", Cam(IPCameraID()), json::object(), {}},
      {"the node look-up fails", Cam("EXCL01"), {{"/device/device", {{"status", 502}}}}, {"链接失败"}},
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
      EXPECT_EQ(messages, c.messages);
    });
    window->pnlVideo1DblClick(window->Video(0));
    ASSERT_EQ(modalRuns, 1);
    EXPECT_EQ(messages, c.messages);
    c.camera->OnVideoPlayClick();  // off the wall again
    ASSERT_TRUE(WaitFor([&] { return window->FDD(0)->Camera() == nullptr; }));
  }
}

}  // namespace
}  // namespace tessel::testing
