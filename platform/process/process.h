// Process functions of the programs: ending a process by executable name and
// identifier, starting a program, and the build's version text.
//
// Linux notes:
//   - A process "runs" an executable name when the file name or the full path
//     of its executable (/proc/<pid>/exe) or its command name (/proc/<pid>/comm,
//     the name a script was started under) equals that name, ignoring ASCII
//     case. The command name holds at most 15 characters, so a longer name
//     only matches through the executable.
//   - Another process is ended with SIGKILL: it ends at once and releases
//     nothing, but its exit status is "killed by a signal", not exit code 0,
//     which Linux cannot impose on another process. The own process ends with
//     _exit(0), so it does report exit code 0.
//   - Programs are started from a path and an argument vector, never through a
//     shell, so no argument text can change what runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessel::process {

// Ends the process with identifier pid when it runs an executable named
// exeName (file name or full path, ignoring case). Returns non-zero when a
// process was ended, 0 when none matched (pid 0 or negative never matches) or
// the signal was refused. Another process is waited for up to waitExitMs until
// it has really gone (so its files are no longer in use); the own process
// never returns from here.
int KillTask(const std::string& exeName, pid_t pid, int waitExitMs = 5000);

// Ends the running program itself: KillTask with its own file name and
// identifier. Does not return.
[[noreturn]] void KillSelf();

// The full path and the file name of the running program's executable.
std::filesystem::path OwnExecutable();
std::string OwnFileName();

// The file name of the executable that pid runs, empty when unknown.
std::string ExecutableName(pid_t pid);

struct ExecOptions {
  // Wait for the program to end and report its exit code.
  bool wait = false;
  // Working folder of the program; empty keeps the caller's.
  std::filesystem::path workingDir;
  // When set, standard output and standard error go to this file (created or
  // truncated, or appended to with appendOutput); standard input reads from
  // /dev/null. Otherwise the program inherits the caller's.
  std::filesystem::path outputFile;
  bool appendOutput = false;
  // A program given by a bare name (no '/') is looked up in PATH.
  bool searchPath = false;
};

struct ExecResult {
  bool started = false;
  pid_t pid = -1;
  // With wait: the exit code, or 128 + signal number when a signal ended it.
  int exitCode = -1;
  // With wait: the signal that ended the program, 0 when it exited.
  int signal = 0;
  std::string error;  // why it did not start (or could not be waited for)
};

// Starts program (a path; looked up in PATH only when it is a bare name and
// options.searchPath is set) with args as its arguments (argv[0] is the
// program path). It inherits standard input, output and error
// (unless redirected) and no other open file of the caller. A program that is not waited for is reaped
// in the background when it ends, so it never lingers as a zombie.
ExecResult StartProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const ExecOptions& options = {});

// The build's version "major.minor.patch.tweak", "0.0.0.0" when unknown.
std::string GetAppVersion();

// Parses a process identifier given as a decimal text; anything else
// (empty, signs other than a leading '-', other characters, overflow) is 0.
pid_t ParsePid(const std::string& text);

}  // namespace tessel::process
