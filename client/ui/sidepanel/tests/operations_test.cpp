// Camera operations of the side panel that need no device: the PTZ pad's
// hot spots, listen, the snapshot pop-up, editing and deleting devices and
// the loop buttons' refusals.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>

#include "panel_fixture.h"
#include "talkaudio.h"

namespace tessel::testing {
namespace {

class Operations : public PanelFixture {
 protected:
  void Load() { MakeWithCameraAndRecorder(); }
};

TEST(PTZPad, HotSpotsOfThePicture) {
  const std::pair<QPoint, int> cases[] = {
      {QPoint(79, 10), 2}, {QPoint(79, 150), 3}, {QPoint(10, 79), 4},   {QPoint(150, 79), 5},
      {QPoint(79, 79), 0}, {QPoint(2, 2), 0},    {QPoint(157, 157), 0},
  };
  for (const auto& [p, id] : cases) EXPECT_EQ(TPtzPad::HotSpotAt(p), id) << p.x() << "," << p.y();
  EXPECT_EQ(TPtzPad::HotSpotName(2).toStdString(), "Up");
  EXPECT_EQ(TPtzPad::HotSpotName(0).toStdString(), "");
}

TEST(PTZPad, DrawsAnArrowPointingTowardsEachEdge) {
  TPtzPad pad;
  const QImage picture = pad.grab().toImage();
  ASSERT_EQ(picture.size(), QSize(158, 158));
  // Light pixels on the pad (inside its circle) at a distance from an edge.
  auto across = [&](int direction, int depth) {
    int n = 0;
    for (int i = 0; i < 158; ++i) {
      QPoint at;
      switch (direction) {
        case 2: at = QPoint(i, depth); break;
        case 3: at = QPoint(i, 157 - depth); break;
        case 4: at = QPoint(depth, i); break;
        default: at = QPoint(157 - depth, i); break;
      }
      const QPoint off = at - QPoint(79, 79);
      if (off.x() * off.x() + off.y() * off.y() < 74 * 74 && qGray(picture.pixel(at)) > 160) ++n;
    }
    return n;
  };
  for (int direction : {2, 3, 4, 5}) {
    SCOPED_TRACE(direction);
    // Narrow at the edge it points to, wide towards the centre; nothing
    // from one edge to the other (no cross).
    EXPECT_GT(across(direction, 16), 0);
    EXPECT_LT(across(direction, 16), across(direction, 36));
    EXPECT_EQ(across(direction, 4), 0);
  }
}

TEST_F(Operations, ListenToggles) {
  Make();
  auto& p = Panel();
  EXPECT_FALSE(p.ListenOn());
  p.btnAudioCtrlClick();
  EXPECT_TRUE(p.ListenOn());
  EXPECT_EQ(p.btnAudioCtrl->property("picture").toString().toStdString(), "imgAudio");
  p.btnAudioCtrlClick();
  EXPECT_FALSE(p.ListenOn());
}

TEST_F(Operations, ListeningWithoutASpeakerIsRefusedWithAMessage) {
  Make();
  auto& p = Panel();
  SetTalkDevicesOpen({true, false});
  p.btnAudioCtrlClick();
  EXPECT_FALSE(p.ListenOn());
  EXPECT_EQ(messages, std::vector<std::string>{"没有可用的扬声器，无法收听"});
  SetTalkDevicesOpen({});
  p.btnAudioCtrlClick();
  EXPECT_TRUE(p.ListenOn());
}

TEST_F(Operations, SnapshotOpensThePopupWithTheFileName) {
  Make();
  auto& p = Panel();
  std::string opened;
  p.Hooks.openFile = [&](const std::string& f) { opened = f; };
  p.SnapshotSaved("/tmp/no-such-snapshot.bmp");
  EXPECT_FALSE(p.ppMsg->isHidden());
  EXPECT_EQ(p.ppMsgFooter->text().toStdString(), "/tmp/no-such-snapshot.bmp");
  p.imgSnapViewClick();
  EXPECT_EQ(opened, "/tmp/no-such-snapshot.bmp");
  p.btnSnapClick();  // no camera on the selected tile: nothing is asked of a worker
  EXPECT_EQ(p.ppMsgHeader->text().toStdString(), "关闭");
  p.ppMsgHeaderButtonClick();
  EXPECT_TRUE(p.ppMsg->isHidden());
}

TEST_F(Operations, SnapshotPopupOpensOverTheWall) {
  Make();
  auto& p = Panel();
  p.ShowDataArea();
  window->pnlAll()->show();
  window->PlaceWall();
  p.SnapshotSaved("/tmp/no-such-snapshot.bmp");
  Process();
  ASSERT_TRUE(p.ppMsg->isVisible());
  // What the operator sees at the panel's centre is the panel, not a tile.
  const QPoint centre = window->mapFromGlobal(p.ppMsg->mapToGlobal(p.ppMsg->rect().center()));
  QWidget* seen = window->childAt(centre);
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen == p.ppMsg || p.ppMsg->isAncestorOf(seen)) << seen->objectName().toStdString();
  // Above the snapshot button.
  EXPECT_LE(p.ppMsg->mapToGlobal(QPoint(0, p.ppMsg->height())).y(), p.btnSnap->mapToGlobal(QPoint(0, 0)).y());
  window->pnlVideo1Click(window->Video(0));
  EXPECT_TRUE(p.ppMsg->isHidden());
}

TEST_F(Operations, EditDeviceNeedsADeviceOrChannelRow) {
  Load();
  auto& p = Panel();
  std::vector<TDeviceDialogRequest> shown;
  p.Hooks.showDevice = [&](const TDeviceDialogRequest& r) { shown.push_back(r); };
  p.tvDevices->setCurrentItem(nullptr);
  p.btnEditDevClick();
  p.tvDevices->setCurrentItem(p.mvRootItem);
  p.btnEditDevClick();
  EXPECT_EQ(messages, (std::vector<std::string>{"必须选择一个设备", "必须选择一个单品摄像机或NVR"}));
  TZRCamera* yard = window->GetCamera("N3", 2);
  p.tvDevices->setCurrentItem(yard->TreeItem);
  p.btnEditDevClick();
  p.tvDevices->setCurrentItem(yard->TreeItem->parent());
  p.btnEditDevClick();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].add);
  EXPECT_EQ(shown[0].desc, "Yard");
  EXPECT_EQ(shown[0].cameraId, 331u);  // a channel row passes its camera
  EXPECT_EQ(shown[1].cameraId, 0u);    // a device row does not
  EXPECT_EQ(shown[1].deviceId, 33u);
  EXPECT_EQ(shown[1].pwd, "p3");
}

TEST_F(Operations, DeleteDeviceAsksFirstAndRefusesOtherRows) {
  Load();
  auto& p = Panel();
  p.tvDevices->setCurrentItem(window->GetCamera("N3", 1)->TreeItem);  // a channel
  p.btnDelDevClick();
  EXPECT_EQ(messages, std::vector<std::string>{"必须选择一个单品摄像机或NVR"});
  confirmAnswer = false;
  p.tvDevices->setCurrentItem(window->GetCamera("N3", 1)->TreeItem->parent());
  p.btnDelDevClick();
  EXPECT_EQ(questions, std::vector<std::string>{"确认需要删除设备？"});
  EXPECT_TRUE(p.rectdevLoading->isHidden());  // No: nothing sent
  confirmAnswer = true;
  // Yes while the cloud client takes no request (not signed in): no reply
  // would ever take a cover away, so none stays.
  p.btnDelDevClick();
  EXPECT_TRUE(p.rectdevLoading->isHidden());
  window->Oriel().SetToken("token");
  p.btnDelDevClick();
  EXPECT_FALSE(p.rectdevLoading->isHidden());  // Yes: the deletion is pending
}

TEST_F(Operations, GroupLoopRefusedWhileThePlainLoopRuns) {
  Make();
  auto& p = Panel();
  int dialogs = 0;
  p.Hooks.showLoopGroup = [&] {
    ++dialogs;
    return true;
  };
  p.Hooks.initLoop = [](int, double) { return 3; };
  p.btnLoopClick();
  EXPECT_TRUE(p.btnNextPage->isEnabled());  // more than one play group
  p.btnGroupLoopClick();
  EXPECT_EQ(messages, std::vector<std::string>{"正在轮巡视频，请先停止轮巡再播放视频分组"});
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(p.GroupLoopTag(), 0);
  EXPECT_FALSE(p.btnScreen[3]->isEnabled());  // the plain loop still holds the controls
  p.btnLoopClick();
  p.btnGroupLoopClick();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(p.GroupLoopTag(), 1);
  EXPECT_FALSE(p.btnLoop->isEnabled());
  EXPECT_FALSE(p.btnDisconnectAll->isEnabled());
  p.btnGroupLoopClick();
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
}

}  // namespace
}  // namespace tessel::testing
