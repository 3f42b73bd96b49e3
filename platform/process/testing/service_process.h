// Starts a helper service for a test (a fake peer in Python, for example):
// its standard input and output are pipes; it reports itself ready with a
// first line on standard output and runs until its standard input closes.
// Started with posix_spawn rather than QProcess, whose fork path hides the
// locking of the code under test from the thread sanitizer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" char** environ;

namespace tessel::testing {

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { Stop(); }

  // Starts argv[0] with argv and waits for its first line (the bound only
  // keeps a broken service from hanging the test). False when it did not
  // start or said nothing.
  bool Start(std::vector<std::string> argv, int waitMs = 20000) {
    int in[2], out[2];
    // Close-on-exec, so that no other program started by the test holds the
    // service's standard input open.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return false;
    }
    char ch;
    pollfd pfd{out[0], POLLIN, 0};
    while (firstLine_.find('\n') == std::string::npos && poll(&pfd, 1, waitMs) > 0 && read(out[0], &ch, 1) == 1)
      firstLine_ += ch;
    close(out[0]);
    return !firstLine_.empty();
  }

  // Closes the service's standard input and waits for it to end.
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& FirstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string firstLine_;
};

}  // namespace tessel::testing
