// accountmodel.h - TZRAccountModel, the account's device and group model.
//
// The model holds what the loaders build after sign-in: every camera channel
// in load order (mvIDList), the multi-channel devices (mvNVRList), the play
// groups (mvDevGroupList, mvGroupList), the private group file (mvPrivateData)
// and the private store's devices reached by address (mvIPDevData), together
// with the camera workers: an own worker for each of the first
// preConnectMax channels, and two pools of 64 pooled workers (index = tile).
// It owns every camera, device, group and worker object for its lifetime;
// lists only refer to them.
//
// The model knows nothing of windows: the side panel's rows, the workers'
// event wiring, the window messages that end each loading step and the group
// rotation are reached through TModelHooks, which the main window fills.
//
// Everything here runs on the UI thread, except GetNVR (any thread) and the
// two loading threads (TLoadDevData, TUpdateNotPreConnectDeviceStatus), which
// touch the model only inside synchronised steps on the UI thread.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jsonread.h"
#include "unitgroup.h"
#include "uithread.h"
#include "zrcamera.h"

class QTreeWidgetItem;
class TNexaCamera;
class TZRDecoderDisplay;

namespace tessel {

class TLoadDevData;
class TUpdateNotPreConnectDeviceStatus;

// Messages the loading steps post to the main window (LParam 0, WParam 0).
inline constexpr int kMsgBindAlarm = kWmUser + 101;
inline constexpr int kMsgDataLoadCompleted = kWmUser + 104;
inline constexpr int kMsgSetPrivateData = kWmUser + 107;

// Tiles, and so pooled workers per pool.
inline constexpr int kPoolSize = 64;
// Most channels one device may bring in; a larger count is refused as
// malformed rather than turned into that many cameras.
inline constexpr int64_t kMaxDeviceChannels = 256;
// Deepest nesting of groups the group file may carry.
inline constexpr int kMaxGroupDepth = 64;

// The window side of the model. Unset hooks do nothing (or, for the worker
// hooks, the default noted).
struct TModelHooks {
  // Makes a worker (default: a new TNexaCamera).
  std::function<std::unique_ptr<TNexaCamera>()> NewWorker;
  // Sets a worker's connect request (default: TNexaCamera::Connect).
  std::function<void(TNexaCamera* worker)> ConnectWorker;
  // Wires a new own / pooled worker's events to their handlers.
  std::function<void(TNexaCamera* worker)> WireOwnWorker;
  std::function<void(TNexaCamera* worker)> WirePooledWorker;

  // Row hooks return the row they made (or set the object's TreeItem).
  // Makes the row of a multi-channel device under parent; returns it.
  std::function<QTreeWidgetItem*(TZRNVR* nvr, QTreeWidgetItem* parent)> AddNVRRow;
  // Makes a camera's row under parent; returns it.
  std::function<QTreeWidgetItem*(TZRCamera* cam, QTreeWidgetItem* parent, bool isNVRCamera)> AddCameraRow;
  // Makes a group's row (and its camera rows) under parent; returns it.
  std::function<QTreeWidgetItem*(TZRGroup* group, QTreeWidgetItem* parent)> AddGroupRow;
  // Expands a row.
  std::function<void(QTreeWidgetItem* row)> ExpandRow;
  // Redraws a camera's row after its online state changed.
  std::function<void(QTreeWidgetItem* row, TZRCamera* cam)> UpdateItem;
  // The loading progress bar, 0 to 100.
  std::function<void(int percent)> Progress;

  // Posts a window message to the main window.
  std::function<void(int msg)> PostMessage;

  // The account's groups are built anew (the group file read, the cloud's
  // group list taken): before, the rows of the groups there were go; after,
  // whatever plays groups of the account (a tour, a group played alone)
  // follows the new groups of the same identifier.
  std::function<void()> GroupsRebuilding;
  std::function<void()> GroupsRebuilt;
  // Creates the rotation thread when none exists and starts it on mvGroupList.
  std::function<void()> StartRotation;
  // The decoder and display of a wall tile.
  std::function<TZRDecoderDisplay*(int tile)> TileDecoder;

  // Play buttons of camera and group rows (given to each object made).
  std::function<void(TZRCamera&)> CameraPlayClick;
  std::function<void(TZRGroup&)> GroupPlayClick;
};

struct TModelConfig {
  // Channels that get an own, pre-connected worker (setting preconnectmax).
  int PreConnectMax = 512;
  // The 9-character constant of the exclusively-bound password derivation.
  std::string DevicePasswordSalt = DefaultDevicePasswordSalt();
  // Where the device-list export file devlst.csv is written.
  std::filesystem::path ProgramFolder;
  // The built-in constant (a build setting).
  static std::string DefaultDevicePasswordSalt();
};

// One entry of the camera list: key = the device identifier.
struct TIDListEntry {
  std::string key;
  TZRCamera* camera = nullptr;
};

class TZRAccountModel {
 public:
  explicit TZRAccountModel(TModelConfig config, TModelHooks hooks = {});
  // Stops a running loading thread (serving its pending UI steps when
  // called on the UI thread), then frees workers, cameras and groups.
  ~TZRAccountModel();
  // Ends the loading thread and every worker while the lists still stand:
  // the workers' events are not handled any more and the cameras lose
  // their workers; no worker is made afterwards. For taking the windows
  // down before the model.
  void EndWorkers();
  TZRAccountModel(const TZRAccountModel&) = delete;
  TZRAccountModel& operator=(const TZRAccountModel&) = delete;

  TModelHooks& Hooks() { return FHooks; }
  const TModelConfig& Config() const { return FConfig; }
  void SetPreConnectMax(int v) { FConfig.PreConnectMax = v; }

  // ---- tree roots (the side panel sets them)
  QTreeWidgetItem* mvRootItem = nullptr;
  QTreeWidgetItem* mvGroupRootItem = nullptr;

  // ---- look-ups (exact, case-sensitive identifiers)
  TZRCamera* GetCamera(const std::string& id, int64_t channel) const;
  TZRNVR* GetNVR(const std::string& id) const;  // any thread
  std::string GetCameraName(const std::string& id) const;
  bool CheckIDIsPreconnect(const std::string& id) const;
  // Online channels: a pre-connected camera counts when its worker is
  // connected and the camera is online, any other when it is online (the
  // count on the device root row).
  int OnlineCount() const;
  // A camera of mvIDList counted by OnlineCount.
  static bool IsOnline(const TZRCamera& cam);
  const std::vector<TIDListEntry>& IDList() const { return mvIDList; }
  std::vector<std::pair<std::string, TZRNVR*>> NVRList() const;

  // ---- device loading (3 steps of the loading chain)
  // Makes the two pools of pooled workers, once; later calls keep them.
  void InitConnector();
  std::array<TNexaCamera*, kPoolSize>& Connector1() { return mvConnector1; }
  std::array<TNexaCamera*, kPoolSize>& Connector2() { return mvConnector2; }
  // Starts the device-list loader on the "data" object of the device-list
  // reply; it posts kMsgBindAlarm when done.
  void LoadDevData(const TJson& data);
  // Starts the status pass on the "data" array of a status reply; it posts
  // kMsgDataLoadCompleted when done.
  void UpdateNotPreConnectDeviceStatus(const TJson& data);
  // Marks every camera without an own worker online and redraws its row
  // (the status service's answer "309": no status to give).
  void UpdateDefaultCameraStatus();
  // Waits until the loading thread started last has finished (serving its
  // UI steps when called on the UI thread).
  void WaitLoaders();
  // Adds the devices reached by address listed in mvIPDevData's "ipList".
  void InitIPDevice();
  // Device-list export: set by a double click on the logo; stays set.
  void SetExportData(bool v) { mvExportData.store(v); }
  bool ExportData() const { return mvExportData.load(); }

  // Makes the TZRNVR of a multi-channel device from its first channel's
  // camera (whose Caption is still the device's name) and the device's
  // JSON object, lists it and has its row made under parent.
  QTreeWidgetItem* AddNVRItem(TZRCamera* pcam, const TJson& camjson, QTreeWidgetItem* parent);
  // Has a camera's row made, links a channel to its TZRNVR (the tag of
  // parent), then gives the camera an own worker while mvIDList holds
  // fewer than PreConnectMax entries.
  void AddCameraItem(TZRCamera* pcam, QTreeWidgetItem* parent, bool isNVRCamera);
  // Takes ownership of a camera made by a loader and appends it to mvIDList.
  TZRCamera* AppendCamera(const std::string& key, std::unique_ptr<TZRCamera> camera);
  // Takes ownership of a multi-channel device made elsewhere and lists it
  // (no row is made).
  TZRNVR* AddNVR(std::unique_ptr<TZRNVR> nvr);
  // A new own worker, wired as own workers are and kept by the model; null
  // when the worker hook makes none.
  TNexaCamera* NewOwnWorker();
  // The row's TZRNVR, when the row was made by AddNVRItem.
  TZRNVR* NVRForRow(QTreeWidgetItem* row) const;
  void ClearIDList();

  // ---- groups
  // Replaces mvPrivateData with the parsed text; on a parse error (or text
  // that is not one JSON object) traces it and keeps mvPrivateData.
  bool SetPrivateDataText(const std::string& text);
  std::string PrivateDataText() const;
  // Builds the groups from mvPrivateData's "grouplist", in place of those
  // there were.
  void InitPrivateGroup();
  // One group object of the file and its nested groups under pparent.
  TZRGroup* AddPrivateGroup(const TJson& ljson, QTreeWidgetItem* pparent);
  // Builds the groups from the cloud's group-list reply in place of those
  // there were, stores them as mvPrivateData's "grouplist" and posts
  // kMsgSetPrivateData.
  void InitGroup(const TJson& ljson);
  // Automatic groups of the online cameras for the plain loop: mode tiles
  // per side, loopSeconds per group; then starts the rotation.
  void InitLoop(int mode, double loopSeconds);
  // Makes a group object owned by the model.
  TZRGroup* NewGroup();

  // The account's folder in object storage: the last 8 characters of the
  // access token (all of a shorter one), less a leading "-".
  static std::string PrivateDataFolderFor(const std::string& token);
  // The group file's object key: "tessel/" + mvPrivateDataFile + "/group3.json".
  std::string GroupFileKey() const;

  // ---- state the main window and the side panel share
  std::vector<TIDListEntry> mvIDList;
  std::vector<std::pair<std::string, TZRGroup*>> mvDevGroupList;  // the account's groups
  std::vector<std::pair<std::string, TZRGroup*>> mvGroupList;     // the rotation's groups
  // Held while the rotation thread reads mvGroupList and while the UI thread
  // changes it under a running rotation.
  std::mutex& GroupListLock() const { return FGroupListLock; }
  TJson mvPrivateData = TJson::object();
  std::string mvPrivateDataFile;
  TJson mvIPDevData = TJson::object();

 private:
  friend class TLoadDevData;
  friend class TUpdateNotPreConnectDeviceStatus;

  std::unique_ptr<TNexaCamera> MakeWorker();
  void Post(int msg);
  void Progress(int percent);
  TZRGroup* AddPrivateGroupAt(const TJson& ljson, QTreeWidgetItem* pparent, int depth);
  // Stops the loading thread that runs, if any.
  void StopLoader();
  void StartLoader(std::function<void(const std::atomic<bool>& cancel)> body);

  TModelConfig FConfig;
  TModelHooks FHooks;
  std::atomic<bool> mvExportData{false};

  mutable std::mutex FNVRLock;  // mvNVRList: GetNVR runs on worker threads
  mutable std::mutex FGroupListLock;
  std::vector<std::pair<std::string, TZRNVR*>> mvNVRList;
  std::vector<std::pair<QTreeWidgetItem*, TZRNVR*>> FNVRRows;

  // Owned objects. Declared before the workers, so the workers (whose
  // threads read their cameras) end first.
  std::vector<std::unique_ptr<TZRCamera>> FCameraObjects;
  std::vector<std::unique_ptr<TZRNVR>> FNVRObjects;
  std::vector<std::unique_ptr<TZRGroup>> FGroupObjects;
  std::vector<std::unique_ptr<TNexaCamera>> FWorkers;
  std::array<TNexaCamera*, kPoolSize> mvConnector1{};
  std::array<TNexaCamera*, kPoolSize> mvConnector2{};
  bool FWorkersEnded = false;  // EndWorkers has run

  // The loading thread (at most one runs at a time).
  struct Loader;
  std::unique_ptr<Loader> FLoader;
};

}  // namespace tessel
