// Placing a camera from its row's play button: the free tile rule, taking a
// playing camera off the wall, and clicks refused while a loop runs. The
// workers run against the scripted device SDK.
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include "p2pconnect.h"
#include "panel_fixture.h"
#include "scripted_sdk.h"

namespace tessel::testing {
namespace {

class Placing : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    ConnectDelay.store(0);
    // Devices answer the title set-up at once.
    sdk.setupReply = [](const std::string&) { return std::optional<std::string>("{\"Result\":0}"); };
    makeWorkers = true;
    Make();
    window->InitConnector();
    window->SetScreen(3);
  }
  void TearDown() override {
    window.reset();
    PanelFixture::TearDown();
  }

  TZRCamera* Add(const std::string& id, int channel = 1, bool nvr = false) {
    auto c = std::make_unique<TZRCamera>();
    c->ID = id;
    c->Caption = "cam " + id;
    c->Channel = channel;
    c->Password = "pw";
    c->IsNVRCamera = nvr;
    TZRCamera* cam = window->AddCamera(id, std::move(c));
    Panel().AddCameraItem(cam, nullptr, false);
    return cam;
  }
  TZRCamera* AddOwn(const std::string& id) {
    TZRCamera* cam = Add(id);
    TNexaCamera* w = window->NewOwnWorker();
    w->SetID(id);
    w->SetPassword("pw");
    w->SetCamera(cam);
    cam->Device = w;
    cam->IsPreConnect = true;
    w->Connect();
    return cam;
  }
  void Click(TZRCamera* cam) { window->OnVideoPlayClick(*cam); }
  bool Playing(TZRCamera* cam) {
    return WaitFor([cam] { return cam->Device && cam->Device->IsOpenStream(); });
  }

  scripted::Sdk sdk;  // made before the window, so every worker uses it
  TZRCamera dummy;    // stands in for cameras already on the wall
};

TEST_F(Placing, FirstFreeTileOfTheWallElseNoWindow) {
  // Tile 0 is selected and occupied.
  window->FDD(0)->SetCamera(&dummy);
  TZRCamera* a = Add("A", 3, true);
  Click(a);
  EXPECT_EQ(window->FDD(1)->Camera(), a);
  ASSERT_EQ(a->Device, window->Connector1()[1]);
  EXPECT_EQ(a->Device->Camera(), a);
  EXPECT_EQ(a->Device->ID(), "A");
  EXPECT_EQ(a->Device->Channel(), 2);  // the SDK counts channels from 0
  EXPECT_EQ(a->Device->OSDString(), "cam A");
  EXPECT_EQ(a->Device->VideoIndex(), 1);
  EXPECT_TRUE(window->Video(1)->ShowLoading());
  EXPECT_TRUE(Playing(a));

  // All nine tiles of the 3 x 3 wall taken: no window, no worker borrowed.
  for (int i = 2; i < 9; ++i) window->FDD(i)->SetCamera(&dummy);
  TZRCamera* b = Add("B");
  Click(b);
  EXPECT_EQ(messages, std::vector<std::string>{"没有可以播放的窗口"});
  EXPECT_EQ(b->Device, nullptr);
  EXPECT_EQ(window->FDD(9)->Camera(), nullptr);
}

TEST_F(Placing, ClickOnAPlayingCameraTakesItOff) {
  TZRCamera* a = Add("A");
  Click(a);
  ASSERT_EQ(window->FDD(0)->Camera(), a);
  TNexaCamera* borrowed = a->Device;
  ASSERT_TRUE(Playing(a));
  trap.posted.clear();
  Click(a);
  Process();
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_EQ(a->Device, nullptr);  // the pooled worker is given back
  ASSERT_EQ(trap.posted.size(), 1u);
  EXPECT_EQ(trap.posted[0].msg, WM_REFRESHVIDEO);
  EXPECT_EQ(trap.posted[0].wParam, 1);  // only that tile
  EXPECT_TRUE(WaitFor([borrowed] { return !borrowed->IsConnected(); }));
  EXPECT_TRUE(messages.empty());
}

TEST_F(Placing, PreConnectedCameraLeavesFromItsOwnTileAndStaysConnected) {
  TZRCamera* own = AddOwn("P");
  ASSERT_TRUE(WaitFor([own] { return own->Device->IsConnected(); }));
  window->FDD(0)->SetCamera(&dummy);
  Click(own);
  EXPECT_EQ(window->FDD(1)->Camera(), own);
  ASSERT_TRUE(Playing(own));
  // Tile 1 would be the next free one for a new camera as well: free tile 1
  // is not what decides; the worker's tile is.
  window->FDD(0)->SetCamera(nullptr);
  trap.posted.clear();
  Click(own);
  Process();
  EXPECT_EQ(window->FDD(1)->Camera(), nullptr);
  ASSERT_NE(own->Device, nullptr);
  ASSERT_FALSE(trap.posted.empty());
  EXPECT_EQ(trap.posted[0].wParam, 2);
  EXPECT_TRUE(own->Device->IsConnected());
}

TEST_F(Placing, OnlyTheSelectedTileCarriesTheSelectionFrame) {
  // Shown in the selected tile 0: its worker is marked at once (it draws the
  // red frame into its pictures, and its sound plays when the operator
  // listens to the selected tile), and stays marked when clicked there.
  TZRCamera* own = AddOwn("P");
  ASSERT_TRUE(WaitFor([own] { return own->Device->IsConnected(); }));
  Click(own);
  ASSERT_EQ(window->FDD(0)->Camera(), own);
  EXPECT_TRUE(own->Device->Selected());
  window->pnlVideo1Click(window->Video(0));
  ASSERT_TRUE(own->Device->Selected());
  // Taken off, another tile selected and filled, then shown again in tile 0.
  ASSERT_TRUE(Playing(own));
  Click(own);
  ASSERT_EQ(window->FDD(0)->Camera(), nullptr);
  ASSERT_TRUE(WaitFor([own] { return !own->Device->IsOpenStream(); }));
  window->pnlVideo1Click(window->Video(4));
  window->FDD(4)->SetCamera(&dummy);
  Click(own);
  ASSERT_EQ(window->FDD(0)->Camera(), own);
  EXPECT_FALSE(own->Device->Selected());
  int framed = 0;
  for (int i = 0; i < kTileCount; ++i) framed += window->Video(i)->Selected() ? 1 : 0;
  EXPECT_EQ(framed, 1);
}

TEST_F(Placing, ADeletedDeviceIsDisconnectedAndLeavesTheCount) {
  TZRCamera* kept = AddOwn("K");
  TZRCamera* gone = AddOwn("G");
  window->DeviceListChanged();
  ASSERT_TRUE(WaitFor([&] { return kept->Device->IsConnected() && gone->Device->IsConnected(); }));
  auto& p = Panel();
  p.CameraConnected(kept, false, "");
  p.CameraConnected(gone, false, "");
  EXPECT_TRUE(p.mvRootItem->text(0).endsWith("(2/2)"));
  p.tvDevices->setCurrentItem(gone->TreeItem);
  Reply("DELDEV", 200, "{}");
  EXPECT_TRUE(p.mvRootItem->text(0).endsWith("(1/1)")) << p.mvRootItem->text(0).toStdString();
  EXPECT_TRUE(WaitFor([gone] { return !gone->Device->IsConnected(); }));
  EXPECT_TRUE(kept->Device->IsConnected());
}

TEST_F(Placing, ClicksAreIgnoredWhileALoopRuns) {
  TZRCamera* a = Add("A");
  Panel().Hooks.initLoop = [](int, double) { return 1; };
  Panel().btnLoopClick();
  ASSERT_TRUE(window->LoopRunning());
  Click(a);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_EQ(a->Device, nullptr);
  // The click says why it does nothing.
  EXPECT_EQ(messages, std::vector<std::string>{"正在轮巡视频，请先停止轮巡再播放视频分组"});
  // The loop holds the layout and disconnect-all controls.
  EXPECT_FALSE(Panel().btnScreen[4]->isEnabled());
  EXPECT_FALSE(Panel().btnDisconnectAll->isEnabled());
  Panel().btnLoopClick();
  EXPECT_TRUE(Panel().btnScreen[4]->isEnabled());
  Click(a);
  EXPECT_EQ(window->FDD(0)->Camera(), a);
}

TEST_F(Placing, AWorkerReusedByAnotherCameraIsNotClosedByTheFirst) {
  TZRCamera* a = Add("A");
  Click(a);
  ASSERT_TRUE(Playing(a));
  // Disconnect all empties the tile; the camera keeps its pooled worker.
  Panel().btnDisconnectAllClick();
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  ASSERT_NE(a->Device, nullptr);
  TNexaCamera* pooled = a->Device;
  ASSERT_TRUE(WaitFor([pooled] { return !pooled->IsConnected(); }));
  // Another camera takes that tile and with it the same pooled worker.
  TZRCamera* b = Add("B");
  Click(b);
  ASSERT_EQ(b->Device, window->Connector1()[0]);
  // A click on the first camera places it anew instead of closing the
  // second camera's video.
  Click(a);
  EXPECT_EQ(window->FDD(0)->Camera(), b);
  EXPECT_EQ(window->FDD(1)->Camera(), a);
  EXPECT_EQ(a->Device, window->Connector1()[1]);
  EXPECT_EQ(b->Device, window->Connector1()[0]);
  EXPECT_EQ(window->Connector1()[0]->Camera(), b);
}

// The PTZ pad and the zoom buttons, used with the mouse, steer the camera of
// the selected tile while it streams: a press on an arrow or a button sends
// its command, every release a stop.
TEST_F(Placing, ThePadAndTheZoomButtonsSteerTheSelectedTilesCamera) {
  TZRCamera* a = Add("A");
  Click(a);
  ASSERT_EQ(window->FDD(window->Selected())->Camera(), a);
  ASSERT_TRUE(Playing(a));
  TfrmUI& p = Panel();
  auto mouse = [](QWidget* target, QEvent::Type type, QPoint at) {
    QMouseEvent e(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
  };
  const QPoint upArrow(79, 10), centre(79, 79);  // in the pad's 158 x 158 picture
  ASSERT_EQ(p.imgPTZ->size(), QSize(158, 158));
  for (const QPoint at : {upArrow, centre}) {
    mouse(p.imgPTZ, QEvent::MouseMove, at);
    mouse(p.imgPTZ, QEvent::MouseButtonPress, at);
    mouse(p.imgPTZ, QEvent::MouseButtonRelease, at);
  }
  for (QPushButton* zoom : {p.btnZoomIn, p.btnZoomOut}) {
    mouse(zoom, QEvent::MouseButtonPress, zoom->rect().center());
    mouse(zoom, QEvent::MouseButtonRelease, zoom->rect().center());
  }
  // The camera's worker sends them, in order.
  ASSERT_TRUE(WaitFor([&] { return sdk.Count("nexa_ptz_ctrl") >= 7; }));
  std::vector<std::string> sent;
  for (const scripted::Call& c : sdk.Calls("nexa_ptz_ctrl")) sent.push_back(c.args);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"0,2,7,0", "0,0,0,0", "0,0,0,0", "0,8,7,0", "0,0,0,0", "0,9,7,0", "0,0,0,0"}));
}

}  // namespace
}  // namespace tessel::testing
