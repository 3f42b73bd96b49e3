// The main window's handling of cloud replies and the loading chain from a
// successful sign-in to a filled wall, and placing a camera on the wall.
//
// Chain: LOGIN -> WM_GETDEVLIST -> GETDEVLISTV4 -> device loading ->
// WM_BINDALARM -> BINDALARM -> WM_GETDEVSTATUS -> (GETDEVSTATUS -> status
// pass ->) WM_DATALOADCOMPLETED -> private store and group file (-> on a
// failed download WM_GETGROUPLIST -> GETGROUPLIST -> WM_SETPRIVATEDATA).
// Each step starts only when the previous reply has arrived, so the chain
// never contends for the cloud client's single request slot itself: the
// private store and the group file are asked for at once; a group-list
// request the failed download calls for, and the groups of a downloaded
// group file (which may name devices reached by address), wait for the
// private store's reply.
// The device loading, the status pass, the devices reached by address and
// the groups are the account model's (TZRAccountModel).
#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <charconv>
#include <optional>

#include "clock.h"
#include "jsonguard.h"
#include "jsonread.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitmain.h"
#include "unitnexa.h"
#include "unitoss.h"
#include "unitzrmedia.h"

namespace tessel {

namespace {

// A message box stands over the modal dialog the operator works in, so that
// none opens out of sight under it; else over the main window.
QWidget* BoxParent(QWidget* window) {
  QWidget* modal = QApplication::activeModalWidget();
  return modal ? modal : window;
}

// Replies whose bodies carry credentials (token, device passwords, storage
// keys) are traced without them.
bool BodyHoldsSecrets(const std::string& command) {
  return command == "LOGIN" || command == "GETDEVLISTV4" || command == "GETDEVLIST" || command == "GETPRIVATEDATA" ||
         command == "GETMESSAGEV6";
}

std::string TextOf(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return {};
}

// An unsigned 32-bit member (number or decimal text); nullopt when missing
// or not one.
std::optional<uint32_t> U32Member(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return std::nullopt;
  const auto& v = j[key];
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX)
    return static_cast<uint32_t>(v.get<int64_t>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    uint32_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

std::string StringMember(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) ? TextOf(j[key]) : std::string();
}

QString Lang(const char* key, const char* def) {
  return GetLangConst(QString::fromLatin1(key), QString::fromUtf8(def));
}

// Most channels one device may bring in; more is taken as a malformed list.
constexpr int64_t kMaxChannels = 256;

}  // namespace

std::string PrivateDataFolder(const std::string& token) {
  std::string tail = token.size() > 8 ? token.substr(token.size() - 8) : token;
  if (!tail.empty() && tail[0] == '-') tail.erase(0, 1);
  return tail;
}

void TfrmMain::ShowMessage(const QString& text) {
  if (FConfig.showMessage) {
    FConfig.showMessage(text);
    return;
  }
  QMessageBox::information(BoxParent(this), windowTitle(), text);
}

bool TfrmMain::Confirm(const QString& text) {
  if (FConfig.confirm) return FConfig.confirm(text);
  return QMessageBox::question(BoxParent(this), windowTitle(), text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

// ---------------------------------------------------------------- replies

void TfrmMain::OnOrielAPIResponse(const std::string& body, int status, const std::string& command) {
  // A reply handed over while the window is taken down (the parts going
  // serve the event queue) is dropped like the window's messages: it would
  // make rows and workers that outlive the window.
  if (FTakingDown) {
    TraceLog(command + " reply dropped: the window is closing", 1);
    return;
  }
  TraceLog(command + " ---OnOrielAPIResponse-> " + command + " : " + (BodyHoldsSecrets(command) ? "" : body), 1);
  nlohmann::json reply = nlohmann::json::object();
  if (!body.empty()) {
    std::optional<nlohmann::json> parsed = ParseOutsideJson(body, command + " reply");
    if (parsed && parsed->is_object()) reply = std::move(*parsed);
  }
  // The device dialog's requests carry a tag: their replies act on what the
  // request asked about.
  const uint64_t tag = mvOriel->AnsweredTag();
  if (status != 200) {
    TraceLog("response code ------" + std::to_string(status), 1);
    ShowFailure(command, status, reply, tag);
    ContinueAfterFailedStep(command);
  } else {
    HandleSuccess(command, body, reply, tag);
  }
  if (command == "GETPRIVATEDATA") OnPrivateStoreReply();
  // A request lost to a newer one goes again once the slot is free (the
  // client thread waits for this handler, so it takes nothing meanwhile;
  // one that places nothing lets the next go).
  while (!FReplaced.empty() && !mvOriel->RequestPending()) {
    const TOrielRequest again = FReplaced.front();
    FReplaced.erase(FReplaced.begin());
    PlaceAgain(again);
  }
}

void TfrmMain::OnRequestReplaced(const TOrielRequest& request) {
  // Nothing the operator or the chain asked for is lost: a dialog or a tab
  // waits behind its busy cover for this request's reply.
  TraceLog("request " + request.cmd + " was replaced before it was sent: it goes again after the next reply", 1);
  FReplaced.push_back(request);
}

void TfrmMain::PlaceAgain(const TOrielRequest& request) {
  // The loading chain's requests are made anew from what the window knows
  // now; any other goes as it was.
  const std::string& command = request.cmd;
  if (command == "GETDEVLISTV4") {
    WMGetDevList();
  } else if (command == "BINDALARM") {
    WMBindAlarm();
  } else if (command == "GETDEVSTATUS") {
    WMGetDevStatus();
  } else if (command == "GETPRIVATEDATA") {
    FPrivateStorePending = mvOriel->GetPrivateData();
    // Not placed (signed out): what waited for it goes on.
    if (!FPrivateStorePending) OnPrivateStoreReply();
  } else if (command == "GETGROUPLIST") {
    WMGetGroupList();
  } else if (!mvOriel->PlaceAgain(request)) {
    TraceLog("request " + command + " is not placed again: a newer alarm list supersedes it", 1);
  }
}

void TfrmMain::ContinueAfterFailedStep(const std::string& command) {
  // Once the device list has come the sign-in box is gone for good: a step
  // that fails after it must not leave the operator with the progress box.
  if (FDataLoaded) return;
  if (command == "BINDALARM") {
    // No alarm push this run; the devices' states are learned all the same.
    PostWindowMessage(this, WM_GETDEVSTATUS, 0);
  } else if (command == "GETDEVSTATUS") {
    // The rows of the cameras it was asked for show their state as unknown.
    PostWindowMessage(this, WM_DATALOADCOMPLETED, 0);
  }
}

void TfrmMain::ShowStatesUnknown(size_t fromEntry) {
  const auto& ids = FModel->mvIDList;
  for (size_t i = fromEntry; i < ids.size(); ++i) {
    TZRCamera* cam = ids[i].camera;
    if (cam && !cam->IsPreConnect) FSidePanel->ShowStateUnknown(cam);
  }
}

void TfrmMain::OnPrivateStoreReply() {
  FPrivateStorePending = false;
  if (FGroupFileWaiting) {
    FGroupFileWaiting = false;
    FModel->InitPrivateGroup();
  }
  if (!FGroupListWaiting) return;
  FGroupListWaiting = false;
  PostWindowMessage(this, WM_GETGROUPLIST, 0);
}

void TfrmMain::EndDeviceRequest(uint64_t tag, bool close) {
  if (Dialogs.deviceRequestEnded) Dialogs.deviceRequestEnded(tag, close);
}

void TfrmMain::ShowFailure(const std::string& command, int status, const nlohmann::json& reply, uint64_t tag) {
  // The dialog's overlay is hidden whatever message is shown, so that a
  // failure described by the service does not leave a dialog blocked.
  QString message;
  if (command == "ADDGROUP") {
    if (Dialogs.addGroupHideLoading) Dialogs.addGroupHideLoading();
    message = Lang("ADDGROUPFAIL", "添加分组失败");
  } else if (command == "DELGROUP") {
    FSidePanel->SetGroupLoading(false);
    message = Lang("DELGROUPFAIL", "删除分组失败");
  } else if (command == "DELDEV") {
    FSidePanel->SetDevLoading(false);
    message = Lang("DELDEVFAIL", "删除设备失败");
  } else if (command == "ADDDEV") {
    EndDeviceRequest(tag, false);
    message = Lang("ADDDEVFAIL", "添加设备失败");
  } else if (command == "MODIDEV" || command == "GETCAMERAINFO") {
    // The device dialog waits for these too (GETCAMERAINFO finishes an add).
    EndDeviceRequest(tag, false);
    message = Lang("CONNECTFAIL", "链接失败");
  } else if (command == "MODIFYCAMERA") {
    EndDeviceRequest(tag, false);
    message = Lang("MODIFYCAMERAFAIL", "修改摄像机失败");
  } else if (command == "SETPRIVATEDATA") {
    if (Dialogs.addGroupHideLoading) Dialogs.addGroupHideLoading();
    if (Dialogs.addGroupClose) Dialogs.addGroupClose();
    message = Lang("UPDATEGROUPFAIL", "更新视频分组失败!");
  } else if (command == "PMNODE" || command == "GETMESSAGEV6") {
    // The alarm list waits no longer.
    if (Dialogs.messageListEnded) Dialogs.messageListEnded(false);
    message = Lang("CONNECTFAIL", "链接失败");
  } else if (command == "LOGIN" && status == 500) {
    message = Lang("ERRORPWDORUSER", "用户名或密码错误");
  } else {
    message = Lang("CONNECTFAIL", "链接失败");
  }
  if (reply.contains("error_description") && reply["error_description"].is_string()) {
    const std::string description = reply["error_description"].get<std::string>();
    // A wrong user name or password has a text of the interface's own
    // language; the service describes it in its own words, which only the
    // trace keeps.
    if (command == "LOGIN" && status == 500) {
      TraceLog("sign-in refused: " + EscapeTraceText(description), 1);
    } else {
      message = QString::fromStdString(description);
    }
  }
  ShowMessage(message);
  FSidePanel->LoginFailed();
}

void TfrmMain::HandleSuccess(const std::string& command, const std::string& body, const nlohmann::json& reply,
                             uint64_t tag) {
  auto deviceRequest = [&]() -> std::optional<TDeviceRequest> {
    return Dialogs.deviceRequest ? Dialogs.deviceRequest(tag) : std::nullopt;
  };
  if (command == "LOGIN") {
    FModel->mvPrivateDataFile = PrivateDataFolder(mvOriel->Token());
    std::string error;
    if (!FSettings.WriteAfterSignIn(FSidePanel->SignInBox(), mvUserList, &error)) TraceLog("option.ini: " + error, 1);
    const LayoutSettings layout = FSettings.ReadLayout();
    SetScreen(std::clamp(layout.defaultMode, 1, kMaxTilesPerSide));
    mvMaxScreen = std::clamp(layout.maxScreen, 1, kMaxTilesPerSide);
    FSidePanel->SetMaxScreenButton(mvMaxScreen);
    FSidePanel->SetScreenMode(mvMode.load());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::gray);
    setPalette(pal);
    PostWindowMessage(this, WM_GETDEVLIST, 0);
  } else if (command == "GETDEVLISTV4") {
    // The body lists device passwords: traced without it.
    TraceLog("&&&&&&&&&&&&&-----------", 0);
    if (!reply.contains("data") || !reply["data"].is_object()) {
      TraceLog("device list without data", 1);
      ShowMessage(Lang("CONNECTFAIL", "链接失败"));
      FSidePanel->LoginFailed();
      return;
    }
    InitOnlineDev(reply["data"]);
  } else if (command == "GETDEVLIST") {
    InitOnlineDev(reply);
  } else if (command == "GETDEVSTATUS") {
    TraceLog("@@@@@@" + body, 0);
    UpdateNotPreconnectStatus(reply);
  } else if (command == "BINDALARM") {
    TraceLog("Bind alarm --" + body, 0);
    if (OnConnectAlarm) OnConnectAlarm();
    PostWindowMessage(this, WM_GETDEVSTATUS, 0);
  } else if (command == "GETMESSAGEV6") {
    TraceLog("Get Message List -- ", 1);
    if (Dialogs.updateMessage) Dialogs.updateMessage(reply);
  } else if (command == "PMNODE") {
    // The cloud knows no message node for the device: it has no messages.
    if (Dialogs.messageListEnded) Dialogs.messageListEnded(true);
  } else if (command == "GETGROUPLIST") {
    FModel->InitGroup(TJson(reply));
  } else if (command == "ADDGROUP") {
    if (Dialogs.addGroupHideLoading) Dialogs.addGroupHideLoading();
    ShowMessage(Lang("ADDGROUPSUCC", "添加分组成功"));
    if (Dialogs.addGroupClose) Dialogs.addGroupClose();
  } else if (command == "DELGROUP") {
    FSidePanel->SetGroupLoading(false);
    const std::string name = FSidePanel->SelectedGroupName();
    auto& groups = FModel->mvDevGroupList;
    const auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return !name.empty() && e.first == name; });
    if (it != groups.end()) groups.erase(it);
    FSidePanel->RemoveSelectedGroupRow();
    ShowMessage(Lang("DELGROUPSUCC", "删除分组成功"));
  } else if (command == "ADDDEV") {
    TraceLog("add dev----" + body, 1);
    const auto id = U32Member(reply, "device_id");
    if (!id) {
      EndDeviceRequest(tag, false);
      ShowMessage(Lang("ADDDEVFAIL", "添加设备失败"));
      return;
    }
    if (Dialogs.deviceAdded) Dialogs.deviceAdded(tag, *id);
    FAddsAwaitingCameras[*id] = tag;
    PostWindowMessage(this, WM_GETCAMERAINFO, static_cast<qintptr>(*id));
  } else if (command == "GETCAMERAINFO") {
    const std::optional<TDeviceRequest> added = deviceRequest();
    EndDeviceRequest(tag, true);
    if (!added) {
      TraceLog("camera list of no device being added: nothing added", 1);
      return;
    }
    AddSingleDevice(reply, *added);
  } else if (command == "DELDEV") {
    FSidePanel->SetDevLoading(false);
    ShowMessage(Lang("DELDEVSUCC", "删除设备成功"));
    // The device asked about, even if a tile click selected another meanwhile.
    FSidePanel->SelectDeviceBeingDeleted();
    if (TZRCamera* tag = FSidePanel->SelectedDeviceTag()) {
      // The device's own workers stop connecting to it.
      for (const auto& e : FModel->mvIDList)
        if (e.key == tag->ID && e.camera && e.camera->IsPreConnect && e.camera->Device) e.camera->Device->Disconnect();
      RemoveIDEntries(tag->ID);
      FSidePanel->RemoveSelectedDeviceRow();
      DeviceListChanged();
    }
  } else if (command == "MODIDEV" || command == "MODIFYCAMERA") {
    const std::optional<TDeviceRequest> edit = deviceRequest();
    EndDeviceRequest(tag, true);
    if (!edit) {
      TraceLog(command + " reply of no edit asked for: nothing renamed", 1);
      return;
    }
    // The row edited, whatever the tree selects by now.
    if (TZRCamera* cam = FSidePanel->RenameDeviceRow(edit->id, edit->cameraId, edit->desc)) {
      cam->Caption = edit->desc;
      if (cam->IsPreConnect && cam->Device) cam->Device->SetOSDString(edit->desc);
      // The device's password as sent: the next sign-in uses it.
      if (command == "MODIDEV") SetDevicePassword(cam->ID, edit->pwd);
    }
  } else if (command == "GETPRIVATEDATA") {
    FModel->mvIPDevData = TJson(reply);
    const size_t before = FModel->mvIDList.size();
    FModel->InitIPDevice();
    // No service tells the state of a device reached by address.
    ShowStatesUnknown(before);
    // The devices reached by address join the search list and the count.
    if (FModel->mvIDList.size() != before) {
      std::vector<std::string> captions;
      for (const auto& e : FModel->mvIDList) captions.push_back(e.camera ? e.camera->Caption : std::string());
      FSidePanel->DataLoaded(static_cast<int>(FModel->mvIDList.size()), captions);
    }
  } else if (command == "SETPRIVATEDATA") {
    if (Dialogs.addGroupVisible && Dialogs.addGroupVisible()) {
      if (Dialogs.addGroupHideLoading) Dialogs.addGroupHideLoading();
      if (Dialogs.addGroupClose) Dialogs.addGroupClose();
    }
    if (Dialogs.groupManagerRefresh) Dialogs.groupManagerRefresh();
  }
}

// ---------------------------------------------------------------- chain steps

void TfrmMain::InitOnlineDev(const nlohmann::json& data) {
  FModel->InitConnector();
  FSidePanel->ShowProgressBox();
  FModel->LoadDevData(TJson(data));
}

void TfrmMain::UpdateNotPreconnectStatus(const nlohmann::json& reply) {
  const std::string ack = reply.contains("ack") ? TextOf(reply["ack"]) : std::string();
  if (ack == "200") {
    FSidePanel->SetProgressTitle(Lang("UPDATESTATUS", "正在更新设备状态"));
    const nlohmann::json data =
        reply.contains("data") && reply["data"].is_array() ? reply["data"] : nlohmann::json::array();
    FModel->UpdateNotPreConnectDeviceStatus(TJson(data));
  } else if (ack == "309") {
    FSidePanel->UpdateDefaultCameraStatus();
    PostWindowMessage(this, WM_DATALOADCOMPLETED, 0);
  } else {
    // The states stay unknown; the wall comes up all the same.
    TraceLog("device status ack " + ack + ": the states are not known", 1);
    PostWindowMessage(this, WM_DATALOADCOMPLETED, 0);
  }
}

void TfrmMain::WMDataLoadCompleted() {
  FDataLoaded = true;
  PlaceWall();
  SetScreen(mvMode.load());
  if (Dialogs.createBroadcast) Dialogs.createBroadcast();
  FSidePanel->ShowDataArea();
  FpnlAll->show();
  FpnlAll->raise();
  DeviceListChanged();
  TraceLog("data loaded: " + std::to_string(FModel->mvIDList.size()) + " camera channels", 1);
  // The private store and the group file belong to the signed-in account.
  if (!mvOriel->IsLogined()) {
    TraceLog("data loaded without a sign-in: no private store", 1);
    return;
  }
  FPrivateStorePending = mvOriel->GetPrivateData();
  TransferGroupFile(true, {}, [this](int code, const std::string& content) { OnGroupFileDownloaded(code, content); });
}

void TfrmMain::OnGroupFileDownloaded(int code, const std::string& content) {
  // The content is not traced: it holds sub-account passwords.
  TraceLog("Group information====", 1);
  if (code != 0) {
    PostWindowMessage(this, WM_GETGROUPLIST, 0);
    return;
  }
  // A text that does not parse is traced and leaves mvPrivateData as it
  // was; the groups are built from whatever it holds. The groups name the
  // devices reached by address too: while the private store's reply is
  // outstanding, they are built when it has come.
  FModel->SetPrivateDataText(content);
  if (FPrivateStorePending) {
    FGroupFileWaiting = true;
    return;
  }
  FModel->InitPrivateGroup();
}

void TfrmMain::WMSetPrivateData() {
  TransferGroupFile(false, FModel->PrivateDataText(),
                    [this](int code, const std::string&) { OnGroupFileUploaded(code); });
}

void TfrmMain::OnGroupFileUploaded(int code) { TraceLog("@@@@@@@@---- upload privatedata" + std::to_string(code), 1); }

void TfrmMain::TransferGroupFile(bool download, const std::string& content,
                                 std::function<void(int code, const std::string& content)> done) {
  if (FConfig.groupFileTransfer) {
    FConfig.groupFileTransfer(GroupFileKey(), download, content, std::move(done));
    return;
  }
  TZROSSFile::CreateThread(
      GroupFileKey(), download, content,
      [done = std::move(done)](TZROSSFile&, int code, const std::string& text) { done(code, text); },
      FConfig.ossConfig);
}

void TfrmMain::AddSingleDevice(const nlohmann::json& reply, const TDeviceRequest& added) {
  if (!reply.contains("list") || !reply["list"].is_array()) {
    TraceLog("camera info without list", 1);
    return;
  }
  const auto& list = reply["list"];
  const int64_t n = static_cast<int64_t>(list.size());
  if (n > kMaxChannels) {
    TraceLog("camera info lists " + std::to_string(n) + " channels: refused", 1);
    return;
  }
  const std::string& id = added.id;
  const std::string& desc = added.desc;
  const std::string& pwd = added.pwd;
  const uint32_t deviceId = added.deviceId;
  const TJson device = TJson(reply);
  const size_t before = FModel->mvIDList.size();
  QTreeWidgetItem* parent = FModel->mvRootItem;
  for (int64_t i = 0; i < n; ++i) {
    const auto& element = list[static_cast<size_t>(i)];
    auto cam = std::make_unique<TZRCamera>();
    cam->ID = id;
    cam->Password = pwd;
    cam->Channel = static_cast<int32_t>(i + 1);
    cam->Caption = desc;
    cam->Device_ID = deviceId;
    cam->CameraID = U32Member(element, "camera_id").value_or(0);
    cam->IsNVRCamera = n > 1;
    TZRCamera* c = cam.get();
    if (n > 1 && i == 0) parent = FModel->AddNVRItem(c, device, FModel->mvRootItem);
    const std::string name = StringMember(element, "name");
    TraceLog("addSingleDevice-----" + name, 1);
    if (n > 1) c->Caption = name;
    // The row first (it decides on an own worker), then the list entry.
    FModel->AddCameraItem(c, parent, n > 1);
    FModel->AppendCamera(id, std::move(cam));
  }
  // The status service was asked once, at sign-in.
  ShowStatesUnknown(before);
  DeviceListChanged();
}

void TfrmMain::DeviceListChanged() {
  std::vector<std::string> captions;
  const auto& ids = FModel->mvIDList;
  captions.reserve(ids.size());
  for (const auto& e : ids) captions.push_back(e.camera ? e.camera->Caption : std::string());
  FSidePanel->DataLoaded(static_cast<int>(ids.size()), captions);
}

void TfrmMain::RemoveIDEntries(const std::string& key) {
  auto& ids = FModel->mvIDList;
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const TIDEntry& e) { return e.key == key; }), ids.end());
}

void TfrmMain::SetDevicePassword(const std::string& id, const std::string& password) {
  for (const TIDEntry& e : FModel->mvIDList) {
    TZRCamera* cam = e.camera;
    if (e.key != id || !cam) continue;
    cam->Password = password;
    // Its own worker, or the worker it has borrowed.
    if (cam->Device && cam->Device->Camera() == cam) cam->Device->SetPassword(password);
  }
  if (TZRNVR* nvr = GetNVR(id)) nvr->Password = password;
}

// ---------------------------------------------------------------- workers

void TfrmMain::EmptyTiles(bool traceOSD, bool disconnectBorrowed) {
  for (int i = 0; i < kTileCount; ++i) {
    TZRCamera* cam = mvFDD[i]->Camera();
    if (!cam) continue;
    if (TNexaCamera* w = cam->Device) {
      w->CloseStream();
      if (traceOSD) TraceLog("CloseStream:" + w->OSDString(), 1);
      if (disconnectBorrowed && !cam->IsPreConnect) w->Disconnect();
    }
    mvFDD[i]->SetCamera(nullptr);
  }
  UpdateSelectionButtons();
}

// ---------------------------------------------------------------- placing

bool TfrmMain::LoopRunning() const { return mvGroupDisplay != nullptr || FSidePanel->PlainLoopRunning(); }

void TfrmMain::OnVideoPlayClick(TZRCamera& camera) {
  TraceLog("-------------OnVideoPlayClick:TZRCamera", 0);
  if (LoopRunning()) {
    // The loop owns the wall: say so rather than do nothing.
    ShowMessage(Lang("MUSTSTOPLOOP", "正在轮巡视频，请先停止轮巡再播放视频分组"));
    return;
  }

  int index = -1;
  TNexaCamera* worker = camera.Device;
  bool borrowedNow = false;
  // A pooled worker this camera borrowed earlier may serve another camera
  // by now (its tile was emptied and reused); then it is no longer this
  // camera's, and a click must not close the other camera's video.
  if (!camera.IsPreConnect && worker && worker->Camera() != &camera) {
    worker = nullptr;
    camera.Device = nullptr;
  }
  if (camera.IsPreConnect) {
    // A camera that a tile keeps under its tip (asleep, at the relay limit)
    // goes back to that tile, not onto a second one.
    index = TileOf(&camera);
    if (index < 0) index = GetCanUseIndex();
  } else {
    if (!worker) {
      index = GetCanUseIndex();
      if (index >= 0) worker = FModel->Connector1()[index];
      borrowedNow = worker != nullptr;
    } else {
      index = worker->VideoIndex();
    }
    if (worker && index >= 0) {
      camera.Device = worker;
      worker->SetVideoIndex(index);
      worker->SetCamera(&camera);
      worker->SetID(camera.ID);
      worker->SetPassword(camera.Password);
      worker->SetVerify(camera.Verify);
      worker->SetChannel(camera.Channel - 1);
      worker->SetIsBatteryIPC(camera.IsBatteryIPC);
      worker->SetOSDString(camera.Caption);
      worker->SetDD(mvFDD[index].get());
      worker->Connect();
    }
  }

  // A worker borrowed by this click may still be closing the stream of the
  // camera it served before: that stream is not this camera's to take off.
  // The click goes by the requests made so far, not by what the worker has
  // carried out yet: a stream asked to close (a tour just stopped) is put
  // on the wall again, one asked to open is taken off.
  if (worker && !borrowedNow && worker->IsOpenStreamRequested()) {
    const int tile = worker->VideoIndex();
    TraceLog("-------------OnVideoCloseClick---" + std::to_string(tile), 1);
    worker->CloseStream();
    SleepMs(20);
    if (tile >= 0 && tile < kTileCount) {
      mvFDD[tile]->SetCamera(nullptr);
      PostWindowMessage(this, WM_REFRESHVIDEO, tile + 1);
    }
    if (!camera.IsPreConnect) {
      worker->Disconnect();
      camera.Device = nullptr;
    }
  } else {
    TraceLog("-------------OnVideoPlayClick---" + std::to_string(index), 1);
    if (index < 0 || !worker) {
      // A pre-connected camera without a worker cannot happen; a camera
      // without one finds no pooled worker before the device list arrived.
      ShowMessage(Lang("NOWINDOW", "没有可以播放的窗口"));
      return;
    }
    // A tip left on this tile by the camera shown here before (its relay
    // limit, its sleep) is not the new camera's, nor is its retry button;
    // and a tip that keeps this camera elsewhere goes, as the camera is here.
    if (mvVideo[index]->ShowTips()) mvVideo[index]->SetShowTips(false);
    for (TVideoCtrl* tile : mvVideo)
      if (tile->ShowTips() && tile->Camera() == &camera) tile->SetShowTips(false);
    // A camera that fell asleep is woken by connecting to it.
    if (worker->IsHibernate()) worker->Connect();
    mvVideo[index]->SetShowLoading(true);
    worker->SetDD(mvFDD[index].get());
    worker->SetVideoIndex(index);
    // The worker's mark follows the tile it now shows in: one still marked
    // from a tile it was selected in before would draw a second red frame,
    // and one placed in the selected tile unmarked would not be heard when
    // the operator listens to that tile.
    worker->SetSelected(index == mvSelected);
    mvFDD[index]->SetCamera(&camera);
    worker->OpenStream(1);
  }
  UpdateSelectionButtons();
}

}  // namespace tessel
