// unitdevcontrol.cpp - the device control pane of the pop-up video window:
// its look-ups, talk and PTZ. The form is built in devcontrolform.cpp, the
// alarm list lives in devcontrolmessages.cpp, playback in
// devcontrolplayback.cpp.
#include "unitdevcontrol.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>

#include "languagefile.h"
#include "talkaudio.h"
#include "unitnexa.h"
#include "unitpopupvideo.h"
#include "unitzrmedia.h"
#include "zrcamera.h"

namespace tessel {

// Turns the pane's button and mouse events into calls on the camera's worker and on the pop-up
// host's optional callbacks. The call, hang-up and PTZ press and release handlers look the camera
// up afresh on each event, so they follow a change of camera and do nothing when there is none.
// Call and hang-up set m_bTwoWayTalk, which decides whether the speak picture works as
// push-to-talk. For PTZ, the hot spot under the mouse leaves its tag in the pad, and a later press
// sends that tag.
TfrmDevControl* frmDevControl = nullptr;

namespace {

// The microphone's parts share the centre x = 32 (26 + 12/2, 31 + 2/2, 24 + 16/2), so changing a
// width means moving its left edge too.
QPixmap SpeakPicture(bool pressed) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(pressed ? QColor(0, 160, 80) : QColor(150, 150, 150));
  p.setPen(Qt::NoPen);
  p.drawEllipse(4, 4, 56, 56);
  p.setBrush(Qt::white);
  p.drawRoundedRect(26, 14, 12, 24, 6, 6);  // the microphone
  p.drawRect(31, 40, 2, 8);
  p.drawRect(24, 48, 16, 2);
  return pm;
}

}  // namespace

// A property that was never set converts to 0, which the zoom handlers take as no command.
int ControlTag(const QObject* control) { return control->property("Tag").toInt(); }
void SetControlTag(QObject* control, int tag) { control->setProperty("Tag", tag); }

// ---- look-ups ----

TZRCamera* TfrmDevControl::PopupCamera() const { return FPopupVideo ? FPopupVideo->ShownCamera() : nullptr; }

// Null covers three cases: no pop-up window, no camera shown in it, or a camera without a worker.
TNexaCamera* TfrmDevControl::PopupWorker() const {
  TZRCamera* c = PopupCamera();
  return c ? c->Device : nullptr;
}

TNexaCamera* TfrmDevControl::DecoderWorker() const {
  if (!FPopupVideo) return nullptr;
  TZRCamera* c = FPopupVideo->mvDD()->Camera();
  return c ? c->Device : nullptr;
}

// Without a pop-up window the root is empty and the result is a relative path starting at
// "download".
std::filesystem::path TfrmDevControl::DownloadFolder(const std::string& id) const {
  const auto root = FPopupVideo ? FPopupVideo->Host().programFolder : std::filesystem::path();
  return root / "download" / TNexaCamera::SafeFolderName(id);
}

// ---- talk ----

void TfrmDevControl::SetSpeekPressed(bool pressed) {
  FSpeekPressed = pressed;
  FSpeek->setPixmap(SpeakPicture(pressed));
}

void TfrmDevControl::btnCallClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  const auto& host = FPopupVideo->Host();
  if (host.UpdateAudio) host.UpdateAudio(1, c->ID);
  c->Device->Call();
  // A two-way device starts sending at once; otherwise sending waits until the speak picture is
  // pressed.
  if (c->Device->GetIsTwoWayTalk()) {
    SetSpeekPressed(true);
    FTips->setText(TalkPrompt());
    if (host.SetSendAudio) host.SetSendAudio(true);
    m_bTwoWayTalk = true;
  } else {
    FTips->setText(GetLangConst("PRESSTALK", QString::fromUtf8("请按下喊话")));
    m_bTwoWayTalk = false;
  }
}

void TfrmDevControl::btnHangupClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  const auto& host = FPopupVideo->Host();
  if (host.UpdateAudio) host.UpdateAudio(3, c->ID);
  c->Device->hangup();
  const bool twoWay = c->Device->GetIsTwoWayTalk();
  // Push-to-talk ends with the call whichever way the device talks, so the
  // microphone never keeps sending after a hang-up.
  SetSpeekPressed(false);
  if (host.SetSendAudio) host.SetSendAudio(false);
  // While this stays true, presses on the speak picture are ignored, even after the hang-up.
  m_bTwoWayTalk = twoWay;
  FTips->setText(GetLangConst("PRESSCALL", QString::fromUtf8("请点击呼叫")));
}

void TfrmDevControl::imgSpeekMouseDown() {
  if (m_bTwoWayTalk) return;
  SetSpeekPressed(true);
  FTips->setText(TalkPrompt());
  if (FPopupVideo && FPopupVideo->Host().SetSendAudio) FPopupVideo->Host().SetSendAudio(true);
}

void TfrmDevControl::imgSpeekMouseUp() {
  // Without this check, releasing the mouse would stop the sending that btnCallClick started for a
  // two-way call.
  if (m_bTwoWayTalk) return;
  SetSpeekPressed(false);
  FTips->setText(GetLangConst("PRESSTALK", QString::fromUtf8("请按下喊话")));
  if (FPopupVideo && FPopupVideo->Host().SetSendAudio) FPopupVideo->Host().SetSendAudio(false);
}

// ---- PTZ ----

void TfrmDevControl::imgPTZHotSpotEnter(int spot) { FPad->SetTag(spot); }

void TfrmDevControl::imgPTZHotSpotExit() { FPad->SetTag(ptz::kNone); }

void TfrmDevControl::imgPTZMouseDown() {
  TNexaCamera* w = PopupWorker();
  // The pad's tag is itself the command passed to the worker, and it is sent only while the stream
  // is open.
  if (FPad->Tag() != 0 && w && w->IsOpenStream()) w->CtrlPTZ(FPad->Tag());
}

void TfrmDevControl::imgPTZMouseUp() {
  TNexaCamera* w = PopupWorker();
  if (FPad->Tag() != 0 && w && w->IsOpenStream()) w->StopPTZ();
}

void TfrmDevControl::btnZoomMouseDown(QAbstractButton* sender) {
  TNexaCamera* w = PopupWorker();
  if (w && ControlTag(sender) != 0 && w->IsOpenStream()) w->CtrlPTZ(ControlTag(sender));
}

// StopPTZ takes no command, so both zoom buttons and the pad end a movement the same way.
void TfrmDevControl::btnZoomMouseUp(QAbstractButton* sender) {
  TNexaCamera* w = PopupWorker();
  if (w && ControlTag(sender) != 0 && w->IsOpenStream()) w->StopPTZ();
}

}  // namespace tessel
