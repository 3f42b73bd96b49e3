// The upgrader tesselupgrade: started by the client with its process
// identifier and the update's file name, it ends the client, downloads the
// update archive from the update service into "tmp" in its program folder,
// installs it over that folder (wholly or not at all, see unzipupdate.h),
// starts the client again and ends itself. An earlier installation that was
// ended part-way is put back first.
//
// Its one window TfrmMain shows the transfer's progress; the worker
// TZRCheckUpgrade does the requests, the file and the extraction, and hands
// every change of the window to the UI thread. Any failure after the window
// is shown ends in the message "Update Fail!" and the window closing; the
// client is then not started again, and the program folder is as it was.
#pragma once

#include <QProgressBar>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "unzipupdate.h"
#include "updateprotocol.h"

namespace tessel::upgrader {

inline constexpr char kApplicationTitle[] = "Upgrading.....";
inline constexpr char kWindowCaption[] = "Upgrading...............";
inline constexpr char kErrorParameter[] = "Error Parameter!";
inline constexpr char kUpdateFail[] = "Update Fail!";
// The client's file name as the build makes it: the process ended and the
// program started again.
inline constexpr char kClientFileName[] = TESSEL_CLIENT_FILE_NAME;

// What the program takes from outside; tests replace the parts that would
// show modal boxes, end the process or wait.
struct UpgraderOptions {
  // The folder updated and holding option.ini; empty: the program's own.
  std::filesystem::path programFolder;
  std::string signKey = update::DefaultSignKey();
  update::HttpConfig http;
  // Pause between starting the client and ending the upgrader.
  int restartDelayMs = 1000;
  // A message box with the text (on the UI thread); unset: a modal box.
  std::function<void(const QString& text)> messageBox;
  // Ends the upgrader (called on the worker); unset: the process ends at once.
  std::function<void()> killSelf;
  // Free space and step hooks of the installation (for tests).
  InstallOptions install;
};

class TZRCheckUpgrade;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // FormCreate: ends the client (its process identifier clientPid), then
  // reads the settings.
  TfrmMain(pid_t clientPid, std::string fileName, UpgraderOptions options);
  ~TfrmMain() override;

  QProgressBar* pbProgress = nullptr;
  std::string mvCheckUpdateURL;
  bool mvDebug = false;

  // Progress of a transfer (on the UI thread): the bar's maximum becomes the
  // expected size in KiB, its position the KiB transferred.
  void httpUpgradeWorkBegin(std::int64_t expected);
  void httpUpgradeWork(std::int64_t done);
  // Ends the upgrader's own process.
  void killSelf();
  void tracelog(const std::string& msg, int level);
  // "Update Fail!", then the window closes.
  void UpdateFail();

  const std::filesystem::path& ProgramFolder() const { return folder_; }
  const UpgraderOptions& Options() const { return options_; }
  const std::string& FileName() const { return fileName_; }

 signals:
  void closed();

 protected:
  void showEvent(QShowEvent* event) override;  // FormShow
  void closeEvent(QCloseEvent* event) override;

 private:
  UpgraderOptions options_;
  std::filesystem::path folder_;
  std::string fileName_;
  std::unique_ptr<TZRCheckUpgrade> worker_;
};

// The upgrade itself, on a thread of its own started when the window shows.
class TZRCheckUpgrade {
 public:
  explicit TZRCheckUpgrade(TfrmMain* form);
  ~TZRCheckUpgrade();  // waits for the thread

 private:
  void Execute();
  // The steps up to and including the extraction; false with a reason.
  bool Upgrade(std::string& why);
  update::HttpProgress Progress();

  TfrmMain* form_;
  std::int64_t lastKiB_ = -1;
  std::thread thread_;
};

// The window of the running upgrader, nil when none.
extern TfrmMain* frmMain;

// The program: args are the command-line arguments after the program name.
// With fewer than two, "Error Parameter!" is shown and no window; otherwise
// the window runs until the upgrade ends. Creates the application object
// when there is none. Returns the exit code.
int RunUpgrader(int& argc, char** argv, const std::vector<std::string>& args, UpgraderOptions options = {});

}  // namespace tessel::upgrader
