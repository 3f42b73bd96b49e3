// popupwiring.cpp - the pop-up video window hooked into the main window.
#include "popupwiring.h"

#include "languagefile.h"
#include "unitdevcontrol.h"
#include "unitnexa.h"
#include "unitmain.h"
#include "unitpopupvideo.h"
#include "zrcamera.h"

namespace tessel {

TfrmPopupVideo* CreatePopupVideo(TfrmMain& main, TExecModal execModal, TFolderLaunchers folderLaunchers) {
  if (frmPopupVideo) return frmPopupVideo;
  TPopupHost host;
  TfrmMain* m = &main;
  host.GetCamera = [m](const std::string& id, int channel) { return m->GetCamera(id, channel); };
  host.CheckIDIsPreconnect = [m](const std::string& id) { return m->CheckIDIsPreconnect(id); };
  host.GetMessageFirst = [m](const std::string& id, std::chrono::year_month_day day) {
    m->Oriel().GetMessageV6_First(id, day);
  };
  host.GetMessageNext = [m](const std::string& id, std::chrono::year_month_day day, int64_t pageTime) {
    m->Oriel().GetMessageV6_Next(id, day, pageTime);
  };
  host.ShowMessage = [m](const QString& text) { m->ShowMessage(text); };
  // A folder no file manager opens is named to the operator, who can find it
  // another way.
  host.OpenFolder = [m, launchers = std::move(folderLaunchers)](const std::filesystem::path& folder) {
    OpenFolderView(folder, launchers, m, [m, folder](const std::string&) {
      m->ShowMessage(FillPlaceholders(
          GetLangConst("NOFILEMANAGER", QString::fromUtf8("没有可以打开文件夹的文件管理器，文件夹位于：%s")),
          {{"%s", QString::fromStdString(folder.string())}}));
    });
  };
  host.programFolder = main.Config().programFolder;
  // A running rotation hands cameras over with the window when it switches devices.
  host.RotationRunning = [m] { return m->GroupDisplay() != nullptr; };
  host.RotationGiveBack = [m](const std::string& oldId, int stream) { m->RotationGiveBack(oldId, stream); };
  host.RotationTake = [m](const std::string& newId) { m->RotationTake(newId); };
  frmPopupVideo = new TfrmPopupVideo(std::move(host), &main);
  TfrmPopupVideo* popup = frmPopupVideo;
  main.OnShowPopupVideo = [m, popup, execModal](TZRCamera* camera) {
    if (!camera) return;
    ShowPopupVideoModal(*m, *popup, camera->ID, camera->Channel, QString::fromStdString(camera->Caption), true,
                        execModal);
  };
  // Every worker reports record lists and playback progress to the window;
  // own workers also their face store and face count results.
  main.WirePopupEvents = [popup](TNexaCamera* w, bool own) {
    w->OnGetRecordCallback = [popup](TNexaCamera* s, const std::vector<TRecordEntry>& a,
                                     const std::vector<TRecordEntry>& b,
                                     int e) { popup->RecordListCallback(s, a, b, e); };
    w->OnPlaybackProgress = [popup](TNexaCamera* s, int64_t t, int64_t all) { popup->Playbackprogress(s, t, all); };
    if (!own) return;
    w->OnSetFacefeature = [popup](TNexaCamera* s, int r) { popup->OnSetFaceFeature(s, r); };
    w->OnFaceCount = [popup](TNexaCamera* s, const std::vector<int>& r) { popup->OnGetFaceCount(s, r); };
  };
  main.PopupDecoder = [popup]() -> TZRDecoderDisplay* { return popup->isVisible() ? popup->mvDD() : nullptr; };
  // Its tile says so too when its camera sends no pictures; it is the tile
  // a wall camera lent to the window plays in.
  main.LiveWatch().AddTile(popup->mvVideo(), popup->mvDD(), true);
  // The window's own tile takes the server-limit and sleep tips for the
  // camera it showed through that camera's own worker, and drops its loading
  // animation once that worker's stream opens (a camera woken there).
  main.OnPopupServerLimited = [popup](TZRCamera* camera) { popup->ShowServerLimitTip(camera); };
  main.OnPopupHibernate = [popup](TZRCamera* camera) { popup->ShowHibernateTip(camera); };
  main.OnPopupStreamOpened = [popup](TZRCamera*) { popup->OnCameraOpenStream(nullptr); };
  // The alarm message list reply goes to the control pane.
  main.Dialogs.updateMessage = [popup](const nlohmann::json& reply) {
    if (TfrmDevControl* pane = popup->DevControl()) pane->UpdateMessage(reply);
  };
  main.Dialogs.messageListEnded = [popup](bool noMessages) {
    if (TfrmDevControl* pane = popup->DevControl()) pane->MessageListEnded(noMessages);
  };
  return popup;
}

namespace {

// The channel a recorder named as a whole (its row has no channel of its
// own) is shown by: its first connected channel, else its first.
TZRCamera* RecorderChannelToShow(const TfrmMain& main, const std::string& id) {
  const TZRNVR* nvr = main.GetNVR(id);
  if (!nvr) return nullptr;
  TZRCamera* first = nullptr;
  for (const auto& [key, cam] : nvr->CameraList) {
    if (!cam) continue;
    if (cam->IsConnected) return cam;
    if (!first) first = cam;
  }
  return first;
}

}  // namespace

void ShowPopupVideoModal(TfrmMain& main, TfrmPopupVideo& popup, const std::string& id, int channel,
                         const QString& caption, bool maximized, const TExecModal& execModal) {
  TZRCamera* camera = main.GetCamera(id, channel);
  QString title = caption;
  if (!camera) {
    if (TZRCamera* shown = RecorderChannelToShow(main, id)) {
      camera = shown;
      channel = shown->Channel;
      title = QString::fromStdString(shown->Caption);
    }
  }
  popup.mvID = id;
  popup.mvChannel = channel;
  popup.setWindowTitle(title);
  popup.SetOpenState(maximized);
  // A camera shown on the wall lends its tile's stream to the window and has
  // it back when the window closes, whoever opened the window.
  main.PopupOpening(camera);
  main.SetPopupCamera(camera);
  if (execModal) {
    execModal(&popup);
  } else {
    popup.exec();
  }
  main.SetPopupCamera(nullptr);
  main.PopupClosed();
}

void SwitchPopupVideo(TfrmMain& main, TfrmPopupVideo& popup, const std::string& id) {
  // A window that shows nothing switches nothing.
  if (!popup.ShownCamera()) return;
  main.PopupSwitching(main.GetCamera(id, 1), [&popup, &id] { popup.SwitchID(id); });
  if (popup.isVisible()) main.SetPopupCamera(main.GetCamera(popup.mvID, popup.mvChannel));
}

}  // namespace tessel
