/*
 * Builds and owns the account's cameras, NVRs, groups and workers, and reports changes to the user
 * interface through hooks. The objects sit in owning vectors, while the look-up lists, the pools
 * and the cameras hold plain pointers to them. Loading jobs run on one background thread at a
 * time, and WaitLoaders keeps the UI thread serving events meanwhile. Groups find their cameras
 * through GetCamera, so the cameras have to be listed before groups are built. EndWorkers stops
 * the loading thread and destroys the workers, after which no new one is made.
 */
#include "accountmodel.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <thread>

#include "loaddevdata.h"
#include "model_builtin.h"
#include "tracelog.h"
#include "unitnexa.h"
#include "zr_util.h"

namespace tessel {

std::string TModelConfig::DefaultDevicePasswordSalt() { return kBuiltinDevicePasswordSalt; }

// The loading thread and whether its body has returned.
struct TZRAccountModel::Loader {
  // Only a request: the body is handed this flag and has to look at it to end early.
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  // Joined in WaitLoaders before the Loader goes, because destroying a joinable std::thread ends
  // the program.
  std::thread thread;
};

TZRAccountModel::TZRAccountModel(TModelConfig config, TModelHooks hooks)
    : FConfig(std::move(config)), FHooks(std::move(hooks)) {}

// The loading jobs are built on this model, so their thread must have ended before its members go.
TZRAccountModel::~TZRAccountModel() { StopLoader(); }

void TZRAccountModel::EndWorkers() {
  // The loading thread ends first, so that it is not running while the handlers and pointers below
  // are cleared.
  StopLoader();
  // No worker is made from now on: one made while these end (their ends
  // serve the event queue) would outlive the windows its events reach.
  FWorkersEnded = true;
  // Events of workers still running are served while others end (on the
  // UI thread): from now on they reach no handler.
  for (auto& w : FWorkers) {
    w->OnConnect = w->OnDisconnect = w->OnOpenStream = w->OnCloseStream = w->OnConnecting = w->OnHibernate =
        w->OnServerLimited = w->OnPlaybackComplete = nullptr;
    w->OnGetRecordCallback = nullptr;
    w->OnSetFacefeature = nullptr;
    w->OnFaceCount = nullptr;
    w->OnPlaybackProgress = nullptr;
    w->OnSaveSnapshot = nullptr;
  }
  // Cameras and pools hold plain pointers into FWorkers, so they are emptied before the workers
  // are destroyed. Events served while a worker ends then find null here instead of a dying
  // object.
  for (const auto& e : mvIDList) e.camera->Device = nullptr;
  mvConnector1 = {};
  mvConnector2 = {};
  FWorkers.clear();
}

// ---------------------------------------------------------------------------
// Look-ups

TZRCamera* TZRAccountModel::GetCamera(const std::string& id, int64_t channel) const {
  for (const auto& e : mvIDList)
    if (e.camera->ID == id && e.camera->Channel == channel) return e.camera;
  return nullptr;
}

// The lock covers only the search. The returned pointer outlives it because FNVRObjects owns the
// object, and ClearIDList leaves that vector alone.
TZRNVR* TZRAccountModel::GetNVR(const std::string& id) const {
  std::lock_guard g(FNVRLock);
  for (const auto& [key, nvr] : mvNVRList)
    if (nvr->ID == id) return nvr;
  return nullptr;
}

// Returns a copy, so the caller can walk it without the lock while entries are added.
std::vector<std::pair<std::string, TZRNVR*>> TZRAccountModel::NVRList() const {
  std::lock_guard g(FNVRLock);
  return mvNVRList;
}

// Cameras that differ only in channel share an ID, so this gives the caption of the first one
// listed, or an empty string for an unknown ID.
std::string TZRAccountModel::GetCameraName(const std::string& id) const {
  for (const auto& e : mvIDList)
    if (e.camera->ID == id) return e.camera->Caption;
  return {};
}

bool TZRAccountModel::CheckIDIsPreconnect(const std::string& id) const {
  return std::any_of(mvIDList.begin(), mvIDList.end(),
                     [&](const TIDListEntry& e) { return e.camera->ID == id && e.camera->IsPreConnect; });
}

// A camera with its own worker is online only when both its flag and the worker's connection say
// so. A camera that borrows a worker is judged by the flag alone.
bool TZRAccountModel::IsOnline(const TZRCamera& cam) {
  if (!cam.IsConnected) return false;
  if (cam.IsPreConnect) return cam.Device != nullptr && cam.Device->IsConnected();
  return true;
}

int TZRAccountModel::OnlineCount() const {
  return static_cast<int>(
      std::count_if(mvIDList.begin(), mvIDList.end(), [](const TIDListEntry& e) { return IsOnline(*e.camera); }));
}

// ---------------------------------------------------------------------------
// Workers

std::unique_ptr<TNexaCamera> TZRAccountModel::MakeWorker() {
  // Callers must cope with null: they get it once EndWorkers has run, or when the hook supplies no
  // worker.
  if (FWorkersEnded) return nullptr;
  if (FHooks.NewWorker) return FHooks.NewWorker();
  return std::make_unique<TNexaCamera>();
}

void TZRAccountModel::InitConnector() {
  // Slot 0 of the first pool answers for both pools. If no worker could be made for it, it stays
  // null and a later call tries again.
  if (mvConnector1[0] != nullptr) return;  // the pools live for the program's life
  for (int i = 0; i < kPoolSize; ++i) {
    for (auto* pool : {&mvConnector1, &mvConnector2}) {
      auto w = MakeWorker();
      if (!w) continue;
      w->SetVideoIndex(i);
      if (FHooks.WirePooledWorker) FHooks.WirePooledWorker(w.get());
      (*pool)[i] = w.get();
      FWorkers.push_back(std::move(w));
    }
  }
}

void TZRAccountModel::Post(int msg) {
  if (FHooks.PostMessage) FHooks.PostMessage(msg);
}

void TZRAccountModel::Progress(int percent) {
  if (FHooks.Progress) FHooks.Progress(percent);
}

// ---------------------------------------------------------------------------
// Devices and cameras

void TZRAccountModel::ClearIDList() {
  // Only the look-up lists are emptied. The camera and NVR objects stay in their owning vectors,
  // so plain pointers held elsewhere still point at live objects.
  mvIDList.clear();
  std::lock_guard g(FNVRLock);
  mvNVRList.clear();
}

TNexaCamera* TZRAccountModel::NewOwnWorker() {
  auto w = MakeWorker();
  if (!w) return nullptr;
  if (FHooks.WireOwnWorker) FHooks.WireOwnWorker(w.get());
  // Growing the vector moves the unique_ptrs but not the workers, so pointers handed out earlier
  // stay valid.
  FWorkers.push_back(std::move(w));
  return FWorkers.back().get();
}

TZRNVR* TZRAccountModel::AddNVR(std::unique_ptr<TZRNVR> nvr) {
  TZRNVR* raw = nvr.get();
  if (!raw) return nullptr;
  {
    std::lock_guard g(FNVRLock);
    mvNVRList.emplace_back(raw->ID, raw);
  }
  FNVRObjects.push_back(std::move(nvr));
  return raw;
}

TZRCamera* TZRAccountModel::AppendCamera(const std::string& key, std::unique_ptr<TZRCamera> camera) {
  TZRCamera* cam = camera.get();
  if (!cam) return nullptr;
  if (FHooks.CameraPlayClick) cam->PlayClickHandler = FHooks.CameraPlayClick;
  FCameraObjects.push_back(std::move(camera));
  mvIDList.push_back({key, cam});
  return cam;
}

QTreeWidgetItem* TZRAccountModel::AddNVRItem(TZRCamera* pcam, const TJson& camjson, QTreeWidgetItem* parent) {
  auto nvr = std::make_unique<TZRNVR>();
  nvr->Device_ID = pcam->Device_ID;
  nvr->ID = pcam->ID;
  nvr->Verify = pcam->Verify;
  nvr->Password = pcam->Password;
  nvr->Caption = pcam->Caption;
  // A missing or non-array value gives nullopt and leaves the counts as they are, unlike an empty
  // array, which gives 0.
  auto countOf = [&](const char* key) -> std::optional<int32_t> {
    auto it = camjson.find(key);
    if (it == camjson.end() || !it->is_array()) return std::nullopt;
    return static_cast<int32_t>(std::min<size_t>(it->size(), INT32_MAX));
  };
  // Later sources override earlier ones. A "list" of 4 entries with a "count" of 16 gives 4 server
  // channels and 16 registered ones; a "channel_count" of 8 beside them sets both to 8.
  if (camjson.is_object()) {
    if (auto n = countOf("cameralist")) nvr->ServerChannelCount = *n;
    if (auto n = countOf("list")) {
      nvr->ServerChannelCount = *n;
      auto c = JsonInt(camjson, "count");
      nvr->RegisterChannelCount = c && *c >= 0 && *c <= INT32_MAX ? static_cast<int32_t>(*c) : 0;
    }
    if (auto c = JsonInt(camjson, "channel_count"); c && *c >= 0 && *c <= INT32_MAX)
      nvr->ServerChannelCount = nvr->RegisterChannelCount = static_cast<int32_t>(*c);
  }
  TZRNVR* raw = nvr.get();
  {
    std::lock_guard g(FNVRLock);
    mvNVRList.emplace_back(raw->ID, raw);
  }
  FNVRObjects.push_back(std::move(nvr));
  QTreeWidgetItem* row = FHooks.AddNVRRow ? FHooks.AddNVRRow(raw, parent) : nullptr;
  // The hook may set TreeItem itself and return null, so the field, not the returned row, decides
  // what goes into FNVRRows, where NVRForRow looks.
  if (row) raw->TreeItem = row;
  if (raw->TreeItem) FNVRRows.emplace_back(raw->TreeItem, raw);
  row = raw->TreeItem;
  return row;
}

TZRNVR* TZRAccountModel::NVRForRow(QTreeWidgetItem* row) const {
  if (!row) return nullptr;
  for (const auto& [r, nvr] : FNVRRows)
    if (r == row) return nvr;
  return nullptr;
}

void TZRAccountModel::AddCameraItem(TZRCamera* pcam, QTreeWidgetItem* parent, bool isNVRCamera) {
  QTreeWidgetItem* row = FHooks.AddCameraRow ? FHooks.AddCameraRow(pcam, parent, isNVRCamera) : nullptr;
  if (isNVRCamera) {
    if (TZRNVR* nvr = NVRForRow(parent)) {
      // Channels of a device reached by address (its identifier holds
      // the address and port) have no cloud number: list them by
      // channel, or every channel after the first would be dropped.
      if (pcam->ID.find(':') != std::string::npos) {
        nvr->AddCamera(pcam, std::to_string(pcam->Channel));
      } else {
        nvr->AddCamera(pcam);
      }
    }
    pcam->AddtoNVR = true;
    pcam->ConnectToNVR = true;
  }
  if (row) pcam->TreeItem = row;  // a hook may also have set it itself

  // The first PreConnectMax channels in loading order get a worker of their own.
  if (static_cast<int64_t>(mvIDList.size()) >= FConfig.PreConnectMax) {
    pcam->IsPreConnect = false;
    return;
  }
  auto w = MakeWorker();
  if (!w) {
    // No worker to be had (a test's choice): the camera borrows one when shown.
    pcam->IsPreConnect = false;
    return;
  }
  pcam->IsPreConnect = true;
  w->SetID(pcam->ID);
  w->SetPassword(pcam->Password);
  w->SetVerify(pcam->Verify);
  // Channels count from 1 in the model and from 0 in the worker: channel 1 is passed as 0.
  w->SetChannel(pcam->Channel - 1);
  if (FHooks.WireOwnWorker) FHooks.WireOwnWorker(w.get());
  w->SetIsBatteryIPC(pcam->IsBatteryIPC);
  w->SetOSDString(pcam->Caption);
  w->SetCamera(pcam);
  pcam->Device = w.get();
  TNexaCamera* raw = w.get();
  // FWorkers takes ownership before the connect, and pcam->Device keeps only a plain pointer. The
  // identity, channel and handlers are already set by then.
  FWorkers.push_back(std::move(w));
  if (FHooks.ConnectWorker) {
    FHooks.ConnectWorker(raw);
  } else {
    raw->Connect();
  }
}

void TZRAccountModel::InitIPDevice() {
  if (!mvIPDevData.is_object()) return;
  auto it = mvIPDevData.find("ipList");
  if (it == mvIPDevData.end() || !it->is_array()) return;
  for (const auto& j : *it) {
    TraceLog("-------------------" + IPDeviceTraceText(j), 1);
    std::string why;
    auto entry = ParseIPDeviceEntry(j, &why);
    if (!entry) {
      TraceLog("device by address skipped: " + why, 1);
      continue;
    }
    QTreeWidgetItem* parent = mvRootItem;
    const bool multi = entry->ChannelCount > 1;
    auto cameras = MakeIPDeviceCameras(*entry);
    for (auto& cam : cameras) {
      // Channel 1 makes the NVR row that the following channels go under, so it has to come first
      // in the list.
      if (multi && cam->Channel == 1) parent = AddNVRItem(cam.get(), j, mvRootItem);
      // The number is added after AddNVRItem has copied the caption and before AddCameraItem gives
      // it to the worker. A two-channel entry captioned Door makes an NVR named Door with cameras
      // Door1 and Door2.
      if (multi) cam->Caption += std::to_string(cam->Channel);
      // Runs before AppendCamera, so mvIDList.size() counts only the earlier cameras: with
      // PreConnectMax at 2, the third camera sees 2 and gets no worker of its own.
      AddCameraItem(cam.get(), parent, multi);
      // Copied first, because cam is empty once it has been moved from.
      const std::string key = cam->ID;
      AppendCamera(key, std::move(cam));
    }
  }
}

// ---------------------------------------------------------------------------
// Loading threads

void TZRAccountModel::StopLoader() {
  if (!FLoader) return;
  FLoader->cancel.store(true);
  WaitLoaders();
}

void TZRAccountModel::WaitLoaders() {
  if (!FLoader) return;
  // On the UI thread the loader's synchronised steps need this thread:
  // serve them while waiting.
  auto* app = QCoreApplication::instance();
  const bool serve = app != nullptr && IsUiThread();
  // Polls the flag instead of joining at once: a plain join would block the UI thread while the
  // loader waits for it, and neither would go on.
  while (!FLoader->done.load()) {
    if (serve) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (FLoader->thread.joinable()) FLoader->thread.join();
  FLoader.reset();
}

void TZRAccountModel::StartLoader(std::function<void(const std::atomic<bool>& cancel)> body) {
  WaitLoaders();  // the chain runs one loading thread at a time
  FLoader = std::make_unique<Loader>();
  // This pointer stays good for the thread's whole run, since FLoader is reset only after the
  // join.
  Loader* l = FLoader.get();
  l->thread = std::thread([l, body = std::move(body)] {
    InstallThreadCrashStack();
    // An exception leaving the thread function would end the program. A standard one is traced
    // here, and done is still set, so WaitLoaders can return.
    try {
      body(l->cancel);
    } catch (const std::exception& e) {
      TraceLog(std::string("loading thread: ") + e.what(), 1);
    }
    l->done.store(true);
  });
}

void TZRAccountModel::LoadDevData(const TJson& data) {
  // The job is built on the calling thread and run on the loading thread. std::function needs a
  // copyable callable, hence the shared_ptr, which also keeps the job alive until the thread is
  // through with it.
  auto job = std::make_shared<TLoadDevData>(*this, data);
  StartLoader([job](const std::atomic<bool>& cancel) { job->Execute(cancel); });
}

void TZRAccountModel::UpdateNotPreConnectDeviceStatus(const TJson& data) {
  auto job = std::make_shared<TUpdateNotPreConnectDeviceStatus>(*this, data);
  StartLoader([job](const std::atomic<bool>& cancel) { job->Execute(cancel); });
}

void TZRAccountModel::UpdateDefaultCameraStatus() {
  for (const auto& e : mvIDList) {
    // The others have no worker of their own to report a connection, so they are taken as
    // connected, and IsOnline then counts them.
    if (e.camera->IsPreConnect) continue;
    e.camera->IsConnected = true;
    if (FHooks.UpdateItem) FHooks.UpdateItem(e.camera->TreeItem, e.camera);
  }
}

// ---------------------------------------------------------------------------
// Groups

TZRGroup* TZRAccountModel::NewGroup() {
  auto g = std::make_unique<TZRGroup>();
  if (FHooks.GroupPlayClick) g->PlayClickHandler = FHooks.GroupPlayClick;
  TZRGroup* raw = g.get();
  FGroupObjects.push_back(std::move(g));
  return raw;
}

bool TZRAccountModel::SetPrivateDataText(const std::string& text) {
  // The file holds sub-account passwords: a refusal names no content.
  std::optional<TJson> parsed = ParseOutsideJson<TJson>(text, "privatedata parse error");
  if (!parsed) return false;
  if (!parsed->is_object()) {
    TraceLog("privatedata parse error:not a JSON object", 1);
    return false;
  }
  // Replaced only after both checks, so a refused text leaves the earlier data in place.
  mvPrivateData = std::move(*parsed);
  return true;
}

std::string TZRAccountModel::PrivateDataText() const {
  // The replace handler puts a replacement character where a string holds invalid UTF-8; the
  // default handler would throw.
  return mvPrivateData.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// Takes the last 8 characters and drops one leading dash: "ab-3456789" gives "-3456789" and then
// "3456789". A shorter token is used whole.
std::string TZRAccountModel::PrivateDataFolderFor(const std::string& token) {
  std::string folder = token.size() > 8 ? token.substr(token.size() - 8) : token;
  if (!folder.empty() && folder[0] == '-') folder.erase(0, 1);
  return folder;
}

std::string TZRAccountModel::GroupFileKey() const { return "tessel/" + mvPrivateDataFile + "/group3.json"; }

void TZRAccountModel::InitPrivateGroup() {
  if (!mvPrivateData.is_object()) return;
  auto it = mvPrivateData.find("grouplist");
  if (it == mvPrivateData.end()) return;
  // From here the old group list is dropped, even if "grouplist" turns out not to be an array.
  // Without that key the function has already returned and the list stays.
  if (FHooks.GroupsRebuilding) FHooks.GroupsRebuilding();
  mvDevGroupList.clear();
  if (it->is_array()) {
    for (const auto& g : *it) AddPrivateGroup(g, mvGroupRootItem);
  } else {
    TraceLog("group file: \"grouplist\" is not an array", 1);
  }
  if (FHooks.GroupsRebuilt) FHooks.GroupsRebuilt();
}

TZRGroup* TZRAccountModel::AddPrivateGroup(const TJson& ljson, QTreeWidgetItem* pparent) {
  return AddPrivateGroupAt(ljson, pparent, 1);
}

TZRGroup* TZRAccountModel::AddPrivateGroupAt(const TJson& ljson, QTreeWidgetItem* pparent, int depth) {
  if (!ljson.is_object()) {
    TraceLog("group file: a group that is not an object is skipped", 1);
    return nullptr;
  }
  TZRGroup* group = NewGroup();
  group->GroupName = JsonText(ljson, "name").value_or("");
  group->SetGroup(ljson, [this](const std::string& id, int64_t ch) { return GetCamera(id, ch); });
  // Set after SetGroup, so 30 holds whatever that call left in the field.
  group->LoopTime = 30;
  auto id = JsonInt(ljson, "groupid");
  if (id && *id >= INT32_MIN && *id <= INT32_MAX) {
    group->GroupID = static_cast<int32_t>(*id);
  } else {
    TraceLog("group file: group \"" + group->GroupName + "\" has no usable groupid", 1);
  }
  const bool known = std::any_of(mvDevGroupList.begin(), mvDevGroupList.end(),
                                 [&](const auto& e) { return e.second->GroupID == group->GroupID; });
  // The list is flat, so nested groups land in it too. A group whose id is already listed gets no
  // second entry but still goes on to get its row.
  if (!known) mvDevGroupList.emplace_back(group->GroupName, group);
  QTreeWidgetItem* row = FHooks.AddGroupRow ? FHooks.AddGroupRow(group, pparent) : nullptr;
  group->TreeItem = row;

  auto nested = ljson.find("grouplist");
  if (nested != ljson.end() && nested->is_array()) {
    if (FHooks.ExpandRow) FHooks.ExpandRow(row);
    // Bounds the recursion, since the file decides how deep groups nest. A group at the limit is
    // itself built; only the groups inside it are left out.
    if (depth >= kMaxGroupDepth) {
      TraceLog("group file: groups nested deeper than " + std::to_string(kMaxGroupDepth) + " are not shown", 1);
      return group;
    }
    for (const auto& sub : *nested) AddPrivateGroupAt(sub, row, depth + 1);
  }
  return group;
}

void TZRAccountModel::InitGroup(const TJson& ljson) {
  if (!ljson.is_object() || !ljson.contains("count")) return;
  auto count = JsonInt(ljson, "count");
  auto listIt = ljson.find("list");
  const bool haveList = listIt != ljson.end() && listIt->is_array();
  const size_t listSize = haveList ? listIt->size() : 0;
  // The groups to convert: "count" of them, never more than the list holds.
  size_t n;
  // With 3 groups listed, a count of 5 takes all 3 and a count of 2 takes the first 2.
  if (count && *count >= 0) {
    n = std::min<size_t>(static_cast<size_t>(*count), listSize);
    if (static_cast<size_t>(*count) > listSize)
      TraceLog("group list: count " + std::to_string(*count) + " but " + std::to_string(listSize) + " groups listed",
               1);
  } else {
    n = listSize;
    TraceLog("group list: unusable count, the listed groups are taken", 1);
  }
  // A count of 0 without a list passes as a valid empty reply and goes on to clear the groups.
  if (!haveList && (!count || *count != 0)) {
    // A reply that lists no groups where it says there are some would
    // replace the account's groups with none: keep the file as it is.
    TraceLog("group list: no \"list\" array; nothing built", 1);
    return;
  }
  if (FHooks.GroupsRebuilding) FHooks.GroupsRebuilding();
  mvDevGroupList.clear();
  TJson groups = TJson::array();
  for (size_t i = 0; i < n; ++i) {
    const TJson& el = (*listIt)[i];
    // A skipped element still uses up one of the n places; none is taken from further down
    // instead.
    if (!el.is_object()) {
      TraceLog("group list: element " + std::to_string(i) + " is not an object", 1);
      continue;
    }
    TZRGroup* group = NewGroup();
    group->GroupName = JsonText(el, "name").value_or("");
    group->SetGroup(el, [this](const std::string& id, int64_t ch) { return GetCamera(id, ch); });
    group->LoopTime = 30;
    auto gid = JsonInt(el, "group_id");
    if (gid && *gid >= INT32_MIN && *gid <= INT32_MAX) group->GroupID = static_cast<int32_t>(*gid);
    mvDevGroupList.emplace_back(group->GroupName, group);
    group->TreeItem = FHooks.AddGroupRow ? FHooks.AddGroupRow(group, mvGroupRootItem) : nullptr;
    auto gidIt = el.find("group_id");
    // The id is handed on as received, or as null when absent, even if it did not fit GroupID.
    groups.push_back(CloudGroupObject(gidIt != el.end() ? *gidIt : TJson(nullptr), *group));
  }
  // Other keys of the private data are kept. The new list has to be in place before the message
  // below asks for the data to be stored.
  if (!mvPrivateData.is_object()) mvPrivateData = TJson::object();
  mvPrivateData["grouplist"] = std::move(groups);
  if (FHooks.GroupsRebuilt) FHooks.GroupsRebuilt();
  Post(kMsgSetPrivateData);
}

void TZRAccountModel::InitLoop(int mode, double loopSeconds) {
  const int n = std::clamp(mode, 1, 8);
  const int perGroup = n * n;
  // Fractions are cut, so 30.9 gives 30. Zero, negative, too large and NaN values all give 0,
  // which also keeps the cast defined.
  const int32_t loopTime = loopSeconds > 0 && loopSeconds < INT32_MAX ? static_cast<int32_t>(loopSeconds) : 0;
  mvGroupList.clear();
  // Cameras are counted and taken by one rule, so the last group is never empty.
  const int online = OnlineCount();
  auto addGroup = [&] {
    TZRGroup* g = NewGroup();
    TZRGroupAccess::SetScreenMode(*g, n);
    g->GroupName = "分组" + std::to_string(mvGroupList.size() + 1);
    g->LoopTime = loopTime;
    g->GroupID = -1;
    mvGroupList.emplace_back(g->GroupName, g);
    return g;
  };
  if (online > 0) {
    TZRGroup* current = addGroup();
    int k = 0;
    for (const auto& e : mvIDList) {
      TZRCamera* cam = e.camera;
      if (!IsOnline(*cam)) continue;
      // Only a camera with its own worker is tied to a tile here, but k counts the others too, so
      // tiles match places in the group. With 4 per group, the sixth camera (k = 5) gets tile 1.
      if (cam->IsPreConnect && cam->Device) {
        const int tile = k % perGroup;
        cam->Device->SetVideoIndex(tile);
        cam->Device->SetDD(FHooks.TileDecoder ? FHooks.TileDecoder(tile) : nullptr);
      }
      current->AddCamera(cam);
      ++k;
      // A new group starts only if more online cameras follow: with mode 2, 9 cameras make groups
      // of 4, 4 and 1, while 8 make just two.
      if (k % perGroup == 0 && k < online) current = addGroup();
    }
  }
  if (FHooks.StartRotation) FHooks.StartRotation();
}

}  // namespace tessel
