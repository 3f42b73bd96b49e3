// unitbroadcast.h - the broadcast talk dialog (TfrmBroadCast): talk to many
// cameras at once.
//
// One tile (TDevPanel) per device of the account, in the order of the camera
// list: a single camera gets a tile of its own, a multi-channel device one
// tile with a combo box of its channels (the chosen channel is the one
// called). The operator ticks devices, calls them all, holds the push-to-talk
// picture to speak and hangs them all up. The calls and the talk audio belong
// to the camera workers and the main window's talk audio; the main window
// passes every call result back through UpdateAudioStatus and the talk
// controls of BroadcastTalkControls.
//
// Only cameras that are online and have a worker of their own (pre-connected)
// can be called: their tiles are enabled, all others disabled.
#pragma once

#include <QDialog>
#include <QFrame>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialoghost.h"
#include "talkaudio.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabWidget;

namespace tessel {

// One device tile of the broadcast dialog (120 x 80).
// FImage: the connecting, online or offline picture; FCheck ticks the device
// for the call.
class TDevPanel : public TTilePanel {
 public:
  TDevPanel(QWidget* parent, const TDialogPictures& pictures);
  ~TDevPanel() override;

  QComboBox* FCameraList;  // the channels of a multi-channel device
  QProgressBar* FAni;      // busy while the call is being set up

  bool ShowLoading() const { return FShowLoading; }
  void SetShowLoading(bool v);
  // The camera the tile calls: the single camera, or the chosen channel.
  TZRCamera* Camera() const { return FCamera; }
  void SetCamera(TZRCamera* cam) { FCamera = cam; }
  bool IsInCall() const;

 private:
  TZRCamera* FCamera = nullptr;
  bool FShowLoading = false;
};

struct TBroadcastHooks {
  // The main window's camera list (mvIDList), in order.
  std::function<std::vector<TZRCamera*>()> IDList;
  // The multi-channel device with this identifier (GetNVR); null when none.
  std::function<TZRNVR*(const std::string& id)> GetNVR;
  // The main window's push-to-talk flag (mvSendAudio).
  std::function<void(bool on)> SetSendAudio;
  std::function<bool()> SendAudio;
  // The dialog became visible or hidden (or went); the camera workers read
  // this from their receive threads, where the dialog itself is out of reach.
  std::function<void(bool visible)> VisibleChanged;
  TDialogUi Ui;
  TWorkerOps Workers;
  TDialogPictures Pictures;
};

class TfrmBroadCast : public QDialog {
 public:
  explicit TfrmBroadCast(TBroadcastHooks hooks, QWidget* parent = nullptr);
  ~TfrmBroadCast() override;

  // ---- handlers
  void FormCreate();
  void FormShow();
  void FormClose();
  void btnSelectAllClick();
  void btnSelectNoneClick();
  void btnCallClick();
  void btnHangupClick();
  void imgSpeekMouseDown();
  void imgSpeekMouseUp();
  void Button1Click();

  // A call result of the worker of device id: settles the tiles waiting
  // for that device (all waiting tiles when none belongs to it).
  void UpdateAudioStatus(const std::string& id);

  // The talk controls the main window's UpdateAudio drives while the dialog
  // is visible (hang-up, press-to-speak picture, tips).
  TalkControls BroadcastTalkControls();
  // The cameras of the ticked tiles that have a worker, in tile order: the
  // ones the microphone blocks go to.
  std::vector<TZRCamera*> CallCameras() const;

  // ---- state
  // One entry per tile in grid order: the ID of the tile's camera, the tile.
  std::vector<std::pair<std::string, TDevPanel*>> mvAudio;
  // Multi-channel device ID -> its tile.
  std::vector<std::pair<std::string, TDevPanel*>> mvNVRList;

  QScrollArea* scrollBox;
  QWidget* grdlaydevlist;
  QTabWidget* tabControl;
  QPushButton* btnSelectAll;
  QPushButton* btnSelectNone;
  QPushButton* btnCall;
  QPushButton* btnHangup;
  QLabel* imgSpeek;
  QLabel* lblTips;
  QPushButton* Button1;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool CanCall(const TDevPanel* tile) const;
  void ReportVisible();
  void SettleTile(TDevPanel* tile);
  TDevPanel* NewTile();

  TBroadcastHooks FHooks;
  TWorkerOps FWorkers;
};

// Fills the broadcast part of the talk audio's hooks: while the dialog that
// dialog() returns exists and is visible, microphone blocks go to the workers
// of its ticked tiles (through senderOf; default: the camera worker's
// SendAudio), UpdateAudio drives its talk controls, and every call result
// (states 2 and 3; state 1, calling, is no result) settles its tiles.
void ConnectBroadcastTalk(TalkAudioHooks& hooks, std::function<TfrmBroadCast*()> dialog,
                          std::function<TalkSender(TZRCamera* cam)> senderOf = {});

}  // namespace tessel
