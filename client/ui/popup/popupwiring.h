// popupwiring.h - makes the program's pop-up video window for the main
// window and hooks it in.
//
// CreatePopupVideo makes frmPopupVideo (and with it frmDevControl) once, with
// the main window's camera look-ups, its cloud client's alarm message list,
// message boxes and the desktop's file manager (through the given launchers,
// folderview.h; a folder none can open is told in a message box that names
// it), and sets the main window's
// OnShowPopupVideo (a tile's double click: maximized, modal), PopupDecoder
// (the window's decoder while it is visible), OnPopupServerLimited and
// OnPopupHibernate (the window's tile shows the server-limit or sleep tip),
// OnPopupStreamOpened (its loading animation goes), the alarm message list reply
// (to the control pane's UpdateMessage, and its end without a page to
// MessageListEnded), WirePopupEvents (the record list and
// playback progress of every worker, the face store and face count of own
// workers go to the window) and the window's hand-over with a running group
// rotation. Talk and the face labelling dialog are further hooks of
// frmPopupVideo->Host() that their owners fill.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include "folderview.h"

class QDialog;

namespace tessel {

class TfrmMain;
class TfrmPopupVideo;

// Runs a dialog modally and returns its result (QDialog::exec when empty).
using TExecModal = std::function<int(QDialog* dialog)>;

// execModal shows the window for a tile's double click.
TfrmPopupVideo* CreatePopupVideo(TfrmMain& main, TExecModal execModal = {},
                                 TFolderLaunchers folderLaunchers = DefaultFolderLaunchers());

// Shows the window modally for a camera (the alarm notification's opener:
// not maximized; a tile's: maximized). Returns when the window is closed.
// A recorder named without one of its channels (its device-tree row) is
// shown by its first connected channel, titled with that channel's name.
// While it is shown the main window knows its camera (the rotation leaves
// that camera alone); a camera on the wall is lent to the window and goes
// back to its tile when the window closes (TfrmMain::PopupOpening,
// PopupClosed).
void ShowPopupVideoModal(TfrmMain& main, TfrmPopupVideo& popup, const std::string& id, int channel,
                         const QString& caption, bool maximized, const TExecModal& execModal = {});
// Switches the shown window to another device (an alarm notification's
// click); the camera shown before goes back to its wall tile.
void SwitchPopupVideo(TfrmMain& main, TfrmPopupVideo& popup, const std::string& id);

}  // namespace tessel
