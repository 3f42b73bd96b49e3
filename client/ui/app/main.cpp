// Tessel: the video-wall client.
//
// Command line: one argument is taken as the process identifier of an older
// instance of the client, which the main window ends once it is shown (an
// argument that is not a number ends nothing); with "-S <n>" in library loop
// mode the second argument is the loop's split number.
//
// Trace lines of level 1 and above go to logs/tessel.log beside the program
// and to standard error.
//
// For automated tests only: with the environment variable
// TESSEL_QUIT_AFTER_SHOW set, the program closes its main window as soon as
// it has been shown, through the normal close path.
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>

#include <cstdlib>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "alarmpush.h"
#include "appexception.h"
#include "inifile.h"
#include "nexahost.h"
#include "devcontroltalk.h"
#include "popupwiring.h"
#include "unitnexa.h"
#include "unitoss.h"
#include "unitpopupvideo.h"
#include "unitzrmedia.h"
#include "zrcamera.h"
#include "talkaudio.h"
#include "unitAddDevice.h"
#include "unitbroadcast.h"
#include "unitdevcontrol.h"
#include "unitfacesetup.h"
#include "unitUI.h"
#include "process.h"
#include "tracelog.h"
#include "tracesink.h"
#include "unitmain.h"

int main(int argc, char** argv) {
  tessel::TApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString());

  const std::filesystem::path folder = tessel::ini::ProgramFolder();
  auto sink = tessel::InstallTraceFileSink(tessel::DefaultTraceFile(folder));
  if (!sink->Error().empty()) tessel::TraceLog("log file: " + sink->Error(), 1);
  tessel::InstallTerminateHook();
  tessel::TraceLog("Tessel " + tessel::process::GetAppVersion() + " starting, pid " +
                       std::to_string(::getpid()),
                   1);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Made once and kept until the process ends itself.
  tessel::TMainWindowConfig config = tessel::TMainWindowConfig::Defaults(args);
  config.makeSidePanel = [](tessel::TfrmMain& main, QWidget* parent) -> std::unique_ptr<TSidePanel> {
    return std::make_unique<tessel::TfrmUI>(main, parent);
  };
  auto* window = new tessel::TfrmMain(std::move(config));
  auto& panel = static_cast<tessel::TfrmUI&>(window->SidePanel());

  // The pop-up video window of a tile's double click and of alarm pop-ups.
  tessel::TfrmPopupVideo* popup = tessel::CreatePopupVideo(*window);
  // The face labelling dialog of a face alarm in its control pane: made on
  // first use, then kept; the worker's store result closes it.
  tessel::TfrmFaceSetup* faceSetup = nullptr;
  popup->Host().ShowFaceSetup = [window, popup, &faceSetup](const nlohmann::json&, const std::filesystem::path& picture) {
    if (!faceSetup) {
      tessel::TFaceSetupHooks hooks;
      hooks.PopupCamera = [window, popup] { return window->GetCamera(popup->mvID, 1); };
      hooks.SelectedMessage = [popup]() -> std::optional<tessel::TDialogJson> {
        tessel::TfrmDevControl* pane = popup->DevControl();
        if (!pane) return std::nullopt;
        const int index = pane->SelectedMessage();
        if (index < 0 || index >= static_cast<int>(pane->mvMsgList.size())) return std::nullopt;
        return tessel::TDialogJson::parse(pane->mvMsgList[static_cast<size_t>(index)].dump());
      };
      faceSetup = new tessel::TfrmFaceSetup(std::move(hooks), popup);
    }
    faceSetup->SetFacePicture(QPixmap(QString::fromStdString(picture.string())));
    faceSetup->exec();
  };
  popup->Host().CloseFaceSetup = [&faceSetup] {
    if (!faceSetup) return;
    faceSetup->HideCover();
    faceSetup->close();
  };
  // The device tree's alarm message item opens it for the row's camera.
  panel.Hooks.showPopupVideo = [popup](const std::string& id, int channel, const std::string& caption) {
    tessel::ShowPopupVideoModal(*popup, id, channel, QString::fromStdString(caption), false);
  };

  // The add and edit device dialog: made on first use, then kept. The main
  // window's reply handler hides its cover, closes it and reads its fields.
  tessel::TfrmAddDevice* addDevice = nullptr;
  auto makeAddDevice = [window, &panel, &addDevice]() -> tessel::TfrmAddDevice& {
    if (!addDevice) {
      tessel::TAddDeviceHooks hooks;
      hooks.HasDevice = [window](const std::string& id) {
        for (const auto& entry : window->IDList())
          if (entry.key == id) return true;
        return false;
      };
      hooks.AddDevice = [window](const std::string& id, const std::string& desc, const std::string& pwd, bool add) {
        return window->Oriel().AddDevice(id, desc, pwd, add);
      };
      hooks.ModifyCamera = [window](int64_t cameraId, const std::string& desc) {
        return window->Oriel().ModifyCamera(cameraId, desc);
      };
      hooks.UpdateOSD = [&panel] { return panel.OptionChecked(tessel::OptionItem::UpdateOSD); };
      hooks.SelectedCamera = [&panel] { return panel.SelectedDeviceTag(); };
      addDevice = new tessel::TfrmAddDevice(std::move(hooks), window);
    }
    return *addDevice;
  };
  auto& dialogs = window->Dialogs;
  dialogs.addDeviceHideLoading = [&addDevice] {
    if (addDevice) addDevice->HideCover();
  };
  dialogs.addDeviceClose = [&addDevice] {
    if (addDevice) addDevice->close();
  };
  dialogs.addDeviceID = [&addDevice] { return addDevice ? addDevice->edtID->text().toStdString() : std::string(); };
  dialogs.addDeviceDesc = [&addDevice] { return addDevice ? addDevice->edtDesc->text().toStdString() : std::string(); };
  dialogs.addDevicePwd = [&addDevice] { return addDevice ? addDevice->edtPwd->text().toStdString() : std::string(); };
  dialogs.addDeviceDeviceID = [&addDevice] { return addDevice ? addDevice->mvDeviceID : 0u; };
  dialogs.setAddDeviceDeviceID = [&addDevice](uint32_t deviceId) {
    if (addDevice) addDevice->mvDeviceID = deviceId;
  };
  panel.Hooks.showDevice = [makeAddDevice](const tessel::TDeviceDialogRequest& r) {
    tessel::TfrmAddDevice& dialog = makeAddDevice();
    dialog.mvAdd = r.add;
    dialog.mvDeviceID = r.deviceId;
    dialog.mvCameraID = r.cameraId;
    dialog.edtID->setText(QString::fromStdString(r.id));
    dialog.edtDesc->setText(QString::fromStdString(r.desc));
    dialog.edtPwd->setText(QString::fromStdString(r.pwd));
    dialog.exec();
  };

  // Alarm push, connected once the cloud has bound the alarms.
  const tessel::ini::Document options = tessel::ini::ReadFile(folder / "option.ini");
  // The group file's storage and its token node, before the first transfer.
  tessel::SetOssConfig(
      tessel::OssConfig::FromLookup([&options](const std::string& key) { return options.Get("option", key); }));
  std::string pushProblem;
  tessel::AlarmPushConfig pushConfig = tessel::AlarmPushConfig::FromLookup(
      [&options](const std::string& key) { return options.Get("option", key); }, &pushProblem);
  if (!pushProblem.empty()) tessel::TraceLog("option.ini: " + pushProblem, 1);
  tessel::AlarmPushHooks pushHooks;
  pushHooks.token = [window] { return window->Oriel().Token(); };
  pushHooks.cameraName = [window](const std::string& id) { return QString::fromStdString(window->GetCameraName(id)); };
  pushHooks.popupAlarmChecked = [&panel] { return panel.OptionChecked(tessel::OptionItem::PopupAlarmMsg); };
  pushHooks.playAlarmAudioChecked = [&panel] { return panel.OptionChecked(tessel::OptionItem::PlayAlarmAudio); };
  pushHooks.uncheckPlayAlarmAudio = [&panel] { panel.UncheckOptionForThisRun(tessel::OptionItem::PlayAlarmAudio); };
  pushHooks.popupVideoVisible = [popup] { return popup->isVisible(); };
  pushHooks.popupVideoId = [popup] { return popup->mvID; };
  pushHooks.popupVideoSwitchID = [popup](const std::string& id) { popup->SwitchID(id); };
  pushHooks.popupVideoShowModal = [popup](const std::string& id, int channel, const QString& caption) {
    tessel::ShowPopupVideoModal(*popup, id, channel, caption, false);
  };
  auto* push = new tessel::TAlarmPush(pushConfig, pushHooks, nullptr, folder, window);
  window->OnConnectAlarm = [push] { push->Connect(); };

  // Talk audio: received audio is played while listening or in a call; the
  // microphone goes to the pop-up window's camera while that window shows,
  // else to the camera of the selected tile.
  tessel::TfrmBroadCast* broadcast = nullptr;
  tessel::TalkAudioHooks talkHooks;
  tessel::ConnectBroadcastTalk(talkHooks, [&broadcast] { return broadcast; });
  talkHooks.popupVisible = [popup] { return popup->isVisible(); };
  talkHooks.popupCallee = [popup] { return tessel::PopupTalkSender(*popup); };
  talkHooks.selectedCallee = [window]() -> tessel::TalkSender {
    TZRDecoderDisplay* dd = window->FDD(window->Selected());
    TZRCamera* camera = dd ? dd->Camera() : nullptr;
    TNexaCamera* worker = camera ? camera->Device : nullptr;
    if (!worker) return {};
    return [worker](const uint8_t* alaw, int size) { worker->SendAudio(alaw, size); };
  };
  if (tessel::TfrmDevControl* pane = popup->DevControl()) talkHooks.controlPaneControls = tessel::DevControlTalkControls(*pane);
  auto* talk = new tessel::TTalkAudio(talkHooks, window);
  talk->OpenDevices();
  NexaHost().DecodeAudio = [talk](const void* data, int size, const std::string& enc) {
    talk->DecodeAudio(static_cast<const uint8_t*>(data), size, enc);
  };
  NexaHost().UpdateAudio = [talk](int state, const std::string& id) { talk->UpdateAudio(state, id); };
  popup->Host().UpdateAudio = [talk](int state, const std::string& id) { talk->UpdateAudio(state, id); };
  popup->Host().SetSendAudio = [talk](bool on) { talk->SetSendAudio(on); };

  // The broadcast dialog: made when the device list has loaded (or by the
  // side panel's broadcast button if that comes first), then kept.
  auto makeBroadcast = [window, &panel, &broadcast, talk]() -> tessel::TfrmBroadCast& {
    if (!broadcast) {
      tessel::TBroadcastHooks hooks;
      hooks.IDList = [window] {
        std::vector<TZRCamera*> cameras;
        for (const auto& entry : window->IDList()) cameras.push_back(entry.camera);
        return cameras;
      };
      hooks.GetNVR = [window](const std::string& id) { return window->GetNVR(id); };
      hooks.SetSendAudio = [talk](bool on) { talk->SetSendAudio(on); };
      hooks.SendAudio = [talk] { return talk->SendAudio(); };
      hooks.Pictures.cameraConnecting = panel.Picture("imgcameraconnecting");
      hooks.Pictures.cameraOnline = panel.Picture("imgcameraonline");
      hooks.Pictures.cameraOffline = panel.Picture("imgcameraoffline");
      hooks.Pictures.speakUp = panel.Picture("imgUp");
      hooks.Pictures.speakDown = panel.Picture("imgDown");
      hooks.Pictures.speakDisable = panel.Picture("imgDisable");
      broadcast = new tessel::TfrmBroadCast(std::move(hooks), window);
    }
    return *broadcast;
  };
  window->Dialogs.createBroadcast = [makeBroadcast] { makeBroadcast(); };
  panel.Hooks.showBroadcast = [makeBroadcast] { makeBroadcast().exec(); };
  window->showMaximized();

  if (std::getenv("TESSEL_QUIT_AFTER_SHOW")) {
    QTimer::singleShot(0, window, [window] {
      tessel::TraceLog("quit after show", 1);
      window->close();
    });
  }
  return app.exec();
}
