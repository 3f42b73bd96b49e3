// devcontroltalk.h - the control pane's call buttons as one talk surface of
// the main window's talk audio (TTalkAudio::UpdateAudio keeps them in step
// with the call state).
#pragma once

#include "talkaudio.h"

namespace tessel {

class TfrmDevControl;
class TfrmPopupVideo;

// btnCall's text and state, btnHangup's state, imgSpeek (enabled with the
// press-to-talk picture in a call, disabled otherwise) and lblTips; the talk
// panel counts as visible while the pane shows its talk tab.
TalkControls DevControlTalkControls(TfrmDevControl& pane);

// The microphone's route to the pop-up window's camera (the talk hooks'
// popupCallee): its worker's SendAudio, empty when it has no worker.
TalkSender PopupTalkSender(TfrmPopupVideo& popup);

}  // namespace tessel
