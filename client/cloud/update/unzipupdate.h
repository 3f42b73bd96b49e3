// Installing an update archive (ZIP) over the program folder.
//
// The whole archive is checked before anything is written. Every entry must
// be stored or deflated (any other method fails the installation, as minizip
// would hand its compressed bytes over as they are) and not encrypted. Every
// entry name is checked: a name that is absolute (leading "/" or "\", or a
// drive letter), that has a ".." part or a control character, that names the
// work folder below, that another entry names too, or whose folder resolves
// outside the target folder (through a symbolic link) fails the whole
// installation; so does a file where the folder holds a folder, or the other
// way round. "\" counts as a folder separator, as archives made on Windows
// use it. The sizes the archive declares must fit in the free space of the
// folder's file system.
//
// Then every entry is unpacked into the staging folder ".tesselupdate/staging"
// inside the program folder (so that moving a file into place is a rename on
// the same file system); a file whose data does not match its declared size
// and CRC fails the installation. Only then are the files moved into place:
// the journal ".tesselupdate/journal" first lists every file and every folder
// to be made, each file that is replaced is moved aside into
// ".tesselupdate/replaced", and the journal's removal is the point from which
// the update counts as installed. A failure before that point puts every
// replaced file back and removes the new files and folders, so the folder is
// as it was; an installation ended part-way (the program killed, the machine
// off) is put back the same way by RecoverInterruptedInstall, which also
// clears what is left of the work folder. A running program or library keeps
// the file it has open.
//
// An installation holds an exclusive advisory lock (flock) on the program
// folder itself for its whole run (InstallLock), so that a client started
// meanwhile tells an installation under way from one that was ended
// part-way: the lock goes with the process that held it. The folder is
// locked rather than a file in it, so that nothing is added to the folder
// and no archive entry can replace the lock under the installation.
//
// A file keeps the permissions stored with it by a Unix archiver (without
// set-user, set-group and sticky bits); otherwise a replaced file keeps its
// own and a new one gets rw-r--r--. Symbolic-link entries are written as
// plain files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessel::upgrader {

// The work folder's name in the program folder; no entry may use it.
inline constexpr char kWorkFolderName[] = ".tesselupdate";

// The installation lock on a program folder, released when the object goes
// (or by Release). Its descriptor is not handed to programs started by exec.
class InstallLock {
 public:
  enum class Wait { No, Yes };
  // Takes the lock; with Wait::Yes waits while another holder has it.
  InstallLock(const std::filesystem::path& folder, Wait wait);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Another open of the folder holds the lock (only without waiting).
  bool Busy() const { return busy_; }
  // Why the lock could not be taken, when it is neither held nor busy (a
  // file system without such locks, a folder that cannot be opened).
  const std::string& Error() const { return error_; }
  void Release();

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string error_;
};

struct InstallOptions {
  // Free bytes on the folder's file system; unset: what the system reports.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> freeSpace;
  // Called after each step that changes a file ("staged <name>", "journal",
  // "aside <name>", "in <name>", "committed"); false fails the installation
  // at that point. For tests of failures and of interrupted installations.
  std::function<bool(const std::string& step)> onStep;
};

struct ExtractResult {
  bool ok = false;
  int files = 0;  // files installed
  std::string error;
};

// Installs the archive's entries over folder (see above), holding the
// installation lock meanwhile (waiting for it first; where the file system
// has no such locks the installation goes on without). An interrupted
// earlier installation is put back first.
ExtractResult ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                         const InstallOptions& options = {});

// Puts back an installation into folder that was ended before it completed,
// and removes the work folder. The caller holds the installation lock (or
// knows that no installation is under way). True when nothing is left to put back; false
// with the reason when a file could not be put back (the journal then stays
// for the next attempt).
bool RecoverInterruptedInstall(const std::filesystem::path& folder, std::string& error);

// True when folder holds the journal of an installation that was ended
// before it completed: files may have been moved, and RecoverInterruptedInstall
// puts them back.
bool InstallInterrupted(const std::filesystem::path& folder);

// The path an entry name stands for below the target folder (folders
// separated by "/", "." and empty parts dropped); nothing when the name is
// refused. An empty path means the folder itself.
std::optional<std::filesystem::path> EntryPath(const std::string& name);

}  // namespace tessel::upgrader
