// Recording a playback from the pop-up window, end to end against the device
// simulator and the ffmpeg tool: a recording stopped is written at once, as
// one MP4 under the name it was started with, whether the playback was paused
// before the stop or right after it, and playing on adds nothing to it; the
// next recording is a file of its own.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QCalendarWidget>
#include <QDate>
#include <QToolButton>

#include <filesystem>
#include <set>

#include "program_fixture.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"
#include "zrtimebar.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ProgramTest, ARecordingStoppedWhilePausedIsWrittenAtOnceUnderItsOwnName) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TNexaCamera* own = Cam("EXCL01")->Device;
  const fs::path dir = folder.path() / "download" / "EXCL01";
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    ASSERT_TRUE(PlayBackToday(popup, own));

    // Recording: the raw files grow with the playback.
    pane->btnDownloadClick();
    ASSERT_EQ(ControlTag(pane->btnDownload()), 1);
    std::string first;
    ASSERT_TRUE(WaitFor([&] { return !(first = GrowingRecording(dir, {}, 4000)).empty(); }));

    // Paused, then stopped: one MP4 under the name it was started with, the
    // raw files gone.
    pane->btnPauseClick();
    ASSERT_TRUE(WaitFor([&] { return !own->IsPlayBack(); }));
    pane->btnDownloadClick();
    EXPECT_EQ(ControlTag(pane->btnDownload()), 0);
    EXPECT_TRUE(pane->calPlayback()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return FilesIn(dir) == std::set<std::string>{first + ".mp4"}; })) << FilesIn(dir).size();
    const uintmax_t firstSize = SizeOf(dir / (first + ".mp4"));
    EXPECT_GT(firstSize, 0u);

    // Played on: nothing goes into the first recording any more.
    const int64_t pausedAt = popup.mvPlayTime;
    pane->btnPauseClick();
    ASSERT_TRUE(WaitFor([&] { return own->IsPlayBack() && popup.mvPlayTime >= pausedAt + 3; }));
    EXPECT_EQ(FilesIn(dir), std::set<std::string>{first + ".mp4"});
    EXPECT_EQ(SizeOf(dir / (first + ".mp4")), firstSize);

    // A later recording (named after a later second) is a file of its own.
    clock.Shift(2);
    pane->btnDownloadClick();
    ASSERT_EQ(ControlTag(pane->btnDownload()), 1);
    std::string second;
    ASSERT_TRUE(WaitFor([&] { return !(second = GrowingRecording(dir, {first}, 4000)).empty(); }));
    EXPECT_NE(second, first);
    pane->btnDownloadClick();
    ASSERT_TRUE(WaitFor([&] {
      return FilesIn(dir) == std::set<std::string>{first + ".mp4", second + ".mp4"};
    })) << FilesIn(dir).size();
    EXPECT_EQ(SizeOf(dir / (first + ".mp4")), firstSize);
    EXPECT_GT(SizeOf(dir / (second + ".mp4")), 0u);
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

// The operator stops the recording while the playback plays and pauses right
// after, before another frame arrives (the device sends nothing meanwhile):
// the stop writes the MP4 at once, and playing on adds nothing to it.
TEST_F(ProgramTest, ARecordingStoppedWhilePlayingIsWrittenAtOncePausedRightAfterOrNot) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TNexaCamera* own = Cam("EXCL01")->Device;
  const fs::path dir = folder.path() / "download" / "EXCL01";
  OnModal<TfrmPopupVideo>([&](TfrmPopupVideo& popup) {
    TfrmDevControl* pane = popup.DevControl();
    ASSERT_TRUE(PlayBackToday(popup, own));
    pane->btnDownloadClick();
    ASSERT_EQ(ControlTag(pane->btnDownload()), 1);
    std::string name;
    ASSERT_TRUE(WaitFor([&] { return !(name = GrowingRecording(dir, {}, 4000)).empty(); }));

    // The device falls silent: once it has held back two frames and none
    // reached the recording meanwhile, every frame it sent has arrived.
    std::string error;
    ASSERT_TRUE(sim->setFault("EXCL01", "silent", "on", error)) << error;
    auto withheld = [&] { return sim->stats("EXCL01")["frames_withheld"].get<int>(); };
    uintmax_t written = 0;
    int heldBack = withheld();
    ASSERT_TRUE(WaitFor([&] {
      const uintmax_t now = SizeOf(dir / (name + ".H264"));
      if (now != written) {
        written = now;
        heldBack = withheld();
      }
      return withheld() >= heldBack + 2;
    }));
    ASSERT_TRUE(own->IsPlayBack());

    // Stopped while playing, paused right after: one MP4 under the name it
    // was started with, the raw files gone.
    pane->btnDownloadClick();
    EXPECT_EQ(ControlTag(pane->btnDownload()), 0);
    pane->btnPauseClick();
    ASSERT_TRUE(WaitFor([&] { return !own->IsPlayBack(); }));
    ASSERT_TRUE(WaitFor([&] { return FilesIn(dir) == std::set<std::string>{name + ".mp4"}; })) << FilesIn(dir).size();
    const uintmax_t size = SizeOf(dir / (name + ".mp4"));
    EXPECT_GT(size, 0u);

    // The device sends again and the playback goes on: nothing goes into it.
    ASSERT_TRUE(sim->setFault("EXCL01", "silent", "off", error)) << error;
    const int64_t pausedAt = popup.mvPlayTime;
    pane->btnPauseClick();
    ASSERT_TRUE(WaitFor([&] { return own->IsPlayBack() && popup.mvPlayTime >= pausedAt + 3; }));
    EXPECT_EQ(FilesIn(dir), std::set<std::string>{name + ".mp4"});
    EXPECT_EQ(SizeOf(dir / (name + ".mp4")), size);
  });
  AlarmClick("EXCL01");
  EXPECT_EQ(modalRuns, 1);
}

}  // namespace
}  // namespace tessel::testing
