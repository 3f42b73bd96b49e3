#include "startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "tracelog.h"
#include "unzipupdate.h"

namespace tessel {

void RecoverInterruptedUpdate(const std::filesystem::path& folder, char** argv) {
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
  const bool interrupted = upgrader::InstallInterrupted(folder);
  // Read before anything is put back: a replaced program file is then no
  // longer the one this process runs.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string why;
  if (!upgrader::RecoverInterruptedInstall(folder, why)) {
    TraceLog("an interrupted update cannot be put back: " + why, 1);
    return;
  }
  if (!interrupted) {
    TraceLog("leftovers of an update cleared", 1);
    return;
  }
  TraceLog("an interrupted update was put back; starting again", 1);
  lock.Release();
  if (!program.empty()) ::execv(program.c_str(), argv);
  TraceLog("cannot start again: " + std::string(std::strerror(ec ? ec.value() : errno)), 1);
}

}  // namespace tessel
