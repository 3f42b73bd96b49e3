// popupwiring.cpp - the pop-up video window hooked into the main window.
#include "popupwiring.h"

#include <QDesktopServices>
#include <QUrl>

#include "unitdevcontrol.h"
#include "unitmain.h"
#include "unitpopupvideo.h"
#include "zrcamera.h"

namespace tessel {

TfrmPopupVideo* CreatePopupVideo(TfrmMain& main) {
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
  host.OpenFolder = [](const std::filesystem::path& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  };
  host.programFolder = main.Config().programFolder;
  frmPopupVideo = new TfrmPopupVideo(std::move(host), &main);
  TfrmPopupVideo* popup = frmPopupVideo;
  main.OnShowPopupVideo = [popup](TZRCamera* camera) {
    if (!camera) return;
    ShowPopupVideoModal(*popup, camera->ID, camera->Channel, QString::fromStdString(camera->Caption), true);
  };
  main.PopupDecoder = [popup]() -> TZRDecoderDisplay* { return popup->isVisible() ? popup->mvDD() : nullptr; };
  // Its tile says so too when its camera sends no pictures.
  main.LiveWatch().AddTile(popup->mvVideo(), popup->mvDD());
  // The window's own tile takes the server-limit tip for the camera it showed.
  main.OnPopupServerLimited = [popup](TZRCamera* camera) {
    TVideoCtrl* tile = popup->mvVideo();
    tile->SetCamera(camera);
    tile->SetShowTipsType(sbServerLimited);
    tile->SetShowTips(true);
  };
  // The alarm message list reply goes to the control pane.
  main.Dialogs.updateMessage = [popup](const nlohmann::json& reply) {
    if (TfrmDevControl* pane = popup->DevControl()) pane->UpdateMessage(reply);
  };
  return popup;
}

void ShowPopupVideoModal(TfrmPopupVideo& popup, const std::string& id, int channel, const QString& caption,
                         bool maximized) {
  popup.mvID = id;
  popup.mvChannel = channel;
  popup.setWindowTitle(caption);
  popup.SetOpenState(maximized);
  popup.exec();
}

}  // namespace tessel
