// devcontroltalk.cpp - the control pane's talk surface.
#include "devcontroltalk.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>

#include "unitdevcontrol.h"
#include "unitnexa.h"
#include "unitpopupvideo.h"
#include "zrcamera.h"

namespace tessel {

// Adapts the pane's widgets and the pop-up's camera to the callbacks that the talk audio code
// works with, so that code needs no knowledge of either class. Each callback checks its guarded
// pane pointer before touching a widget.
TalkControls DevControlTalkControls(TfrmDevControl& pane) {
  // The pane lives as long as the program; QPointer keeps a late call safe.
  QPointer<TfrmDevControl> p(&pane);
  TalkControls c;
  c.callButton = [p](const QString& text, bool enabled) {
    if (!p) return;
    p->btnCall()->setText(text);
    p->btnCall()->setEnabled(enabled);
  };
  c.hangupEnabled = [p](bool enabled) {
    if (p) p->btnHangup()->setEnabled(enabled);
  };
  c.speakImage = [p](bool pressToSpeak) {
    if (!p) return;
    // Released on either change, so a press does not carry over into the next call state.
    p->SetSpeekPressed(false);
    p->imgSpeek()->setEnabled(pressToSpeak);
  };
  c.tipsEnabled = [p](bool enabled) {
    if (p) p->lblTips()->setEnabled(enabled);
  };
  c.talkPanelVisible = [p] { return p && p->isVisible() && p->tbcFunc()->currentWidget() == p->tbitemAudio(); };
  return c;
}

TalkSender PopupTalkSender(TfrmPopupVideo& popup) {
  TZRCamera* c = popup.ShownCamera();
  if (!c || !c->Device) return {};
  TNexaCamera* w = c->Device;
  // Holds the plain worker pointer, so the sender must not be used after that worker is gone.
  return [w](const uint8_t* alaw, int size) { w->SendAudio(alaw, size); };
}

}  // namespace tessel
