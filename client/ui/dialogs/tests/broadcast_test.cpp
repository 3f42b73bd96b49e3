// The broadcast talk dialog: its tiles, selection, calling a set of scripted
// workers, call results (talk states 1, 2, 3) through the talk audio's
// UpdateAudio, push-to-talk routing and hanging up.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>

#include <map>

#include "dialogs_fixture.h"
#include "talkaudio.h"
#include "unitbroadcast.h"

namespace tessel {
namespace {

using test::CameraSet;
using test::Messages;
using test::ScriptedWorkers;

// A recorder N with channels N-1 and N-2 among single cameras:
//   A  online, own worker          -> callable
//   B  offline, own worker         -> disabled
//   N  recorder, both channels online with own workers -> callable
//   C  online, no own worker (not pre-connected)      -> disabled
struct BroadcastRig {
  CameraSet cams;
  TZRNVR nvr;
  Messages msgs;
  ScriptedWorkers workers;
  bool sendAudio = false;
  std::map<std::string, std::vector<int>> sentBytes;  // camera caption -> block sizes received
  // The visibility reports: "shown", or "hidden after" the last worker action.
  std::vector<std::string> visibility;
  std::set<std::string> inCall;  // workers whose call is up
  std::unique_ptr<TfrmBroadCast> dlg;
  std::unique_ptr<TTalkAudio> talk;
  TZRCamera *A, *B, *N1, *N2, *C;

  BroadcastRig() {
    A = cams.Add("A", 1, "Alpha");
    B = cams.Add("B", 1, "Bravo", /*online=*/false);
    N1 = cams.Add("N", 1, "N-1");
    N2 = cams.Add("N", 2, "N-2");
    C = cams.Add("C", 1, "Charlie", true, /*preconnect=*/false);
    N1->IsNVRCamera = N2->IsNVRCamera = true;
    nvr.ID = "N";
    nvr.CameraList = {{"101", N1}, {"102", N2}};
    for (TZRCamera* c : {A, B, N1, N2}) workers.withWorker.insert(c);

    TBroadcastHooks h;
    h.IDList = [this] { return std::vector<TZRCamera*>{A, B, N1, C, N2}; };
    h.GetNVR = [this](const std::string& id) { return id == "N" ? &nvr : nullptr; };
    h.SetSendAudio = [this](bool on) {
      sendAudio = on;
      if (talk) talk->SetSendAudio(on);
    };
    h.SendAudio = [this] { return sendAudio; };
    h.VisibleChanged = [this](bool visible) {
      visibility.push_back(visible ? "shown" : "hidden after " + (workers.log.empty() ? "" : workers.log.back()));
    };
    h.Ui = msgs.Ui();
    h.Workers = workers.Ops();
    dlg = std::make_unique<TfrmBroadCast>(std::move(h));

    TalkAudioHooks th;
    ConnectBroadcastTalk(
        th, [this] { return dlg.get(); },
        [this](TZRCamera* cam) -> TalkSender {
          // A worker passes blocks on only while its call is up.
          return [this, cam](const uint8_t*, int size) {
            if (inCall.count(cam->Caption)) sentBytes[cam->Caption].push_back(size);
          };
        });
    talk = std::make_unique<TTalkAudio>(th);
  }
  TDevPanel* Tile(size_t i) { return dlg->mvAudio.at(i).second; }
  void Mic() {
    std::vector<uint8_t> pcm(kMicBlockBytes, 0);
    talk->AudioInBufferFull(pcm.data(), kMicBlockBytes);
  }
  void Press(bool down) {
    QMouseEvent e(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5),
                  Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg->imgSpeek, &e);
  }
};

TEST(BroadcastDialog, OneTilePerDeviceEnabledWhenOnlineWithAnOwnWorker) {
  BroadcastRig rig;
  rig.dlg->show();
  ASSERT_EQ(rig.dlg->mvAudio.size(), 4u);
  struct Expect {
    std::string id;
    QString check;
    bool combo, enabled;
    const char* picture;
  };
  const std::vector<Expect> expected = {
      {"A", QStringLiteral("Alpha"), false, true, "imgcameraonline"},
      {"B", QStringLiteral("Bravo"), false, false, "imgcameraoffline"},
      {"N", QString(), true, true, "imgcameraonline"},
      {"C", QStringLiteral("Charlie"), false, false, "imgcameraoffline"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    TDevPanel* t = rig.Tile(i);
    EXPECT_EQ(rig.dlg->mvAudio[i].first, expected[i].id);
    EXPECT_EQ(t->FCheck->text(), expected[i].check);
    EXPECT_EQ(!t->FCameraList->isHidden(), expected[i].combo);
    EXPECT_EQ(t->isEnabled(), expected[i].enabled);
    EXPECT_EQ(PictureName(t->FImage), expected[i].picture);
  }
  ASSERT_EQ(rig.dlg->mvNVRList.size(), 1u);
  EXPECT_EQ(rig.Tile(2)->FCameraList->count(), 2);
  EXPECT_EQ(rig.Tile(2)->Camera(), rig.N1);
  rig.Tile(2)->FCameraList->setCurrentIndex(1);
  EXPECT_EQ(rig.Tile(2)->Camera(), rig.N2);
  EXPECT_EQ(rig.dlg->grdlaydevlist->height(), 80);

  // A camera that comes online is callable on the next showing.
  rig.dlg->hide();
  rig.B->IsConnected = true;
  rig.dlg->show();
  EXPECT_TRUE(rig.Tile(1)->isEnabled());
}

TEST(BroadcastDialog, GridHeightGrowsByRowsOfFive) {
  for (const auto& [count, height] : std::vector<std::pair<int, int>>{{0, 80}, {4, 80}, {5, 160}, {11, 240}}) {
    CameraSet cams;
    std::vector<TZRCamera*> list;
    for (int i = 0; i < count; ++i) list.push_back(cams.Add("D" + std::to_string(i), 1, "Cam"));
    TBroadcastHooks h;
    h.IDList = [list] { return list; };
    TfrmBroadCast dlg(std::move(h));
    EXPECT_EQ(dlg.grdlaydevlist->height(), height) << count << " tiles";
    if (count == 11) {
      EXPECT_EQ(dlg.mvAudio[10].second->geometry(), QRect(0, 160, 120, 80));
    }
  }
}

TEST(BroadcastDialog, SelectionTicksOnlyEnabledTilesAndCallNeedsOne) {
  BroadcastRig rig;
  rig.dlg->show();
  rig.dlg->btnCall->click();
  EXPECT_EQ(rig.msgs.Last(), QStringLiteral("必须选择设备"));
  EXPECT_TRUE(rig.workers.log.empty());

  rig.dlg->btnSelectAll->click();
  std::vector<bool> ticked;
  for (auto& [id, t] : rig.dlg->mvAudio) ticked.push_back(t->IsInCall());
  EXPECT_EQ(ticked, (std::vector<bool>{true, false, true, false}));
  rig.dlg->btnSelectNone->click();
  for (auto& [id, t] : rig.dlg->mvAudio) EXPECT_FALSE(t->IsInCall());
}

TEST(BroadcastDialog, CallResultsHangUpAndPushToTalk) {
  BroadcastRig rig;
  rig.dlg->show();
  rig.Tile(2)->FCameraList->setCurrentIndex(1);  // call the recorder's second channel
  rig.Tile(0)->FCheck->setChecked(true);
  rig.Tile(2)->FCheck->setChecked(true);

  // Before any call the speak picture is disabled: pressing it sends nothing.
  rig.Press(true);
  EXPECT_FALSE(rig.sendAudio);

  rig.dlg->btnCall->click();
  EXPECT_EQ(rig.workers.log, (std::vector<std::string>{"call Alpha", "call N-2"}));
  EXPECT_TRUE(rig.Tile(0)->ShowLoading());
  EXPECT_TRUE(rig.Tile(2)->ShowLoading());
  EXPECT_FALSE(rig.Tile(1)->isEnabled());
  EXPECT_FALSE(rig.Tile(3)->isEnabled());
  EXPECT_FALSE(rig.dlg->btnCall->isEnabled());
  EXPECT_FALSE(rig.dlg->btnSelectAll->isEnabled());
  EXPECT_FALSE(rig.dlg->btnHangup->isEnabled());

  // State 1 (calling) is no result: the tiles keep waiting.
  rig.talk->UpdateAudio(kTalkCalling, "A");
  EXPECT_TRUE(rig.Tile(0)->ShowLoading());

  // State 2 for A: hang-up and push-to-talk come up; A's tile settles, the
  // recorder's tile still waits for its own result.
  rig.inCall.insert("Alpha");
  rig.talk->UpdateAudio(kTalkInCall, "A");
  EXPECT_TRUE(rig.dlg->btnHangup->isEnabled());
  EXPECT_TRUE(rig.dlg->imgSpeek->isEnabled());
  EXPECT_EQ(PictureName(rig.dlg->imgSpeek), "imgUp");
  EXPECT_TRUE(rig.dlg->lblTips->isEnabled());
  EXPECT_FALSE(rig.Tile(0)->ShowLoading());
  EXPECT_TRUE(rig.Tile(2)->ShowLoading());

  // State 3 for the recorder (refused): its tile settles, buttons stay.
  rig.talk->UpdateAudio(kTalkEnded, "N");
  EXPECT_FALSE(rig.Tile(2)->ShowLoading());
  EXPECT_TRUE(rig.dlg->btnHangup->isEnabled());
  EXPECT_FALSE(rig.dlg->btnCall->isEnabled());

  // Microphone blocks go only while the picture is held, and only to a
  // worker whose call is up.
  rig.Mic();
  EXPECT_TRUE(rig.sentBytes.empty());
  rig.Press(true);
  EXPECT_TRUE(rig.sendAudio);
  EXPECT_EQ(PictureName(rig.dlg->imgSpeek), "imgDown");
  EXPECT_EQ(rig.dlg->lblTips->text(), QStringLiteral("请说话"));
  rig.Mic();
  rig.Mic();
  rig.Press(false);
  EXPECT_FALSE(rig.sendAudio);
  EXPECT_EQ(rig.dlg->lblTips->text(), QStringLiteral("请按下喊话"));
  rig.Mic();
  EXPECT_EQ(rig.sentBytes, (std::map<std::string, std::vector<int>>{{"Alpha", {320, 320}}}));

  // Hang up: every ticked device with a worker; back to idle.
  rig.workers.log.clear();
  rig.dlg->btnHangup->click();
  EXPECT_EQ(rig.workers.log, (std::vector<std::string>{"hangup Alpha", "hangup N-2"}));
  EXPECT_TRUE(rig.dlg->btnCall->isEnabled());
  EXPECT_FALSE(rig.dlg->btnHangup->isEnabled());
  EXPECT_FALSE(rig.dlg->imgSpeek->isEnabled());
  EXPECT_EQ(PictureName(rig.dlg->imgSpeek), "imgDisable");
  EXPECT_FALSE(rig.dlg->lblTips->isEnabled());
  EXPECT_TRUE(rig.dlg->btnSelectAll->isEnabled());
  std::vector<bool> enabled;
  for (auto& [id, t] : rig.dlg->mvAudio) enabled.push_back(t->isEnabled());
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, false}));
}

TEST(BroadcastDialog, AResultFromAnUnknownDeviceSettlesEveryWaitingTile) {
  BroadcastRig rig;
  rig.dlg->show();
  rig.dlg->btnSelectAll->click();
  rig.dlg->btnCall->click();
  rig.talk->UpdateAudio(kTalkEnded, "elsewhere");
  for (auto& [id, t] : rig.dlg->mvAudio) EXPECT_FALSE(t->ShowLoading()) << id;
}

TEST(BroadcastDialog, ClosingHangsUpAndEndsPushToTalk) {
  BroadcastRig rig;
  rig.dlg->show();
  rig.Tile(0)->FCheck->setChecked(true);
  rig.dlg->btnCall->click();
  rig.talk->UpdateAudio(kTalkInCall, "A");
  rig.Press(true);
  ASSERT_TRUE(rig.sendAudio);
  rig.workers.log.clear();
  rig.dlg->close();  // while the picture is still held
  EXPECT_EQ(rig.workers.log, (std::vector<std::string>{"hangup Alpha"}));
  EXPECT_FALSE(rig.sendAudio);
  EXPECT_TRUE(rig.dlg->btnCall->isEnabled());
  // Hidden, the dialog takes no microphone blocks.
  rig.inCall.insert("Alpha");
  rig.talk->SetSendAudio(true);
  rig.Mic();
  EXPECT_TRUE(rig.sentBytes.empty());
}

TEST(BroadcastDialog, ReportsItsVisibilityAndHidesOnlyOnceHungUp) {
  // The workers read the report to keep the calls' audio off the speaker
  // while the dialog shows: it may not end before the calls do.
  BroadcastRig rig;
  EXPECT_TRUE(rig.visibility.empty());
  rig.dlg->show();
  EXPECT_EQ(rig.visibility, std::vector<std::string>{"shown"});
  rig.Tile(0)->FCheck->setChecked(true);
  rig.dlg->btnCall->click();
  rig.talk->UpdateAudio(kTalkInCall, "A");
  rig.dlg->close();
  EXPECT_EQ(rig.visibility, (std::vector<std::string>{"shown", "hidden after hangup Alpha"}));
  // Going with the program while shown reports it hidden too.
  rig.dlg->show();
  rig.dlg.reset();
  ASSERT_EQ(rig.visibility.size(), 4u);
  EXPECT_EQ(rig.visibility[3].rfind("hidden", 0), 0u) << rig.visibility[3];
}

TEST(BroadcastDialog, HiddenButtonFlipsPushToTalk) {
  BroadcastRig rig;
  rig.dlg->Button1Click();
  EXPECT_TRUE(rig.sendAudio);
  rig.dlg->Button1Click();
  EXPECT_FALSE(rig.sendAudio);
}

}  // namespace
}  // namespace tessel
