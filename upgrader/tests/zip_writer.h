// Writes ZIP archives for tests (with minizip's writer, Python's zipfile or
// Info-ZIP zip), and takes the picture of a folder that the tests compare.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "unzipupdate.h"

namespace tessel::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  int mode = -1;  // Unix permissions stored with the entry; -1: none (made on another system)
  // Python's zipfile only: "stored", "deflated", "bzip2" or "lzma".
  std::string method = "deflated";
};

bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// The same with Python's zipfile (tests/make_zip.py).
bool WritePythonZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// Runs Info-ZIP zip in folder with these arguments.
bool RunInfoZip(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Every path below root: "D" for a folder, "L <target>" for a link, else a
// file's FileRecord.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const std::filesystem::path& root);
// "<mode in octal> <content>"; a long content by its size and hash, so that
// a failure prints readably.
std::string FileRecord(int mode, const std::string& content);

// Installs archive over folder (with options) in a child process that is
// killed by SIGKILL at the installation's step number `step` (counted from
// 0, in the order InstallOptions::onStep reports them). Returns how the
// child ended: "killed", "exit 0" when it finished (the step never came) or
// "exit 1" when the installation failed.
std::string InstallKilledAtStep(const std::filesystem::path& archive, const std::filesystem::path& folder, int step,
                                const upgrader::InstallOptions& options = {});

// Puts back an interrupted installation into folder in a child process whose
// kill point (upgrader::kKillAtVariable) is the named step. Returns how the
// child ended, as above ("exit 1": it could not put back).
std::string RecoverKilledAtStep(const std::filesystem::path& folder, const std::string& step);

// Waits for a child program to end: "exit <code>" or "signal <n>"; a program
// that hangs (a message box nobody answers) is ended after a generous bound
// and reported as "hung"; "not started" when pid is not a process (a start
// that failed).
std::string WaitProgram(pid_t pid);

// The steps an installation of archive over a copy of folder reports.
std::vector<std::string> InstallSteps(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                      const upgrader::InstallOptions& options = {});

}  // namespace tessel::testing
