// Test support around the stand-in program: copies of it under other names,
// its start log, and waiting for a child process to end.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" char** environ;

namespace tessel::testing {

// Copies the stand-in program to folder/name, executable.
inline std::filesystem::path CopyStandin(const std::filesystem::path& standin, const std::filesystem::path& folder,
                                         const std::string& name) {
  const auto target = folder / name;
  std::filesystem::copy_file(standin, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

// The process identifiers in folder/started.log, one per start.
inline std::vector<pid_t> StartedPids(const std::filesystem::path& folder) {
  std::vector<pid_t> pids;
  std::ifstream in(folder / "started.log");
  long long pid;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Waits until folder/started.log holds at least n starts. The bound only
// keeps a broken test from hanging.
inline std::vector<pid_t> WaitStarted(const std::filesystem::path& folder, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    auto pids = StartedPids(folder);
    if (pids.size() >= n) return pids;
    usleep(5000);
  }
  return StartedPids(folder);
}

// Waits for a child to end: "exit <code>", "signal <n>" or "error".
inline std::string WaitChild(pid_t pid) {
  int status = 0;
  pid_t w;
  while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
  if (w != pid) return "error";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "error";
}

// The test's environment ("NAME=value" entries) without the variables whose
// names drop accepts.
inline std::vector<std::string> EnvironmentWithout(const std::function<bool(const std::string& name)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!drop(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  return env;
}

// Starts a program as a child of the test (which must wait for it), with
// the given environment or the test's own; -1 when it cannot be started.
inline pid_t SpawnChild(const std::filesystem::path& program, std::vector<std::string> args,
                        std::vector<std::string> env) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

inline pid_t SpawnChild(const std::filesystem::path& program, std::vector<std::string> args = {}) {
  return SpawnChild(program, std::move(args), EnvironmentWithout([](const std::string&) { return false; }));
}

// True while a process with that identifier exists (a zombie counts).
inline bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace tessel::testing
