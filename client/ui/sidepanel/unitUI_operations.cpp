// unitUI_operations.cpp - TfrmUI: the tool bar and the left panel's buttons,
// and the camera operations behind them that have no dialog of their own
// (PTZ, snapshot, listen, loops, adding, editing and deleting devices, the
// alarm pop-up, the update check).
#include <QButtonGroup>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include "languagefile.h"
#include "talkaudio.h"
#include "tracelog.h"
#include "unitUI_private.h"
#include "unitcheckupgrade.h"
#include "unitmain.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

namespace tessel {

// ---------------------------------------------------------------- layout and loop buttons

void TfrmUI::btn1Click(int tag) {
  // Full-HD 2 x 2 plays the main streams: the tiles change streams.
  if (OptionChecked(OptionItem::FullHD) && (foreMode == 2 || tag == 2))
    FMain.SetScreenReopening(tag);
  else
    FMain.SetScreen(tag);
  foreMode = tag;
}

void TfrmUI::SetMaxScreenButton(int lmode) {
  for (int i = 2; i <= 8; ++i) btnScreen[i]->setVisible(i <= lmode);
}

void TfrmUI::SetScreenMode(int lmode) {
  if (lmode >= 2 && lmode <= 8) {
    btnScreen[lmode]->setChecked(true);
    return;
  }
  // A layout without a button (a group's 1 x 1) leaves none pressed; the
  // exclusive group would keep one.
  FScreenButtons->setExclusive(false);
  for (int i = 2; i <= 8; ++i) btnScreen[i]->setChecked(false);
  FScreenButtons->setExclusive(true);
}

void TfrmUI::SetCtrlStatus(bool pEnabled) {
  for (int i = 2; i <= 8; ++i) btnScreen[i]->setEnabled(pEnabled);
  lblLoopTime->setEnabled(pEnabled);
  lblSecond->setEnabled(pEnabled);
  spnbxLoop->setEnabled(pEnabled);
  btnDisconnectAll->setEnabled(pEnabled);
}

void TfrmUI::SetLoopButtonsEnabled(bool enabled) {
  btnLoop->setEnabled(enabled);
  // The paging buttons page the plain loop only: its start enables them.
  btnPrevPage->setEnabled(false);
  btnNextPage->setEnabled(false);
  btnDisconnectAll->setEnabled(enabled);
}

void TfrmUI::SetSnapAudioEnabled(bool enabled) {
  btnSnap->setEnabled(enabled);
  btnAudioCtrl->setEnabled(enabled);
}
// ---------------------------------------------------------------- camera operations

TNexaCamera* TfrmUI::SelectedTileWorker() const {
  TZRCamera* cam = FMain.FDD(FMain.Selected())->Camera();
  return cam ? cam->Device : nullptr;
}

void TfrmUI::PTZDown(int command) {
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsOpenStream()) w->CtrlPTZ(command);
}

void TfrmUI::PTZUp() {
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsOpenStream()) w->StopPTZ();
}

void TfrmUI::btnSnapClick() {
  ppMsgHeader->setText(LangText("CLOSETIPS", "关闭"));
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsConnected()) w->SaveBmp();
}

void TfrmUI::imgSnapViewClick() {
  const std::string file = ppMsgFooter->text().toStdString();
  if (file.empty()) return;
  if (Hooks.openFile) {
    Hooks.openFile(file);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(file)));
  }
}

void TfrmUI::ppMsgHeaderButtonClick() { ppMsg->hide(); }

void TfrmUI::HideSnapshotPopup() { ppMsg->hide(); }

void TfrmUI::btnAudioCtrlClick() {
  const bool on = FAudioTag.load() == 0;
  if (on && !TalkDevicesOpen().speaker) {
    // Nothing could be heard: say so instead of listening silently.
    FMain.ShowMessage(LangText("NOSPEAKER", "没有可用的扬声器，无法收听"));
    return;
  }
  FAudioTag.store(on ? 1 : 0);
  ShowListenPicture(on);
}

void TfrmUI::ShowListenPicture(bool on) {
  const char* pic = on ? "imgAudio" : "imgDisAudio";
  btnAudioCtrl->setIcon(QIcon(Picture(pic)));
  btnAudioCtrl->setProperty("picture", pic);
}

void TfrmUI::btnFullscreenClick() { FMain.miFullscreenClick(); }

void TfrmUI::btnBroadcastClick() {
  if (Hooks.showBroadcast) Hooks.showBroadcast();
}

void TfrmUI::btnDisconnectAllClick() {
  if (FMain.GroupDisplay()) return;
  FMain.EmptyTiles(false, true);
  FMain.tmrRefreshVideo()->start();
}

void TfrmUI::btnLoopClick() {
  if (FLoopTag == 1) {
    FLoopTag = 0;
    btnLoop->setText(LangText("STARTLOOP", "轮巡"));
    if (Hooks.uninitLoop) Hooks.uninitLoop();
    SetSnapAudioEnabled(false);
    FAudioTag.store(0);
    ShowListenPicture(false);
    btnPrevPage->setEnabled(false);
    btnNextPage->setEnabled(false);
  } else {
    FLoopTag = 1;
    btnLoop->setText(LangText("STOPLOOP", "停止轮巡"));
    FMain.EmptyTiles(true, false);
    const int groups = Hooks.initLoop ? Hooks.initLoop(FMain.Mode(), spnbxLoop->value()) : 0;
    btnPrevPage->setEnabled(groups > 1);
    btnNextPage->setEnabled(groups > 1);
    // The rotation fills the tiles on its own thread and says so again.
    FMain.UpdateSelectionButtons();
  }
  SetCtrlStatus(FLoopTag == 0);
}

void TfrmUI::btnNextPageClick() {
  if (FMain.GroupDisplay() && Hooks.setNextPrev) Hooks.setNextPrev(false);
}

void TfrmUI::btnPrevPageClick() {
  if (FMain.GroupDisplay() && Hooks.setNextPrev) Hooks.setNextPrev(true);
}

void TfrmUI::btnGroupLoopClick() {
  if (FGroupLoopTag == 1) {
    if (Hooks.uninitLoop) Hooks.uninitLoop();
    FGroupLoopTag = 0;
    btnGroupLoop->setText(LangText("STARTLOOP", "轮巡"));
    SetLoopButtonsEnabled(true);
  } else {
    if (FLoopTag == 1 || FMain.GroupDisplay()) {
      FMain.ShowMessage(LangText("MUSTSTOPLOOP", "正在轮巡视频，请先停止轮巡再播放视频分组"));
      return;
    }
    if (!Hooks.showLoopGroup) return;
    // The dialog empties the tiles, fills the play-group list and starts
    // the rotation when it closes with OK.
    if (!Hooks.showLoopGroup()) return;
    SetLoopButtonsEnabled(false);
    FGroupLoopTag = 1;
    btnGroupLoop->setText(LangText("STOPLOOP", "停止轮巡"));
  }
  SetCtrlStatus(FGroupLoopTag == 0);
}

void TfrmUI::btnGroupManagerClick() {
  if (Hooks.showGroupManager) Hooks.showGroupManager();
}

void TfrmUI::btnAddDevClick() {
  if (Hooks.showDevice) Hooks.showDevice(TDeviceDialogRequest{});
}

void TfrmUI::btnEditDevClick() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item) {
    FMain.ShowMessage(LangText("MUSTSELECTDEVICE", "必须选择一个设备"));
    return;
  }
  const int level = SelectedLevel();
  TZRCamera* tag = CameraTag(item);
  if (level == 1 || !tag) {
    FMain.ShowMessage(LangText("MUSTSELECTIPCORNVR", "必须选择一个单品摄像机或NVR"));
    return;
  }
  TDeviceDialogRequest r;
  r.add = false;
  r.id = tag->ID;
  r.desc = Row(item) ? Row(item)->Text(kRowName).toStdString() : tag->Caption;
  r.pwd = tag->Password;
  r.deviceId = tag->Device_ID;
  r.cameraId = level == 3 ? tag->CameraID : 0;
  if (Hooks.showDevice) Hooks.showDevice(r);
}

void TfrmUI::btnDelDevClick() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item) {
    FMain.ShowMessage(LangText("MUSTSELECTDEVICE", "必须选择一个设备"));
    return;
  }
  TZRCamera* tag = CameraTag(item);
  if (SelectedLevel() != 2 || !tag) {
    FMain.ShowMessage(LangText("MUSTSELECTIPCORNVR", "必须选择一个单品摄像机或NVR"));
    return;
  }
  bool viewing = false;
  if (Kind(item) == TRowKind::NVR) {
    for (int i = 0; i < item->childCount(); ++i) {
      TZRCamera* c = CameraTag(item->child(i));
      if (c && c->Device && c->Device->IsOpenStream()) viewing = true;
    }
  } else {
    viewing = tag->Device && tag->Device->IsOpenStream();
  }
  if (viewing) {
    FMain.ShowMessage(LangText("MUSTSTOPVIDEO", "必须先停止查看视频才能删除设备"));
    return;
  }
  if (!FMain.Confirm(LangText("CONFIRMDELETEDEV", "确认需要删除设备？"))) return;
  SetDevLoading(true);
  FDeletingRow = item;
  // A request the cloud client does not take brings no reply to end the cover.
  if (!FMain.Oriel().DelDevice(std::to_string(tag->Device_ID))) {
    SetDevLoading(false);
    FDeletingRow = nullptr;
  }
}

void TfrmUI::miAlarmMessageClick() {
  TZRCamera* tag = SelectedDeviceTag();
  if (!tag) return;
  // A camera on the wall is lent to the pop-up window by its opener, which
  // ends the wall's stream first and gives the camera back to its tile when
  // the window closes.
  if (Hooks.showPopupVideo) Hooks.showPopupVideo(tag->ID, tag->Channel, tag->Caption);
}

void TfrmUI::miCheckUpdateClick() {
  if (Hooks.checkUpdate) {
    Hooks.checkUpdate();
    return;
  }
  update::CheckUpgradeConfig config;
  config.baseUrl = FMain.CheckUpdateURL();
  config.appBundle = FMain.Oriel().AppBundle();
  update::CheckUpgradeHooks hooks;
  hooks.upgrade = [this](const std::string& v, const std::string& d, const std::string& f) { Upgrade(v, d, f); };
  hooks.showMessage = [this](const QString& text) { FMain.ShowMessage(text); };
  hooks.text = GetLangConst;
  update::TZRCheckUpgrade::CreateThread(std::move(config), std::move(hooks));
}

void TfrmUI::Upgrade(const std::string& version, const std::string& description, const std::string& fileName) {
  if (!FMain.Confirm(update::UpgradePromptText(version, description, GetLangConst))) return;
  const auto result = update::StartUpgrader(fileName);
  TraceLog("start upgrader for " + fileName + ": " + (result.started ? "started" : result.error), 1);
}

}  // namespace tessel
