// A stand-in program for tests of ending and starting programs.
//
// Each start appends one line "<pid>" to "started.log" in the program's own
// folder. Then:
//   standin --print ARGS...   prints each argument on a line of its own to
//                             standard output, one line to standard error,
//                             and exits with code 3;
//   standin --fds             prints the numbers of its open files, one a line,
//                             and exits with code 0;
//   standin (anything else)   waits until it is ended; it ends itself after
//                             two minutes so a failed test leaves nothing behind.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::string line = std::to_string(getpid()) + "\n";
  const int fd = open((folder / "started.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) return 1;
    close(fd);
  }
  if (argc > 1 && std::strcmp(argv[1], "--print") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    std::fflush(stdout);
    std::fprintf(stderr, "done\n");
    return 3;
  }
  if (argc > 1 && std::strcmp(argv[1], "--fds") == 0) {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(e.path().filename().string());
      std::error_code linkError;
      // The listing's own handle points at the listing folder.
      if (std::filesystem::read_symlink(e.path(), linkError).string().find("/proc/") == std::string::npos)
        fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) std::printf("%d\n", fd);
    return 0;
  }
  alarm(120);
  for (;;) pause();
}
