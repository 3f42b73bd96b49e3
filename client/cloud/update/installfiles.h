// Moving an unpacked update into the program folder, and putting back an
// installation that was ended part-way. The archive side (checks, unpacking
// into the staging folder) is unzipupdate.h; this part needs no archive
// library, so that the small helper that puts back an installation loads
// nothing but the system's libraries.
//
// Every entry is first unpacked into the staging folder
// ".tesselupdate/staging" inside the program folder (so that moving a file
// into place is a rename on the same file system). Then the journal
// ".tesselupdate/journal" lists every file and every folder to be made, and
// the files are moved into place so that no path is ever empty: a file that
// is replaced is first kept aside in ".tesselupdate/replaced" as a second
// link to it (a copy where the file system has no links), then the staged
// file is renamed over it. The journal's removal is the point from which the
// update counts as installed. A failure before that point puts every
// replaced file back and removes the new files and folders, so the folder is
// as it was; an installation ended part-way (the program killed, the machine
// off) is put back the same way by RecoverInterruptedInstall, which also
// clears what is left of the work folder. A running program or library keeps
// the file it has open.
//
// The program the operator starts (InstallOptions::program) is what must
// start whatever moment the installation ends at, yet it needs the program's
// libraries, which are replaced around it. So new files go in first, then the
// replaced ones, and the program last; and while the other files move, the
// program's path holds a copy of the helper (InstallOptions::helper, kept in
// the work folder meanwhile), a program that loads none of these files: started
// in the program's place it puts the installation back and starts the old
// program. Putting back keeps to the same rule in reverse: the helper first
// takes the program's path, the program comes back last.
//
// An installation holds an exclusive advisory lock (flock) on the program
// folder itself for its whole run (InstallLock), so that a program started
// meanwhile tells an installation under way from one that was ended
// part-way: the lock goes with the process that held it. The folder is
// locked rather than a file in it, so that nothing is added to the folder
// and no archive entry can replace the lock under the installation.
//
// For tests of interrupted installations, the environment variable named by
// kKillAtVariable names a step (as InstallOptions::onStep reports them, or
// one of putting back: "undo placeholder <name>", "back <name>", "removed
// <name>", "undone"); the process that reaches that step kills itself there
// with SIGKILL. Without the variable nothing happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessel::upgrader {

// The work folder's name in the program folder; no entry may use it.
inline constexpr char kWorkFolderName[] = ".tesselupdate";

// The helper program beside the client that puts back an interrupted
// installation and then starts the client.
inline constexpr char kRecoverFileName[] = "tesselrecover";

// Names the step at which an installation or its putting back kills itself.
inline constexpr char kKillAtVariable[] = "TESSEL_INSTALL_KILL_AT";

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
  // "folders", "aside <name>", "placeholder <name>", "in <name>",
  // "committed"); false fails the installation at that point. For tests of
  // failures and of interrupted installations.
  std::function<bool(const std::string& step)> onStep;
  // The program file (a name in the folder) that is moved into place last;
  // empty: none is treated so.
  std::string program;
  // The helper (a name in the folder) whose copy holds the program's path
  // while the other files move; unused when empty or not in the folder.
  std::string helper;
};

// A file or folder of an update, unpacked to the same relative path below
// the staging folder.
struct StagedEntry {
  std::filesystem::path path;
  bool folder = false;
};

// The staging folder of an installation into folder.
std::filesystem::path StagingFolder(const std::filesystem::path& folder);

// Reports a step of the installation (onStep, and the kill point); false with
// the reason when the installation is to fail there.
bool InstallStep(const InstallOptions& options, const std::string& step, std::string& error);

// Moves the staged entries into folder as described above and removes the
// work folder. False with the reason when it failed; the journal then says
// what is to be put back (when it was written).
bool MoveIntoPlace(const std::vector<StagedEntry>& entries, const std::filesystem::path& folder,
                   const InstallOptions& options, std::string& error);

// Puts back an installation into folder that was ended before it completed,
// and removes the work folder. The caller holds the installation lock (or
// knows that no installation is under way). True when nothing is left to put
// back; false with the reason when a file could not be put back (the journal
// then stays for the next attempt).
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
