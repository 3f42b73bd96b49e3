/*
 * Identifies, kills and starts Linux processes. Identity comes from /proc: KillTask signals a
 * process only after its executable or command name matches the given name, and KillSelf goes
 * through the same check for the caller. StartProgram collects redirections and the folder change
 * as spawn actions, starts the child, and then either waits for its exit status or leaves the
 * reaping to a background thread.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include "process_version.h"

extern char** environ;

namespace tessel::process {

namespace {

namespace fs = std::filesystem;

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The executable's path; a file replaced or removed while running reads back
// with " (deleted)" appended, which is not part of its name.
std::string ExePath(pid_t pid) {
  std::error_code ec;
  std::string p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  static constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    p.resize(p.size() - kDeleted.size());
  return p;
}

// The kernel keeps at most 15 characters here, so a longer name can match by its executable path
// alone. A process that is gone gives an empty string.
std::string CommandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Matches the full path, the file name or the command name. The last still works when the exe link
// cannot be read, and for a script, whose link names the interpreter.
bool RunsExecutable(pid_t pid, const std::string& exeName) {
  if (exeName.empty()) return false;
  const std::string path = ExePath(pid);
  if (!path.empty() && (EqualNoCase(path, exeName) || EqualNoCase(fs::path(path).filename().string(), exeName)))
    return true;
  const std::string comm = CommandName(pid);
  return !comm.empty() && EqualNoCase(comm, exeName);
}

// ENOSYS stands for a build or a kernel without pidfds, and KillTask then falls back to kill().
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdKill(int fd) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Reaps children that nobody waits for.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
}

}  // namespace

// Returns 1 once SIGKILL was sent, even if the process has not exited within waitExitMs, and 0
// otherwise. Zero and negative identifiers are refused because kill() would take them for groups
// of processes. For the caller's own pid a match ends the process here, without a return.
int KillTask(const std::string& exeName, pid_t pid, int waitExitMs) {
  if (pid <= 0) return 0;
  if (pid == ::getpid()) {
    if (!RunsExecutable(pid, exeName)) return 0;
    ::_exit(0);
  }
  // A pidfd pins the process, so the identity check and the signal refer to
  // the same process even if the identifier were reused in between.
  const int fd = PidfdOpen(pid);
  if (fd < 0 && errno != ENOSYS) return 0;  // no such process
  int result = 0;
  if (RunsExecutable(pid, exeName)) {
    if (fd >= 0) {
      if (PidfdKill(fd) == 0) {
        result = 1;
        pollfd p{fd, POLLIN, 0};
        // A pidfd becomes readable when its process ends. An interrupted poll starts again with
        // the full waitExitMs.
        while (::poll(&p, 1, waitExitMs) < 0 && errno == EINTR) {}
      }
    } else if (::kill(pid, SIGKILL) == 0) {
      result = 1;
    }
  }
  if (fd >= 0) ::close(fd);
  return result;
}

void KillSelf() {
  KillTask(OwnFileName(), ::getpid());
  ::_exit(0);  // only reached when the own executable cannot be read
}

fs::path OwnExecutable() { return ExePath(::getpid()); }

std::string OwnFileName() { return OwnExecutable().filename().string(); }

std::string ExecutableName(pid_t pid) {
  if (pid <= 0) return {};
  return fs::path(ExePath(pid)).filename().string();
}

ExecResult StartProgram(const fs::path& program, const std::vector<std::string>& args, const ExecOptions& options) {
  ExecResult r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program gets standard input, output and error only, none of the
  // caller's other files and sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.outputFile.empty()) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.appendOutput ? O_APPEND : O_TRUNC);
    // The child carries out these actions in the order added: the output file is opened before the
    // folder changes, so a relative outputFile belongs to the caller's folder, and error output
    // joins standard output once descriptor 1 points to the file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), flags & ~O_CLOEXEC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!options.workingDir.empty()) {
    // Checked here: the child would only fail with a bare exit code.
    std::error_code ec;
    if (!fs::is_directory(options.workingDir, ec)) {
      posix_spawn_file_actions_destroy(&actions);
      r.error = "working folder not found: " + options.workingDir.string();
      return r;
    }
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  // A relative program path names a file relative to the caller's folder,
  // whatever folder the program is started in.
  std::error_code ec;
  // With searchPath set, "ls" is looked up in PATH, while "bin/ls" has a slash and is made
  // absolute.
  const bool lookUp = options.searchPath && program.string().find('/') == std::string::npos;
  const fs::path exe = program.is_absolute() || lookUp ? program : fs::absolute(program, ec);
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(exe.string());
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must not change until the spawn call is done.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = lookUp ? ::posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ)
                        : ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The spawn calls return the error number itself, so errno is not consulted.
    r.error = "cannot start " + exe.string() + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;
  r.pid = pid;
  if (!options.wait) {
    ReapInBackground(pid);
    return r;
  }
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
  if (w < 0) {
    r.error = std::string("cannot wait for the program: ") + std::strerror(errno);
    return r;
  }
  if (WIFEXITED(status))
    r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    // Follows the shell's convention: SIGKILL, signal 9, gives 137.
    r.exitCode = 128 + r.signal;
  }
  return r;
}

std::string GetAppVersion() {
  const std::string_view v = kBuildVersion;
  return v.empty() ? std::string("0.0.0.0") : std::string(v);
}

// Returns 0, which KillTask refuses, for text that is not a whole number in range: "+42" gives 42,
// "42x" and " 42" give 0. from_chars takes no plus sign, hence the skip, and 2147483648 is refused
// rather than cut down to 32 bits.
pid_t ParsePid(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return 0;
  long long v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return 0;
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace tessel::process
