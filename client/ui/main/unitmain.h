// unitmain.h - TfrmMain, the client's main window.
//
// The window hosts the side panel over its whole client area and lays the
// wall over the panel's video area: pnlAll with the tile container pnlCon,
// which holds all 64 tiles (mvVideo) from start to end, each with its decoder
// and display thread (mvFDD). A layout of N x N tiles shows the first N x N
// tiles and hides the rest.
//
// Besides the wall, the window owns the cloud client (mvOriel), the camera
// and recorder lists with their look-ups, and receives the window messages of
// the loading chain (kWmUser + 100 ... + 107, posted with PostWindowMessage).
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
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "optionsettings.h"
#include "sidepanel.h"
#include "uithread.h"
#include "unitorielapi.h"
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
  // Makes the side panel (the stand-in area unless replaced).
  std::function<std::unique_ptr<TSidePanel>(QWidget* parent)> makeSidePanel;

  // The running program's values; option.ini in the program's folder.
  static TMainWindowConfig Defaults(std::vector<std::string> args);
};

// One entry of the camera list: key = device identifier.
struct TIDEntry {
  std::string key;
  TZRCamera* camera = nullptr;
};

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

  // ---- camera and recorder lists (filled by the loaders; owned here)
  TZRCamera* AddCamera(const std::string& key, std::unique_ptr<TZRCamera> camera);
  TZRNVR* AddNVR(std::unique_ptr<TZRNVR> nvr);
  const std::vector<TIDEntry>& IDList() const { return mvIDList; }

  // ---- wall
  void SetScreen(int mode);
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
  int Mode() const { return mvMode.load(); }
  int Selected() const { return mvSelected; }
  bool WillClose() const { return mvWillClose; }
  const std::string& Caption() const { return mvCaption; }
  const std::string& LogoFile() const { return mvLogoFile; }
  const std::string& RootCaption() const { return mvRootCaption; }
  int PreConnectMax() const { return mvPreConnectMax; }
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
  std::array<TNexaCamera*, kTileCount>& Connector1() { return mvConnector1; }
  std::array<TNexaCamera*, kTileCount>& Connector2() { return mvConnector2; }
  // The running group rotation, null when none runs.
  TZRDisplayVideo* GroupDisplay() const { return mvGroupDisplay; }
  void SetGroupDisplay(TZRDisplayVideo* rotation) { mvGroupDisplay = rotation; }
  bool ExportData() const { return mvExportData; }
  void SetExportData(bool v) { mvExportData = v; }
  nlohmann::json& PrivateData() { return mvPrivateData; }
  nlohmann::json& IPDevData() { return mvIPDevData; }
  std::string& PrivateDataFile() { return mvPrivateDataFile; }

  // The pop-up window opened by a tile's double click; it shows the camera
  // modally with its own worker (set by the pop-up window once it exists).
  std::function<void(TZRCamera* camera)> OnShowPopupVideo;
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
  void LayoutClientArea();
  void SetWallGeometry(const QRect& rect);
  bool TileHasCamera(int i) const;

  TMainWindowConfig FConfig;
  OptionSettings FSettings;
  bool FShown = false;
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

  // Fields.
  std::unique_ptr<TOrielAPI> mvOriel;
  std::vector<RememberedUser> mvUserList;
  std::vector<std::pair<std::string, TZRGroup*>> mvGroupList;     // a running rotation's groups
  std::vector<std::pair<std::string, TZRGroup*>> mvDevGroupList;  // the cloud groups
  std::array<TVideoCtrl*, kTileCount> mvVideo{};
  std::array<std::unique_ptr<TZRDecoderDisplay>, kTileCount> mvFDD;
  // The two pools of pooled workers; made when the device list arrives.
  std::array<TNexaCamera*, kTileCount> mvConnector1{};
  std::array<TNexaCamera*, kTileCount> mvConnector2{};
  TZRDisplayVideo* mvGroupDisplay = nullptr;  // the group rotation, null when none runs
  std::vector<TIDEntry> mvIDList;
  std::atomic<int> mvMode{0};
  int mvSelected = 0;
  std::string mvCaption;
  std::string mvLogoFile;
  std::string mvRootCaption;
  bool mvWillClose = false;
  int mvPreConnectMax = 512;
  int mvMaxScreen = 6;
  std::atomic<int> mvDebug{0};
  std::string mvCheckUpdateURL;
  bool mvExportData = false;
  mutable std::mutex FNVRLock;  // guards mvNVRList: GetNVR runs on worker threads
  std::vector<std::pair<std::string, TZRNVR*>> mvNVRList;
  nlohmann::json mvPrivateData = nlohmann::json::object();
  std::string mvPrivateDataFile;
  nlohmann::json mvIPDevData = nlohmann::json::object();

  // Owners of the camera and recorder objects (never freed while the program runs).
  std::vector<std::unique_ptr<TZRCamera>> FCameraObjects;
  std::vector<std::unique_ptr<TZRNVR>> FNVRObjects;
};

// The global instance (the program's one main window; null until made).
extern TfrmMain* frmMain;

// A Windows virtual-key code for a Qt key (as traced by the key handlers).
int VirtualKeyCode(int qtKey);

}  // namespace tessel
