// sidepanel.h - what the main window needs from the side panel.
//
// The side panel is the form hosted over the main window's whole client
// area: banner, sign-in box, device and group trees, tool bar with the layout
// buttons. The main window lays its wall over the panel's video area and
// drives a few of its controls; this interface is that boundary, so the
// window does not depend on how the panel is built.
//
// TSidePanelArea is a plain area with the banner (title and logo), the
// reserved left column and tool bar, and the states the main window sets and
// reads: the main window's own tests use it in place of the full panel. The
// program always makes the full panel (BuildProgram, client/ui/app).
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "optionsettings.h"

class QTreeWidgetItem;
class TNexaCamera;
class TZRCamera;
class TZRGroup;
class TZRNVR;

class TSidePanel {
 public:
  virtual ~TSidePanel() = default;

  // The form the main window hosts over its client area.
  virtual QWidget* Form() = 0;

  // Sizes the wall is placed by: the left panel and its splitter, the banner
  // and the tool bar under the wall.
  virtual double LeftPanelWidth() const = 0;
  virtual double SplitterWidth() const = 0;
  virtual double BannerHeight() const = 0;
  virtual double ToolbarHeight() const = 0;

  // Start: the settings read at start fill the sign-in box (user, password,
  // the two check boxes, the remembered names) and the option items.
  virtual void ApplyStartSettings(const tessel::StartSettings& settings) = 0;
  // Automatic sign-in is checked and both user and password hold text.
  virtual bool AutoLoginReady() const = 0;
  // The sign-in button's action.
  virtual void Login() = 0;
  // Shows the sign-in box.
  virtual void ShowLoginBox() = 0;
  // The product title and the logo of the banner.
  virtual void SetTitle(const QString& title) = 0;
  virtual void SetLogo(const QImage& logo) = 0;

  // State of an option menu item; read by worker threads too.
  virtual bool OptionChecked(tessel::OptionItem item) const = 0;

  // Wall: marks the layout button of a mode, shows the buttons up to max.
  virtual void SetScreenMode(int mode) = 0;
  virtual void SetMaxScreenButton(int max) = 0;
  // The snapshot and listen buttons.
  virtual void SetSnapAudioEnabled(bool enabled) = 0;
  // Hides the snapshot pop-up when it is open.
  virtual void HideSnapshotPopup() = 0;
  // Selects the camera's device-tree row.
  virtual void MakeSelected(TZRCamera* camera) = 0;
  // Re-lays the panel's container (after full screen is left).
  virtual void ContainerResize() = 0;
  virtual void FocusDeviceTree() = 0;
  // The plain loop of the device tab runs / the loop button's action.
  virtual bool PlainLoopRunning() const = 0;
  virtual void ClickLoop() = 0;
  // Shows the left panel, splitter and container once the data is loaded.
  virtual void ShowDataArea() = 0;

  // ---- the loading chain and the cloud replies (no-ops unless a panel
  // carries the controls)
  // The sign-in box as it stands, for the settings of a successful sign-in.
  virtual tessel::SignInRecord SignInBox() const { return {}; }
  // A failed reply: the busy indicator hidden, the sign-in box usable again.
  virtual void LoginFailed() {}
  // Device list arrived: sign-in box hidden, progress box shown.
  virtual void ShowProgressBox() {}
  virtual void SetProgressTitle(const QString& /*title*/) {}
  virtual void SetProgress(int /*percent*/) {}
  // The loading overlays of the device and group tabs.
  virtual void SetDevLoading(bool /*shown*/) {}
  virtual void SetGroupLoading(bool /*shown*/) {}
  // Every camera without a worker of its own marked online.
  virtual void UpdateDefaultCameraStatus() {}
  // Redraws a camera's row from its online flag.
  virtual void UpdateItem(TZRCamera* /*cam*/) {}
  // The camera's row (a recorder channel's: its device row) shows that its
  // state is not known.
  virtual void ShowStateUnknown(TZRCamera* /*cam*/) {}
  // A connected camera shown without live video: its row shows it as
  // reconnecting, or, with false, as its connection state again.
  virtual void ShowReconnecting(TZRCamera* /*cam*/, bool /*on*/) {}
  // Loading completed: the search list, the device count and the root row.
  virtual void DataLoaded(int /*devCount*/, const std::vector<std::string>& /*captions*/) {}
  // Rows of a multi-channel device and of a camera; null when the panel has
  // no trees.
  virtual QTreeWidgetItem* AddNVRItem(TZRNVR* /*nvr*/) { return nullptr; }
  virtual void AddCameraItem(TZRCamera* /*cam*/, QTreeWidgetItem* /*parent*/, bool /*isNVRCamera*/) {}
  // The camera (or multi-channel device) of the selected device-tree row.
  virtual TZRCamera* SelectedDeviceTag() const { return nullptr; }
  // Removes the selected device-tree row (and its children).
  virtual void RemoveSelectedDeviceRow() {}
  // Selects the device row whose deletion was asked for last, when it is
  // still there, and forgets it: the deletion's reply acts on the selected
  // row, whatever was selected while the reply was awaited.
  virtual void SelectDeviceBeingDeleted() {}
  // Renames the row of the device id (cameraId 0) or of its channel with
  // that cloud number; the camera (or multi-channel device) of the row,
  // null when there is no such row.
  virtual TZRCamera* RenameDeviceRow(const std::string& /*id*/, uint32_t /*cameraId*/, const std::string& /*name*/) {
    return nullptr;
  }
  // The account's groups are about to be built anew: every group row goes
  // (and nothing points at one any more).
  virtual void RemoveGroupRows() {}
  // ... and were built anew: what plays groups of the account follows them
  // (TfrmMain::FollowRebuiltGroups), and a tour left without a group ends
  // as its stop button ends it.
  virtual void FollowRebuiltGroups() {}
  // The selected group-tree row's caption; removes that row.
  virtual std::string SelectedGroupName() const { return {}; }
  virtual void RemoveSelectedGroupRow() {}
  // The listen button is on.
  virtual bool ListenOn() const { return false; }
  // Wires a worker's events to the panel's handlers.
  virtual void WireWorker(TNexaCamera* /*worker*/) {}
  // Redraws a multi-channel device's channel rows after its status query.
  virtual void UpdateNVRStatus(TZRNVR* /*nvr*/) {}

  // ---- the trees' roots and group rows, the loops' controls
  virtual QTreeWidgetItem* DeviceRootItem() const { return nullptr; }
  virtual QTreeWidgetItem* GroupRootItem() const { return nullptr; }
  // A group's row under parent (the group root when null) with its camera
  // rows; null when the panel has no trees.
  virtual QTreeWidgetItem* AddGroupItem(TZRGroup* /*group*/, QTreeWidgetItem* /*parent*/) { return nullptr; }
  // The play button of a group's row / a camera's device row: the stop
  // picture while playing, else the play picture.
  virtual void SetGroupPlayPicture(TZRGroup* /*group*/, bool /*playing*/) {}
  virtual void SetCameraPlayPicture(TZRCamera* /*cam*/, bool /*playing*/) {}
  // The layout buttons, loop-time controls and disconnect all.
  virtual void SetCtrlStatus(bool /*enabled*/) {}
  // The plain loop's button and disconnect all, around a group loop or a
  // group played alone; the paging buttons, which page the plain loop only,
  // are disabled either way.
  virtual void SetLoopButtonsEnabled(bool /*enabled*/) {}
};

class TSidePanelArea : public QWidget, public TSidePanel {
 public:
  static constexpr double kBannerHeight = 63;
  static constexpr double kLeftPanelWidth = 249;
  static constexpr double kSplitterWidth = 8;
  static constexpr double kToolbarHeight = 56;

  explicit TSidePanelArea(QWidget* parent = nullptr);

  QWidget* Form() override { return this; }
  double LeftPanelWidth() const override { return kLeftPanelWidth; }
  double SplitterWidth() const override { return kSplitterWidth; }
  double BannerHeight() const override { return kBannerHeight; }
  double ToolbarHeight() const override { return kToolbarHeight; }

  void ApplyStartSettings(const tessel::StartSettings& settings) override;
  bool AutoLoginReady() const override;
  void Login() override { ++loginClicks; }
  void ShowLoginBox() override { loginBoxShown = true; }
  void SetTitle(const QString& title) override;
  void SetLogo(const QImage& logo) override;
  bool OptionChecked(tessel::OptionItem item) const override;
  void SetScreenMode(int mode) override { screenMode = mode; }
  void SetMaxScreenButton(int max) override { maxScreenButton = max; }
  void SetSnapAudioEnabled(bool enabled) override { snapAudioEnabled = enabled; }
  void HideSnapshotPopup() override {}
  void MakeSelected(TZRCamera* camera) override { selectedCamera = camera; }
  void ContainerResize() override {}
  void FocusDeviceTree() override {}
  bool PlainLoopRunning() const override { return plainLoopRunning; }
  void ClickLoop() override;
  void ShowDataArea() override;
  tessel::SignInRecord SignInBox() const override { return {user, password, autoLogin, saveUser}; }
  void LoginFailed() override { ++loginFailures; }

  // What the main window set, as the stand-in keeps it.
  QString title;
  QImage logo;
  std::string user;
  std::string password;
  bool autoLogin = false;
  bool saveUser = true;
  std::vector<std::string> userNames;
  int loginClicks = 0;
  bool loginBoxShown = false;
  int screenMode = 0;
  int maxScreenButton = 0;
  bool snapAudioEnabled = false;
  TZRCamera* selectedCamera = nullptr;
  bool plainLoopRunning = false;
  int loopClicks = 0;
  bool dataAreaShown = false;
  int loginFailures = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<std::atomic<bool>, 8> FOptions{};  // by option item Tag
};
