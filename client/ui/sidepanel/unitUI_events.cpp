// unitUI_events.cpp - TfrmUI: what the camera workers and the look-up
// services report, redrawn on the camera's rows, its tile's overlays and the
// online count on the device root.
#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QTreeWidget>

#include "tracelog.h"
#include "unitUI_private.h"
#include "unitmain.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

namespace tessel {

namespace {

// The tile takes the camera over from its decoder and shows the tip of that
// type; only a tile that shows cam (a worker never shown still names tile 0).
void ShowTileTip(TfrmMain& main, TZRCamera* cam, int videoIndex, TShowRetryButtonType type) {
  if (videoIndex < 0 || videoIndex >= kTileCount) return;
  TVideoCtrl* tile = main.Video(videoIndex);
  TZRDecoderDisplay* dd = main.FDD(videoIndex);
  if (dd->Camera() != cam) return;
  tile->SetCamera(cam);
  dd->SetCamera(nullptr);
  tile->SetShowTipsType(type);
  tile->SetShowTips(true);
}

}  // namespace

void TfrmUI::WireWorker(TNexaCamera* w) {
  if (!w) return;
  w->OnConnecting = [this](TNexaCamera* s) { OnCameraConnecting(s); };
  w->OnConnect = [this](TNexaCamera* s) { OnCameraConnect(s); };
  w->OnDisconnect = [this](TNexaCamera* s) { OnCameraDisconnect(s); };
  w->OnOpenStream = [this](TNexaCamera* s) { OnCameraOpenStream(s); };
  w->OnCloseStream = [this](TNexaCamera* s) { OnCameraCloseStream(s); };
  w->OnHibernate = [this](TNexaCamera* s) { OnCameraHibernate(s); };
  w->OnServerLimited = [this](TNexaCamera* s) { OnCameraServerLimited(s); };
  w->OnSaveSnapshot = [this](TNexaCamera* s, const std::string& fn) { OnCameraSaveSnapshot(s, fn); };
  w->OnPlaybackComplete = [this](TNexaCamera* s) { OnCameraPlaybackComplete(s); };
}

void TfrmUI::OnCameraConnecting(TNexaCamera* s) { CameraConnecting(s->Camera(), s->IsBatteryIPC()); }
void TfrmUI::OnCameraConnect(TNexaCamera* s) { CameraConnected(s->Camera(), s->IsBatteryIPC(), s->Model()); }
void TfrmUI::OnCameraDisconnect(TNexaCamera* s) {
  CameraDisconnected(s->Camera(), s->IsBatteryIPC(), s->ErrorPwd(), s->VideoIndex());
}
void TfrmUI::OnCameraOpenStream(TNexaCamera* s) { CameraOpenStream(s->Camera(), s->DD(), s->VideoIndex()); }
void TfrmUI::OnCameraCloseStream(TNexaCamera* s) { CameraCloseStream(s->Camera(), s->VideoIndex()); }
void TfrmUI::OnCameraHibernate(TNexaCamera* s) {
  CameraHibernate(s->Camera(), s->DD(), s->IsOpenStream(), s->VideoIndex());
}
void TfrmUI::OnCameraServerLimited(TNexaCamera* s) { CameraServerLimited(s->Camera(), s->DD(), s->VideoIndex()); }
void TfrmUI::OnCameraSaveSnapshot(TNexaCamera*, const std::string& fn) { SnapshotSaved(fn); }
void TfrmUI::OnCameraPlaybackComplete(TNexaCamera*) {
  // The record panel is never shown, so no side-panel playback or download
  // runs that this would stop.
}

void TfrmUI::CameraConnecting(TZRCamera* cam, bool battery) {
  FMain.LiveWatch().Connecting(cam);
  if (!cam || !cam->TreeItem) return;
  if (cam->IsNVRCamera) {
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) SetRowPicture(dev, kRowImage, "imgnvrconnecting");
    return;
  }
  TTreeRow* row = Row(cam->TreeItem);
  if (!row) return;
  row->SetVisible(kRowBusy, true);
  row->SetVisible(kRowPlay, false);
  const char* pic = battery ? "imgbatteryipcconnecting" : "imgcameraconnecting";
  SetRowPicture(row, kRowImage, pic);
  row->SetVisible(kRowStatusGroup, false);
  cam->ShowStatus = false;
  CopyPictureToGroupRow(cam);
}

void TfrmUI::CameraConnected(TZRCamera* cam, bool battery, const std::string& model) {
  if (!cam || !cam->TreeItem) return;
  cam->IsConnected = true;
  TTreeRow* row = Row(cam->TreeItem);
  if (cam->IsNVRCamera) {
    if (cam->AddtoNVR && cam->ConnectToNVR) {
      row->SetVisible(kRowPlay, true);
      SetRowPicture(row, kRowImage, "imgnvrcameraonline");
    } else {
      cam->IsConnected = false;
      SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
      TraceLog(
          std::string("AddtoNVR:") + (cam->AddtoNVR ? "-1" : "0") + " ConnectToNVR:" + (cam->ConnectToNVR ? "-1" : "0"),
          1);
    }
    CopyPictureToGroupRow(cam);
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) {
      SetRowPicture(dev, kRowImage, "imgnvrconnected");
      dev->SetVisible(kRowBusy, false);
    }
  } else {
    row->SetVisible(kRowBusy, false);
    row->SetVisible(kRowPlay, true);
    const char* pic = battery ? "imgbatteryipconline" : "imgcameraonline";
    SetRowPicture(row, kRowImage, pic);
    ShowNetworkMark(cam, row, model);
    OnCameraRowStyle(cam->TreeItem);
    CopyPictureToGroupRow(cam);
  }
  UpdateRootText();
}

void TfrmUI::ShowNetworkMark(TZRCamera* cam, TTreeRow* row, const std::string& model) {
  // The model name the device reports tells a 4G camera from a Wi-Fi one.
  if (model.find("-4G") != std::string::npos) {
    cam->Is4GIPC = true;
    SetRowPicture(row, kRowNet, "img4G_1");
  } else if (!model.empty() && (model[0] == 'C' || model[0] == 'B')) {
    cam->IsWifiIPC = true;
    SetRowPicture(row, kRowNet, "imgWifi_1");
  } else {
    cam->IsWifiIPC = false;
    cam->Is4GIPC = false;
  }
}

void TfrmUI::ShowStatus(TZRCamera* cam, const QString& text) {
  cam->ShowStatus = true;
  cam->StatusTxt = text.toStdString();
  if (TTreeRow* row = Row(cam->TreeItem)) {
    row->SetVisible(kRowStatusGroup, true);
    row->SetText(kRowStatusText, text);
  }
}

void TfrmUI::HideStatus(TZRCamera* cam) {
  cam->ShowStatus = false;
  if (TTreeRow* row = Row(cam->TreeItem)) row->SetVisible(kRowStatusGroup, false);
}

void TfrmUI::HideTileOverlays(TZRCamera* cam, int videoIndex, bool tips) {
  // Only the tile that shows this camera: a worker that was never shown
  // still names tile 0, which may show another camera.
  if (videoIndex < 0 || videoIndex >= kTileCount) return;
  TVideoCtrl* tile = FMain.Video(videoIndex);
  if (FMain.FDD(videoIndex)->Camera() != cam && tile->Camera() != cam) return;
  if (tile->ShowLoading()) tile->SetShowLoading(false);
  if (tips && tile->ShowTips()) tile->SetShowTips(false);
}

void TfrmUI::CameraDisconnected(TZRCamera* cam, bool battery, bool errorPwd, int videoIndex) {
  if (!cam || !cam->TreeItem) return;
  cam->IsConnected = false;
  TTreeRow* row = Row(cam->TreeItem);
  if (cam->IsNVRCamera) {
    row->SetVisible(kRowPlay, false);
    SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
    CopyPictureToGroupRow(cam);
    QTreeWidgetItem* devItem = DeviceRowOf(cam);
    if (TTreeRow* dev = Row(devItem)) {
      SetRowPicture(dev, kRowImage, "imgnvrdisconnect");
      dev->SetVisible(kRowBusy, false);
    }
    TraceLog("NVR disconnect ......" + (devItem ? devItem->text(0).toStdString() : std::string()), 1);
  } else {
    row->SetVisible(kRowBusy, false);
    row->SetVisible(kRowPlay, false);
    const char* pic = battery ? "imgbatteryipcoffline" : "imgcameraoffline";
    SetRowPicture(row, kRowImage, pic);
    if (errorPwd) {
      ShowStatus(cam, LangText("ERRORPWD", "密码错误"));
    } else {
      Ask4GTraffic(cam->ID);
    }
    CopyPictureToGroupRow(cam);
  }
  HideTileOverlays(cam, videoIndex, true);
  FMain.LiveWatch().Disconnected(
      cam, errorPwd ? LangText("ERRORPWD", "密码错误") : LangText("DEVOFFLINE", "设备离线，请检查设备后重新连接"));
  UpdateRootText();
}

void TfrmUI::CameraOpenStream(TZRCamera* cam, TZRDecoderDisplay* fed, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, "imgstopvideo");
  HideTileOverlays(cam, videoIndex, false);
  // A stream that feeds the pop-up window's tile (a camera woken there).
  if (fed && FMain.PopupDecoder && fed == FMain.PopupDecoder() && FMain.OnPopupStreamOpened)
    FMain.OnPopupStreamOpened(cam);
}

void TfrmUI::CameraCloseStream(TZRCamera* cam, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) {
    SetRowPicture(row, kRowPlay, "imgPlay");
    if (Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
  }
  HideTileOverlays(cam, videoIndex, true);
}

void TfrmUI::CameraHibernate(TZRCamera* cam, TZRDecoderDisplay* fed, bool streamOpen, int videoIndex) {
  if (!cam) return;
  // The tip goes where the camera was watched: the pop-up window's tile when
  // the worker fed the window's decoder (its wall tile, if it has one, lent
  // it to the window and gets it back when the window closes), else the
  // camera's wall tile.
  TZRDecoderDisplay* popup = FMain.PopupDecoder ? FMain.PopupDecoder() : nullptr;
  if (streamOpen && popup && fed == popup) {
    if (FMain.OnPopupHibernate) FMain.OnPopupHibernate(cam);
  } else if (streamOpen) {
    ShowTileTip(FMain, cam, videoIndex, sbHibernate);
  }
  if (TTreeRow* row = Row(cam->TreeItem)) {
    // Its stream is closed; the play button stays, as it wakes the camera
    // (on the tile that keeps it).
    row->SetVisible(kRowBusy, false);
    row->SetVisible(kRowPlay, true);
    SetRowPicture(row, kRowPlay, "imgPlay");
    SetRowPicture(row, kRowImage, "imgbatteryipchibernate");
  }
  CopyPictureToGroupRow(cam);
}

void TfrmUI::CameraServerLimited(TZRCamera* cam, TZRDecoderDisplay* fed, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, "imgPlay");
  // The tip goes where the stream that ended was shown: the pop-up window's
  // tile when the worker fed the window's decoder, else the camera's wall
  // tile. A wall camera that meets the limit while the window is open
  // leaves the window's camera playing.
  TZRDecoderDisplay* popup = FMain.PopupDecoder ? FMain.PopupDecoder() : nullptr;
  if (popup && fed == popup) {
    if (FMain.OnPopupServerLimited) FMain.OnPopupServerLimited(cam);
    popup->SetCamera(nullptr);
    return;
  }
  ShowTileTip(FMain, cam, videoIndex, sbServerLimited);
}

void TfrmUI::SnapshotSaved(const std::string& fn) {
  QPixmap pm(Q(fn));
  imgSnapView->setPixmap(pm);
  ppMsgFooter->setText(Q(fn));
  FitSnapshotPopup();
  // The wall lies over this form: the panel belongs to the window itself,
  // above the wall, and wholly inside the window.
  QWidget* top = window();
  if (ppMsg->parentWidget() != top) ppMsg->setParent(top);
  const QPoint at = btnSnap->mapTo(top, QPoint(0, 0));
  const int x = std::min(at.x() - ppMsg->width() / 2 + btnSnap->width() / 2, top->width() - ppMsg->width());
  ppMsg->move(std::max(0, x), std::max(0, at.y() - ppMsg->height()));
  ppMsg->show();
  ppMsg->raise();
}

void TfrmUI::UpdateItem(TZRCamera* cam) {
  if (!cam || !cam->TreeItem) return;
  if (cam->IsNVRCamera) {
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) {
      dev->SetVisible(kRowBusy, false);
      if (cam->IsConnected) {
        dev->SetVisible(kRowPlay, true);
        SetRowPicture(dev, kRowImage, "imgnvrconnected");
      } else {
        SetRowPicture(dev, kRowImage, "imgnvrdisconnect");
      }
    }
  } else if (TTreeRow* row = Row(cam->TreeItem)) {
    row->SetVisible(kRowBusy, false);
    const bool battery = cam->IsBatteryIPC;
    if (cam->IsConnected) {
      row->SetVisible(kRowPlay, true);
      const char* pic = battery ? "imgbatteryipconline" : "imgcameraonline";
      SetRowPicture(row, kRowImage, pic);
    } else {
      const char* pic = battery ? "imgbatteryipcoffline" : "imgcameraoffline";
      SetRowPicture(row, kRowImage, pic);
    }
    OnCameraRowStyle(cam->TreeItem);
    CopyPictureToGroupRow(cam);
  }
  UpdateRootText();
}

void TfrmUI::ShowStateUnknown(TZRCamera* cam) {
  if (!cam || !cam->TreeItem) return;
  TTreeRow* row = Row(cam->IsNVRCamera ? DeviceRowOf(cam) : cam->TreeItem);
  if (!row) return;
  // Neither connecting (nothing connects it) nor offline (nobody said so).
  row->SetVisible(kRowBusy, false);
  const char* pic = cam->IsNVRCamera    ? "imgnvrunknown"
                    : cam->IsBatteryIPC ? "imgbatteryipcunknown"
                                        : "imgcameraunknown";
  SetRowPicture(row, kRowImage, pic);
  if (!cam->IsNVRCamera) CopyPictureToGroupRow(cam);
}

void TfrmUI::ShowReconnecting(TZRCamera* cam, bool on) {
  if (!cam || !cam->TreeItem) return;
  // The play button stays: the camera is on the wall and may be taken off.
  TTreeRow* row = Row(cam->IsNVRCamera ? DeviceRowOf(cam) : cam->TreeItem);
  if (!row) return;
  const char* pic;
  if (cam->IsNVRCamera) {
    pic = on ? "imgnvrconnecting" : (cam->IsConnected ? "imgnvrconnected" : "imgnvrdisconnect");
  } else if (cam->IsBatteryIPC) {
    // A camera asleep stays shown asleep until it is woken.
    const bool asleep = cam->Device && cam->Device->Camera() == cam && cam->Device->IsHibernate();
    pic =
        on ? "imgbatteryipcconnecting"
           : (asleep ? "imgbatteryipchibernate" : (cam->IsConnected ? "imgbatteryipconline" : "imgbatteryipcoffline"));
  } else {
    pic = on ? "imgcameraconnecting" : (cam->IsConnected ? "imgcameraonline" : "imgcameraoffline");
  }
  row->SetVisible(kRowBusy, on);
  SetRowPicture(row, kRowImage, pic);
  if (!cam->IsNVRCamera) CopyPictureToGroupRow(cam);
}

void TfrmUI::UpdateNVRStatus(TZRNVR* pNvr) {
  if (!pNvr) return;
  for (const auto& [key, cam] : pNvr->CameraList) {
    if (!cam) continue;
    TTreeRow* row = Row(cam->TreeItem);
    if (cam->ConnectToNVR && cam->AddtoNVR) {
      cam->IsConnected = true;
      if (row) {
        row->SetVisible(kRowPlay, true);
        SetRowPicture(row, kRowImage, "imgnvrcameraonline");
      }
    } else {
      cam->IsConnected = false;
      if (row) {
        row->SetVisible(kRowPlay, false);
        SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
      }
      TraceLog(
          std::string("AddtoNVR:") + (cam->AddtoNVR ? "-1" : "0") + " ConnectToNVR:" + (cam->ConnectToNVR ? "-1" : "0"),
          1);
    }
    // The channel's group rows show what its device-tree row shows.
    CopyPictureToGroupRow(cam);
  }
  UpdateRootText();
}

void TfrmUI::UpdateDefaultCameraStatus() {
  for (const auto& e : FMain.IDList()) {
    if (e.camera && !e.camera->IsPreConnect) {
      e.camera->IsConnected = true;
      UpdateItem(e.camera);
    }
  }
}

void TfrmUI::Ask4GTraffic(const std::string& orielid) {
  if (Hooks.check4GTraffic) {
    Hooks.check4GTraffic(orielid);
    return;
  }
  FBackend->service.Check4GTraffic(orielid, [this](const std::string& id, int inUse, const std::string& pdname,
                                                   int pdtotal, int pduse, int cardstatus, const std::string& iccid) {
    On4GTrafficResult(id, inUse, pdname, pdtotal, pduse, cardstatus, iccid);
  });
}

void TfrmUI::AskBattery(const std::string& orielid) {
  if (Hooks.checkBattery) {
    Hooks.checkBattery(orielid);
    return;
  }
  FBackend->service.CheckBattery(orielid, [this](const std::string& id, int level) { OnBatteryResult(id, level); });
}

void TfrmUI::On4GTrafficResult(const std::string& orielid, int inUse, const std::string&, int, int, int,
                               const std::string& iccid) {
  TZRCamera* cam = FMain.GetCamera(orielid, 1);
  if (!cam) return;
  TTreeRow* row = Row(cam->TreeItem);
  if (!iccid.empty()) {
    cam->Is4GIPC = true;
    if (row) SetRowPicture(row, kRowNet, "img4G_2");
  }
  switch (inUse) {
    case 1: ShowStatus(cam, LangText("SIMNOFLOW", "卡无流量")); break;
    case 2: ShowStatus(cam, LangText("SIMSTOP", "卡已停用")); break;
    case 3: ShowStatus(cam, LangText("SIMOUTDATE", "流量过期")); break;
    default:
      HideStatus(cam);
      if (cam->IsBatteryIPC) AskBattery(orielid);
      break;
  }
  if (cam->TreeItem && Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
}

void TfrmUI::OnBatteryResult(const std::string& orielid, int lastBattery) {
  if (lastBattery < 0) return;
  TraceLog("battery " + orielid + ": " + std::to_string(lastBattery), 0);
  TZRCamera* cam = FMain.GetCamera(orielid, 1);
  if (!cam) return;
  if (lastBattery > 9) {
    HideStatus(cam);
  } else {
    ShowStatus(cam, LangText("LOWBATTERY", "已无电量"));
  }
  if (cam->TreeItem && Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
}
}  // namespace tessel
