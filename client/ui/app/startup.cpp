#include "startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "installfiles.h"
#include "tracelog.h"

namespace tessel {

void RecoverInterruptedUpdate(const std::filesystem::path& folder, char** argv) {
  // Started by the helper: it has done what it could, and is not started again.
  if (const char* done = std::getenv(kRecoveryVariable)) {
    TraceLog(std::string(upgrader::kRecoverFileName) + ": " + done, 1);
    ::unsetenv(kRecoveryVariable);
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(folder / upgrader::kWorkFolderName, ec)) return;
  // The upgrader holds the lock while it installs; an installation whose
  // upgrader is gone left no lock held.
  upgrader::InstallLock lock(folder, upgrader::InstallLock::Wait::No);
  if (lock.Busy()) {
    TraceLog("an update is being installed; not touched", 1);
    return;
  }
  if (!lock.Held()) TraceLog("the update lock cannot be taken: " + lock.Error(), 1);
  if (!upgrader::InstallInterrupted(folder)) {
    std::string why;
    if (upgrader::RecoverInterruptedInstall(folder, why))
      TraceLog("leftovers of an update cleared", 1);
    else
      TraceLog("leftovers of an update cannot be cleared: " + why, 1);
    return;
  }
  // Files were moved, and this process has loaded some of them: the helper
  // puts them back and starts the client again.
  const std::filesystem::path helper = folder / upgrader::kRecoverFileName;
  TraceLog("an interrupted update is put back by " + helper.string(), 1);
  lock.Release();
  ::execv(helper.c_str(), argv);
  TraceLog("an interrupted update cannot be put back: cannot start " + helper.string() + ": " + std::strerror(errno),
           1);
}

}  // namespace tessel
