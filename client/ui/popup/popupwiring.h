// popupwiring.h - makes the program's pop-up video window for the main
// window and hooks it in.
//
// CreatePopupVideo makes frmPopupVideo (and with it frmDevControl) once, with
// the main window's camera look-ups, its cloud client's alarm message list,
// message boxes and the desktop's folder view, and sets the main window's
// OnShowPopupVideo (a tile's double click: maximized, modal), PopupDecoder
// (the window's decoder while it is visible), OnPopupServerLimited (the
// window's tile shows the server-limit tip) and the alarm message list reply
// (to the control pane's UpdateMessage). Talk, the face
// labelling dialog and the group rotation are further hooks of
// frmPopupVideo->Host() that their owners fill.
#pragma once

#include <QString>

#include <string>

namespace tessel {

class TfrmMain;
class TfrmPopupVideo;

TfrmPopupVideo* CreatePopupVideo(TfrmMain& main);

// Shows the window modally for a camera (the alarm notification's opener:
// not maximized; a tile's: maximized). Returns when the window is closed.
void ShowPopupVideoModal(TfrmPopupVideo& popup, const std::string& id, int channel, const QString& caption,
                         bool maximized);

}  // namespace tessel
