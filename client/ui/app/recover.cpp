// tesselrecover: puts back an update installation into its own folder that
// was ended part-way, then starts the client from that folder in its own
// process, with the same arguments and environment.
//
// It links nothing of the program, so it runs whatever mixture of old and new
// files an interrupted installation left: the installation puts a copy of it
// at the client's path while it moves files (installfiles.h), and the client
// starts it when it finds an interrupted installation. An installation still
// under way is waited for; it ends wholly old or wholly new by itself. What
// was done is handed to the client in the environment (kRecoveryVariable),
// which the client traces; the client does not start the helper again when
// it finds that set.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "installfiles.h"
#include "startup.h"

namespace {

namespace fs = std::filesystem;
using tessel::upgrader::InstallLock;

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", tessel::upgrader::kRecoverFileName, why.c_str());
  return 127;
}

// What putting back the folder came to, as the client traces it.
std::string PutBack(const fs::path& folder) {
  const InstallLock lock(folder, InstallLock::Wait::Yes);
  const bool interrupted = tessel::upgrader::InstallInterrupted(folder);
  std::string why;
  const bool ok = tessel::upgrader::RecoverInterruptedInstall(folder, why);
  if (!ok) return "an interrupted update cannot be put back: " + why;
  return interrupted ? "an interrupted update was put back" : "no interrupted update to put back";
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  // Read first: when this copy stands at the client's path, putting back
  // replaces it.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot find its own folder: " + ec.message());
  const fs::path client = self.parent_path() / TESSEL_CLIENT_FILE_NAME;
  const std::string outcome = PutBack(self.parent_path());

  // Nothing put back while this helper holds the client's path: starting
  // the client would only start the helper again.
  struct stat running {
  }, there{};
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(client.c_str(), &there) == 0 &&
      running.st_dev == there.st_dev && running.st_ino == there.st_ino)
    return Fail(outcome + "; " + client.string() + " cannot be started");

  ::setenv(tessel::kRecoveryVariable, outcome.c_str(), 1);
  std::string path = client.string();
  std::vector<char*> args{path.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(client.c_str(), args.data());
  return Fail(outcome + "; cannot start " + client.string() + ": " + std::strerror(errno));
}
