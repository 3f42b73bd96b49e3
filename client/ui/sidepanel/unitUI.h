// unitUI.h - TfrmUI, the side panel hosted over the main window's client area.
//
// The panel carries everything around the wall: the banner with the options
// menu, the sign-in box, the loading progress box, the left panel with the
// device tree, the group tree and the PTZ pad, and the tool bar under the
// wall with the layout buttons. The main window lays its wall over the
// panel's container (pnlcContainer) once the device list has loaded.
//
// Tree rows are QTreeWidgetItem objects whose look is a row widget
// (TTreeRow, treerow.h) holding named elements; a row's kind gives its
// style, which names the elements it has; its tag is the camera, recorder
// or group it shows.
//
// The camera workers report through the OnCamera... handlers (wired by
// WireWorker); each redraws the camera's rows, its tile's overlays and the
// online count on the device root row.
//
// The class is defined over several files, one a concern: unitUI.cpp makes
// and lays out the form; unitUI_pictures.cpp, unitUI_signin.cpp,
// unitUI_rows.cpp, unitUI_events.cpp and unitUI_operations.cpp hold the
// rest; the private members below are grouped by file.
//
// Everything here runs on the UI thread, except OptionChecked and ListenOn,
// which camera workers read from their own threads.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jsonread.h"
#include "ptzpad.h"
#include "sidepanel.h"
#include "treerow.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QCompleter;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TZRDecoderDisplay;
class TZRGroup;

namespace tessel {

class TfrmMain;

// What the device dialog is shown with.
struct TDeviceDialogRequest {
  bool add = true;
  std::string id, desc, pwd;
  uint32_t deviceId = 0;
  uint32_t cameraId = 0;
};

class TfrmUI : public QWidget, public TSidePanel {
 public:
  TfrmUI(TfrmMain& main, QWidget* parent);
  ~TfrmUI() override;

  // ---- TSidePanel
  QWidget* Form() override { return this; }
  double LeftPanelWidth() const override;
  double SplitterWidth() const override;
  double BannerHeight() const override;
  double ToolbarHeight() const override;
  void ApplyStartSettings(const StartSettings& settings) override;
  bool AutoLoginReady() const override;
  void Login() override { btnLoginClick(); }
  void ShowLoginBox() override;
  void SetTitle(const QString& title) override;
  void SetLogo(const QImage& logo) override;
  bool OptionChecked(OptionItem item) const override;
  void SetScreenMode(int lmode) override;
  void SetMaxScreenButton(int lmode) override;
  void SetSnapAudioEnabled(bool enabled) override;
  void HideSnapshotPopup() override;
  void MakeSelected(TZRCamera* cam) override;
  void ContainerResize() override { pnlcContainerResize(); }
  void FocusDeviceTree() override;
  bool PlainLoopRunning() const override { return FLoopTag == 1; }
  void ClickLoop() override { btnLoopClick(); }
  void ShowDataArea() override;
  SignInRecord SignInBox() const override;
  void LoginFailed() override;
  void ShowProgressBox() override;
  void SetProgressTitle(const QString& title) override;
  void SetProgress(int percent) override;
  void SetDevLoading(bool shown) override;
  void SetGroupLoading(bool shown) override;
  void UpdateDefaultCameraStatus() override;
  void UpdateItem(TZRCamera* cam) override;
  void ShowStateUnknown(TZRCamera* cam) override;
  void ShowReconnecting(TZRCamera* cam, bool on) override;
  void DataLoaded(int devCount, const std::vector<std::string>& captions) override;
  QTreeWidgetItem* AddNVRItem(TZRNVR* nvr) override;
  void AddCameraItem(TZRCamera* pcam, QTreeWidgetItem* pParent, bool isNVRCamera) override;
  TZRCamera* SelectedDeviceTag() const override;
  void RemoveSelectedDeviceRow() override;
  void SelectDeviceBeingDeleted() override;
  TZRCamera* RenameDeviceRow(const std::string& id, uint32_t cameraId, const std::string& name) override;
  std::string SelectedGroupName() const override;
  void RemoveSelectedGroupRow() override;
  bool ListenOn() const override { return FAudioTag.load() == 1; }
  void WireWorker(TNexaCamera* worker) override;
  void UpdateNVRStatus(TZRNVR* pNvr) override;
  QTreeWidgetItem* DeviceRootItem() const override { return mvRootItem; }
  QTreeWidgetItem* GroupRootItem() const override { return mvGroupRootItem; }
  void SetGroupPlayPicture(TZRGroup* group, bool playing) override;
  void SetCameraPlayPicture(TZRCamera* cam, bool playing) override;
  void SetLoopButtonsEnabled(bool enabled) override;

  // ---- group rows
  // A group's row under lparent (the group root when null) with one row per
  // camera of the group; the group's and the cameras' rows are recorded.
  QTreeWidgetItem* AddGroupItem(TZRGroup* group, QTreeWidgetItem* lparent) override;
  // Dresses an existing group row again and adds its camera rows.
  void UpdateGroupItem(QTreeWidgetItem* groupitem);
  // Re-reads a group from its group object and redresses its row.
  void UpdateGroup(const TJson& groupobj, QTreeWidgetItem* groupitem);
  // Removes the row of the first listed group with that identifier and its
  // list entry (the group itself is kept).
  void DeleteGroup(int groupid);
  QTreeWidgetItem* GetGroupTreeItem(int groupid) const;
  void RemoveGroupRows() override;
  void FollowRebuiltGroups() override;
  static TZRGroup* GroupTag(const QTreeWidgetItem* item);

  // ---- rows
  static TRowKind Kind(const QTreeWidgetItem* item);
  static TZRCamera* CameraTag(const QTreeWidgetItem* item);
  TTreeRow* Row(const QTreeWidgetItem* item) const;
  QTreeWidgetItem* mvRootItem = nullptr;
  QTreeWidgetItem* mvGroupRootItem = nullptr;
  int mvDevCount = 0;
  int foreMode = 0;
  int mvOnlineCount() const;
  void UpdateRootText();
  // Re-applies a single camera row's style data from its camera.
  void OnCameraRowStyle(QTreeWidgetItem* item);
  void tvDevicesApplyStyleLookup(QTreeWidgetItem* item);

  // ---- handlers
  void btnLoginClick();
  void btnCancelClick();
  void edtUserChange(int itemIndex);
  void chkAutoLoginChange(bool checked);
  void imgLogoDblClick();
  void edtSearchLookupIndexSelect(QString& value);
  // Enter in the search edit: the camera named by the text, else the first
  // whose name contains it (ignoring case), as if picked from the list.
  void edtSearchReturnPressed();
  void pmDevicesPopup();
  void miRefreshClick();
  void btn1Click(int tag);
  void pnlcContainerResize();
  void FormKeyDown(int key);
  void miOptionClick(OptionItem item);
  // Removes an option's check mark for the rest of this run; unlike the menu
  // item's click it leaves option.ini as it is.
  void UncheckOptionForThisRun(OptionItem item);

  // Worker events (sender = the worker).
  void OnCameraConnecting(TNexaCamera* sender);
  void OnCameraConnect(TNexaCamera* sender);
  void OnCameraDisconnect(TNexaCamera* sender);
  void OnCameraOpenStream(TNexaCamera* sender);
  void OnCameraCloseStream(TNexaCamera* sender);
  void OnCameraHibernate(TNexaCamera* sender);
  void OnCameraServerLimited(TNexaCamera* sender);
  void OnCameraSaveSnapshot(TNexaCamera* sender, const std::string& fn);
  void OnCameraPlaybackComplete(TNexaCamera* sender);
  // The same, from what the worker reports (tests drive these).
  void CameraConnecting(TZRCamera* cam, bool battery);
  void CameraConnected(TZRCamera* cam, bool battery, const std::string& model);
  void CameraDisconnected(TZRCamera* cam, bool battery, bool errorPwd, int videoIndex);
  // fed: the decoder the worker fed (the pop-up window's or a wall tile's).
  void CameraOpenStream(TZRCamera* cam, TZRDecoderDisplay* fed, int videoIndex);
  void CameraCloseStream(TZRCamera* cam, int videoIndex);
  void CameraHibernate(TZRCamera* cam, TZRDecoderDisplay* fed, bool streamOpen, int videoIndex);
  void CameraServerLimited(TZRCamera* cam, TZRDecoderDisplay* fed, int videoIndex);
  void SnapshotSaved(const std::string& fn);
  // Look-up results.
  void On4GTrafficResult(const std::string& orielid, int inUse, const std::string& pdname, int pdtotal, int pduse,
                         int cardstatus, const std::string& iccid);
  void OnBatteryResult(const std::string& orielid, int lastBattery);

  // Camera operations.
  void PTZDown(int command);
  void PTZUp();
  void btnSnapClick();
  void imgSnapViewClick();
  void ppMsgHeaderButtonClick();
  void btnAudioCtrlClick();
  void btnFullscreenClick();
  void btnBroadcastClick();
  void btnDisconnectAllClick();
  void btnLoopClick();
  void btnNextPageClick();
  void btnPrevPageClick();
  void btnGroupLoopClick();
  void btnGroupManagerClick();
  void btnAddDevClick();
  void btnEditDevClick();
  void btnDelDevClick();
  void miAlarmMessageClick();
  void miCheckUpdateClick();
  void Upgrade(const std::string& version, const std::string& description, const std::string& fileName);

  // ---- parts built elsewhere (an unset hook does nothing)
  struct THooks {
    // The sign-in request (default: the cloud client's Login).
    std::function<void(const std::string& user, const std::string& pwd)> login;
    // The SIM-traffic and battery look-ups (default: the backend service).
    std::function<void(const std::string&orielid)> check4GTraffic, checkBattery;
    // The plain loop: builds the automatic groups and starts the rotation,
    // returning the number of play groups; ends the rotation; pages.
    std::function<int(int mode, double loopSeconds)> initLoop;
    std::function<void()> uninitLoop;
    std::function<void(bool prev)> setNextPrev;
    // The loop-group dialog: true when closed with OK (it then filled the
    // main window's play-group list and started the rotation).
    std::function<bool()> showLoopGroup;
    std::function<void()> showGroupManager, showBroadcast;
    std::function<void(const TDeviceDialogRequest&)> showDevice;
    // The pop-up video window, shown modally for a camera.
    std::function<void(const std::string& id, int channel, const std::string& caption)> showPopupVideo;
    // The update check (default: a check thread against the update service).
    std::function<void()> checkUpdate;
    // Opens a file with the system's viewer.
    std::function<void(const std::string& file)> openFile;
  } Hooks;

  // Controls the tests and the main window reach.
  QWidget* pnlBanner = nullptr;
  QLabel* imgLogo = nullptr;
  QLabel* lblLogo = nullptr;
  QMenuBar* mbOptions = nullptr;
  QAction* miCheckUpdate = nullptr;
  std::array<QAction*, 8> miOptions{};  // by Tag 1..7
  QWidget* pnlLeft = nullptr;
  QWidget* splmain = nullptr;
  QWidget* pnlcContainer = nullptr;
  QTabWidget* tbcTrees = nullptr;
  QTreeWidget* tvDevices = nullptr;
  QTreeWidget* tvGroup = nullptr;
  QLineEdit* edtSearch = nullptr;
  QCompleter* FSearchCompleter = nullptr;
  QToolButton *btnAddDev = nullptr, *btnEditDev = nullptr, *btnDelDev = nullptr;
  QLabel *lblLoopTime = nullptr, *lblSecond = nullptr;
  QSpinBox* spnbxLoop = nullptr;
  QPushButton *btnLoop = nullptr, *btnPrevPage = nullptr, *btnNextPage = nullptr;
  QWidget* rectdevLoading = nullptr;
  QWidget* rectLoading = nullptr;
  QPushButton *btnGroupManager = nullptr, *btnGroupLoop = nullptr;
  TPtzPad* imgPTZ = nullptr;
  QPushButton *btnZoomIn = nullptr, *btnZoomOut = nullptr;
  QWidget* pnlToolbar = nullptr;
  std::array<QToolButton*, 9> btnScreen{};  // btn2..btn8 at their Tag
  QToolButton *btnSnap = nullptr, *btnAudioCtrl = nullptr, *btnFullscreen = nullptr, *btnBroadcast = nullptr,
              *btnDisconnectAll = nullptr;
  QGroupBox* grpLogin = nullptr;
  QComboBox* edtUser = nullptr;
  QLineEdit* edtPwd = nullptr;
  QCheckBox *chkAutoSave = nullptr, *chkAutoLogin = nullptr;
  QPushButton *btnLogin = nullptr, *btnCancel = nullptr;
  QLabel* AniIndicator1 = nullptr;
  QGroupBox* grpProgress = nullptr;
  QProgressBar* pbData = nullptr;
  QFrame* ppMsg = nullptr;
  QLabel* imgSnapView = nullptr;
  QPushButton* ppMsgHeader = nullptr;
  QLabel* ppMsgFooter = nullptr;
  QMenu* pmDevices = nullptr;
  QAction *miRefresh = nullptr, *miAlarmMessage = nullptr;
  int miRefreshTag = 0;
  int LoopTag() const { return FLoopTag; }
  int GroupLoopTag() const { return FGroupLoopTag; }

  // The left panel's width, as the splitter sets it when dragged: kept at
  // least 20 pixels, and so that the container keeps 20 pixels too.
  void SetLeftPanelWidth(int width);

  // A picture holder's picture; an unknown holder is reported
  // (ReportUnknownRowName) and reads as a null picture.
  const QPixmap& Picture(const QString& holder) const;
  void SetCtrlStatus(bool pEnabled) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Making the form (unitUI.cpp).
  void FormCreate();
  void FormShow();
  void FormResize();
  void BuildBanner();
  void BuildLeft();
  QTreeWidget* NewTree(const char* name);
  QWidget* BuildDevicesTab();
  QLineEdit* BuildSearch();
  QWidget* BuildDeviceButtons();
  QWidget* BuildGroupsTab();
  QWidget* BuildFunctionTabs();
  QWidget* BuildPTZTab();
  // Places the PTZ pad and its zoom buttons for the tab's width.
  void LayOutPTZTab();
  void BuildDevicesMenu();
  void BuildContainer();
  void BuildToolbar();
  void AddScreenButtons(QHBoxLayout* lay);
  void BuildSnapshotPopup();
  // Sizes the snapshot pop-up to show the whole of its footer.
  void FitSnapshotPopup();
  void BuildBoxes();
  void BuildLoginBox();
  void BuildProgressBox();
  QString LangText(const char* key, const char* def) const;
  // The picture holders (unitUI_pictures.cpp).
  void BuildPictures();
  // Rows (unitUI_rows.cpp).
  // A tree's root row, captioned with the main window's root caption.
  QTreeWidgetItem* NewRootRow(QTreeWidget* tree);
  // A row of that kind under parent, with the kind's style and height.
  QTreeWidgetItem* NewRow(QTreeWidgetItem* parent, const QString& caption, TRowKind kind, void* tag);
  // Shows a picture holder's picture in a row's element.
  void SetRowPicture(TTreeRow* row, const char* element, const QString& holder);
  QTreeWidgetItem* DeviceRowOf(TZRCamera* cam) const;
  void CopyPictureToGroupRow(TZRCamera* cam);
  int SelectedLevel() const;
  // The reconnect of a pre-connected camera whose worker is not connected.
  void Reconnect(TZRCamera* c);
  // Worker events (unitUI_events.cpp).
  void ShowNetworkMark(TZRCamera* cam, TTreeRow* row, const std::string& model);
  // The look-ups through their hooks, else the backend service.
  void Ask4GTraffic(const std::string& orielid);
  void AskBattery(const std::string& orielid);
  void ShowStatus(TZRCamera* cam, const QString& text);
  void HideStatus(TZRCamera* cam);
  void HideTileOverlays(TZRCamera* cam, int videoIndex, bool tips);
  // Camera operations (unitUI_operations.cpp).
  TNexaCamera* SelectedTileWorker() const;
  // The listen button's picture: listening or not.
  void ShowListenPicture(bool on);

  TfrmMain& FMain;
  // The left panel's width as chosen with the splitter, and as laid out (the
  // chosen one, less what a narrow form cannot give).
  int FLeftWidth;
  int FLeftShown;
  std::map<QString, QPixmap> FPictures;
  std::array<std::atomic<bool>, 8> FOptions{};
  std::atomic<int> FAudioTag{0};
  int FLoopTag = 0;
  int FGroupLoopTag = 0;
  QButtonGroup* FScreenButtons = nullptr;  // the layout buttons' radio group "screen"
  std::vector<std::string> FUserNames;
  bool FShown = false;
  // The device row whose deletion was asked for last (SelectDeviceBeingDeleted).
  QTreeWidgetItem* FDeletingRow = nullptr;
  struct Backend;
  std::unique_ptr<Backend> FBackend;
};

}  // namespace tessel
