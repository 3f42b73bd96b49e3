// program.h - the Tessel program put together: the main window with the side
// panel, the account model, the pop-up video window, the dialogs, the alarm
// push and the talk audio, and every hook between them.
//
// BuildProgram is the one place that assembles the program: main() calls it
// with the running program's configuration, the tests with theirs (a
// temporary folder, the fake services, a modal-dialog runner that does not
// block). Nothing of the program is put together anywhere else.
//
// The main window owns everything made here: the parts are its children and
// go with it. UI thread only.
#pragma once

#include <QObject>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "alarmpush.h"
#include "popupwiring.h"
#include "unitmain.h"

namespace tessel {

class TAlarmPush;
class TTalkAudio;
class TfrmAddDevice;
class TfrmBroadCast;
class TfrmFaceSetup;
class TfrmGroup;
class TfrmLoopGroup;
class TfrmPopupVideo;
class TfrmUI;

struct TProgramConfig {
  // The main window's configuration (folder, settings, services, process hooks).
  TMainWindowConfig window;
  // The alarm push broker.
  AlarmPushConfig push;
  // Runs every modal dialog and the pop-up window and returns its result
  // (QDialog::exec when empty).
  TExecModal execModal;
  // Opens the talk audio's microphone and speaker at start.
  bool openAudioDevices = true;
  // The programs that show a folder in the desktop's file manager, tried in
  // turn (the pop-up window's download and alarm picture folders).
  TFolderLaunchers folderLaunchers = DefaultFolderLaunchers();

  // The running program's values: option.ini in the program's folder.
  static TProgramConfig Defaults(std::vector<std::string> args);
};

class TProgram : public QObject {
 public:
  TfrmMain& Window() const { return *FWindow; }
  TfrmUI& Panel() const { return *FPanel; }
  TfrmPopupVideo& Popup() const { return *FPopup; }
  TAlarmPush& Push() const { return *FPush; }
  TTalkAudio& Talk() const { return *FTalk; }
  const TProgramConfig& Config() const { return FConfig; }

  // The dialogs, each made on first use and then kept (null before).
  TfrmAddDevice* AddDevice() const { return FAddDevice; }
  TfrmBroadCast* Broadcast() const { return FBroadcast; }
  TfrmFaceSetup* FaceSetup() const { return FFaceSetup; }
  TfrmGroup* GroupManager() const { return FGroupManager; }
  TfrmLoopGroup* LoopGroup() const { return FLoopGroup; }
  TfrmAddDevice& MakeAddDevice();
  TfrmBroadCast& MakeBroadcast();
  TfrmFaceSetup& MakeFaceSetup();
  TfrmGroup& MakeGroupManager();
  TfrmLoopGroup& MakeLoopGroup();

  // Runs a dialog modally through the configured runner.
  int Exec(QDialog* dialog) const;

 private:
  friend TProgram& BuildProgram(TProgramConfig config);
  TProgram(TProgramConfig config, TfrmMain* window);
  void Assemble();

  TProgramConfig FConfig;
  TfrmMain* FWindow;
  TfrmUI* FPanel = nullptr;
  TfrmPopupVideo* FPopup = nullptr;
  TAlarmPush* FPush = nullptr;
  TTalkAudio* FTalk = nullptr;
  TfrmAddDevice* FAddDevice = nullptr;
  TfrmBroadCast* FBroadcast = nullptr;
  // Whether the broadcast dialog shows, for any thread.
  std::shared_ptr<std::atomic<bool>> FBroadcastShown = std::make_shared<std::atomic<bool>>(false);
  TfrmFaceSetup* FFaceSetup = nullptr;
  TfrmGroup* FGroupManager = nullptr;
  TfrmLoopGroup* FLoopGroup = nullptr;
};

// Makes the main window and everything around it, all hooked in. The window
// is not shown yet; it owns the returned object (delete the window to end
// it all).
TProgram& BuildProgram(TProgramConfig config);

}  // namespace tessel
