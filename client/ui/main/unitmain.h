// unitmain.h - TfrmMain, the client's main window.
//
// The window hosts the side panel over its whole client area and lays the
// wall over the panel's video area: pnlAll with the tile container pnlCon,
// which holds all 64 tiles (mvVideo) from start to end, each with its decoder
// and display thread (mvFDD). A layout of N x N tiles shows the first N x N
// tiles and hides the rest.
//
// Besides the wall, the window owns the cloud client (mvOriel) and the
// account model (TZRAccountModel: the camera and recorder lists with their
// look-ups, the play groups, the private group file, the own and pooled
// workers and the loading threads), receives the window messages of the
// loading chain (kWmUser + 100 ... + 107, posted with PostWindowMessage) and
// holds the group rotation (mvGroupDisplay) of the plain loop, the group loop
// and a group played alone.
//
// Start-up: construction makes the tiles, decoders and the cloud client
// (FormCreate); the first show reads the settings and either signs in at
// once or shows the sign-in box (FormShow). Closing ends the process at once,
// unless the side panel's plain loop runs: then the loop is stopped first and
// the window closes itself once the tiles have been repainted.
//
// Everything here runs on the UI thread, except GetNVR and the state the
// camera workers read (mvMode, mvDebug, the option items), which are safe to
// read from any thread.
#pragma once

#include <QMainWindow>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "accountmodel.h"
#include "livewatch.h"
#include "optionsettings.h"
#include "sidepanel.h"
#include "uithread.h"
#include "unitAddDevice.h"
#include "unitorielapi.h"
#include "unitoss.h"
#include "videoctrl.h"
#include "wallgeometry.h"
#include "zrcamera.h"

class QAction;
class QFrame;
class QMenu;
class QTimer;
class TNexaCamera;
class TZRDecoderDisplay;
class TZRDisplayVideo;
class TZRGroup;

namespace tessel {

// The main window's messages (WParam as noted; LParam 0).
inline constexpr int WM_GETDEVLIST = kWmUser + 100;
inline constexpr int WM_BINDALARM = kWmUser + 101;
inline constexpr int WM_REFRESHVIDEO = kWmUser + 102;  // tile number from 1, 0 for all
inline constexpr int WM_GETDEVSTATUS = kWmUser + 103;
inline constexpr int WM_DATALOADCOMPLETED = kWmUser + 104;
inline constexpr int WM_GETCAMERAINFO = kWmUser + 105;  // device_id of the device added
inline constexpr int WM_GETGROUPLIST = kWmUser + 106;
inline constexpr int WM_SETPRIVATEDATA = kWmUser + 107;

// The window's built-in title, shown until the settings give the product's.
inline constexpr char kDefaultCaption[] = "朔屿视频监控平台";

class TfrmMain;

struct TMainWindowConfig {
  // The program's folder: logo_bg.bmp, the logo file, channelListForTSL.json.
  std::filesystem::path programFolder;
  // Where option.ini lives and the built-in values.
  SettingsConfig settings;
  // The cloud services.
  OrielConfig oriel;
  // Command-line arguments, without the program's own name.
  std::vector<std::string> args;
  // Ends the process (the running program's KillSelf unless replaced).
  std::function<void()> killSelf;
  // Ends another process by executable name and identifier.
  std::function<int(const std::string& exeName, pid_t pid)> killTask;
  // The running program's file name.
  std::string exeName;
  // The version text of the caption.
  std::function<std::string()> appVersion;
  // Makes the side panel (a plain TSidePanelArea unless replaced; the
  // program's is TfrmUI, see BuildProgram). Called while
  // the window is being built: the panel may keep the window but must not
  // use it before the window is shown.
  std::function<std::unique_ptr<TSidePanel>(TfrmMain& window, QWidget* parent)> makeSidePanel;
  // Every message box of the window and its side panel (modal information
  // box unless replaced) and the yes/no question (modal).
  std::function<void(const QString& text)> showMessage;
  std::function<bool(const QString& text)> confirm;
  // Makes a camera worker (a new TNexaCamera unless replaced).
  std::function<std::unique_ptr<TNexaCamera>()> newWorker;
  // Reads and writes the account's group file in object storage; the result
  // comes back on the UI thread (code 0 = success). Unset: object storage
  // through the storage client with ossConfig.
  std::function<void(const std::string& key, bool download, const std::string& content,
                     std::function<void(int code, const std::string& content)> done)>
      groupFileTransfer;
  // The object storage of the group file (and, once the program sets it as
  // the shared one, of the alarm pictures).
  OssConfig ossConfig;

  // The running program's values; option.ini in the program's folder.
  static TMainWindowConfig Defaults(std::vector<std::string> args);
};

// One entry of the camera list: key = device identifier.
using TIDEntry = TIDListEntry;

class TfrmMain : public QMainWindow {
 public:
  explicit TfrmMain(TMainWindowConfig config);
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // ---- start-up and end
  void FormShow();
  // The close request: false when the close is refused (loop stopping first).
  bool FormCloseQuery();
  // Ends the own process.
  void KillSelf();

  // ---- look-ups
  TZRCamera* GetCamera(const std::string& orielid, int channel) const;
  TZRNVR* GetNVR(const std::string& id) const;  // any thread
  std::string GetCameraName(const std::string& orielid) const;
  int GetAllOnlineCamera() const;
  bool CheckIDIsPreconnect(const std::string& id) const;
  int GetCanUseIndex() const;
  // The shown tile the camera is on: its decoder shows the camera, or its
  // tip keeps it (asleep, at the relay limit); -1 when none.
  int TileOf(const TZRCamera* camera) const;

  // ---- camera and recorder lists (the account model's; filled by its loaders)
  TZRCamera* AddCamera(const std::string& key, std::unique_ptr<TZRCamera> camera);
  TZRNVR* AddNVR(std::unique_ptr<TZRNVR> nvr);
  const std::vector<TIDEntry>& IDList() const { return FModel->mvIDList; }
  TZRAccountModel& Model() const { return *FModel; }

  // ---- wall
  void SetScreen(int mode);
  // A layout change that changes the stream the tiles play (a worker opens
  // the main stream while the wall shows 2 x 2 tiles with the full-HD option
  // on, else the sub stream): every tile's stream is closed and the wall is
  // laid out; the tiles it shows keep their cameras, whose streams open
  // again (now with the layout's stream), and the hidden ones are emptied.
  // A closed stream leaves no picture on its tile.
  void SetScreenReopening(int mode);
  void PlaceWall();
  void pnlConResize();
  void pnlVideo1Click(TVideoCtrl* sender);
  void pnlVideo1DblClick(TVideoCtrl* sender);
  void WMRefreshVideo(qintptr wParam);
  void tmrRefreshVideoTimer();
  void miFullscreenClick();
  bool IsFullScreen() const { return FFullScreen; }
  void pmOptionsPopup();
  void FormKeyDown(int key);

  // ---- loading chain messages (the cloud reply handler posts them)
  void WMGetDevList();
  void WMBindAlarm();
  void WMGetDevStatus();
  void WMDataLoadCompleted();
  void WMGetCameraInfo(qintptr deviceId);
  void WMGetGroupList();
  void WMSetPrivateData();

  // ---- state other parts read and set
  TSidePanel& SidePanel() const { return *FSidePanel; }
  TOrielAPI& Oriel() const { return *mvOriel; }
  TVideoCtrl* Video(int i) const { return mvVideo.at(i); }
  TZRDecoderDisplay* FDD(int i) const { return mvFDD.at(i).get(); }
  // Whether the tiles' cameras are live (tiles 0 to 63 in order).
  TLiveWatch& LiveWatch() const { return *FLiveWatch; }
  int Mode() const { return mvMode.load(); }
  int Selected() const { return mvSelected; }
  bool WillClose() const { return mvWillClose; }
  const std::string& Caption() const { return mvCaption; }
  const std::string& LogoFile() const { return mvLogoFile; }
  const std::string& RootCaption() const { return mvRootCaption; }
  int PreConnectMax() const { return FModel->Config().PreConnectMax; }
  int MaxScreen() const { return mvMaxScreen; }
  void SetMaxScreen(int v) { mvMaxScreen = v; }
  int Debug() const { return mvDebug.load(); }
  const std::string& CheckUpdateURL() const { return mvCheckUpdateURL; }
  const std::vector<RememberedUser>& UserList() const { return mvUserList; }
  QWidget* pnlAll() const { return FpnlAll; }
  QFrame* pnlCon() const { return FpnlCon; }
  QMenu* pmOptions() const { return FpmOptions; }
  QAction* miFullscreen() const { return FmiFullscreen; }
  QTimer* tmrRefreshVideo() const { return FtmrRefreshVideo; }
  const TMainWindowConfig& Config() const { return FConfig; }
  // The two pools of pooled workers (index = tile); filled when the device
  // list arrives, null before.
  std::array<TNexaCamera*, kTileCount>& Connector1() { return FModel->Connector1(); }
  std::array<TNexaCamera*, kTileCount>& Connector2() { return FModel->Connector2(); }
  // The running group rotation, null when none runs.
  TZRDisplayVideo* GroupDisplay() const { return mvGroupDisplay; }
  bool ExportData() const { return FModel->ExportData(); }
  void SetExportData(bool v) { FModel->SetExportData(v); }
  TJson& PrivateData() { return FModel->mvPrivateData; }
  TJson& IPDevData() { return FModel->mvIPDevData; }
  std::string& PrivateDataFile() { return FModel->mvPrivateDataFile; }

  // ---- cloud replies (the cloud client's response handler)
  void OnOrielAPIResponse(const std::string& body, int status, const std::string& command);
  void InitOnlineDev(const nlohmann::json& data);
  void UpdateNotPreconnectStatus(const nlohmann::json& reply);
  // The channels of the device added listed in reply (the cloud's camera
  // list), with what the add sent.
  void AddSingleDevice(const nlohmann::json& reply, const TDeviceRequest& added);
  void OnGroupFileDownloaded(int code, const std::string& content);
  void OnGroupFileUploaded(int code);
  // The group file's object key.
  std::string GroupFileKey() const { return FModel->GroupFileKey(); }
  // Reads or writes the group file (the configured transfer, else object
  // storage); done runs once on the UI thread with the result code.
  void TransferGroupFile(bool download, const std::string& content,
                         std::function<void(int code, const std::string& content)> done);
  // Shows a message box / asks yes or no, through the configured hooks.
  void ShowMessage(const QString& text);
  bool Confirm(const QString& text);

  // ---- placing a camera: the play button of its device-tree row
  void OnVideoPlayClick(TZRCamera& camera);
  // Whether a plain loop runs or a rotation exists (placing is refused).
  bool LoopRunning() const;
  // Closes a worker's open stream and waits at least minMs, and until the
  // worker has carried the close out (at most a second), serving the event
  // queue meanwhile: the worker may first wait for this thread to take an
  // earlier event of its. Nothing when the stream is not open.
  //
  // The worker carries a later open of its own out after the close in any
  // case, but its callers hand the camera on, and that still needs the close
  // done: the pop-up window may show the camera with a worker of its own on
  // the same device connection, whose open of the same channel and stream a
  // close arriving later would end on the device; the close empties the
  // buffer of the decoder bound to the worker when it is carried out, not
  // the one bound when it was asked for; and its OnCloseStream handler reads
  // the worker's camera and tile when it runs, so it must run before they
  // are bound again.
  void CloseStreamAndWait(TNexaCamera* worker, int minMs);

  // ---- workers: the pools of the wall and the own workers of cameras
  void InitConnector() { FModel->InitConnector(); }
  TNexaCamera* NewOwnWorker() { return FModel->NewOwnWorker(); }
  // Closes the stream shown in each tile and empties the tile; traceOSD
  // traces each closed worker's title; disconnect also disconnects workers
  // of cameras that are not pre-connected.
  void EmptyTiles(bool traceOSD, bool disconnectBorrowed);
  // The snapshot and listen buttons are usable exactly when the selected
  // tile shows a camera: called whenever a tile's camera changes.
  void UpdateSelectionButtons();
  // The option settings (the option items write through them).
  const OptionSettings& Settings() const { return FSettings; }
  void SetRootCaption(const std::string& v) { mvRootCaption = v; }
  void SetPreConnectMax(int v) { FModel->SetPreConnectMax(v); }
  std::vector<std::pair<std::string, TZRNVR*>> NVRList() const { return FModel->NVRList(); }
  std::vector<std::pair<std::string, TZRGroup*>>& GroupList() { return FModel->mvGroupList; }
  std::vector<std::pair<std::string, TZRGroup*>>& DevGroupList() { return FModel->mvDevGroupList; }
  void RemoveIDEntries(const std::string& key);
  // Every channel of the device, and the worker each one has, signs in with
  // password from now on.
  void SetDevicePassword(const std::string& id, const std::string& password);
  // The camera list grew or shrank: the root row's count and the search
  // list follow it.
  void DeviceListChanged();

  // ---- loops and the group rotation (unitmain_loop.cpp)
  // The plain loop: automatic groups of the online cameras, mode tiles per
  // side, loopSeconds each, then the rotation starts; the number of groups.
  int InitLoop(int mode, double loopSeconds);
  // Ends a rotation for good: the thread ends, both slots close and
  // disconnect, the play-group list empties, every tile is emptied and
  // repainted. Nothing without a rotation.
  void UninitLoop();
  // Paging: the next or the previous group at once (a rotation exists).
  void SetNextPrev(bool prev);
  // Makes the rotation when none exists and starts it on the play-group list.
  void StartRotation();
  // The group loop: the tiles are emptied, the chosen groups become the
  // play-group list with the loop time, and the rotation starts.
  void StartGroupLoop(const std::vector<TZRGroup*>& groups, int loopSeconds);
  // The play button of a group's row.
  void GroupPlayClick(TZRGroup& group);
  // Groups deleted from the account leave a running rotation at once (the
  // wall moves on from one it shows). The number of the rotation's groups
  // left; when that is none nothing changes here, and the caller ends the
  // rotation as its stop button does.
  int DropFromRotation(const std::vector<TZRGroup*>& gone);
  // The account's groups were built anew (the group file read, the cloud's
  // group list taken): a running rotation's groups of the account give way
  // to the new groups of the same identifier, and leave it when there is
  // none (the wall moves on from one it shows); a group played alone plays
  // on as the new group, or ends as its own button ends it; the plain
  // loop's automatic groups stay. The number of the rotation's groups left;
  // when that is none nothing else changes here, and the caller ends a tour
  // as its stop button does.
  int FollowRebuiltGroups();
  // Library-loop mode: no group; the rotation is made and started.
  int InitLibraryLoop(const std::string& ljsonstr, int splitMode);
  // The pop-up window's camera while it is visible (null when hidden); set
  // by the pop-up window's owner, read by the rotation thread.
  void SetPopupCamera(TZRCamera* camera);
  TZRCamera* PopupCamera() const { return FPopupCamera.load(); }
  // The camera the pop-up window showed last.
  TZRCamera* PopupLastCamera() const { return FPopupLast; }
  // The pop-up window and the wall, called by the pop-up window's owner
  // around every modal showing (a tile's double click, an alarm, the alarm
  // list). Opening: a running rotation pauses, and the camera's stream on the
  // wall closes (its tile keeps the camera). Switching the open window to
  // another camera (switchWindow does it): that camera's wall stream closes
  // first, and the camera shown before goes back to its tile afterwards.
  // Closed: the camera shown last goes back to its tile (in a rotation, to
  // its tile of the group on the wall), and a paused rotation goes on.
  void PopupOpening(TZRCamera* camera);
  void PopupSwitching(TZRCamera* camera, const std::function<void()>& switchWindow);
  void PopupClosed();
  // A rotation runs and the pop-up switches devices: the current group's
  // first camera with oldId goes back to its tile with stream; the one with
  // newId leaves its tile.
  void RotationGiveBack(const std::string& oldId, int stream);
  void RotationTake(const std::string& newId);
  // The cameras of the group on the wall (empty without a rotation).
  std::vector<TZRCamera*> CurrentGroupCameras() const;
  // The group is on the wall: played alone, or the rotation's group shown
  // now (a group of the account, by its identifier).
  bool GroupOnWall(const TZRGroup& group) const;

  // Dialogs and parts built elsewhere, reached through these hooks; an unset
  // hook does nothing.
  struct TDialogHooks {
    // The add-group dialog: hide its loading overlay; close it; visible.
    std::function<void()> addGroupHideLoading, addGroupClose;
    std::function<bool()> addGroupVisible;
    // The add/edit device dialog: the request it sent under a tag (what the
    // operator asked about, as sent; none when it sent no such request), the
    // number the cloud gave the device an add adds, and the end of a request
    // (the dialog forgets it; while the dialog waits for it, its overlay
    // goes and, with close, the dialog closes).
    std::function<std::optional<TDeviceRequest>(uint64_t tag)> deviceRequest;
    std::function<void(uint64_t tag, uint32_t deviceId)> deviceAdded;
    std::function<void(uint64_t tag, bool close)> deviceRequestEnded;
    // The group manager dialog: hide its overlay and refresh its tree.
    std::function<void()> groupManagerRefresh;
    // The device control pane of the pop-up window: the alarm list reply.
    std::function<void(const nlohmann::json& reply)> updateMessage;
    // The alarm list request ended without a page: the device has no
    // messages (the cloud knows no message node for it; noMessages), or it
    // failed.
    std::function<void(bool noMessages)> messageListEnded;
    // The broadcast dialog, made when loading completes.
    std::function<void()> createBroadcast;
  } Dialogs;

  // Connects the alarm push (BINDALARM answered).
  std::function<void()> OnConnectAlarm;
  // Gives the alarm notification its start position (the tool bar's height)
  // when the window is shown.
  std::function<void(int startY)> SetPopupStartY;
  // Gives a new worker the pop-up window's handlers of the record list and
  // playback progress, and for own workers also of the face store and face
  // count (set by the pop-up window's owner before any worker is made).
  std::function<void(TNexaCamera* worker, bool own)> WirePopupEvents;
  // Runs first when the window is taken down (tests; the program never
  // ends that way): the parts made around the window go before it.
  std::function<void()> OnTakeDown;

  // The pop-up window opened by a tile's double click; it shows the camera
  // modally with its own worker (set by the pop-up window once it exists).
  std::function<void(TZRCamera* camera)> OnShowPopupVideo;
  // The pop-up window's tile shows the server-limit tip, or the sleep tip,
  // for the camera its decoder showed; a stream that feeds the window's
  // decoder opened (set by the pop-up window).
  std::function<void(TZRCamera* camera)> OnPopupServerLimited;
  std::function<void(TZRCamera* camera)> OnPopupHibernate;
  std::function<void(TZRCamera* camera)> OnPopupStreamOpened;
  // The decoder of the pop-up window while it is visible, else null.
  std::function<TZRDecoderDisplay*()> PopupDecoder;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void FormCreate();
  void FillNexaHost();
  void StartLibraryLoop(const std::string& channelList, int split);
  void MakeModel();
  TZRDisplayVideo* MakeRotation();
  void OnPrivateStoreReply();
  void OnRequestReplaced(const TOrielRequest& request);
  void PlaceAgain(const TOrielRequest& request);
  // A step of the loading chain after the device list failed: the chain
  // goes on without what it could not learn.
  void ContinueAfterFailedStep(const std::string& command);
  // The rows of cameras without a worker of their own show that their state
  // is not known (none was learned from the status service).
  void ShowStatesUnknown(size_t fromEntry);
  void LayoutClientArea();
  void SetWallGeometry(const QRect& rect);
  bool TileHasCamera(int i) const;
  // Tile t becomes the one selected tile: the red frame, the workers' marks
  // (through the rotation while one runs) and the buttons that act on it.
  void SelectTile(int t);
  // tag: the answered request's (TOrielAPI::AnsweredTag).
  void ShowFailure(const std::string& command, int status, const nlohmann::json& reply, uint64_t tag);
  // A camera the pop-up window shows: the wall tile that keeps it (-1 when
  // none) and the worker it was reached through there.
  struct TPopupLoan {
    TZRCamera* camera = nullptr;
    int tile = -1;
    TNexaCamera* worker = nullptr;
  };
  TPopupLoan LendToPopup(TZRCamera* camera);
  void GiveBackFromPopup(const TPopupLoan& loan);
  void HandleSuccess(const std::string& command, const std::string& body, const nlohmann::json& reply, uint64_t tag);
  void EndDeviceRequest(uint64_t tag, bool close);

  TMainWindowConfig FConfig;
  OptionSettings FSettings;
  bool FShown = false;
  bool FTakingDown = false;
  bool FFullScreen = false;
  bool FWallPlaced = false;

  // Controls.
  QWidget* FClientArea = nullptr;
  QWidget* FireMonkeyContainer1 = nullptr;
  std::unique_ptr<TSidePanel> FSidePanel;
  QWidget* FpnlAll = nullptr;
  QFrame* FpnlCon = nullptr;
  QMenu* FpmOptions = nullptr;
  QAction* FmiFullscreen = nullptr;
  QTimer* FtmrRefreshVideo = nullptr;
  TLiveWatch* FLiveWatch = nullptr;

  // Fields.
  std::unique_ptr<TOrielAPI> mvOriel;
  std::vector<RememberedUser> mvUserList;
  std::array<TVideoCtrl*, kTileCount> mvVideo{};
  std::array<std::unique_ptr<TZRDecoderDisplay>, kTileCount> mvFDD;
  // The account model: mvIDList, mvNVRList, mvGroupList, mvDevGroupList,
  // mvPrivateData, mvPrivateDataFile, mvIPDevData, the own workers and the
  // two pools mvConnector1 and mvConnector2 (made when the device list arrives).
  std::unique_ptr<TZRAccountModel> FModel;
  TZRDisplayVideo* mvGroupDisplay = nullptr;  // the group rotation, null when none runs
  // The operator's layout when the rotation was made, given back when it
  // ends (its groups lay the wall out their own way); 0 for none.
  int FRotationLayout = 0;
  std::atomic<TZRCamera*> FPopupCamera{nullptr};
  TZRCamera* FPopupLast = nullptr;
  TPopupLoan FPopupLoan;
  bool FPopupPausedRotation = false;
  // The loading chain's private-store request is out; the group-list
  // request (the cloud client has one request slot) and the groups of the
  // downloaded group file (they may name devices reached by address) wait
  // for its reply.
  bool FPrivateStorePending = false;
  bool FGroupListWaiting = false;
  bool FGroupFileWaiting = false;
  // Requests that a newer request replaced in the cloud client's slot before
  // they were sent: placed again, one per reply, after the one that
  // replaced them (the loading chain's are made anew, the operator's go as
  // they were).
  std::vector<TOrielRequest> FReplaced;
  // Devices the cloud added whose camera list is still to be asked for:
  // the device's cloud number and the tag of the device dialog's add.
  std::map<uint32_t, uint64_t> FAddsAwaitingCameras;
  // The data-loaded step has run (it runs once per sign-in).
  bool FDataLoaded = false;
  std::atomic<int> mvMode{0};
  int mvSelected = 0;
  std::string mvCaption;
  std::string mvLogoFile;
  std::string mvRootCaption;
  bool mvWillClose = false;
  int mvMaxScreen = 6;
  std::atomic<int> mvDebug{0};
  std::string mvCheckUpdateURL;
};

// The account's folder in object storage from the access token: its last 8
// characters (all of a shorter token), less a leading "-".
std::string PrivateDataFolder(const std::string& token);

// The global instance (the program's one main window; null until made).
extern TfrmMain* frmMain;

// A Windows virtual-key code for a Qt key (as traced by the key handlers).
int VirtualKeyCode(int qtKey);

}  // namespace tessel
