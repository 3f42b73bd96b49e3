// The pop-up video window and its control pane, headless: showing a camera,
// the worker events it handles, playback steps, the alarm list pages with
// their pictures, and the people-count chart; an opening or a switch keeps
// nothing of the camera shown before.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QScreen>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextCharFormat>
#include <QToolButton>

#include <map>

#include "devcontroltalk.h"
#include "popup_test_clock.h"
#include "scripted_sdk.h"
#include "talkaudio.h"
#include "unitdevcontrol.h"
#include "unitoss.h"
#include "unitpopupvideo.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zrcamera.h"
#include "zrtimebar.h"

using namespace tessel;

namespace {

using Day = std::chrono::year_month_day;

// The day the given number of days before 6 May 2026, so TestDay(1) is 5 May. The tests expect
// TestDay(0) wherever the pane asks for today, so the program's clock must stand at that date.
Day TestDay(int back) { return Day(std::chrono::sys_days(std::chrono::year(2026) / 5 / 6) - std::chrono::days(back)); }

// Runs the event loop until pred holds (the workers' events reach the UI
// thread through it); false after 5 s.
bool WaitFor(const std::function<bool()>& pred) {
  // The condition is tested before any event is handled, so one that already holds returns at once
  // and leaves queued events where they are.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 5000) return false;
    // Each round handles events for about 5 ms at most, which keeps the time limit effective even
    // when events keep coming.
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

std::vector<scripted::Call> SdkCalls(const std::string& name) { return scripted::Sdk::instance->Calls(name); }

// Takes the SDK's mutex because the workers may be recording calls while the list is emptied. The
// scripted SDK is one shared instance, so without clearing, a test would also see the calls made
// before it.
void ClearSdkCalls() {
  std::lock_guard g(scripted::Sdk::instance->mutex);
  scripted::Sdk::instance->calls.clear();
}

// One request the pane made through StartThumbDownload. The index is the row in the message list
// that is to get the picture.
struct Download {
  std::string url;
  std::filesystem::path file;
  int index;
};

// Holds a window whose host callbacks either answer from the fixture's cameras or note their
// arguments in its members. A test drives the window and its pane directly, then compares those
// notes and the scripted SDK's calls. One camera, dev1 channel 1, is known from the start.
class PopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ClearSdkCalls();
    TPopupHost host;
    // Answers null for an unknown pair of id and channel. The tests that open or switch to
    // "nobody" rely on this.
    host.GetCamera = [this](const std::string& id, int ch) -> TZRCamera* {
      auto it = cameras.find({id, ch});
      return it == cameras.end() ? nullptr : it->second;
    };
    // Looks at every channel of the device, so one pre-connected channel makes the whole id count
    // as pre-connected.
    host.CheckIDIsPreconnect = [this](const std::string& id) {
      for (auto& [key, c] : cameras)
        if (key.first == id && c->IsPreConnect) return true;
      return false;
    };
    host.GetMessageFirst = [this](const std::string& id, Day d) { firstPages.push_back({id, d}); };
    host.GetMessageNext = [this](const std::string& id, Day d, int64_t t) { nextPages.push_back({id, d, t}); };
    host.ShowMessage = [this](const QString& text) { messages << text; };
    // Notes the pause instead of waiting. Tests can then check the length and order of the pauses,
    // and no test spends the time.
    host.Sleep = [this](int ms) { pauses.push_back(ms); };
    host.UpdateAudio = [this](int status, const std::string&) { talkStates.push_back(status); };
    host.SetSendAudio = [this](bool on) { sendAudio = on; };
    // Nothing is fetched and no file appears, so a row's picture can come only from a file the
    // test saved itself.
    host.StartThumbDownload = [this](const std::string& url, const std::filesystem::path& f, QListWidget*, int i) {
      downloads.push_back({url, f, i});
    };
    host.CloseFaceSetup = [this] { ++faceSetupClosed; };
    host.programFolder = dir.path().toStdString();
    // The host is moved into the window, so a test that needs another hook later has to set it
    // through w->Host().
    w = std::make_unique<TfrmPopupVideo>(std::move(host), nullptr, true);
    pane = w->DevControl();

    cam.ID = "dev1";
    cam.Channel = 1;
    cam.Caption = "Gate";
    cam.Password = "pw";
    cameras[{"dev1", 1}] = &cam;
  }
  // A window still open is closed first, as a user would, and then destroyed here, while the
  // cameras and lists that its host callbacks refer to are still alive.
  void TearDown() override {
    if (w->isVisible()) w->reject();
    w.reset();
  }

  // The id and channel have to be set before show(), because the opening reads them to find its
  // camera. Unlike exec(), show() returns at once, so the test goes on with the window open.
  void Show(int channel = 1) {
    w->mvID = "dev1";
    w->mvChannel = channel;
    w->show();
  }

  TZRTimebar& Bar() { return *w->mvTimeBar(); }

  QTemporaryDir dir;
  // The cameras GetCamera can find, by id and channel. The map does not own them, so a camera that
  // is local to a test must no longer be in use by the window when the test ends.
  std::map<std::pair<std::string, int>, TZRCamera*> cameras;
  TZRCamera cam;
  std::vector<std::pair<std::string, Day>> firstPages;
  struct Next {
    std::string id;
    Day day;
    int64_t time;
  };
  std::vector<Next> nextPages;
  QStringList messages;
  std::vector<int> pauses;
  // The states passed to UpdateAudio, in order. A call gives 1; a hang-up or a switch of device
  // gives 3.
  std::vector<int> talkStates;
  bool sendAudio = false;
  std::vector<Download> downloads;
  int faceSetupClosed = 0;
  // Declared after the members its callbacks use, so it would be destroyed before them even
  // without TearDown.
  std::unique_ptr<TfrmPopupVideo> w;
  // Borrowed from the window and valid only as long as w is.
  TfrmDevControl* pane = nullptr;
};

// ---- showing and closing ----

TEST_F(PopupTest, ShowingACameraPreparesThePane) {
  // Leave the pane in another state first.
  w->pnlChart()->show();
  pane->btnShowChart()->show();
  pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
  pane->btnPause()->setEnabled(true);
  pane->cbbSelectDay()->setCurrentIndex(2);
  new QListWidgetItem("old", pane->lvMessage());
  pane->mvMsgList.push_back(nlohmann::json::object());
  // Choosing another day can itself ask for a page. Clearing here makes the count below cover the
  // opening alone.
  firstPages.clear();

  Show();
  EXPECT_TRUE(w->pnlChart()->isHidden());
  EXPECT_TRUE(pane->btnShowChart()->isHidden());
  EXPECT_EQ(pane->tbcFunc()->currentWidget(), pane->tbitemPTZ());
  EXPECT_FALSE(pane->btnPause()->isEnabled());
  ASSERT_EQ(pane->cbbSelectDay()->count(), 3);
  EXPECT_EQ(pane->cbbSelectDay()->itemText(0), QString::fromUtf8("今天"));
  EXPECT_EQ(pane->cbbSelectDay()->itemText(1), QString::fromUtf8("昨天"));
  EXPECT_EQ(pane->cbbSelectDay()->itemText(2), QString::fromUtf8("前天"));
  // The opening puts the day back from the third entry to the first. That must not ask for a page
  // a second time, which is why exactly one request is expected below.
  EXPECT_EQ(pane->cbbSelectDay()->currentIndex(), 0);
  EXPECT_TRUE(pane->rectLoading()->isVisible());
  EXPECT_EQ(pane->lvMessage()->count(), 0);
  EXPECT_TRUE(pane->mvMsgList.empty());
  EXPECT_FALSE(pane->imgSpeek()->isEnabled());
  EXPECT_EQ(pane->lblTips()->text(), QString::fromUtf8("请点击呼叫"));
  ASSERT_EQ(firstPages.size(), 1u);
  EXPECT_EQ(firstPages[0].first, "dev1");
  EXPECT_EQ(firstPages[0].second, TestDay(0));

  // The camera has no worker of its own: the window's worker serves it.
  EXPECT_EQ(w->mvDD()->Camera(), &cam);
  EXPECT_EQ(cam.Device, w->mvSelfConnector());
  EXPECT_EQ(w->mvSelfConnector()->ID(), "dev1");
  EXPECT_EQ(w->mvSelfConnector()->Password(), "pw");
  // The worker counts channels from 0 and the camera from 1, so the camera's channel 1 is the
  // worker's 0.
  EXPECT_EQ(w->mvSelfConnector()->Channel(), 0);
  EXPECT_EQ(w->mvSelfConnector()->DD(), w->mvDD());
  EXPECT_TRUE(w->mvVideo()->ShowLoading());

  // The worker connects and opens the sub stream (window not maximized);
  // the loading animation goes once the stream is open.
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_open_stream").empty(); }));
  // The second number selects the stream: 1 is the sub stream, 0 the main stream, which a
  // maximized window opens instead.
  EXPECT_EQ(SdkCalls("nexa_open_stream")[0].args, "0,1");
  ASSERT_TRUE(WaitFor([&] { return !w->mvVideo()->ShowLoading(); }));

  // Closing disconnects the window's worker and frees the camera.
  w->reject();
  // The camera had borrowed the window's worker. If the pointer stayed, the camera would seem to
  // have a worker that no longer serves it.
  EXPECT_EQ(cam.Device, nullptr);
  EXPECT_EQ(w->mvSelfConnector()->ID(), "");
  EXPECT_EQ(w->mvDD()->Camera(), nullptr);
  EXPECT_FALSE(w->mvVideo()->ShowLoading());
  // The worker does the closing in its own time, so the call is waited for rather than checked
  // straight after reject().
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_close").empty(); }));
}

// A missing camera is no error: the window opens, but no worker is started and no alarm page is
// asked for.
TEST_F(PopupTest, AnUnknownCameraShowsTheIdlePictureOnly) {
  w->mvID = "nobody";
  w->mvChannel = 1;
  w->show();
  EXPECT_EQ(w->mvDD()->Camera(), nullptr);
  EXPECT_EQ(w->mvSelfConnector()->ID(), "");
  EXPECT_TRUE(firstPages.empty());
  EXPECT_FALSE(w->mvVideo()->ShowLoading());
  w->reject();
  EXPECT_EQ(w->mvDD()->Camera(), nullptr);
}

// An opening that finds no camera after a camera was shown: nothing of that
// camera stays (its picture, its alarm rows and next page, the busy cover).
TEST_F(PopupTest, AnUnknownCameraAfterAnotherKeepsNothingOfIt) {
  Show();
  QImage picture(16, 9, QImage::Format_RGB32);
  picture.fill(Qt::green);
  w->mvVideo()->Handle()->Present(picture);
  // grab() paints the widget right away, so the picture has been through a paint before HasVideo
  // is asked.
  w->mvVideo()->grab();
  ASSERT_TRUE(w->mvVideo()->HasVideo());
  pane->UpdateMessage(
      {{"data",
        {{"count", "1"},
         {"list", {{{"dev_time", std::to_string(kTestDayStart + 5)}, {"type", "pir"}, {"time", "900"}}}},
         {"readToken", nlohmann::json::object()}}}});
  ASSERT_EQ(pane->lvMessage()->count(), 1);
  w->reject();
  firstPages.clear();

  w->mvID = "nobody";
  w->show();
  EXPECT_FALSE(w->mvVideo()->HasVideo());
  EXPECT_EQ(pane->lvMessage()->count(), 0);
  EXPECT_TRUE(pane->mvMsgList.empty());
  // The page time has to return to 0 as well. A value left at 900 would let the button for the
  // next page ask on with the old camera's position.
  EXPECT_EQ(pane->mvLastTime, 0u);
  EXPECT_TRUE(pane->rectLoading()->isHidden());
  EXPECT_TRUE(firstPages.empty());
}

// A pre-connected camera already has a running worker, so the window only attaches its decoder to
// it. The window's own worker stays unused, and closing must leave the camera's worker in place.
TEST_F(PopupTest, APreConnectedCameraIsShownThroughItsOwnWorker) {
  TNexaCamera own;
  cam.IsPreConnect = true;
  cam.Device = &own;
  Show();
  EXPECT_EQ(own.DD(), w->mvDD());
  EXPECT_EQ(own.Channel(), 0);
  EXPECT_EQ(own.Camera(), &cam);
  EXPECT_EQ(w->mvDD()->Camera(), &cam);
  EXPECT_EQ(w->mvSelfConnector()->ID(), "");
  EXPECT_FALSE(w->mvVideo()->ShowLoading());
  w->reject();
  EXPECT_EQ(cam.Device, &own);  // its own worker stays
  EXPECT_EQ(w->mvDD()->Camera(), nullptr);
  // The worker is local to this test and goes before TearDown destroys the window, so its tie to
  // the window's decoder is cut here.
  own.SetDD(nullptr);
}

TEST_F(PopupTest, MaximizingAndRestoringSwitchStreams) {
  // The state is set before the window is shown because the opening picks its stream by it.
  w->setWindowState(Qt::WindowMaximized);
  Show();
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_open_stream").empty(); }));
  EXPECT_EQ(SdkCalls("nexa_open_stream")[0].args, "0,0");  // maximized: main stream
  pauses.clear();
  w->WMSysCommand(0xF120);  // restore
  // Changing the stream goes through one pause of 50 ms. The unrelated command further down must
  // add neither a pause nor a stream.
  EXPECT_EQ(pauses, std::vector<int>{50});
  ASSERT_TRUE(WaitFor([] { return SdkCalls("nexa_open_stream").size() >= 2; }));
  EXPECT_EQ(SdkCalls("nexa_open_stream")[1].args, "0,1");
  w->WMSysCommand(0xF060);  // any other command: nothing
  EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(PopupTest, AMaximisedOpeningFillsTheScreenWithoutAWindowManagerToo) {
  // What shows without a window manager is the normal geometry.
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // The state asked for applies to the next opening, so it is set while the window is closed.
  w->SetOpenState(true);
  Show();
  EXPECT_TRUE(w->isMaximized());
  EXPECT_EQ(w->normalGeometry().size(), available.size());
  w->reject();
  // Opened from an alarm: the designed size again.
  w->SetOpenState(false);
  Show();
  EXPECT_FALSE(w->isMaximized());
  // The size of the maximized opening must not carry over, although the same window object is used
  // again.
  EXPECT_EQ(w->size(), QSize(1088, 500));
}

// The switch has to end everything tied to the old device (call, alarm list, page time, worker)
// before the new one takes over the same worker. The rotation is told of both sides, first which
// id it gets back and then which one the window took.
TEST_F(PopupTest, SwitchingToAnotherDeviceMovesTheWindowsWorker) {
  TZRCamera other;
  other.ID = "dev2";
  other.Channel = 1;
  other.Caption = "Yard";
  cameras[{"dev2", 1}] = &other;
  // The window shows a recorder's second channel; the device switched to
  // has one channel, which it shows.
  cam.Channel = 2;
  cameras.erase({"dev1", 1});
  cameras[{"dev1", 2}] = &cam;
  std::vector<std::string> gaveBack, taken;
  // These hooks are consulted only while a rotation runs, so the test has to claim that one does.
  w->Host().RotationRunning = [] { return true; };
  w->Host().RotationGiveBack = [&](const std::string& id, int) { gaveBack.push_back(id); };
  w->Host().RotationTake = [&](const std::string& id) { taken.push_back(id); };
  Show(2);
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_open_stream").empty(); }));
  pane->UpdateMessage(
      {{"data",
        {{"count", "1"},
         {"list", {{{"dev_time", std::to_string(kTestDayStart + 5)}, {"type", "pir"}, {"time", "900"}}}},
         {"readToken", nlohmann::json::object()}}}});
  ASSERT_EQ(pane->lvMessage()->count(), 1);
  // The opening has left its own pauses and page request behind. They are dropped so that the
  // checks below see only what the switch does.
  pauses.clear();
  firstPages.clear();
  talkStates.clear();
  w->SwitchID("dev2");
  // The old device's call ends; the pane lists the new device's alarms.
  EXPECT_EQ(talkStates, std::vector<int>{3});
  EXPECT_EQ(pane->lvMessage()->count(), 0);
  EXPECT_EQ(pane->mvLastTime, 0u);
  EXPECT_TRUE(pane->rectLoading()->isVisible());
  ASSERT_EQ(firstPages.size(), 1u);
  EXPECT_EQ(firstPages[0].first, "dev2");
  EXPECT_EQ(firstPages[0].second, TestDay(0));
  EXPECT_EQ(pauses, (std::vector<int>{20, 20}));
  EXPECT_EQ(cam.Device, nullptr);
  EXPECT_EQ(other.Device, w->mvSelfConnector());
  EXPECT_EQ(w->mvSelfConnector()->ID(), "dev2");
  EXPECT_EQ(w->mvDD()->Camera(), &other);
  // The old channel number is not carried over. Channel 2 does not exist on the new device, and
  // looking it up would find no camera.
  EXPECT_EQ(w->mvChannel, 1);
  EXPECT_EQ(w->windowTitle(), "Yard");
  EXPECT_EQ(gaveBack, std::vector<std::string>{"dev1"});
  EXPECT_EQ(taken, std::vector<std::string>{"dev2"});
  // The connect arguments begin with the device id, which tells the new device's connection from
  // the one made for dev1.
  ASSERT_TRUE(WaitFor([] {
    for (const auto& c : SdkCalls("nexa_connect"))
      if (c.args.rfind("dev2", 0) == 0) return true;
    return false;
  }));

  // A device without a camera: the old one is released and nothing shown.
  firstPages.clear();
  w->SwitchID("nobody");
  EXPECT_EQ(other.Device, nullptr);
  EXPECT_EQ(w->mvDD()->Camera(), nullptr);
  // The id changes even though no camera was found, so the window no longer names the device it
  // has left.
  EXPECT_EQ(w->mvID, "nobody");
  EXPECT_TRUE(pane->rectLoading()->isHidden());
  EXPECT_TRUE(firstPages.empty());
}

// Here the worker outlives the window's use of it. Closing must end the playback but keep the
// camera's live stream open, since the worker goes on serving the camera.
TEST_F(PopupTest, ClosingDuringAPlaybackOfAPreConnectedCameraStopsThePlayback) {
  TNexaCamera own;
  own.SetID("dev1");
  own.SetPassword("pw");
  cam.IsPreConnect = true;
  cam.Device = &own;
  own.Connect();
  Show();
  ASSERT_TRUE(WaitFor([&] { return own.IsOpenStream(); }));
  Bar().show();
  own.StartPlayback(kTestDayStart + 100, kTestDayStart + 400);
  ASSERT_TRUE(WaitFor([&] { return own.IsPlayBack(); }));
  // Counted once playback runs. Whatever was closed on the way there does not matter, only that
  // the closing of the window adds nothing.
  const size_t closes = SdkCalls("nexa_close_stream").size();
  w->reject();
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_play_stop").empty(); }));
  EXPECT_EQ(SdkCalls("nexa_close_stream").size(), closes);
  EXPECT_TRUE(Bar().isHidden());
  EXPECT_EQ(pane->tbcFunc()->currentWidget(), pane->tbitemPTZ());
  EXPECT_EQ(cam.Device, &own);
  own.SetDD(nullptr);
}

// ---- worker events ----

TEST_F(PopupTest, RecordListFillsTheTimeBar) {
  // The state a search leaves while it waits for its answer: the calendar locked and the animation
  // shown. The arriving list has to undo both.
  pane->calPlayback()->setEnabled(false);
  pane->aniPlayback()->show();
  Bar().AddTimeBlock(100, 200, rtTime);  // an old day's block goes
  const int64_t d = kTestDayStart;
  struct Case {
    std::string start, end;
    uint32_t type;
    TZRRecordtype want;
  } cases[] = {{std::to_string(d + 3600), std::to_string(d + 7200), 2, rtMD},
               {std::to_string(d + 9000), std::to_string(d + 9600), 4, rtHuman},
               {std::to_string(d + 20000), std::to_string(d + 21000), 7, rtTime}};
  // Starts and ends come as two parallel lists, and the entries at the same position make one
  // block. The type is taken from the start entry; the end entries carry 0 here, which must have
  // no influence.
  std::vector<TRecordEntry> st, et;
  for (auto& c : cases) {
    st.push_back({c.start, c.type});
    et.push_back({c.end, 0});
  }
  w->RecordListCallback(nullptr, st, et, 0);
  ASSERT_EQ(Bar().TimeBlock().size(), 3u);
  for (auto& c : cases) {
    // The blocks are kept under their start time as text, in the very form the worker delivered
    // it.
    auto it = Bar().TimeBlock().find(c.start);
    ASSERT_NE(it, Bar().TimeBlock().end()) << c.start;
    EXPECT_EQ(it->second->RecordType(), c.want) << c.start;
    EXPECT_EQ(std::to_string(it->second->UTCEndTime()), c.end);
  }
  // Local day (UTC+8): the first block starts at 01:00.
  EXPECT_EQ(Bar().TimeBlock().find(cases[0].start)->second->StarTime(), 3600u);
  EXPECT_TRUE(pane->calPlayback()->isEnabled());
  EXPECT_TRUE(pane->aniPlayback()->isHidden());
  EXPECT_TRUE(messages.isEmpty());
}

// With an error code the lists are not looked at at all: the operator gets a message and the
// blocks shown before stay.
TEST_F(PopupTest, AFailedOrMalformedRecordListKeepsTheBar) {
  Bar().AddTimeBlock(kTestDayStart + 100, kTestDayStart + 200, rtTime);
  w->RecordListCallback(nullptr, {{"1", 2}}, {{"2", 0}}, -1);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0], QString::fromUtf8("检索设备列表失败"));
  EXPECT_EQ(Bar().TimeBlock().size(), 1u);

  // More starts than ends: the entries with both are taken, the rest skipped.
  w->RecordListCallback(nullptr, {{std::to_string(kTestDayStart + 10), 2}, {"5", 2}},
                        {{std::to_string(kTestDayStart + 20), 0}}, 0);
  // The usable pair replaces the earlier block, so one block remains and it begins at 10 instead
  // of 100. The second start has no partner and is dropped.
  EXPECT_EQ(Bar().TimeBlock().size(), 1u);
  EXPECT_EQ(Bar().TimeBlock().begin()->second->StarTime(), 10u);
}

TEST_F(PopupTest, PlaybackProgressMovesTheMarker) {
  Show();
  // Everything a first progress report must change is put into the opposite state: the button off,
  // the other icon shown and the loading animation on.
  pane->btnPause()->setEnabled(false);
  pane->SetPauseIcon(false);
  w->mvVideo()->SetShowLoading(true);
  const int64_t tenOClock = kTestDayStart + 10 * 3600;
  w->Playbackprogress(nullptr, tenOClock, 0);
  // The report carries UTC seconds while the bar counts seconds of the local day, so 10:00 local
  // becomes 36000. mvPlayTime keeps the UTC value, which the pause button needs to resume.
  EXPECT_EQ(Bar().CurrentTime(), 10 * 3600);  // local time of day
  EXPECT_EQ(w->mvPlayTime, static_cast<uint32_t>(tenOClock));
  EXPECT_TRUE(pane->btnPause()->isEnabled());
  EXPECT_TRUE(pane->PauseIconShown());
  EXPECT_FALSE(w->mvVideo()->ShowLoading());
}

TEST_F(PopupTest, MovingTheMarkerPlaysBackFromThere) {
  Show();
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_open_stream").empty(); }));
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  const int64_t blockStart = kTestDayStart + 9 * 3600 + 1800;  // 09:30 local
  Bar().AddTimeBlock(blockStart, blockStart + 3600, rtTime);
  // Tag 1 on this button means paused and 0 means playing. Moving the marker starts a playback, so
  // it has to clear the pause.
  SetControlTag(pane->btnPause(), 1);
  pauses.clear();
  w->TimeBarCurrentTimeChange(10 * 3600);
  EXPECT_EQ(pauses, (std::vector<int>{50, 100}));
  EXPECT_EQ(ControlTag(pane->btnPause()), 0);
  EXPECT_TRUE(w->mvVideo()->ShowLoading());
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_play_start2").empty(); }));
  // The playback asks for 300 seconds from the chosen time, 10:00 to 10:05, and not for the rest
  // of the block, which would run to 10:30.
  const int64_t st = kTestDayStart + 10 * 3600;
  EXPECT_NE(SdkCalls("nexa_rec_play_start2")[0].args.find(std::to_string(st) + "," + std::to_string(st + 300)),
            std::string::npos)
      << SdkCalls("nexa_rec_play_start2")[0].args;

  // Outside every block (and on a block's edge) nothing starts.
  pauses.clear();
  // 09:30 is exactly where the block starts. The comparison leaves the edges out, so this is
  // treated like 12:00, which lies in no block.
  w->TimeBarCurrentTimeChange(9 * 3600 + 1800);
  w->TimeBarCurrentTimeChange(12 * 3600);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(PopupTest, ThirtySecondStepsMoveTheMarkerAndRestart) {
  Show();
  // All the steps stay between 3600 and 7200. A step that left the block would move the marker
  // without starting a playback.
  Bar().AddTimeBlock(kTestDayStart + 3600, kTestDayStart + 7200, rtTime);
  Bar().SetCurrentTime(5000);
  struct Step {
    QToolButton* button;
    int want;
  } steps[] = {
      {pane->btnPrev30(), 4970}, {pane->btnPrev30(), 4940}, {pane->btnPrev30(), 4910}, {pane->btnNext30(), 4940}};
  for (const Step& s : steps) {
    // These are reset for every step, so each click has to restart the playback by itself instead
    // of passing on what the step before left behind.
    pauses.clear();
    w->mvVideo()->SetShowLoading(false);
    SetControlTag(pane->btnPause(), 1);
    s.button->click();
    EXPECT_EQ(Bar().CurrentTime(), s.want);
    EXPECT_EQ(ControlTag(pane->btnPause()), 0);
    // The restart inside the block: the pause before the playback request.
    EXPECT_EQ(pauses, std::vector<int>{100});
    EXPECT_TRUE(w->mvVideo()->ShowLoading());
  }
}

// An empty answer leaves the chart hidden. A count below zero is drawn as 0 and still keeps its
// bar, since the position in the list decides the day.
TEST_F(PopupTest, PeopleCountChart) {
  Show();
  w->OnGetFaceCount(nullptr, {});
  EXPECT_TRUE(w->pnlChart()->isHidden());
  w->OnGetFaceCount(nullptr, {5, -3, 0, 12, -1, 7, 2});
  EXPECT_TRUE(w->pnlChart()->isVisible());
  EXPECT_TRUE(pane->btnShowChart()->isVisible());
  const auto bars = w->FaceCountBars();
  ASSERT_EQ(bars.size(), 7u);
  const double want[] = {5, 0, 0, 12, 0, 7, 2};
  const QString fmt = QLocale::system().dateFormat(QLocale::ShortFormat);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(bars[i].value, want[i]) << i;
    // The first value belongs to today and each further one to a day earlier, so bar 0 is labelled
    // 6 May and bar 6 is 30 April.
    EXPECT_EQ(bars[i].label, QDate(2026, 5, 6).addDays(-qint64(i)).toString(fmt)) << i;
  }
  // The chart keeps to the lower right corner.
  w->resize(1288, 700);
  // Handles the pending events, so that any layout work queued by the resize is done before the
  // position is read.
  QApplication::processEvents();
  // The panel keeps its 822 x 220 size, 2 pixels from the right edge and 3 from the bottom, which
  // puts its corner at 464, 477.
  EXPECT_EQ(w->pnlChart()->geometry(), QRect(1288 - 2 - 822, 700 - 3 - 220, 822, 220));
  // A second count replaces the bars; the close button hides the panel.
  w->OnGetFaceCount(nullptr, {1, 2});
  EXPECT_EQ(w->FaceCountBars().size(), 2u);
  w->btnClose()->click();
  EXPECT_TRUE(w->pnlChart()->isHidden());
  pane->btnShowChart()->click();
  EXPECT_TRUE(w->pnlChart()->isVisible());
}

// Only 0 is a success; a positive code such as 3 is reported as a failure just like a negative
// one.
TEST_F(PopupTest, FaceStoreResultIsReported) {
  struct Case {
    int result;
    const char* text;
  } cases[] = {{0, "添加人脸标注成功"}, {-1, "添加人脸标注失败"}, {3, "添加人脸标注失败"}};
  for (const Case& c : cases) {
    messages.clear();
    w->OnSetFaceFeature(nullptr, c.result);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], QString::fromUtf8(c.text));
  }
  // The labelling dialog is closed after every result, the two failures included.
  EXPECT_EQ(faceSetupClosed, 3);
}

// ---- playback buttons ----

TEST_F(PopupTest, RecordingNeedsAPlayback) {
  Show();
  pane->btnDownload()->click();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0], QString::fromUtf8("必须在回放时才能录像"));
  // The refused click must not leave the tag at 1, the value that marks a running recording.
  EXPECT_EQ(ControlTag(pane->btnDownload()), 6);
  EXPECT_TRUE(pane->calPlayback()->isEnabled());
  // The folder is made only when a recording starts, so a refusal leaves nothing on the disk.
  EXPECT_FALSE(std::filesystem::exists(pane->DownloadFolder("dev1")));

  // A recording whose playback ended meanwhile can still be stopped.
  SetControlTag(pane->btnDownload(), 1);
  pane->calPlayback()->setEnabled(false);
  messages.clear();
  pane->btnDownload()->click();
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(ControlTag(pane->btnDownload()), 0);
  EXPECT_TRUE(pane->calPlayback()->isEnabled());
}

TEST_F(PopupTest, ARecordingThatGotNoPictureSaysNothingWasSaved) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  Bar().AddTimeBlock(kTestDayStart + 3600, kTestDayStart + 7200, rtTime);
  w->TimeBarCurrentTimeChange(5000);
  // A click on the record button is refused until the worker reports a playback, so this has to be
  // reached first.
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsPlayBack(); }));
  // Started and stopped before the playback sent a key frame: no file.
  pane->btnDownload()->click();
  ASSERT_EQ(ControlTag(pane->btnDownload()), 1);
  pane->btnDownload()->click();
  EXPECT_EQ(messages, QStringList{QString::fromUtf8("没有录到视频，没有保存录像文件")});
  std::error_code ec;
  // is_empty gives false for a folder that does not exist, so this demands both that the recording
  // made the folder and that no file was left in it.
  EXPECT_TRUE(std::filesystem::is_empty(pane->DownloadFolder("dev1"), ec));
}

TEST_F(PopupTest, PauseStopsAndResumesAtThePlaybackTime) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  // The report also sets mvPlayTime, the point from which the pause button resumes. Without it the
  // button would stay disabled, and a disabled button ignores click().
  w->Playbackprogress(nullptr, kTestDayStart + 4000, 0);  // enables the button
  SetControlTag(pane->btnPause(), 1);
  pane->btnPause()->click();
  EXPECT_EQ(ControlTag(pane->btnPause()), 0);
  EXPECT_TRUE(pane->PauseIconShown());
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_play_start2").empty(); }));
  // Resuming asks for a new stretch of 300 seconds from the last reported time, here 4000 to 4300
  // seconds into the day.
  EXPECT_NE(SdkCalls("nexa_rec_play_start2")[0].args.find(std::to_string(kTestDayStart + 4000) + "," +
                                                          std::to_string(kTestDayStart + 4300)),
            std::string::npos);
  // The second click goes the other way: it sets the tag to 1 and swaps the icon, so a third one
  // would resume again.
  pane->btnPause()->click();
  EXPECT_EQ(ControlTag(pane->btnPause()), 1);
  EXPECT_FALSE(pane->PauseIconShown());
}

// Picking a day shows the bar and locks the calendar until the record list arrives.
// RecordListCallback is what unlocks it, so a second search cannot be started from the calendar
// meanwhile.
TEST_F(PopupTest, ChoosingADaySearchesItsLocalDay) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  pauses.clear();
  pane->calPlaybackDaySelect(QDate(2026, 5, 5));
  EXPECT_TRUE(Bar().isVisible());
  EXPECT_FALSE(pane->calPlayback()->isEnabled());
  // isHidden looks at the widget's own state. isVisible would also depend on whether the tab that
  // holds the animation is the current one.
  EXPECT_FALSE(pane->aniPlayback()->isHidden());
  EXPECT_EQ(pauses, std::vector<int>{50});
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_find_file_start").empty(); }));
  // 5 May begins 86400 seconds before the test day. The range ends 86399 seconds later, so the
  // first second of 6 May is not part of it.
  const int64_t st = kTestDayStart - 86400;
  EXPECT_NE(SdkCalls("nexa_rec_find_file_start")[0].args.find(std::to_string(st) + "," + std::to_string(st + 86399)),
            std::string::npos)
      << SdkCalls("nexa_rec_find_file_start")[0].args;
}

// Picking a day ends the running playback, but a report the worker sent earlier can still arrive.
// If it were accepted, the marker and the pause button would come back for a playback that no
// longer exists.
TEST_F(PopupTest, ProgressOfAPlaybackThatADaysSearchEndedIsNotShown) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  Bar().AddTimeBlock(kTestDayStart + 3600, kTestDayStart + 7200, rtTime);
  w->TimeBarCurrentTimeChange(5000);
  w->Playbackprogress(nullptr, kTestDayStart + 5000, 0);
  ASSERT_TRUE(pane->btnPause()->isEnabled());
  pane->calPlaybackDaySelect(QDate(2026, 5, 5));
  // Still on its way when the day was picked.
  w->Playbackprogress(nullptr, kTestDayStart + 5001, 0);
  EXPECT_TRUE(w->PlaybackStoppedShown());
  EXPECT_EQ(Bar().MarkerLabel(), QString::fromUtf8("已停止"));
  EXPECT_EQ(w->mvVideo()->Tips()->text(), QString::fromUtf8("已停止播放，请在时间轴上选择回放时间"));
  EXPECT_FALSE(pane->btnPause()->isEnabled());
  // The late report for 5001 has been dropped whole, so the stored playback time is still the 5000
  // of the last accepted one.
  EXPECT_EQ(w->mvPlayTime, static_cast<uint32_t>(kTestDayStart + 5000));
  // A playback started again shows its progress.
  w->TimeBarCurrentTimeChange(5000);
  EXPECT_FALSE(w->PlaybackStoppedShown());
  EXPECT_TRUE(w->mvVideo()->Tips()->isHidden());
  w->Playbackprogress(nullptr, kTestDayStart + 5002, 0);
  EXPECT_EQ(Bar().MarkerLabel(), QString::fromUtf8("01:23:22"));
  EXPECT_TRUE(pane->btnPause()->isEnabled());
}

// The third part of each entry is a hexadecimal bit mask of the month's days and not a day: bit 0
// stands for the 1st. So "2026-5-3" marks two days, while "2026-05-4" has only bit 2 set and marks
// the 3rd.
TEST_F(PopupTest, ThePlaybackTabMarksTheRecordingDays) {
  Show();
  w->mvSelfConnector()->ApplyRecordDayReply(
      R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2026-5-3","2026-04-80000000"]}]}}})");
  pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
  // Mask 3: the 1st and the 2nd; the 32nd bit names no day and is ignored.
  EXPECT_EQ(pane->MarkedDays(), (std::vector<QDate>{QDate(2026, 5, 1), QDate(2026, 5, 2)}));
  EXPECT_EQ(pane->calPlayback()->dateTextFormat(QDate(2026, 5, 1)).foreground().color(), QColor(255, 0, 0));
  // Marks of an earlier list go.
  w->mvSelfConnector()->ApplyRecordDayReply(
      R"({"IPCam":{"recordInfo":{"recordScheduleDateInfo":[{"recordDay":["2026-05-4"]}]}}})");
  // The playback tab is already the current one, so no tab change would redraw the marks; the
  // update is called directly.
  pane->UpdatePlaybackCal();
  ASSERT_EQ(pane->MarkedDays(), std::vector<QDate>{QDate(2026, 5, 3)});
  EXPECT_NE(pane->calPlayback()->dateTextFormat(QDate(2026, 5, 1)).foreground().color(), QColor(255, 0, 0));
  // Only those days are red: not the weekends.
  for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
    EXPECT_NE(pane->calPlayback()->weekdayTextFormat(day).foreground().color(), QColor(255, 0, 0)) << day;
}

// ---- talk and PTZ ----

TEST_F(PopupTest, CallAndHangUp) {
  Show();
  pane->btnCall()->click();
  EXPECT_EQ(talkStates, std::vector<int>{1});
  // A device that does not talk both ways: press to talk.
  EXPECT_FALSE(pane->m_bTwoWayTalk);
  EXPECT_EQ(pane->lblTips()->text(), QString::fromUtf8("请按下喊话"));
  // Push-to-talk sends sound only while the picture is held: pressing switches the microphone on
  // and letting go switches it off.
  pane->imgSpeekMouseDown();
  EXPECT_TRUE(sendAudio);
  EXPECT_TRUE(pane->SpeekPressed());
  pane->imgSpeekMouseUp();
  EXPECT_FALSE(sendAudio);
  // Pressed again and not let go, so that the hang-up happens in the middle of speaking.
  pane->imgSpeekMouseDown();
  // The host callback here only notes the state and never reports a call as established, which is
  // what would enable this button. Without this line the click would do nothing.
  pane->btnHangup()->setEnabled(true);
  pane->btnHangup()->click();
  EXPECT_EQ(talkStates, (std::vector<int>{1, 3}));
  EXPECT_FALSE(sendAudio);  // the hang-up ends push-to-talk too
  EXPECT_FALSE(pane->SpeekPressed());
  EXPECT_EQ(pane->lblTips()->text(), QString::fromUtf8("请点击呼叫"));
}

TEST_F(PopupTest, WithoutAMicrophonePushToTalkSaysSo) {
  // The first value is the microphone and is false, the second stays true. The setting is shared
  // by the whole program, so the last line of the test puts the default back for the tests that
  // follow.
  SetTalkDevicesOpen({false, true});
  Show();
  pane->btnCall()->click();
  pane->imgSpeekMouseDown();
  EXPECT_EQ(pane->lblTips()->text(), QString::fromUtf8("没有可用的麦克风，对方听不到"));
  pane->imgSpeekMouseUp();
  // The warning lasts only as long as the press; letting go brings back the usual prompt.
  EXPECT_EQ(pane->lblTips()->text(), QString::fromUtf8("请按下喊话"));
  SetTalkDevicesOpen({});
}

TEST_F(PopupTest, CallStatesDriveThePaneButtons) {
  Show();
  // A set of callbacks through which the talk code works the pane without knowing its widgets.
  // Calling them here stands in for the course of a call.
  TalkControls c = DevControlTalkControls(*pane);
  pane->tbcFunc()->setCurrentWidget(pane->tbitemAudio());
  EXPECT_TRUE(c.talkPanelVisible());
  c.callButton("calling", false);
  EXPECT_EQ(pane->btnCall()->text(), "calling");
  EXPECT_FALSE(pane->btnCall()->isEnabled());
  struct Case {
    bool up;
  } cases[] = {{true}, {false}};
  for (const Case& k : cases) {
    c.hangupEnabled(k.up);
    c.speakImage(k.up);
    c.tipsEnabled(k.up);
    EXPECT_EQ(pane->btnHangup()->isEnabled(), k.up);
    EXPECT_EQ(pane->imgSpeek()->isEnabled(), k.up);
    EXPECT_EQ(pane->lblTips()->isEnabled(), k.up);
  }
  pane->tbcFunc()->setCurrentWidget(pane->tbitemPTZ());
  EXPECT_FALSE(c.talkPanelVisible());
  // The microphone goes to the shown camera's worker; none without a camera.
  EXPECT_TRUE(static_cast<bool>(PopupTalkSender(*w)));
  // Only the id changes while the window stays open, so the sender must look the camera up by the
  // id at that moment.
  w->mvID = "nobody";
  EXPECT_FALSE(static_cast<bool>(PopupTalkSender(*w)));
}

TEST_F(PopupTest, PTZPadNeedsAHotSpotAndAnOpenStream) {
  Show();
  pane->imgPTZHotSpotEnter(2);
  // A press before the stream is open is dropped and not kept for later, otherwise it would turn
  // up in the count below.
  pane->imgPTZMouseDown();  // stream not open yet: nothing sent
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  const size_t before = SdkCalls("nexa_ptz_ctrl").size();
  EXPECT_EQ(before, 0u);
  pane->imgPTZHotSpotExit();
  pane->imgPTZMouseDown();  // no hot spot: nothing
  EXPECT_EQ(SdkCalls("nexa_ptz_ctrl").size(), 0u);
  struct Case {
    int spot;
  } cases[] = {{2}, {3}, {4}, {5}};
  for (const Case& c : cases) {
    pane->imgPTZHotSpotEnter(c.spot);
    EXPECT_EQ(pane->imgPTZ()->Tag(), c.spot);
    pane->imgPTZMouseDown();
    pane->imgPTZMouseUp();
  }
  pane->btnZoomMouseDown(pane->btnZoomIn());
  pane->btnZoomMouseUp(pane->btnZoomIn());
  // Each press sends a command and each release a stop (through the
  // camera's worker), and the presses above nothing.
  ASSERT_TRUE(WaitFor([&] { return SdkCalls("nexa_ptz_ctrl").size() >= 10; }));
  EXPECT_EQ(SdkCalls("nexa_ptz_ctrl").size(), 10u);
}

// The pane's pad and zoom buttons, used with the mouse, steer the shown
// camera: a press sends the arrow's or the button's command, a release the
// stop, also when the mouse left the arrow before it was let go.
TEST_F(PopupTest, PTZPadAndZoomButtonsWithTheMouseSteerTheCamera) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  ClearSdkCalls();
  // Delivers the event straight to the widget without moving a real pointer, so the test depends
  // neither on the window's place on the screen nor on what lies above it.
  auto mouse = [](QWidget* target, QEvent::Type type, QPoint at) {
    QMouseEvent e(type, at, target->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
  };
  const QPoint leftArrow(10, 79), centre(79, 79);  // in the pad's 158 x 158 picture
  ASSERT_EQ(pane->imgPTZ()->size(), QSize(158, 158));
  mouse(pane->imgPTZ(), QEvent::MouseButtonPress, leftArrow);
  // Let go off the arrow: the camera stops all the same.
  mouse(pane->imgPTZ(), QEvent::MouseMove, centre);
  mouse(pane->imgPTZ(), QEvent::MouseButtonRelease, centre);
  QPushButton* zoomOut = pane->btnZoomOut();
  mouse(zoomOut, QEvent::MouseButtonPress, zoomOut->rect().center());
  mouse(zoomOut, QEvent::MouseButtonRelease, zoomOut->rect().center());
  ASSERT_TRUE(WaitFor([&] { return SdkCalls("nexa_ptz_ctrl").size() >= 4; }));
  std::vector<std::string> sent;
  for (const scripted::Call& c : SdkCalls("nexa_ptz_ctrl")) sent.push_back(c.args);
  // Each press sends its own direction number, 4 for the left arrow and 9 for zooming out, and
  // each release the same all-zero stop.
  EXPECT_EQ(sent, (std::vector<std::string>{"0,4,7,0", "0,0,0,0", "0,9,7,0", "0,0,0,0"}));
}

// ---- alarm list ----

// Saves a picture as the alarm picture of dev1 at devTime (the cache).
void SaveAlarmPicture(const QTemporaryDir& dir, int64_t devTime, QSize size) {
  // ASSERT in a helper leaves only the helper, so a failure here is recorded but the calling test
  // still runs on.
  const auto file = AlarmImageFile(dir.path().toStdString(), "dev1", std::to_string(devTime));
  ASSERT_TRUE(file);
  // The path is only worked out above, and saving an image does not create folders, so they have
  // to exist first.
  std::filesystem::create_directories(file->parent_path());
  QImage img(size, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(QString::fromStdString(file->string()), "JPG"));
}

// Builds one alarm message as the cloud sends it, with the times as text. Without a picture the
// three link fields are left out, and only a given name adds the extraParam part.
nlohmann::json Message(int64_t devTime, const std::string& type, int64_t time, bool picture,
                       const std::string& name = "") {
  nlohmann::json m = {{"dev_time", std::to_string(devTime)}, {"type", type}, {"time", std::to_string(time)}};
  if (!name.empty()) m["extraParam"] = {{"description", name}, {"feature", "F00D"}};
  if (picture) {
    m["endpoint"] = "oss-test.example";
    m["bucket"] = "pics";
    m["project_name"] = "alarms/" + std::to_string(devTime) + ".jpg";
  }
  return m;
}

// The count is always the length of the list, so an empty list gives "0", the answer for a day
// without alarms.
nlohmann::json Page(std::vector<nlohmann::json> list) {
  return {{"data",
           {{"count", std::to_string(list.size())},
            {"list", list},
            {"readToken", {{"appReadId", "id"}, {"appReadSecret", "secret"}, {"appReadToken", "tok"}}}}}};
}

TEST_F(PopupTest, AnUnknownCameraShowsNothingOfTheListShownBefore) {
  // The list of the camera shown before: one alarm, or a day without any.
  for (const auto& page : {Page({Message(kTestDayStart + 5, "pir", 900, false)}), Page({})}) {
    SCOPED_TRACE(page.dump());
    Show();
    pane->UpdateMessage(page);
    // Makes sure there is something to clear: the first page leaves a row, the empty one the
    // notice that there are no alarms.
    ASSERT_TRUE(pane->lvMessage()->count() == 1 || pane->lblNoAlarm()->isVisible());
    w->reject();
    w->mvID = "nobody";
    w->show();
    EXPECT_EQ(pane->lvMessage()->count(), 0);
    EXPECT_FALSE(pane->lblNoAlarm()->isVisible());
    w->reject();
  }
}

TEST_F(PopupTest, MessagePagesAppendWithTheirPictures) {
  Show();
  const int64_t t0 = kTestDayStart + 8 * 3600 + 5;  // 08:00:05 local
  // A picture saved earlier is the cache: shown without a download.
  SaveAlarmPicture(dir, t0, QSize(20, 10));

  pane->UpdateMessage(Page({Message(t0, "pir", 900, true), Message(t0 + 60, "fd_black_list", 800, false, "Ann")}));
  EXPECT_FALSE(pane->rectLoading()->isVisible());
  ASSERT_EQ(pane->lvMessage()->count(), 2);
  EXPECT_EQ(pane->mvMsgList.size(), 2u);
  EXPECT_TRUE(pane->lvMessage()->item(0)->text().startsWith("2026-05-06 08:00:05"));
  EXPECT_TRUE(pane->lvMessage()->item(1)->text().startsWith("2026-05-06 08:01:05"));
  EXPECT_TRUE(pane->lvMessage()->item(1)->text().contains("Ann"));
  EXPECT_FALSE(pane->lvMessage()->item(0)->icon().isNull());
  // Neither row needs a download: the first finds its file already saved and the second has no
  // picture.
  EXPECT_TRUE(downloads.empty());
  // The page time comes from the last row of the page. It is the position from which the next
  // request continues.
  EXPECT_EQ(pane->mvLastTime, 800u);
  EXPECT_EQ(pane->mvMsgCount, 2);

  // The next page asks from the last page time and appends; its picture
  // goes to the item after the existing ones.
  pane->btnGetNext()->click();
  ASSERT_EQ(nextPages.size(), 1u);
  EXPECT_EQ(nextPages[0].time, 800);
  EXPECT_EQ(nextPages[0].day, TestDay(0));
  // The button stays off until the answer arrives, so a second click cannot ask for the same page
  // and append it twice.
  EXPECT_FALSE(pane->btnGetNext()->isEnabled());
  pane->UpdateMessage(Page({Message(t0 + 120, "pir", 700, false), Message(t0 + 180, "md", 600, true)}));
  EXPECT_TRUE(pane->btnGetNext()->isEnabled());
  ASSERT_EQ(pane->lvMessage()->count(), 4);
  ASSERT_EQ(downloads.size(), 1u);
  // The row is the second on its page, but two rows were there before, so its place in the list is
  // 1 + 2 = 3. An index counted within the page would give the picture to the wrong row.
  EXPECT_EQ(downloads[0].index, 3);
  EXPECT_EQ(downloads[0].file, *AlarmImageFile(dir.path().toStdString(), "dev1", std::to_string(t0 + 180)));
  // The row remembers its file from the start, before the download has delivered anything.
  EXPECT_EQ(pane->lvMessage()->item(3)->data(kThumbPathRole).toString().toStdString(), downloads[0].file.string());
  EXPECT_NE(downloads[0].url.find("http://pics.oss-test.example/"), std::string::npos);
  EXPECT_EQ(pane->mvLastTime, 600u);
  EXPECT_EQ(pane->mvMsgList[3]["type"], "md");
}

TEST_F(PopupTest, APageAsksAFaceCountingCameraForItsPeopleCount) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  // Counts over all the setup requests the shared SDK has seen. ClearSdkCalls empties only the
  // list of calls, so the test compares with a count taken beforehand.
  auto statRequests = [] {
    int n = 0;
    for (const auto& r : scripted::Sdk::instance->SetupRequests())
      if (r.find("\"Stat\"") != std::string::npos) ++n;
    return n;
  };
  const int before = statRequests();
  // Gives the worker a device description with the wanted model and no recording days. The pane
  // decides by this whether a page is followed by a request for the people count.
  auto model = [&](const std::string& m) {
    w->mvSelfConnector()->ApplyRecordDayReply(R"({"IPCam":{"DeviceInfo":{"FWVersion":"1","Model":")" + m +
                                              R"("},"recordInfo":{"recordScheduleDateInfo":[{"recordDay":[]}]}}})");
  };
  model("IPC-100");
  pane->UpdateMessage(Page({Message(kTestDayStart + 5, "pir", 900, false)}));
  model("IPC-740");
  pane->UpdateMessage(Page({Message(kTestDayStart + 6, "pir", 800, false)}));
  ASSERT_TRUE(WaitFor([&] { return statRequests() >= before + 1; }));
  // Two pages were delivered but only one request was added, so the IPC-100 page asked for
  // nothing.
  EXPECT_EQ(statRequests(), before + 1);
}

// A reply without usable messages still has to end the wait, but it must touch neither the rows
// nor the page time. The last one claims two messages and holds a number and a string instead.
TEST_F(PopupTest, EmptyOrMalformedPagesChangeNothing) {
  Show();
  pane->UpdateMessage(Page({Message(kTestDayStart + 5, "pir", 900, false)}));
  ASSERT_EQ(pane->lvMessage()->count(), 1);
  const nlohmann::json replies[] = {
      {{"data", {{"count", "0"}, {"list", nlohmann::json::array()}}}},
      {{"result", "fail"}},
      nlohmann::json::array(),
      {{"data", "text"}},
      {{"data", {{"count", "2"}, {"list", {1, "x"}}}}},
  };
  for (const auto& r : replies) {
    // Shown again for every reply, so each of them has to take the cover away by itself.
    pane->rectLoading()->show();
    pane->UpdateMessage(r);
    EXPECT_FALSE(pane->rectLoading()->isVisible()) << r.dump();
    EXPECT_EQ(pane->lvMessage()->count(), 1) << r.dump();
    EXPECT_EQ(pane->mvLastTime, 900u) << r.dump();
  }
  // Without a page time there is no next page.
  pane->mvLastTime = 0;
  pane->btnGetNext()->click();
  EXPECT_TRUE(nextPages.empty());
}

TEST_F(PopupTest, ChoosingYesterdayAsksForItsPages) {
  Show();
  firstPages.clear();
  struct Case {
    int index;
    Day day;
  } cases[] = {{1, TestDay(1)}, {2, TestDay(2)}, {0, TestDay(0)}};
  // The order matters: the box starts at 0 and reports only a change, so today comes last, after
  // another day has been chosen.
  for (const Case& c : cases) {
    // A leftover row for each choice; the list must be emptied when the day changes and not only
    // when the answer arrives.
    new QListWidgetItem("old", pane->lvMessage());
    pane->cbbSelectDay()->setCurrentIndex(c.index);
    ASSERT_FALSE(firstPages.empty());
    EXPECT_EQ(firstPages.back().second, c.day);
    EXPECT_EQ(pane->lvMessage()->count(), 0);
    EXPECT_TRUE(pane->rectLoading()->isVisible());
  }
}

TEST_F(PopupTest, ClickingAMessageShowsItsSavedPicture) {
  Show();
  const int64_t t0 = kTestDayStart + 3600;
  SaveAlarmPicture(dir, t0, QSize(64, 48));
  pane->UpdateMessage(Page({Message(t0, "fd", 900, true), Message(t0 + 1, "pir", 800, false)}));

  // The popup opens only from a picture that is saved on the disk, so the row without one leaves
  // it closed.
  pane->lvMessageItemClick(1);  // no saved picture: nothing
  EXPECT_FALSE(pane->ppMsg()->IsOpen());
  pane->lvMessageItemClick(0);
  ASSERT_TRUE(pane->ppMsg()->IsOpen());
  EXPECT_EQ(pane->ppMsg()->Tag(), 1);
  EXPECT_EQ(pane->ppMsg()->FooterButton()->text(), QString::fromUtf8("人脸标注"));
  // The popup grows with the picture, which is shown at its own size: 64 + 40 wide and 48 + 60
  // high.
  EXPECT_EQ(pane->ppMsg()->size(), QSize(64 + 40, 48 + 60));
  EXPECT_EQ(pane->ppMsg()->imgSnapView()->geometry(), QRect(35, 30, 64, 48));
  w->VideoClick();  // a click on the video closes it
  EXPECT_FALSE(pane->ppMsg()->IsOpen());
}

TEST_F(PopupTest, ThePictureStartsPlaybackBeforeTheAlarm) {
  Show();
  ASSERT_TRUE(WaitFor([&] { return w->mvSelfConnector()->IsOpenStream(); }));
  // Two hours into the local day, so that the start of the day and the start of the playback are
  // clearly different numbers in the requests below.
  const int64_t t0 = kTestDayStart + 2 * 3600;  // 02:00 local
  SaveAlarmPicture(dir, t0, QSize(16, 16));
  pane->UpdateMessage(Page({Message(t0, "pir", 900, true)}));
  pane->lvMessageItemClick(0);
  ASSERT_TRUE(pane->ppMsg()->IsOpen());
  pane->imgSnapViewClick();
  EXPECT_FALSE(pane->ppMsg()->IsOpen());
  EXPECT_TRUE(Bar().isVisible());
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_find_file_start").empty(); }));
  // The search covers the alarm's whole local day, which fills the time bar with all the blocks
  // around the alarm.
  EXPECT_NE(SdkCalls("nexa_rec_find_file_start")[0].args.find(std::to_string(kTestDayStart) + "," +
                                                              std::to_string(kTestDayStart + 86399)),
            std::string::npos);
  ASSERT_TRUE(WaitFor([] { return !SdkCalls("nexa_rec_play_start2").empty(); }));
  // Unlike a playback started from the time bar, which asks for 300 seconds, this one runs from
  // ten seconds before the alarm to the last second of its day.
  EXPECT_NE(SdkCalls("nexa_rec_play_start2")[0].args.find(std::to_string(t0 - 10) + "," +
                                                          std::to_string(kTestDayStart + 86399)),
            std::string::npos)
      << SdkCalls("nexa_rec_play_start2")[0].args;
}

}  // namespace
