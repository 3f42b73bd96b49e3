/*
 * Writes test archives through minizip, a Python script or the zip program, and runs installations
 * that are cut short on purpose. InstallSteps records the step names of a trial on a copy, and the
 * position of a name in that list is the number at which InstallKilledAtStep has its child kill
 * itself. The kills happen in forked children, so the test process lives on, and TakeSnapshot lets
 * a test compare the folder before and after.
 */
#include "zip_writer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "process.h"

namespace tessel::testing {

namespace fs = std::filesystem;

// After a failure ok skips the remaining calls, but zipClose still runs, because it stands first
// in the last expression; it releases the handle.
bool WriteZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  zipFile z = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  if (z == nullptr) return false;
  bool ok = true;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    const bool unix = e.mode >= 0;
    // The upper 16 bits hold the Unix mode: 0755 is 0x1ED, stored as 0x1ED0000.
    if (unix) info.external_fa = static_cast<uLong>(e.mode) << 16;
    // "version made by": host 3 (Unix) in the high byte when permissions are stored.
    ok = ok && zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                       0, unix ? (3 << 8) | 20 : 20, 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(z) == ZIP_OK;
  }
  return zipClose(z, nullptr) == ZIP_OK && ok;
}

bool WritePythonZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  const fs::path sources = file.string() + ".sources";
  fs::create_directories(sources);
  std::vector<std::string> args{TESSEL_MAKE_ZIP, file.string()};
  int n = 0;
  for (const auto& e : entries) {
    // Numbered, so an entry name with folders or ".." never becomes a path on disk here.
    const fs::path source = sources / std::to_string(n++);
    std::ofstream(source, std::ios::binary) << e.data;
    args.insert(args.end(),
                {"--method", e.method, "--mode", e.mode < 0 ? "-" : (std::ostringstream() << std::oct << e.mode).str(),
                 e.name + "=" + source.string()});
  }
  process::ExecOptions o;
  o.wait = true;
  const auto r = process::StartProgram(TESSEL_PYTHON_PROGRAM, args, o);
  fs::remove_all(sources);
  return r.started && r.exitCode == 0;
}

bool RunInfoZip(const fs::path& folder, const std::vector<std::string>& args) {
  process::ExecOptions o;
  o.wait = true;
  o.workingDir = folder;
  // Outside folder, so that packing "." does not take in the program's own output.
  o.outputFile = folder.parent_path() / "zip.out";
  const auto r = process::StartProgram("/usr/bin/zip", args, o);
  return r.started && r.exitCode == 0;
}

Snapshot TakeSnapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    // Asked before is_directory, which follows links and would report a link to a folder as "D".
    if (e.is_symlink()) {
      out[name] = "L " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "D";
    } else {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out[name] = FileRecord(static_cast<int>(st.st_mode & 07777), s.str());
    }
  }
  return out;
}

std::string FileRecord(int mode, const std::string& content) {
  std::ostringstream s;
  // The mode is octal and the size decimal: 0644 with "v2" gives "644 v2".
  s << std::oct << mode << std::dec << " ";
  if (content.size() <= 64)
    s << content;
  else
    s << content.size() << " bytes, hash " << std::hex << std::hash<std::string>{}(content);
  return s.str();
}

namespace {

// How a child process ended, as the functions above report it.
std::string ChildEnd(pid_t pid) {
  int status = 0;
  // A failed fork gives -1, which waitpid would take to mean any child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "error";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "error";
}

}  // namespace

std::string InstallKilledAtStep(const fs::path& archive, const fs::path& folder, int step,
                                const upgrader::InstallOptions& options) {
  const pid_t pid = ::fork();
  // The child ends by _exit or the kill and does not return into the test program, which would
  // otherwise go on twice.
  if (pid == 0) {
    int n = 0;
    upgrader::InstallOptions o = options;
    o.onStep = [&](const std::string&) {
      // n counts from 0, so step 0 kills at the first report. SIGKILL cannot be caught, so no
      // cleanup runs.
      if (n++ == step) ::kill(::getpid(), SIGKILL);
      return true;
    };
    ::_exit(upgrader::ExtractZip(archive, folder, o).ok ? 0 : 1);
  }
  return ChildEnd(pid);
}

std::string RecoverKilledAtStep(const fs::path& folder, const std::string& step) {
  const pid_t pid = ::fork();
  // The variable is set in the child alone, so this process gets no kill point from it.
  if (pid == 0) {
    ::setenv(upgrader::kKillAtVariable, step.c_str(), 1);
    std::string error;
    ::_exit(upgrader::RecoverInterruptedInstall(folder, error) ? 0 : 1);
  }
  return ChildEnd(pid);
}

std::string WaitProgram(pid_t pid) {
  // Never a wait for, or a signal to, any process but the one started.
  if (pid <= 0) return "not started";
  // 6000 polls of 10 ms: about 60 seconds before the program counts as hung.
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
      return "signal " + std::to_string(WTERMSIG(status));
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return "hung";
}

std::vector<std::string> InstallSteps(const fs::path& archive, const fs::path& folder,
                                      const upgrader::InstallOptions& options) {
  const fs::path copy = folder.string() + ".steps";
  fs::remove_all(copy);
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::vector<std::string> steps;
  upgrader::InstallOptions o = options;
  o.onStep = [&](const std::string& step) {
    steps.push_back(step);
    return true;
  };
  // A failed trial gives an empty list, so a partial one is not taken for the whole installation.
  if (!upgrader::ExtractZip(archive, copy, o).ok) steps.clear();
  fs::remove_all(copy);
  return steps;
}

}  // namespace tessel::testing
