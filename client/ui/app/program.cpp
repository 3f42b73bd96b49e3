// program.cpp - the Tessel program put together (see program.h).
#include "program.h"

#include <QLineEdit>
#include <QPixmap>

#include <optional>

#include "alarmpush.h"
#include "devcontroltalk.h"
#include "groupvideo.h"
#include "inifile.h"
#include "nexahost.h"
#include "talkaudio.h"
#include "tracelog.h"
#include "unitAddDevice.h"
#include "unitAddGroup.h"
#include "unitUI.h"
#include "unitbroadcast.h"
#include "unitdevcontrol.h"
#include "unitfacesetup.h"
#include "unitgroupform.h"
#include "unitloopgroup.h"
#include "unitnexa.h"
#include "unitoss.h"
#include "unitpopupvideo.h"
#include "unitzrmedia.h"
#include "zrcamera.h"

namespace tessel {

// Joins the separately built window, side panel, pop-up, dialogs, alarm push and talk audio by
// filling each one's hook structs with lambdas, so they reach each other through callbacks.
// BuildProgram creates the window and the TProgram, then Assemble makes the lasting parts in
// dependency order and stores the hooks. Dialogs come later from the Make functions, which return
// the kept instance when there is one and otherwise copy the panel, pop-up or talk pointers they
// need, so they must not run before Assemble has set those. OnTakeDown deletes the pop-up and
// dialogs in a fixed order and nulls their pointers.
TProgramConfig TProgramConfig::Defaults(std::vector<std::string> args) {
  TProgramConfig c;
  c.window = TMainWindowConfig::Defaults(std::move(args));
  // The folder comes from the window configuration, so c.window has to be filled before the
  // options file can be located.
  const ini::Document options = ini::ReadFile(c.window.settings.folder / "option.ini");
  std::string problem;
  // The lookup borrows the local options document, so it is good only during this function. A
  // reported problem is traced and the configuration is still returned, so a bad option does not
  // stop the start.
  c.push =
      AlarmPushConfig::FromLookup([&options](const std::string& key) { return options.Get("option", key); }, &problem);
  if (!problem.empty()) TraceLog("option.ini: " + problem, 1);
  return c;
}

// Only stores its arguments and makes the window its QObject parent. The panel, pop-up, push and
// talk pointers stay null until Assemble runs, so their accessors must not be used before that.
TProgram::TProgram(TProgramConfig config, TfrmMain* window)
    : QObject(window), FConfig(std::move(config)), FWindow(window) {}

// A configured runner replaces QDialog::exec entirely, and its return value is taken as the dialog
// result. It therefore has to follow the same convention: the group loop hook, for example, goes
// on only when it gets 1.
int TProgram::Exec(QDialog* dialog) const {
  if (FConfig.execModal) return FConfig.execModal(dialog);
  return dialog->exec();
}

namespace {

// Message boxes and modal runs of a dialog go through the main window and
// the program's runner.
TDialogUi DialogUi(TfrmMain& window, const TProgram& program) {
  // The callbacks hold plain pointers to the window and the program, so a dialog given this struct
  // must not use it after either is gone.
  TDialogUi ui;
  TfrmMain* w = &window;
  const TProgram* p = &program;
  ui.ShowMessage = [w](const QString& text) { w->ShowMessage(text); };
  ui.Confirm = [w](const QString& text) { return w->Confirm(text); };
  ui.ExecModal = [p](QDialog* d) { return p->Exec(d); };
  ui.MainWindow = w;
  return ui;
}

}  // namespace

// The same dialog object serves both adding and editing. What it shows is set by the showDevice
// hook before each run, not here.
TfrmAddDevice& TProgram::MakeAddDevice() {
  if (FAddDevice) return *FAddDevice;
  TfrmMain* window = FWindow;
  TfrmUI* panel = FPanel;
  TAddDeviceHooks hooks;
  // Scans the current device list on each call and compares the whole key, so a device added since
  // the dialog was made is found too.
  hooks.HasDevice = [window](const std::string& id) {
    for (const auto& entry : window->IDList())
      if (entry.key == id) return true;
    return false;
  };
  // The tag travels with the request, so that the deviceRequest, deviceAdded and
  // deviceRequestEnded hooks set in Assemble can find the request that a reply belongs to.
  hooks.AddDevice = [window](const std::string& id, const std::string& desc, const std::string& pwd, bool add,
                             uint64_t tag) { return window->Oriel().AddDevice(id, desc, pwd, add, tag); };
  hooks.ModifyCamera = [window](int64_t cameraId, const std::string& desc, uint64_t tag) {
    return window->Oriel().ModifyCamera(cameraId, desc, tag);
  };
  hooks.UpdateOSD = [panel] { return panel->OptionChecked(OptionItem::UpdateOSD); };
  hooks.SelectedCamera = [panel] { return panel->SelectedDeviceTag(); };
  hooks.Ui = DialogUi(*FWindow, *this);
  FAddDevice = new TfrmAddDevice(std::move(hooks), FWindow);
  return *FAddDevice;
}

// Reads FTalk and FPanel while filling the hooks, so it can run only after Assemble has made the
// talk audio.
TfrmBroadCast& TProgram::MakeBroadcast() {
  if (FBroadcast) return *FBroadcast;
  TfrmMain* window = FWindow;
  TTalkAudio* talk = FTalk;
  TBroadcastHooks hooks;
  // Builds a new vector from the window's list on each call, so the dialog sees the devices of
  // that moment and not those present when it was made.
  hooks.IDList = [window] {
    std::vector<TZRCamera*> cameras;
    for (const auto& entry : window->IDList()) cameras.push_back(entry.camera);
    return cameras;
  };
  hooks.GetNVR = [window](const std::string& id) { return window->GetNVR(id); };
  hooks.SetSendAudio = [talk](bool on) { talk->SetSendAudio(on); };
  hooks.SendAudio = [talk] { return talk->SendAudio(); };
  // The lambda keeps its own shared reference to the flag, so storing into it stays valid whatever
  // happens to this object. The UI thread writes it here and the BroadcastTalkVisible hook reads
  // it on other threads.
  hooks.VisibleChanged = [shown = FBroadcastShown](bool visible) { shown->store(visible); };
  hooks.Ui = DialogUi(*FWindow, *this);
  hooks.Pictures.cameraConnecting = FPanel->Picture("imgcameraconnecting");
  hooks.Pictures.cameraOnline = FPanel->Picture("imgcameraonline");
  hooks.Pictures.cameraOffline = FPanel->Picture("imgcameraoffline");
  hooks.Pictures.speakUp = FPanel->Picture("imgUp");
  hooks.Pictures.speakDown = FPanel->Picture("imgDown");
  hooks.Pictures.speakDisable = FPanel->Picture("imgDisable");
  FBroadcast = new TfrmBroadCast(std::move(hooks), FWindow);
  return *FBroadcast;
}

// The parent is the pop-up window, not the main window as for the other dialogs. Deleting the
// pop-up would delete this dialog with it, which decides the order in OnTakeDown.
TfrmFaceSetup& TProgram::MakeFaceSetup() {
  if (FFaceSetup) return *FFaceSetup;
  TfrmMain* window = FWindow;
  TfrmPopupVideo* popup = FPopup;
  TFaceSetupHooks hooks;
  // mvID is read at call time, so the answer follows the pop-up when it switches to another
  // device. The channel is fixed at 1.
  hooks.PopupCamera = [window, popup] { return window->GetCamera(popup->mvID, 1); };
  hooks.SelectedMessage = [popup]() -> std::optional<TDialogJson> {
    TfrmDevControl* pane = popup->DevControl();
    if (!pane) return std::nullopt;
    const int index = pane->SelectedMessage();
    // A negative index means no selection, and the upper check covers an index past the end of the
    // list. With three messages, 0 to 2 pass while -1 and 3 give nullopt.
    if (index < 0 || index >= static_cast<int>(pane->mvMsgList.size())) return std::nullopt;
    // Going through the text form gives the dialog a value of its own, so changing it leaves the
    // pane's list as it was.
    return TDialogJson::parse(pane->mvMsgList[static_cast<size_t>(index)].dump());
  };
  hooks.Ui = DialogUi(*FWindow, *this);
  FFaceSetup = new TfrmFaceSetup(std::move(hooks), FPopup);
  return *FFaceSetup;
}

TfrmGroup& TProgram::MakeGroupManager() {
  if (FGroupManager) return *FGroupManager;
  TfrmMain* window = FWindow;
  TfrmUI* panel = FPanel;
  TZRAccountModel* model = &window->Model();
  TGroupHooks h;
  // Hands out a pointer to the model's own data rather than a copy, so what the dialog changes
  // through it is changed in the model at once.
  h.PrivateData = [model] { return &model->mvPrivateData; };
  h.PrivateDataFile = [model] { return model->mvPrivateDataFile; };
  h.RootCaption = [window] { return QString::fromStdString(window->RootCaption()); };
  h.MaxScreen = [window] { return window->MaxScreen(); };
  h.IDList = [window] {
    std::vector<TZRCamera*> cameras;
    for (const auto& entry : window->IDList()) cameras.push_back(entry.camera);
    return cameras;
  };
  h.GetCamera = [window](const std::string& id, int64_t channel) {
    return window->GetCamera(id, static_cast<int>(channel));
  };
  h.DevGroupNames = [model] {
    std::vector<std::string> names;
    for (const auto& [name, g] : model->mvDevGroupList) names.push_back(name);
    return names;
  };
  h.GetGroupTreeItem = [panel](int64_t groupid) { return panel->GetGroupTreeItem(static_cast<int>(groupid)); };
  h.UpdateGroup = [panel](const TDialogJson& group, QTreeWidgetItem* row) { panel->UpdateGroup(group, row); };
  h.DeleteGroup = [panel](int64_t groupid) { panel->DeleteGroup(static_cast<int>(groupid)); };
  h.GroupRootItem = [panel] { return panel->mvGroupRootItem; };
  h.AddPrivateGroup = [model](const TDialogJson& group, QTreeWidgetItem* parentRow) {
    model->AddPrivateGroup(group, parentRow);
  };
  // Drops the first argument and the reply text, passing on only the content and the result code.
  // The callback is checked because calling an empty std::function throws.
  h.Upload = [window](const std::string&, const std::string& content, std::function<void(int)> done) {
    window->TransferGroupFile(false, content, [done = std::move(done)](int code, const std::string&) {
      if (done) done(code);
    });
  };
  h.Ui = DialogUi(*FWindow, *this);
  h.Pictures.cameraIcon = FPanel->Picture("imgcameraonline");
  h.Pictures.cameraConnecting = FPanel->Picture("imgcameraconnecting");
  FGroupManager = new TfrmGroup(std::move(h), FWindow);
  return *FGroupManager;
}

TfrmLoopGroup& TProgram::MakeLoopGroup() {
  if (FLoopGroup) return *FLoopGroup;
  TZRAccountModel* model = &FWindow->Model();
  TLoopGroupHooks h;
  // Null groups are skipped because the entry reads the group's name and camera count. Each entry
  // also carries the group pointer itself, which leads from the user's selection back to the
  // model's group.
  h.DevGroups = [model] {
    std::vector<TLoopGroupEntry> out;
    for (const auto& [name, g] : model->mvDevGroupList)
      if (g) out.push_back({g, g->GroupName, g->CameraList.size()});
    return out;
  };
  h.Ui = DialogUi(*FWindow, *this);
  h.Pictures.cameraConnecting = FPanel->Picture("imgcameraconnecting");
  h.Pictures.group = FPanel->Picture("imgnvrconnected");
  FLoopGroup = new TfrmLoopGroup(std::move(h), FWindow);
  return *FLoopGroup;
}

// Runs once, from BuildProgram. The order matters because the lambdas copy pointers such as panel,
// popup and talk by value: a part has to exist before any hook that captures it is made.
void TProgram::Assemble() {
  TfrmMain* window = FWindow;
  // The cast has no run-time check. It holds because BuildProgram installs a makeSidePanel that
  // creates a TfrmUI; a factory returning another panel type would break every use of FPanel.
  FPanel = static_cast<TfrmUI*>(&window->SidePanel());
  TfrmUI* panel = FPanel;
  // The alarm pictures' signed links use the same storage as the group file.
  SetOssConfig(window->Config().ossConfig);
  // Snapshots, recordings and downloads go beside the program.
  if (!window->Config().programFolder.empty()) TNexaCamera::SetProgramFolder(window->Config().programFolder.string());

  // ---- the pop-up video window: a tile's double click, alarm pop-ups, the
  // device tree's alarm message item; the worker events it handles.
  FPopup = CreatePopupVideo(*window, FConfig.execModal, FConfig.folderLaunchers);
  TfrmPopupVideo* popup = FPopup;
  const TExecModal exec = FConfig.execModal;
  popup->Host().ShowFaceSetup = [this](const nlohmann::json&, const std::filesystem::path& picture) {
    TfrmFaceSetup& dialog = MakeFaceSetup();
    // Set before Exec, since a blocking runner returns only when the dialog closes. The dialog is
    // kept between runs, so this also replaces the picture of the previous one.
    dialog.SetFacePicture(QPixmap(QString::fromStdString(picture.string())));
    Exec(&dialog);
  };
  popup->Host().CloseFaceSetup = [this] {
    // Tests the pointer instead of calling MakeFaceSetup, so that a close request never creates
    // the dialog.
    if (!FFaceSetup) return;
    FFaceSetup->HideCover();
    FFaceSetup->close();
  };
  panel->Hooks.showPopupVideo = [window, popup, exec](const std::string& id, int channel, const std::string& caption) {
    ShowPopupVideoModal(*window, *popup, id, channel, QString::fromStdString(caption), false, exec);
  };

  // ---- the loops: the plain loop, paging, the group loop dialog, the group manager.
  panel->Hooks.initLoop = [window](int mode, double seconds) { return window->InitLoop(mode, seconds); };
  panel->Hooks.uninitLoop = [window] { window->UninitLoop(); };
  panel->Hooks.setNextPrev = [window](bool prev) { window->SetNextPrev(prev); };
  panel->Hooks.showLoopGroup = [this, window] {
    TfrmLoopGroup& dialog = MakeLoopGroup();
    // 1 is QDialog::Accepted. Any other result returns false before StartGroupLoop, so cancelling
    // starts no group loop.
    if (Exec(&dialog) != 1) return false;
    window->StartGroupLoop(dialog.SelectedGroups(), dialog.LoopTime());
    return true;
  };
  panel->Hooks.showGroupManager = [this] { Exec(&MakeGroupManager()); };
  auto& dialogs = window->Dialogs;
  // These replies may arrive when the group manager was never opened, so each one checks the
  // pointer and does nothing, or reports not visible, while it is null.
  dialogs.groupManagerRefresh = [this] {
    if (!FGroupManager) return;
    FGroupManager->rectLoading->hide();
    FGroupManager->tvGroupClick();
  };
  dialogs.addGroupHideLoading = [this] {
    if (FGroupManager) FGroupManager->AddGroupDialog()->rectLoading->hide();
  };
  dialogs.addGroupClose = [this] {
    if (FGroupManager) FGroupManager->AddGroupDialog()->close();
  };
  dialogs.addGroupVisible = [this] { return FGroupManager && FGroupManager->AddGroupDialog()->isVisible(); };

  // ---- the add and edit device dialog; the main window's replies act on
  // what its requests asked about and end them.
  dialogs.deviceRequest = [this](uint64_t tag) -> std::optional<TDeviceRequest> {
    return FAddDevice ? FAddDevice->Request(tag) : std::nullopt;
  };
  dialogs.deviceAdded = [this](uint64_t tag, uint32_t deviceId) {
    if (FAddDevice) FAddDevice->SetAddedDeviceID(tag, deviceId);
  };
  dialogs.deviceRequestEnded = [this](uint64_t tag, bool close) {
    if (FAddDevice) FAddDevice->RequestEnded(tag, close);
  };
  panel->Hooks.showDevice = [this](const TDeviceDialogRequest& r) {
    TfrmAddDevice& dialog = MakeAddDevice();
    // Every field is assigned before each run because the dialog is reused; one left out would
    // still show the value of the device edited before.
    dialog.mvAdd = r.add;
    dialog.mvDeviceID = r.deviceId;
    dialog.mvCameraID = r.cameraId;
    dialog.edtID->setText(QString::fromStdString(r.id));
    dialog.edtDesc->setText(QString::fromStdString(r.desc));
    dialog.edtPwd->setText(QString::fromStdString(r.pwd));
    Exec(&dialog);
  };

  // ---- alarm push, connected once the cloud has bound the alarms.
  AlarmPushHooks pushHooks;
  // Token, check boxes and visibility are passed as functions, so the push code gets the state at
  // the time of each call and not that of program start.
  pushHooks.token = [window] { return window->Oriel().Token(); };
  pushHooks.cameraName = [window](const std::string& id) { return QString::fromStdString(window->GetCameraName(id)); };
  pushHooks.popupAlarmChecked = [panel] { return panel->OptionChecked(OptionItem::PopupAlarmMsg); };
  pushHooks.playAlarmAudioChecked = [panel] { return panel->OptionChecked(OptionItem::PlayAlarmAudio); };
  pushHooks.uncheckPlayAlarmAudio = [panel] { panel->UncheckOptionForThisRun(OptionItem::PlayAlarmAudio); };
  pushHooks.broadcastVisible = [this] { return FBroadcast && FBroadcast->isVisible(); };
  pushHooks.popupVideoVisible = [popup] { return popup->isVisible(); };
  pushHooks.popupVideoId = [popup] { return popup->mvID; };
  pushHooks.popupVideoSwitchID = [window, popup](const std::string& id) { SwitchPopupVideo(*window, *popup, id); };
  pushHooks.popupVideoShowModal = [window, popup, exec](const std::string& id, int channel, const QString& caption) {
    ShowPopupVideoModal(*window, *popup, id, channel, caption, false, exec);
  };
  FPush = new TAlarmPush(FConfig.push, pushHooks, nullptr, window->Config().programFolder, window);
  TAlarmPush* push = FPush;
  window->OnConnectAlarm = [push] { push->Connect(); };
  window->SetPopupStartY = [push](int startY) { push->mvPopup()->SetStartY(startY); };

  // ---- talk audio: received audio is played while listening or in a call;
  // the microphone goes to the pop-up window's camera while that window
  // shows, else to the camera of the selected tile.
  TalkAudioHooks talkHooks;
  // Passes a getter rather than FBroadcast itself, because the dialog does not exist yet here and
  // the pointer becomes null again when the window is taken down.
  ConnectBroadcastTalk(talkHooks, [this] { return FBroadcast; });
  talkHooks.popupVisible = [popup] { return popup->isVisible(); };
  talkHooks.popupCallee = [popup] { return PopupTalkSender(*popup); };
  // Any step can be missing: no tile selected, a tile without a camera, or a camera without a
  // worker. Each case gives an empty sender. Otherwise the sender holds the worker's raw pointer,
  // so it must not be kept longer than the worker lives.
  talkHooks.selectedCallee = [window]() -> TalkSender {
    TZRDecoderDisplay* dd = window->FDD(window->Selected());
    TZRCamera* camera = dd ? dd->Camera() : nullptr;
    TNexaCamera* worker = camera ? camera->Device : nullptr;
    if (!worker) return {};
    return [worker](const uint8_t* alaw, int size) { worker->SendAudio(alaw, size); };
  };
  if (TfrmDevControl* pane = popup->DevControl()) talkHooks.controlPaneControls = DevControlTalkControls(*pane);
  // A call that ends while a group rotation runs ends the rotation's call too.
  talkHooks.groupRotationRunning = [window] { return window->GroupDisplay() != nullptr; };
  talkHooks.endGroupRotationCall = [window] {
    if (TZRDisplayVideo* rotation = window->GroupDisplay()) rotation->SetCall(-1);
  };
  FTalk = new TTalkAudio(talkHooks, window);
  TTalkAudio* talk = FTalk;
  // Comes after the hooks have been handed over, so audio cannot start flowing into a talk object
  // that is not wired yet. With openAudioDevices false the rest of the wiring is unchanged.
  if (FConfig.openAudioDevices) talk->OpenDevices();
  NexaHost().DecodeAudio = [talk](const void* data, int size, const std::string& enc) {
    talk->DecodeAudio(static_cast<const uint8_t*>(data), size, enc);
  };
  NexaHost().UpdateAudio = [talk](int state, const std::string& id) { talk->UpdateAudio(state, id); };
  popup->Host().UpdateAudio = [talk](int state, const std::string& id) { talk->UpdateAudio(state, id); };
  popup->Host().SetSendAudio = [talk](bool on) { talk->SetSendAudio(on); };

  // ---- the broadcast dialog: made when the device list has loaded (or by
  // the side panel's broadcast button if that comes first), then kept. While
  // it shows, the audio of its calls is not played: the workers read that on
  // their receive threads.
  NexaHost().BroadcastTalkVisible = [shown = FBroadcastShown] { return shown->load(); };
  window->Dialogs.createBroadcast = [this] { MakeBroadcast(); };
  panel->Hooks.showBroadcast = [this] { Exec(&MakeBroadcast()); };

  // ---- taking the window down (tests): the pop-up window and the dialogs
  // go first, while the cameras and workers they point at still exist.
  window->OnTakeDown = [this] {
    delete FFaceSetup;
    FFaceSetup = nullptr;
    delete FPopup;
    FPopup = nullptr;
    delete FBroadcast;
    FBroadcast = nullptr;
    delete FLoopGroup;
    FLoopGroup = nullptr;
    delete FGroupManager;
    FGroupManager = nullptr;
    delete FAddDevice;
    FAddDevice = nullptr;
  };
}

TProgram& BuildProgram(TProgramConfig config) {
  InitZRMedia();  // the decoder library, before any part of the program uses it
  // A copy, because the whole configuration is moved into the TProgram below and Config() has to
  // go on returning the window part. The panel factory is set on the copy alone and replaces any
  // factory the caller passed.
  TMainWindowConfig windowConfig = config.window;
  windowConfig.makeSidePanel = [](TfrmMain& main, QWidget* parent) -> std::unique_ptr<TSidePanel> {
    return std::make_unique<TfrmUI>(main, parent);
  };
  auto* window = new TfrmMain(std::move(windowConfig));
  // Made after the window because it takes the window as its parent, which then deletes it. The
  // caller gets a reference and must not delete the program itself.
  auto* program = new TProgram(std::move(config), window);
  program->Assemble();
  return *program;
}

}  // namespace tessel
