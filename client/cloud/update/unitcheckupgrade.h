// The client's update check: a one-shot thread that asks the update service
// whether a newer version exists and reports once on the UI thread.
//
//   TZRCheckUpgrade::CreateThread(config, hooks);
//
// The thread frees itself when done; several checks may run at once. Its one
// result, DoCheckResult, runs on the UI thread: with a newer version it calls
// hooks.upgrade (the side panel's confirmation prompt, TfrmUI.Upgrade, plugs
// in here) with the version, description and file name; when the service
// says there is none, the language text "NOUPGRADE" (language texts come
// through hooks.text, the built-in ones when unset); when the check failed
// (no connection, a name that does not resolve, an error status, a reply that
// is not as expected, a "code" other than 200) the language text
// "CHECKUPGRADEFAIL" ("检查更新失败") and the reason on a second line, never
// "NOUPGRADE". Messages go through hooks.showMessage (a message box when not
// set). A nonce reply with a success status other than 200 and an update
// reply whose "data" lacks "havenewversion" end the check without a result.
//
// UpgradePromptText and StartUpgrader are the pieces of that prompt: its text
// and, on confirmation, starting the upgrader with the client's process
// identifier and the file name.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "langtext.h"
#include "process.h"
#include "updateprotocol.h"

namespace tessel::update {

struct CheckUpgradeConfig {
  std::string baseUrl;    // mvCheckUpdateURL, ending with "/"
  std::string appBundle;  // the cloud client's AppBundle
  std::string version = process::GetAppVersion();
  std::string signKey = DefaultSignKey();
  HttpConfig http;  // connect time-out 30000 ms
};

struct CheckUpgradeHooks {
  // TfrmUI.Upgrade(ver, description, filename); on the UI thread.
  std::function<void(const std::string& version, const std::string& description, const std::string& fileName)> upgrade;
  // A message box with text; on the UI thread. Unset: an information box.
  std::function<void(const QString& text)> showMessage;
  // Called on the check's thread as its very last step, result or not.
  std::function<void()> finished;
  // The language texts of the messages (GetLangConst in the client); unset:
  // the built-in texts.
  LangText text;
};

class TZRCheckUpgrade {
 public:
  // Starts a check on a thread of its own, which frees itself when done.
  static void CreateThread(CheckUpgradeConfig config, CheckUpgradeHooks hooks);

  TZRCheckUpgrade(const TZRCheckUpgrade&) = delete;
  TZRCheckUpgrade& operator=(const TZRCheckUpgrade&) = delete;

 private:
  TZRCheckUpgrade(CheckUpgradeConfig config, CheckUpgradeHooks hooks);
  void Execute();
  // The check's outcome without the final report; true when DoCheckResult
  // is to run.
  bool Check();
  // Empties the version, keeps why as the failure and asks for the failure
  // message.
  bool Failed(const std::string& why);
  void DoCheckResult();

  CheckUpgradeConfig config_;
  CheckUpgradeHooks hooks_;
  std::string FVersion;
  std::string FDescription;
  std::string FUpgradeFileName;
  std::string FFailure;  // why the check failed; empty when it got an answer
};

// The confirmation text: "HAVEUPGRADE" + version, "UPDATEPOINT", the
// description and "CONFIRMUPDATE", on lines ended by CR LF; the texts come
// from lang (the built-in texts when unset).
QString UpgradePromptText(const std::string& version, const std::string& description, const LangText& lang = {});

// Starts the upgrader from folder (the client's program folder by default)
// with the client's process identifier and the update's file name, without
// waiting for it.
process::ExecResult StartUpgrader(const std::string& fileName, const std::filesystem::path& folder = {});

}  // namespace tessel::update
