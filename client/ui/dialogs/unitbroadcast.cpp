// unitbroadcast.cpp - the broadcast talk dialog.
#include "unitbroadcast.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>

#include <algorithm>

#include "languagefile.h"
#include "talkaudio.h"
#include "tracelog.h"
#include "unitnexa.h"

namespace tessel {

namespace {
// Lets the operator speak to several cameras at once, with one tile for each single camera and one
// for each recorder. FormCreate builds the tiles into mvAudio, which the other methods walk; a
// tile's check box says whether it takes part. Calling puts a busy bar on the ticked tiles,
// UpdateAudioStatus removes it when an outcome arrives, and hanging up resets tiles and controls.
// Holding the picture only switches sending on and off. The talk code reaches the dialog through
// the hooks set by ConnectBroadcastTalk, which ask for the dialog anew on each use.
constexpr int kClientWidth = 628;
constexpr int kClientHeight = 480;
constexpr int kTabHeight = 215;
}  // namespace

// ---- TDevPanel

TDevPanel::TDevPanel(QWidget* parent, const TDialogPictures& pictures) : TTilePanel(parent, pictures) {
  FCameraList = new QComboBox(this);
  FCameraList->setGeometry(26, 56, 88, 18);
  // The box is only 88 wide, so its drop-down gets a wider view to keep longer channel captions
  // readable.
  FCameraList->view()->setMinimumWidth(200);
  QFont f = FCameraList->font();
  f.setPointSize(12);
  FCameraList->view()->setFont(f);
  FCameraList->hide();
  FAni = new QProgressBar(this);
  FAni->setGeometry(0, 0, kTileWidth, kTileHeight);
  // A range from 0 to 0 makes the bar a busy indicator without a percentage, as a call reports no
  // progress.
  FAni->setRange(0, 0);
  FAni->setTextVisible(false);
  FAni->hide();
  QObject::connect(FCameraList, &QComboBox::currentIndexChanged, this, [this](int index) {
    // The index is -1 when nothing is selected; the tile then keeps the camera it had.
    if (index < 0) return;
    FCamera = reinterpret_cast<TZRCamera*>(FCameraList->itemData(index).value<quintptr>());
  });
}

TDevPanel::~TDevPanel() { FAni->hide(); }

void TDevPanel::SetShowLoading(bool v) {
  FShowLoading = v;
  FAni->setVisible(v);
  // The bar fills the whole tile, so it has to be raised above the tile's other controls to cover
  // them.
  if (v) FAni->raise();
}

// Tells whether the tile is ticked, not whether a call is up. Callers that need a camera that can
// be reached also ask HasWorker.
bool TDevPanel::IsInCall() const { return FCheck->isChecked(); }

// ---- TfrmBroadCast

TfrmBroadCast::TfrmBroadCast(TBroadcastHooks hooks, QWidget* parent)
    : QDialog(parent), FHooks(std::move(hooks)), FWorkers(FHooks.Workers.WithDefaults()) {
  setObjectName(QStringLiteral("frmBroadCast"));
  SetupFixedDialog(this, kClientWidth, kClientHeight, QStringLiteral("广播"), true);

  const TTileDialogFrame frame =
      MakeTileDialogFrame(this, kTabHeight, kTileWidth * kTilesPerRow, QStringLiteral("广播"), 24);
  scrollBox = frame.scrollBox;
  grdlaydevlist = frame.grid;
  tabControl = frame.tabs;
  btnSelectAll = frame.selectAll;
  btnSelectNone = frame.selectNone;
  QWidget* page = frame.page;
  btnCall = MakeButton(page, "btnCall", QStringLiteral("呼叫"), QRect(217, 24, 74, 22));
  btnHangup = MakeButton(page, "btnHangup", QStringLiteral("挂断"), QRect(337, 24, 74, 22));
  btnHangup->setEnabled(false);
  imgSpeek = new QLabel(page);
  imgSpeek->setObjectName(QStringLiteral("imgSpeek"));
  imgSpeek->setGeometry(274, 72, 81, 73);
  imgSpeek->setScaledContents(true);
  SetPicture(imgSpeek, FHooks.Pictures.speakDisable, "imgDisable");
  imgSpeek->setEnabled(false);
  // A QLabel has no pressed or released signal, so push-to-talk takes the mouse events through
  // eventFilter.
  imgSpeek->installEventFilter(this);
  lblTips = new QLabel(QStringLiteral("请按下喊话"), page);
  lblTips->setObjectName(QStringLiteral("lblTips"));
  // Centres the tip under the picture: the picture's middle is 274 + 40 = 314, and less half the
  // label's width, 119, that gives a left edge of 195.
  lblTips->setGeometry(274 + 81 / 2 - 239 / 2, 150, 239, 17);
  lblTips->setAlignment(Qt::AlignCenter);
  Button1 = MakeButton(page, "Button1", QStringLiteral("Button1"), QRect(0, 0, 75, 22));
  Button1->hide();

  connect(btnSelectAll, &QPushButton::clicked, this, [this] { btnSelectAllClick(); });
  connect(btnSelectNone, &QPushButton::clicked, this, [this] { btnSelectNoneClick(); });
  connect(btnCall, &QPushButton::clicked, this, [this] { btnCallClick(); });
  connect(btnHangup, &QPushButton::clicked, this, [this] { btnHangupClick(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

  FormCreate();
}

TfrmBroadCast::~TfrmBroadCast() {
  // The label is a child that Qt deletes only after this body has run. Without the filter, none of
  // its late events can reach a half-destroyed dialog.
  imgSpeek->removeEventFilter(this);
  // Once this body has finished, the class's own hideEvent can no longer run, so the hook is told
  // here that the dialog is gone.
  if (FHooks.VisibleChanged) FHooks.VisibleChanged(false);
}

// The tile's place comes from the present size of mvAudio. Each new tile must therefore be added
// to mvAudio before the next one is made, or both get the same place.
TDevPanel* TfrmBroadCast::NewTile() {
  auto* tile = new TDevPanel(grdlaydevlist, FHooks.Pictures);
  PlaceTile(tile, static_cast<int>(mvAudio.size()));
  return tile;
}

void TfrmBroadCast::FormCreate() {
  LoadLanguage(this);
  const std::vector<TZRCamera*> cams = FHooks.IDList ? FHooks.IDList() : std::vector<TZRCamera*>{};
  for (TZRCamera* cam : cams) {
    if (!cam) continue;
    if (cam->IsNVRCamera) {
      // A recorder appears in the camera list once for each channel but gets a single tile: four
      // listed channels with one identifier give one tile with a channel box.
      auto it = std::find_if(mvNVRList.begin(), mvNVRList.end(), [&](const auto& e) { return e.first == cam->ID; });
      if (it != mvNVRList.end()) continue;  // the device has its tile already
      TDevPanel* tile = NewTile();
      tile->FCheck->setText(QString());
      tile->FCameraList->show();
      TZRNVR* nvr = FHooks.GetNVR ? FHooks.GetNVR(cam->ID) : nullptr;
      if (nvr) {
        // Adding the first item to an empty box makes it current and would signal a change. The
        // signal is held back while filling, and the camera is set explicitly below.
        const QSignalBlocker block(tile->FCameraList);
        for (const auto& [key, channel] : nvr->CameraList) {
          if (!channel) continue;
          tile->FCameraList->addItem(QString::fromStdString(channel->Caption),
                                     QVariant::fromValue(reinterpret_cast<quintptr>(channel)));
        }
      }
      if (tile->FCameraList->count() > 0) {
        tile->FCameraList->setCurrentIndex(0);
        // Index 0 is already current after filling, so setCurrentIndex changes nothing and sends
        // no signal; the tile would have no camera without this call.
        tile->SetCamera(reinterpret_cast<TZRCamera*>(tile->FCameraList->itemData(0).value<quintptr>()));
      } else {
        // No recorder object to list the channels: the listed channel is called.
        tile->SetCamera(cam);
      }
      mvNVRList.emplace_back(cam->ID, tile);
      mvAudio.emplace_back(tile->Camera()->ID, tile);
    } else {
      TDevPanel* tile = NewTile();
      tile->FCheck->setText(QString::fromStdString(cam->Caption));
      tile->SetCamera(cam);
      mvAudio.emplace_back(cam->ID, tile);
    }
  }
  for (auto& [id, tile] : mvAudio) {
    tile->show();
    SettleTile(tile);
  }
  grdlaydevlist->setFixedHeight(TileGridHeight(static_cast<int>(mvAudio.size())));
}

bool TfrmBroadCast::CanCall(const TDevPanel* tile) const {
  const TZRCamera* cam = tile->Camera();
  // Both flags are needed: a camera that is connected but not pre-connected still counts as
  // offline here.
  return cam && cam->IsConnected && cam->IsPreConnect;
}

// Brings the tile in line with the camera's present state, which also enables again a tile that
// btnCallClick had shut off. The check box is left alone, so a tick survives the camera going
// offline.
void TfrmBroadCast::SettleTile(TDevPanel* tile) {
  const bool on = CanCall(tile);
  tile->setEnabled(on);
  if (on)
    SetPicture(tile->FImage, FHooks.Pictures.cameraOnline, "imgcameraonline");
  else
    SetPicture(tile->FImage, FHooks.Pictures.cameraOffline, "imgcameraoffline");
}

void TfrmBroadCast::FormShow() {
  // Cameras may have connected or dropped since the tiles were built. Only their state is
  // refreshed; the set of tiles stays the one made by FormCreate.
  for (auto& [id, tile] : mvAudio) SettleTile(tile);
}

void TfrmBroadCast::FormClose() { btnHangupClick(); }

void TfrmBroadCast::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  ReportVisible();
  // A spontaneous show comes from the window system, such as restoring a minimised window. It must
  // not move the dialog or reset the tiles in the middle of a call.
  if (!e->spontaneous()) {
    CentreOn(this, FHooks.Ui.MainWindow);
    FormShow();
  }
}

void TfrmBroadCast::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  // Hung up first: the calls' audio must not play in between.
  if (!e->spontaneous()) FormClose();
  ReportVisible();
}

void TfrmBroadCast::ReportVisible() {
  // Qt still counts a minimised window as visible, so a spontaneous hide reports true and the
  // broadcast goes on.
  if (FHooks.VisibleChanged) FHooks.VisibleChanged(isVisible());
}

bool TfrmBroadCast::eventFilter(QObject* watched, QEvent* e) {
  // A disabled picture ignores the mouse, so sending cannot start before the talk code has enabled
  // it. Press and release are both consumed here, whichever button is used.
  if (watched == imgSpeek && imgSpeek->isEnabled()) {
    if (e->type() == QEvent::MouseButtonPress) {
      imgSpeekMouseDown();
      return true;
    }
    if (e->type() == QEvent::MouseButtonRelease) {
      imgSpeekMouseUp();
      return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}

void TfrmBroadCast::btnSelectAllClick() {
  for (auto& [id, tile] : mvAudio)
    if (tile->isEnabled()) tile->FCheck->setChecked(true);
}

void TfrmBroadCast::btnSelectNoneClick() {
  for (auto& [id, tile] : mvAudio)
    if (tile->isEnabled()) tile->FCheck->setChecked(false);
}

void TfrmBroadCast::btnCallClick() {
  auto callable = [this](const TDevPanel* tile) {
    return tile->isEnabled() && tile->IsInCall() && FWorkers.HasWorker(tile->Camera());
  };
  // Counted before any tile is touched, so that a call without a usable camera shows the message
  // and leaves the dialog unchanged.
  const auto n = std::count_if(mvAudio.begin(), mvAudio.end(), [&](const auto& e) { return callable(e.second); });
  if (n == 0) {
    FHooks.Ui.Message("MUSTSELECTDEV", "必须选择设备");
    return;
  }
  for (auto& [id, tile] : mvAudio) {
    if (callable(tile)) {
      tile->SetShowLoading(true);
      FWorkers.Call(tile->Camera());
      TraceLog(tile->Camera()->Caption, 1);
    } else {
      // Tiles left out of the call are shut off until SettleTile runs on them again, so they
      // cannot be ticked meanwhile.
      tile->setEnabled(false);
    }
  }
  // btnHangup is not enabled here; the talk code does that through the controls from
  // BroadcastTalkControls.
  btnCall->setEnabled(false);
  btnSelectAll->setEnabled(false);
  btnSelectNone->setEnabled(false);
}

// Clears the busy bar of the waiting tiles whose camera has this identifier. When none matches,
// all waiting tiles are cleared so that no bar stays up for good: with A and B waiting, A settles
// only A, while an unknown identifier settles both.
void TfrmBroadCast::UpdateAudioStatus(const std::string& id) {
  std::vector<TDevPanel*> waiting, own;
  for (auto& [key, tile] : mvAudio) {
    if (!tile->ShowLoading()) continue;
    waiting.push_back(tile);
    if (tile->Camera() && tile->Camera()->ID == id) own.push_back(tile);
  }
  for (TDevPanel* tile : own.empty() ? waiting : own) {
    tile->SetShowLoading(false);
    SettleTile(tile);
  }
}

// Also runs through FormClose whenever the dialog is hidden by the program, so it has to work with
// no call up. The ticks are kept, and the same selection can be called again.
void TfrmBroadCast::btnHangupClick() {
  for (auto& [id, tile] : mvAudio)
    if (tile->IsInCall() && FWorkers.HasWorker(tile->Camera())) FWorkers.Hangup(tile->Camera());
  for (auto& [id, tile] : mvAudio) {
    tile->SetShowLoading(false);
    SettleTile(tile);
  }
  // Nothing is in call any more: push-to-talk ends with it, also when the
  // picture was still held.
  if (FHooks.SendAudio && FHooks.SendAudio() && FHooks.SetSendAudio) FHooks.SetSendAudio(false);
  btnCall->setEnabled(true);
  btnHangup->setEnabled(false);
  SetPicture(imgSpeek, FHooks.Pictures.speakDisable, "imgDisable");
  imgSpeek->setEnabled(false);
  lblTips->setText(GetLangConst(QStringLiteral("PRESSTALK"), QStringLiteral("请按下喊话")));
  lblTips->setEnabled(false);
  btnSelectAll->setEnabled(true);
  btnSelectNone->setEnabled(true);
}

void TfrmBroadCast::imgSpeekMouseDown() {
  SetPicture(imgSpeek, FHooks.Pictures.speakDown, "imgDown");
  lblTips->setText(TalkPrompt());
  // This only switches sending on. Who receives the audio is decided by CallCameras, through the
  // broadcastCallees hook.
  if (FHooks.SetSendAudio) FHooks.SetSendAudio(true);
}

void TfrmBroadCast::imgSpeekMouseUp() {
  SetPicture(imgSpeek, FHooks.Pictures.speakUp, "imgUp");
  lblTips->setText(GetLangConst(QStringLiteral("PRESSTALK"), QStringLiteral("请按下喊话")));
  if (FHooks.SetSendAudio) FHooks.SetSendAudio(false);
}

void TfrmBroadCast::Button1Click() {
  if (FHooks.SetSendAudio) FHooks.SetSendAudio(!(FHooks.SendAudio && FHooks.SendAudio()));
}

// The functions capture this dialog and must not outlive it. ConnectBroadcastTalk therefore asks
// for a fresh set on each use and keeps none.
TalkControls TfrmBroadCast::BroadcastTalkControls() {
  TalkControls c;
  c.hangupEnabled = [this](bool on) { btnHangup->setEnabled(on); };
  c.speakImage = [this](bool pressToSpeak) {
    if (pressToSpeak)
      SetPicture(imgSpeek, FHooks.Pictures.speakUp, "imgUp");
    else
      SetPicture(imgSpeek, FHooks.Pictures.speakDisable, "imgDisable");
    // Besides the look, this is what makes eventFilter accept presses on the picture.
    imgSpeek->setEnabled(pressToSpeak);
  };
  c.tipsEnabled = [this](bool on) { lblTips->setEnabled(on); };
  return c;
}

// Worked out anew on each call from the ticks and the workers, so a camera whose worker is gone
// drops out of the next list.
std::vector<TZRCamera*> TfrmBroadCast::CallCameras() const {
  std::vector<TZRCamera*> out;
  for (const auto& [id, tile] : mvAudio)
    if (tile->IsInCall() && FWorkers.HasWorker(tile->Camera())) out.push_back(tile->Camera());
  return out;
}

void ConnectBroadcastTalk(TalkAudioHooks& hooks, std::function<TfrmBroadCast*()> dialog,
                          std::function<TalkSender(TZRCamera* cam)> senderOf) {
  // Without a sender from the caller, audio goes to the camera's own worker. A camera without a
  // worker yields an empty sender, which broadcastCallees leaves out.
  if (!senderOf) {
    senderOf = [](TZRCamera* cam) -> TalkSender {
      TNexaCamera* worker = cam ? cam->Device : nullptr;
      if (!worker) return {};
      // The worker is captured as a plain pointer, so a sender may be used only while that worker
      // exists.
      return [worker](const uint8_t* alaw, int size) { worker->SendAudio(alaw, size); };
    };
  }
  hooks.broadcastVisible = [dialog] {
    // The dialog may not exist at this moment; a null result counts as not visible, and the hooks
    // below then do nothing or return an empty list.
    TfrmBroadCast* d = dialog();
    return d && d->isVisible();
  };
  hooks.broadcastCallees = [dialog, senderOf] {
    std::vector<TalkSender> out;
    if (TfrmBroadCast* d = dialog())
      for (TZRCamera* cam : d->CallCameras())
        if (TalkSender s = senderOf(cam)) out.push_back(std::move(s));
    return out;
  };
  hooks.broadcastControls.hangupEnabled = [dialog](bool on) {
    if (TfrmBroadCast* d = dialog()) d->BroadcastTalkControls().hangupEnabled(on);
  };
  hooks.broadcastControls.speakImage = [dialog](bool pressToSpeak) {
    if (TfrmBroadCast* d = dialog()) d->BroadcastTalkControls().speakImage(pressToSpeak);
  };
  hooks.broadcastControls.tipsEnabled = [dialog](bool on) {
    if (TfrmBroadCast* d = dialog()) d->BroadcastTalkControls().tipsEnabled(on);
  };
  hooks.broadcastUpdateStatus = [dialog](int status, const std::string& id) {
    // Calling is not an outcome yet, so the busy bars stay. Every other status ends the wait.
    if (status == kTalkCalling) return;
    if (TfrmBroadCast* d = dialog()) d->UpdateAudioStatus(id);
  };
}

}  // namespace tessel
