// Device-tree rows of a loaded account, the online count on the root row,
// the search, the pop-up menu, the layout buttons and the worker events
// that redraw the rows.
#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QTest>
#include <QWindow>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>
#include <functional>

#include "clock.h"
#include "panel_fixture.h"
#include "tracelog.h"
#include "unitgroup.h"
#include "unitzrmedia.h"

namespace tessel::testing {
namespace {

// One single camera, one battery camera, one recorder with two channels.
const char* kDeviceList = R"({"data":{"list":[
  {"orielid":"A1","nickname":"Gate","device_password":"p1","device_id":11,"channel_count":1,
   "cameralist":[{"camera_id":110,"name":"CH1"}]},
  {"orielid":"B2","nickname":"Shed","device_password":"p2","device_id":22,"serial_id":"ZRB0001","channel_count":1,
   "cameralist":[{"camera_id":220,"name":"CH1"}]},
  {"orielid":"N3","nickname":"Recorder","device_password":"p3","device_id":33,"channel_count":2,
   "cameralist":[{"camera_id":330,"name":"Hall"},{"camera_id":331,"name":"Yard"}]}]}})";

// Checks the device tree by feeding the panel the same events a worker would raise and then
// reading the rows back by element name. No worker exists here, because makeWorkers keeps its
// default of false, so a camera's state changes only when a test calls a panel method or passes in
// a reply.
class Rows : public PanelFixture {
 protected:
  // Brings up the program with the account of kDeviceList. The option.ini stream is a temporary
  // that closes at the end of its statement, so the file is complete before Make reads the root
  // caption from it. A failing ASSERT leaves this helper only, not the test that called it.
  void Load() {
    std::ofstream(folder.path() / "option.ini") << "[option]\nroot=Devices\n";
    Make();
    Reply("GETDEVLISTV4", 200, kDeviceList);
    // The account model's loader thread posts WM_BINDALARM at its end.
    ASSERT_TRUE(WaitFor([&] { return WasPosted(WM_BINDALARM); }));
  }
  // Channels count from 1 here, in the order of cameralist: Cam("N3", 2) is Yard, the second entry
  // of the recorder.
  TZRCamera* Cam(const std::string& id, int ch) { return window->GetCamera(id, ch); }
  // Goes through TreeItem, the camera's row under the device root. The row a camera has inside a
  // group hangs on GroupItem and is not reached this way.
  TTreeRow* RowOf(TZRCamera* c) { return Panel().Row(c->TreeItem); }
};

// Compares the rows built from the reply with the reply itself. A single camera takes its name
// from the device's nickname, not from its only channel: Gate, not CH1. A recorder's channels
// become child rows with their own names.
TEST_F(Rows, LoadedAccountGivesOneRowPerDeviceAndChannel) {
  Load();
  auto& p = Panel();
  ASSERT_EQ(p.mvRootItem->childCount(), 3);
  struct Expect {
    int index;
    const char* caption;
    const char* style;
    const char* name;
    const char* id;
    const char* image;
  };
  // All pictures start in their connecting form, since nothing has reported a connection yet. A1
  // and B2 have one channel each and share a style; B2, whose entry also carries a serial_id, gets
  // the battery picture.
  const Expect rows[] = {
      {0, "Gate:A1", "alonecameraitem", "Gate", "A1", "imgcameraconnecting"},
      {1, "Shed:B2", "alonecameraitem", "Shed", "B2", "imgbatteryipcconnecting"},
      {2, "Recorder:N3", "nvritem", "Recorder", "N3", "imgnvrconnecting"},
  };
  for (const auto& e : rows) {
    QTreeWidgetItem* item = p.mvRootItem->child(e.index);
    TTreeRow* row = p.Row(item);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(item->text(0).toStdString(), e.caption);
    EXPECT_EQ(row->Style().toStdString(), e.style);
    EXPECT_EQ(row->Text("name").toStdString(), e.name);
    EXPECT_EQ(row->Text("id").toStdString(), e.id);
    EXPECT_EQ(row->Picture("image").toStdString(), e.image);
  }
  QTreeWidgetItem* nvrItem = p.mvRootItem->child(2);
  ASSERT_EQ(nvrItem->childCount(), 2);
  EXPECT_EQ(p.Row(nvrItem->child(0))->Style().toStdString(), "cameraitem");
  EXPECT_EQ(p.Row(nvrItem->child(1))->Text("name").toStdString(), "Yard");
  TZRNVR* nvr = window->GetNVR("N3");
  ASSERT_NE(nvr, nullptr);
  ASSERT_EQ(nvr->CameraList.size(), 2u);
  // Loading leaves both flags set. RecorderChannelsFollowTheirRecorderFlags builds on this, as it
  // clears one flag per channel and takes the other as true.
  EXPECT_TRUE(Cam("N3", 2)->AddtoNVR && Cam("N3", 2)->ConnectToNVR);
  EXPECT_EQ(Cam("N3", 1)->TreeItem, nvrItem->child(0));
}

// The root caption carries online/total, and the total is known only once DataLoaded has delivered
// it. Channels are counted, not devices: A1, B2 and the two channels of N3 make 4, and the
// recorder itself adds nothing.
TEST_F(Rows, RootRowCountsOnlineChannels) {
  Load();
  auto& p = Panel();
  // Before loading completes the count is over 0.
  p.CameraConnected(Cam("A1", 1), false, "");
  EXPECT_EQ(p.mvRootItem->text(0).toStdString(), "Devices (1/0)");
  p.DataLoaded(4, {});
  EXPECT_EQ(p.mvRootItem->text(0).toStdString(), "Devices (1/4)");
  p.CameraConnected(Cam("N3", 2), false, "");
  // B2 was never online, so its disconnect must not lower the count. A1 and channel 2 of N3
  // remain, which gives 2/4; subtracting blindly would give 1/4.
  p.CameraDisconnected(Cam("B2", 1), true, false, 0);
  EXPECT_EQ(p.mvRootItem->text(0).toStdString(), "Devices (2/4)");
  // The root of the groups shares the caption from option.ini but carries no count.
  EXPECT_EQ(p.Row(p.mvGroupRootItem)->Text("text").toStdString(), "Devices");
}

// The item's own text stays in the tree although a row widget covers it. The test grabs the
// selected row's pixels, changes only that text and grabs again; a difference would mean the
// caption shines through.
TEST_F(Rows, ASelectedRowShowsOnlyItsRowWidgetNotItsCaption) {
  Load();
  auto& p = Panel();
  p.tvDevices->expandAll();
  for (TZRCamera* cam : {Cam("A1", 1), Cam("N3", 2)}) {
    QTreeWidgetItem* item = cam->TreeItem;
    p.tvDevices->setCurrentItem(item);
    Process();
    // The channel of N3 is a child row and has no rectangle while its recorder is collapsed, hence
    // expandAll above. An empty area would make both grabs equal and the comparison worthless, so
    // it ends the test.
    const QRect area = p.tvDevices->visualItemRect(item);
    ASSERT_FALSE(area.isEmpty());
    const QImage before = p.tvDevices->viewport()->grab(area).toImage();
    // Another caption, the same row widget: nothing drawn may change.
    item->setText(0, QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWW:9999999999"));
    const QImage after = p.tvDevices->viewport()->grab(area).toImage();
    EXPECT_EQ(before, after) << cam->ID;
  }
}

TEST_F(Rows, AMisspeltElementOrPictureNameIsTracedAndKept) {
  Load();
  auto& p = Panel();
  // Has to exist before the look-ups, since it can only hold trace lines written during its life.
  TraceCapture trace;
  TTreeRow* gate = RowOf(Cam("A1", 1));
  // The first two names differ from the real imgNet and btnplay in letter case alone, so the
  // look-up is case-sensitive. The third lacks its last letter.
  const struct {
    std::function<bool()> readsNothing;
    const char* kept;
  } cases[] = {
      {[&] { return gate->Element("imgnet") == nullptr; }, "element \"imgnet\" (alonecameraitem row)"},
      {[&] { return !gate->IsVisible("btnPlay"); }, "element \"btnPlay\" (alonecameraitem row)"},
      {[&] { return p.Picture("imgcameraonlin").isNull(); }, "picture \"imgcameraonlin\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // Each case expects exactly one kept name, so those of the case before must go. Names still
    // kept when the test ends would also make the fixture's TearDown fail.
    ClearUnknownRowNames();
    EXPECT_TRUE(c.readsNothing());
    EXPECT_EQ(UnknownRowNames(), std::vector<std::string>{c.kept});
    EXPECT_TRUE(trace.Contains(std::string("unknown ") + c.kept));
  }
  // An element another style has is no mistake: handlers serve several kinds of row.
  ClearUnknownRowNames();
  // Camera rows standing alone have imgNet, while a recorder's channel row does not. The result is
  // null as for a misspelt name, but nothing is recorded.
  EXPECT_EQ(p.Row(Cam("N3", 1)->TreeItem)->Element("imgNet"), nullptr);
  EXPECT_TRUE(UnknownRowNames().empty());
}

TEST_F(Rows, SearchSelectsTheCamerasRowAndEmptiesThePick) {
  Load();
  auto& p = Panel();
  QString pick = "Yard";
  // The text is passed by reference and tells the outcome: emptied when a row was found and
  // selected, left as it was when not. A miss also leaves the earlier selection in place.
  p.edtSearchLookupIndexSelect(pick);
  EXPECT_EQ(p.tvDevices->currentItem(), Cam("N3", 2)->TreeItem);
  EXPECT_TRUE(pick.isEmpty());
  QString unknown = "Nowhere";
  p.edtSearchLookupIndexSelect(unknown);
  EXPECT_EQ(unknown.toStdString(), "Nowhere");
  EXPECT_EQ(p.tvDevices->currentItem(), Cam("N3", 2)->TreeItem);
}

// Drives the search through real key events, first with the suggestion list open and a choice made
// in it, then with Enter pressed straight after typing.
TEST_F(Rows, SearchListPicksWithTheKeyboardAsWithTheMouse) {
  Load();
  auto& p = Panel();
  // The second argument supplies the names the search offers. Without this call the completer
  // would have nothing to show for the typed letter.
  p.DataLoaded(4, {"Gate", "Shed", "Hall", "Yard"});
  p.edtSearch->setFocus();
  QTest::keyClicks(p.edtSearch, "a");  // Gate, Hall, Yard
  QAbstractItemView* list = p.edtSearch->completer()->popup();
  ASSERT_TRUE(WaitFor([list] { return list->isVisible(); }));
  // Keys as the window system delivers them: to the open list.
  QWindow* typedInto = window->windowHandle();
  // The letter "a" is matched anywhere in a name, which leaves Gate, Hall and Yard. The first Down
  // lands on Gate and the second on Hall, which Return then picks.
  QTest::keyClick(typedInto, Qt::Key_Down);
  QTest::keyClick(typedInto, Qt::Key_Down);
  QTest::keyClick(typedInto, Qt::Key_Return);
  Process();
  EXPECT_EQ(p.tvDevices->currentItem(), Cam("N3", 1)->TreeItem);  // Hall
  EXPECT_FALSE(list->isVisible());

  // Enter without moving into the list: the camera the text names, else
  // the first whose name holds it; the edit is emptied as after a pick.
  struct Case {
    const char* typed;
    TZRCamera* row;
    const char* left;
  };
  // The cases depend on their order. "yard" finds Yard whatever the letter case; "ed" is no full
  // name, but Shed holds it; "Nowhere" matches nothing, so the row of the second case stays
  // current and the typed text stays in the edit.
  const Case cases[] = {{"yard", Cam("N3", 2), ""}, {"ed", Cam("B2", 1), ""}, {"Nowhere", Cam("B2", 1), "Nowhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    p.edtSearch->clear();
    QTest::keyClicks(p.edtSearch, c.typed);
    QTest::keyClick(typedInto, Qt::Key_Return);
    Process();
    EXPECT_EQ(p.tvDevices->currentItem(), c.row->TreeItem);
    EXPECT_EQ(p.edtSearch->text().toStdString(), c.left);
  }
}

TEST_F(Rows, ConnectShowsTheNetworkMarkOfTheModel) {
  Load();
  struct Case {
    const char* model;
    const char* mark;  // empty: no mark
    bool is4G, isWifi;
  };
  // One camera goes through all the models, so the order matters too: D2 follows B1, whose connect
  // left the Wi-Fi mark visible, and the mark has to be hidden again. An empty model is treated
  // like one without a mark.
  const Case cases[] = {
      {"IPC-4G-200", "img4G_1", true, false}, {"X-4G", "img4G_1", true, false}, {"C6N", "imgWifi_1", false, true},
      {"B1", "imgWifi_1", false, true},       {"D2", "", false, false},         {"", "", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    TZRCamera* cam = Cam("A1", 1);
    // Cleared by hand so that a flag found set after the connect was set by this case and not by
    // an earlier one.
    cam->Is4GIPC = cam->IsWifiIPC = false;
    Panel().CameraConnected(cam, false, c.model);
    TTreeRow* row = RowOf(cam);
    EXPECT_EQ(cam->Is4GIPC, c.is4G);
    EXPECT_EQ(cam->IsWifiIPC, c.isWifi);
    EXPECT_EQ(row->IsVisible("imgNet"), *c.mark != 0);
    if (*c.mark) {
      EXPECT_EQ(row->Picture("imgNet").toStdString(), c.mark);
    }
    EXPECT_EQ(row->Picture("image").toStdString(), "imgcameraonline");
    EXPECT_TRUE(row->IsVisible("btnplay"));
  }
}

// The reason for being offline is settled in steps: a wrong password ends the matter, otherwise
// the SIM state is asked for, and the battery only if the SIM state explains nothing. The hooks
// set in Make merely record the device ids, so the test hands in both answers itself.
TEST_F(Rows, OfflineCameraShowsTheReasonInOrderOfPrecedence) {
  Load();
  auto& p = Panel();
  TZRCamera* gate = Cam("A1", 1);
  // A wrong password: its text, and no SIM look-up.
  p.CameraDisconnected(gate, false, true, 0);
  EXPECT_TRUE(gate->ShowStatus);
  EXPECT_EQ(RowOf(gate)->Text("txtstatus").toStdString(), "密码错误");
  EXPECT_TRUE(RowOf(gate)->IsVisible("statusgroup"));
  EXPECT_TRUE(simLookups.empty());
  // The next connect attempt hides it again.
  p.CameraConnecting(gate, false);
  EXPECT_FALSE(gate->ShowStatus);
  EXPECT_FALSE(RowOf(gate)->IsVisible("statusgroup"));

  // Otherwise the SIM card's state, then the battery level.
  struct Case {
    int inUse;
    const char* iccid;
    int battery;       // -2: no battery answer
    const char* text;  // empty: no status
    bool batteryAsked;
  };
  // With inUse 1, 2 or 3 the SIM state already gives the text and no battery question follows.
  // With 0 or -1 the battery is asked: levels 0 and 5 show the empty-battery text, while 10 shows
  // nothing and -1 shows nothing either.
  const Case cases[] = {
      {1, "8986", -2, "卡无流量", false},
      {2, "", -2, "卡已停用", false},
      {3, "", -2, "流量过期", false},
      {0, "", 5, "已无电量", true},
      {0, "", 10, "", true},
      {-1, "", 0, "已无电量", true},
      {0, "", -1, "", true},
  };
  TZRCamera* shed = Cam("B2", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inUse);
    simLookups.clear();
    batteryLookups.clear();
    shed->ShowStatus = false;
    shed->Is4GIPC = false;
    p.CameraDisconnected(shed, true, false, 0);
    EXPECT_EQ(simLookups, std::vector<std::string>{"B2"});
    // The offline picture is drawn at once, before either answer has come in; the answers only add
    // the status text.
    EXPECT_EQ(RowOf(shed)->Picture("image").toStdString(), "imgbatteryipcoffline");
    p.On4GTrafficResult("B2", c.inUse, "", 0, 0, 0, c.iccid);
    // An ICCID that is not empty marks the camera as a 4G one, independent of the inUse value.
    // Only the first case has one.
    EXPECT_EQ(shed->Is4GIPC, *c.iccid != 0);
    EXPECT_EQ(!batteryLookups.empty(), c.batteryAsked);
    if (c.battery != -2) p.OnBatteryResult("B2", c.battery);
    EXPECT_EQ(shed->ShowStatus, *c.text != 0);
    EXPECT_EQ(RowOf(shed)->IsVisible("statusgroup"), *c.text != 0);
    if (*c.text) {
      EXPECT_EQ(shed->StatusTxt, c.text);
    }
  }
  // Answers for devices not in the account are ignored.
  p.On4GTrafficResult("ZZ", 1, "", 0, 0, 0, "");
  p.OnBatteryResult("ZZ", 1);
}

// A recorder's channel is online only with both AddtoNVR and ConnectToNVR set. The test takes away
// one flag at a time, first through a connect event and then through UpdateNVRStatus, to show that
// each counts.
TEST_F(Rows, RecorderChannelsFollowTheirRecorderFlags) {
  Load();
  auto& p = Panel();
  TZRCamera* hall = Cam("N3", 1);
  TZRCamera* yard = Cam("N3", 2);
  yard->AddtoNVR = false;
  p.CameraConnected(hall, false, "");
  p.CameraConnected(yard, false, "");
  QTreeWidgetItem* device = hall->TreeItem->parent();
  // The recorder answered, so its own row turns connected even though one of its channels stays
  // offline.
  EXPECT_EQ(p.Row(device)->Picture("image").toStdString(), "imgnvrconnected");
  EXPECT_TRUE(hall->IsConnected);
  EXPECT_EQ(RowOf(hall)->Picture("image").toStdString(), "imgnvrcameraonline");
  EXPECT_FALSE(yard->IsConnected);
  EXPECT_EQ(RowOf(yard)->Picture("image").toStdString(), "imgnvrcameraoffline");

  // The recorder's own query later reports the channel attached.
  yard->AddtoNVR = true;
  hall->ConnectToNVR = false;
  p.UpdateNVRStatus(window->GetNVR("N3"));
  EXPECT_TRUE(yard->IsConnected);
  EXPECT_TRUE(RowOf(yard)->IsVisible("btnplay"));
  EXPECT_FALSE(hall->IsConnected);
  EXPECT_FALSE(RowOf(hall)->IsVisible("btnplay"));

  // A single channel's disconnect is enough to turn the recorder's row to disconnected.
  p.CameraDisconnected(yard, false, false, 0);
  EXPECT_EQ(p.Row(device)->Picture("image").toStdString(), "imgnvrdisconnect");
  EXPECT_TRUE(simLookups.empty());  // channels of recorders are not looked up
}

TEST_F(Rows, StreamEventsSwapThePlayPictureAndClearOnlyTheirOwnTile) {
  Load();
  auto& p = Panel();
  TZRCamera* gate = Cam("A1", 1);
  TZRCamera* other = Cam("B2", 1);
  // Both tiles start with their loading sign on, so that a sign cleared on the wrong tile would be
  // noticed.
  window->FDD(0)->SetCamera(other);
  window->Video(0)->SetShowLoading(true);
  window->FDD(1)->SetCamera(gate);
  window->Video(1)->SetShowLoading(true);
  // A worker never shown names tile 0: the other camera's tile is left alone.
  p.CameraOpenStream(gate, nullptr, 0);
  EXPECT_TRUE(window->Video(0)->ShowLoading());
  // Now the decoder and the index name the tile that really shows the camera, so its loading sign
  // goes and the play button turns into a stop button.
  p.CameraOpenStream(gate, window->FDD(1), 1);
  EXPECT_FALSE(window->Video(1)->ShowLoading());
  EXPECT_EQ(RowOf(gate)->Picture("btnplay").toStdString(), "imgstopvideo");
  p.CameraCloseStream(gate, 1);
  EXPECT_EQ(RowOf(gate)->Picture("btnplay").toStdString(), "imgPlay");
}

// Follows a camera that is connected but silent through its whole course: reconnecting, online
// again with the first picture, and finally given up. The clock is a fake one that moves only by
// Advance, so the time limit passes without waiting.
TEST_F(Rows, ASilentCameraOnTheWallShowsReconnectingInItsRowAndTile) {
  Load();
  FakeClock clock;
  ScopedClock scoped(clock);
  auto& p = Panel();
  TZRCamera* gate = Cam("A1", 1);
  TZRCamera* hall = Cam("N3", 1);
  window->FDD(0)->SetCamera(gate);
  window->FDD(1)->SetCamera(hall);
  // Lets the watch see both cameras on their tiles at the starting time, before the connects and
  // before the clock moves.
  window->LiveWatch().Check();
  // The device answers the connect but sends no picture.
  p.CameraConnected(gate, false, "");
  p.CameraConnected(hall, false, "");
  clock.Advance(TLiveWatch::kNoPictureMs);
  // Exactly kNoPictureMs has gone by, neither more nor less, so reaching the limit already counts
  // as silence.
  window->LiveWatch().Check();
  EXPECT_TRUE(window->Video(0)->ShowTips());
  EXPECT_EQ(RowOf(gate)->Picture("image").toStdString(), "imgcameraconnecting");
  EXPECT_TRUE(RowOf(gate)->IsVisible("ani"));
  EXPECT_TRUE(RowOf(gate)->IsVisible("btnplay"));  // it can still be taken off
  QTreeWidgetItem* recorder = hall->TreeItem->parent();
  EXPECT_EQ(p.Row(recorder)->Picture("image").toStdString(), "imgnvrconnecting");
  // The worker's watchdog reconnects; the connect draws the row online, the
  // next check shows it reconnecting again.
  p.CameraConnecting(gate, false);
  p.CameraConnected(gate, false, "");
  EXPECT_EQ(RowOf(gate)->Picture("image").toStdString(), "imgcameraonline");
  // The clock has not moved since the last check. A reconnect therefore does not earn the camera a
  // new waiting time; only a picture does.
  window->LiveWatch().Check();
  EXPECT_EQ(RowOf(gate)->Picture("image").toStdString(), "imgcameraconnecting");
  // Pictures again: online, no tip.
  QImage picture(8, 8, QImage::Format_RGB32);
  // Handing a picture to the tile's display is what ends the silence. Its content plays no part.
  window->Video(0)->Handle()->Present(picture);
  window->LiveWatch().Check();
  EXPECT_EQ(RowOf(gate)->Picture("image").toStdString(), "imgcameraonline");
  EXPECT_FALSE(RowOf(gate)->IsVisible("ani"));
  EXPECT_FALSE(window->Video(0)->ShowTips());

  // The worker gives up: offline row, and the tile says why.
  p.CameraDisconnected(gate, false, true, 0);
  EXPECT_TRUE(window->Video(0)->ShowTips());
  EXPECT_EQ(window->Video(0)->Tips()->text().toStdString(), "密码错误");
  // The camera is still on its tile and still without new pictures, but a check must not turn the
  // offline row back to reconnecting.
  window->LiveWatch().Check();
  EXPECT_EQ(RowOf(gate)->Picture("image").toStdString(), "imgcameraoffline");
}

// Each of these events names a decoder and a tile index. The test shows who gets the tip: the wall
// tile, the pop-up window, or nobody when the named tile shows a different camera.
TEST_F(Rows, HibernateAndServerLimitPutTheirTipOnTheTile) {
  Load();
  auto& p = Panel();
  TZRCamera* shed = Cam("B2", 1);
  window->FDD(2)->SetCamera(shed);
  p.CameraHibernate(shed, window->FDD(2), true, 2);
  // The decoder lets the camera go, while the tile itself keeps it along with the tip, so the tile
  // still knows which camera is asleep.
  EXPECT_EQ(window->FDD(2)->Camera(), nullptr);
  EXPECT_EQ(window->Video(2)->Camera(), shed);
  EXPECT_TRUE(window->Video(2)->ShowTips());
  EXPECT_EQ(window->Video(2)->ShowTipsType(), sbHibernate);
  EXPECT_EQ(RowOf(shed)->Picture("image").toStdString(), "imgbatteryipchibernate");
  // Its play button stays, to wake it.
  EXPECT_TRUE(RowOf(shed)->IsVisible("btnplay"));
  EXPECT_EQ(RowOf(shed)->Picture("btnplay").toStdString(), "imgPlay");

  TZRCamera* gate = Cam("A1", 1);
  window->FDD(3)->SetCamera(gate);
  p.CameraServerLimited(gate, window->FDD(3), 3);
  EXPECT_EQ(window->Video(3)->ShowTipsType(), sbServerLimited);
  EXPECT_EQ(window->Video(3)->Camera(), gate);

  // While the pop-up window is visible, its own tile takes the tip of the
  // camera it shows; a wall camera's tip stays on the wall.
  TZRDecoderDisplay popup;
  TZRCamera* tipped = nullptr;
  window->PopupDecoder = [&] { return &popup; };
  window->OnPopupServerLimited = [&](TZRCamera* c) { tipped = c; };
  // The same camera is now in the pop-up and on wall tile 4. The decoder handed in decides, not
  // the index: the pop-up loses its camera, and tile 4 keeps it and shows no tip although the
  // event says 4.
  popup.SetCamera(gate);
  window->FDD(4)->SetCamera(gate);
  p.CameraServerLimited(gate, &popup, 4);
  EXPECT_EQ(tipped, gate);
  EXPECT_EQ(popup.Camera(), nullptr);
  EXPECT_EQ(window->FDD(4)->Camera(), gate);
  EXPECT_FALSE(window->Video(4)->ShowTips());

  // The same for the sleep tip; the stream that opens after the window's
  // retry woke the camera is the window's too.
  TZRCamera* asleep = nullptr;
  TZRCamera* opened = nullptr;
  window->OnPopupHibernate = [&](TZRCamera* c) { asleep = c; };
  window->OnPopupStreamOpened = [&](TZRCamera* c) { opened = c; };
  popup.SetCamera(shed);
  // Removes the tip left from the first part, as the check for no tip further down would otherwise
  // fail on the old one. The decoder needs its camera back as well, because hibernating emptied
  // it.
  window->Video(2)->SetShowTips(false);
  window->FDD(2)->SetCamera(shed);
  p.CameraHibernate(shed, &popup, true, 2);
  EXPECT_EQ(asleep, shed);
  EXPECT_EQ(window->FDD(2)->Camera(), shed);
  EXPECT_FALSE(window->Video(2)->ShowTips());
  // The stream opens on the wall's decoder, so the pop-up's handler must stay silent. The next
  // call, with the pop-up's own decoder, reaches it.
  p.CameraOpenStream(shed, window->FDD(2), 2);
  EXPECT_EQ(opened, nullptr);
  p.CameraOpenStream(shed, &popup, 2);
  EXPECT_EQ(opened, shed);

  // Still holds gate from the earlier call; without the reset a wrongly made call could not be
  // told from the old one.
  tipped = nullptr;
  TZRCamera* yard = Cam("N3", 2);
  popup.SetCamera(gate);
  window->FDD(5)->SetCamera(yard);
  p.CameraServerLimited(yard, window->FDD(5), 5);
  EXPECT_EQ(tipped, nullptr);
  EXPECT_EQ(popup.Camera(), gate);
  EXPECT_EQ(window->Video(5)->Camera(), yard);
  EXPECT_EQ(window->Video(5)->ShowTipsType(), sbServerLimited);
  EXPECT_TRUE(window->Video(5)->ShowTips());

  // A worker that names a tile showing another camera puts no tip there.
  window->PopupDecoder = nullptr;
  // Tile 6 shows gate, but the event concerns shed. Neither the tip nor the clearing of the
  // decoder may reach a camera that is not the event's own.
  window->FDD(6)->SetCamera(gate);
  p.CameraServerLimited(shed, window->FDD(6), 6);
  EXPECT_FALSE(window->Video(6)->ShowTips());
  EXPECT_EQ(window->FDD(6)->Camera(), gate);
}

// With this status reply no worker reports for the cameras, so the reply itself has to turn every
// listed channel online, along with the recorder's row. The completion message is recorded by the
// trap and does not reach the window.
TEST_F(Rows, DefaultStatusMarksCamerasWithoutOwnWorkerOnline) {
  Load();
  Reply("GETDEVSTATUS", 200, R"({"ack":"309"})");
  Process();
  for (const auto& e : window->IDList()) EXPECT_TRUE(e.camera->IsConnected) << e.camera->Caption;
  EXPECT_EQ(RowOf(Cam("A1", 1))->Picture("image").toStdString(), "imgcameraonline");
  EXPECT_EQ(Panel().Row(Cam("N3", 1)->TreeItem->parent())->Picture("image").toStdString(), "imgnvrconnected");
  EXPECT_TRUE(WasPosted(WM_DATALOADCOMPLETED));
}

// The menu items are set up anew by pmDevicesPopup from the current row, so the test calls it
// after each change of selection.
TEST_F(Rows, PopupMenuOffersWhatTheSelectedRowAllows) {
  Load();
  auto& p = Panel();
  p.tvDevices->setCurrentItem(nullptr);
  p.pmDevicesPopup();
  EXPECT_FALSE(p.miRefresh->isEnabled());

  p.tvDevices->setCurrentItem(p.mvRootItem);
  p.pmDevicesPopup();
  EXPECT_TRUE(p.miRefresh->isEnabled());
  EXPECT_EQ(p.miRefresh->text().toStdString(), "重新链接所有设备");
  EXPECT_EQ(p.miRefreshTag, 1);
  EXPECT_FALSE(p.miAlarmMessage->isVisible());

  // A camera without its own worker.
  p.tvDevices->setCurrentItem(Cam("A1", 1)->TreeItem);
  p.pmDevicesPopup();
  // Reconnecting needs a worker of the camera's own, and none was made here. The text still names
  // the camera although the item is disabled.
  EXPECT_FALSE(p.miRefresh->isEnabled());
  EXPECT_TRUE(p.miAlarmMessage->isVisible());
  EXPECT_EQ(p.miRefresh->text().toStdString(), "重新链接\"Gate\"");
}

TEST_F(Rows, LayoutButtonsShowUpToTheMaximumAndEmptyTilesForFullHD) {
  Load();
  auto& p = Panel();
  p.SetMaxScreenButton(4);
  // Asks isHidden rather than isVisible: it tells whether the button itself was hidden, regardless
  // of whether its parents are on screen.
  for (int i = 2; i <= 8; ++i) EXPECT_EQ(!p.btnScreen[i]->isHidden(), i <= 4) << i;

  TZRCamera* gate = Cam("A1", 1);
  struct Case {
    bool fullHD;
    int before, press;
    bool emptied;
  };
  // With full HD on, the tiles are emptied when the change leads to or from layout 2: 3->2 and
  // 2->3 do it, 3->4 does not. With the option off, 3->2 keeps the cameras.
  const Case cases[] = {{false, 3, 2, false}, {true, 3, 4, false}, {true, 3, 2, true}, {true, 2, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + "->" + std::to_string(c.press));
    const int tag = static_cast<int>(OptionItem::FullHD);
    // Triggering flips a checkable item, so it is done only when the state differs from the one
    // wanted. The option carries over from case to case.
    if (p.miOptions[tag]->isChecked() != c.fullHD) p.miOptions[tag]->trigger();
    p.foreMode = c.before;
    // Filled anew for each case, as an emptying case takes the camera away. Index 5 lies outside a
    // 2 x 2 wall, so in 3->2 without full HD the camera stays although its tile is no longer part
    // of the layout.
    window->FDD(5)->SetCamera(gate);
    p.btn1Click(c.press);
    EXPECT_EQ(window->FDD(5)->Camera() == nullptr, c.emptied);
    EXPECT_EQ(window->Mode(), c.press);
    EXPECT_EQ(p.foreMode, c.press);
    EXPECT_TRUE(p.btnScreen[c.press]->isChecked());
  }
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

class GroupRows : public PanelFixture {};

// Takes a group through its life: rows built from its cameras, a state change shown in them, a
// changed camera list read in, and deletion.
TEST_F(GroupRows, GroupRowsCarryTheirCamerasAndGoAway) {
  Make();
  auto& p = Panel();
  Reply("GETDEVLISTV4", 200, kDeviceList);
  window->Model().WaitLoaders();
  TZRGroup hall, empty;
  hall.GroupName = "Hall";
  hall.GroupID = 5;
  hall.AddCamera(window->GetCamera("A1", 1));
  hall.AddCamera(window->GetCamera("N3", 2));
  empty.GroupName = "Empty";
  empty.GroupID = 6;
  // The list holds pointers to groups living on this test's stack, so DeleteGroup may drop the
  // entry but must not free the group.
  window->DevGroupList() = {{"Hall", &hall}, {"Empty", &empty}};
  QTreeWidgetItem* row = p.AddGroupItem(&hall, nullptr);
  p.AddGroupItem(&empty, nullptr);
  ASSERT_EQ(row->childCount(), 2);
  EXPECT_EQ(p.Row(row)->Style().toStdString(), "groupitem");
  EXPECT_TRUE(p.Row(row)->IsVisible("btnplay"));
  // A group without cameras has nothing to play and therefore shows no button.
  EXPECT_FALSE(p.Row(empty.TreeItem)->IsVisible("btnplay"));
  EXPECT_EQ(p.Row(row->child(1))->Text("name").toStdString(), "Yard");
  EXPECT_EQ(window->GetCamera("N3", 2)->GroupItem, row->child(1));
  EXPECT_EQ(p.GetGroupTreeItem(5), row);

  // The group's own picture follows its camera's row.
  p.CameraConnected(window->GetCamera("A1", 1), false, "");
  // One connect event updates both rows of the camera, the one under its device and the one in the
  // group.
  EXPECT_EQ(p.Row(row->child(0))->Picture("image").toStdString(), "imgcameraonline");

  // Re-read with one camera and a new name.
  p.UpdateGroup(TJson::parse(R"({"name":"Lobby","cameralist":[{"orielid":"A1","channel":0,"name":"Gate"}]})"), row);
  EXPECT_EQ(hall.GroupName, "Lobby");
  // The reply's channel 0 is the camera GetCamera knows as channel 1, so Gate stays. Yard is no
  // longer listed: its row goes, and its GroupItem must be null, or later events would draw into a
  // deleted row.
  ASSERT_EQ(row->childCount(), 1);
  EXPECT_EQ(window->GetCamera("N3", 2)->GroupItem, nullptr);

  p.DeleteGroup(5);
  EXPECT_EQ(p.GetGroupTreeItem(5), nullptr);
  // Only group 5 goes, from the list as well as from the tree; the empty group 6 remains in both.
  EXPECT_EQ(window->DevGroupList().size(), 1u);
  EXPECT_EQ(p.mvGroupRootItem->childCount(), 1);
  p.DeleteGroup(42);  // no such group: nothing
  EXPECT_EQ(window->DevGroupList().size(), 1u);
}

}  // namespace
}  // namespace tessel::testing
