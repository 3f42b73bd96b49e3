// What the program tells the operator, end to end against the device
// simulator, the fake cloud services and the fake object storage: the
// snapshot pop-up shows where the picture was saved; in the pop-up window,
// stopping a recording says where it went, the folder button says when no
// file manager opens the folder, a day without alarms says so, and another
// day picked during a playback ends it with the picture and the time bar's
// marker saying so.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QToolButton>

#include <filesystem>

#include "livewatch.h"
#include "program_fixture.h"
#include "treerow.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"
#include "zrtimebar.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// Whether a label shows the whole of its text: laid out the way the label
// lays it out, the text fits inside it.
bool ShowsWholeText(const QLabel* label) {
  const QRect room = label->contentsRect();
  const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
  const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
  return needed.width() <= room.width() && needed.height() <= room.height();
}

// Whether a widget lies wholly inside the window it belongs to.
bool InsideItsWindow(const QWidget* w) {
  const QRect inWindow(w->mapTo(w->window(), QPoint(0, 0)), w->size());
  return w->window()->rect().contains(inWindow);
}

using OperatorMessages = ProgramTest;

TEST_F(OperatorMessages, TheSnapshotPopupShowsTheWholePathOfThePicture) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));
  TfrmUI& p = Panel();
  ASSERT_TRUE(p.btnSnap->isEnabled());
  p.btnSnap->click();
  ASSERT_TRUE(WaitFor([&] { return p.ppMsg->isVisible(); }));
  Process();

  // The footer names the saved picture by its whole path...
  const fs::path shown = p.ppMsgFooter->text().toStdString();
  EXPECT_EQ(shown.parent_path(), folder.path() / "download" / "EXCL01");
  EXPECT_TRUE(fs::exists(shown)) << shown;
  // ... and all of it can be read: none of it is cut off by the footer, the
  // pop-up or the window.
  EXPECT_TRUE(ShowsWholeText(p.ppMsgFooter)) << p.ppMsgFooter->width() << " x " << p.ppMsgFooter->height();
  EXPECT_TRUE(p.ppMsg->rect().contains(p.ppMsgFooter->geometry()));
  EXPECT_TRUE(InsideItsWindow(p.ppMsg));
  // The picture is still shown above it, and opens from there.
  EXPECT_GT(p.imgSnapView->height(), 100);
}

TEST_F(OperatorMessages, StoppingARecordingSaysWhereItWasSaved) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TNexaCamera* own = Cam("EXCL01")->Device;
  const fs::path dir = folder.path() / "download" / "EXCL01";
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    ASSERT_TRUE(PlayBackToday(popup, own));
    pane->btnDownload()->click();
    std::string name;
    ASSERT_TRUE(WaitFor([&] { return !(name = GrowingRecording(dir)).empty(); }));
    messages.clear();
    pane->btnDownload()->click();
    const fs::path mp4 = dir / (name + ".mp4");
    EXPECT_EQ(messages, std::vector<std::string>{"录像已保存到：" + mp4.string()});
    EXPECT_TRUE(WaitFor([&] { return fs::exists(mp4); }));
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

TEST_F(OperatorMessages, TheFolderButtonSaysSoWhenNoFileManagerOpensTheFolder) {
  // The desktop's launcher finds no program for folders (xdg-open's exit code).
  editProgram = [](TProgramConfig& pc) { pc.folderLaunchers = {{"/bin/sh", "-c", "exit 3", "sh"}}; };
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TNexaCamera* own = Cam("EXCL01")->Device;
  const fs::path dir = folder.path() / "download" / "EXCL01";
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    ASSERT_TRUE(WaitFor([&] { return own->IsOpenStream(); }));
    pane->tbcFunc()->setCurrentWidget(pane->tbitemPlayback());
    messages.clear();
    pane->btnFolder()->click();
    ASSERT_TRUE(WaitFor([&] { return !messages.empty(); }));
    EXPECT_EQ(messages, std::vector<std::string>{"没有可以打开文件夹的文件管理器，文件夹位于：" + dir.string()});
    EXPECT_TRUE(fs::is_directory(dir));
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

TEST_F(OperatorMessages, ADayWithoutAlarmsSaysSo) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    // Today: the camera's one alarm.
    ASSERT_TRUE(WaitFor([&] { return pane->lvMessage()->count() == 1 && !pane->rectLoading()->isVisible(); }));
    EXPECT_FALSE(pane->lblNoAlarm()->isVisible());
    // Yesterday had none.
    pane->cbbSelectDay()->setCurrentIndex(1);
    ASSERT_TRUE(WaitFor([&] { return !pane->rectLoading()->isVisible(); }));
    EXPECT_EQ(pane->lvMessage()->count(), 0);
    EXPECT_TRUE(pane->lblNoAlarm()->isVisible());
    EXPECT_EQ(pane->lblNoAlarm()->text().toStdString(), "这一天没有报警信息");
    EXPECT_TRUE(pane->lvMessage()->viewport()->rect().contains(pane->lblNoAlarm()->geometry()));
    // Today again.
    pane->cbbSelectDay()->setCurrentIndex(0);
    ASSERT_TRUE(WaitFor([&] { return pane->lvMessage()->count() == 1; }));
    EXPECT_FALSE(pane->lblNoAlarm()->isVisible());
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

TEST_F(OperatorMessages, AnotherDayPickedDuringAPlaybackEndsItWithThePictureAndTheMarkerSayingSo) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  TNexaCamera* own = door->Device;
  const std::string stopped = "已停止播放，请在时间轴上选择回放时间";
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    TZRTimebar* bar = popup.mvTimeBar();
    TVideoCtrl* tile = popup.mvVideo();
    ASSERT_TRUE(PlayBackToday(popup, own));

    // Yesterday: the playback ends once yesterday's recordings are listed.
    pane->calPlaybackDaySelect(QDate::currentDate().addDays(-1));
    ASSERT_TRUE(WaitFor([&] { return !own->IsPlayBack() && pane->calPlayback()->isEnabled(); }));
    Process();
    // The tile shows no picture of the ended playback but says it ended...
    tile->grab();
    EXPECT_FALSE(tile->HasVideo());
    EXPECT_TRUE(tile->Tips()->isVisible());
    EXPECT_EQ(tile->Tips()->text().toStdString(), stopped);
    EXPECT_FALSE(tile->RetryButton()->isVisible());
    // ... and so does the marker, with nothing left to pause.
    EXPECT_EQ(bar->MarkerLabel().toStdString(), "已停止");
    EXPECT_FALSE(pane->btnPause()->isEnabled());
    // Past the live watch's wait the camera is not taken for one that lost
    // its picture: it is connected, and its row does not say it reconnects.
    clock.Jump(TLiveWatch::kNoPictureMs + 1000);
    window->LiveWatch().Check();
    EXPECT_EQ(tile->Tips()->text().toStdString(), stopped);
    EXPECT_NE(Panel().Row(door->TreeItem)->Picture(kRowImage).toStdString(), "imgcameraconnecting");

    // Played back again: the picture and the marker's time come back.
    pane->calPlaybackDaySelect(QDate::currentDate());
    ASSERT_TRUE(WaitFor([&] { return !bar->TimeBlock().empty() && pane->calPlayback()->isEnabled(); }));
    popup.TimeBarCurrentTimeChange(bar->TimeBlock().begin()->second->StarTime() + 120);
    const uint64_t before = PopupPresented(popup);
    ASSERT_TRUE(WaitFor([&] { return own->IsPlayBack() && PopupPresented(popup) >= before + 3; }));
    tile->grab();
    EXPECT_TRUE(tile->HasVideo());
    EXPECT_FALSE(tile->Tips()->isVisible());
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(bar->MarkerLabel()).hasMatch())
        << bar->MarkerLabel().toStdString();
    EXPECT_TRUE(WaitFor([&] { return pane->btnPause()->isEnabled(); }));
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

}  // namespace
}  // namespace tessel::testing
