#include "installfiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace tessel::upgrader {

namespace fs = std::filesystem;

namespace {

// Version 1 journals (without a program line) are still read.
constexpr char kJournalHeader[] = "tessel update journal 2";
constexpr char kJournalHeaderV1[] = "tessel update journal 1";

// The work folder and its parts.
struct Work {
  explicit Work(const fs::path& folder)
      : root(folder / kWorkFolderName),
        staging(root / "staging"),
        replaced(root / "replaced"),
        journal(root / "journal"),
        journalNew(root / "journal.new"),
        helper(root / "helper"),
        helperNext(root / "helper.next") {}
  fs::path root, staging, replaced, journal, journalNew;
  // The helper's copy for the program's path, and the name it is given
  // before it is renamed there.
  fs::path helper, helperNext;
};

// What the journal lists: the folders made (shallowest first), the files in
// the order they are moved into place, each with whether it replaced one, and
// the program whose path holds the helper meanwhile.
struct Journal {
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, bool>> files;
  std::optional<fs::path> program;
};

std::string Errno() { return std::strerror(errno); }

// True when something (a link counts, not what it points to) is at p.
bool Present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsRegularFile(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when both names are links to one file.
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool SyncPath(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SyncFolder(const fs::path& p) { return SyncPath(p, O_DIRECTORY); }

// The step of the kill point, when a test named one.
void KillPoint(const std::string& step) {
  const char* at = std::getenv(kKillAtVariable);
  if (at != nullptr && step == at) ::raise(SIGKILL);
}

// Gives the file at from the second name to (a new name), so that from's
// path can be replaced while the file is kept. Where the file system has no
// such links the file is copied.
bool Keep(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) {
    error = "cannot create " + to.parent_path().string() + ": " + ec.message();
    return false;
  }
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != EOPNOTSUPP && errno != ENOSYS) {
    error = "cannot keep " + from.string() + ": " + Errno();
    return false;
  }
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    fs::copy_symlink(from, to, ec);
  else if (fs::copy_file(from, to, ec) && !SyncPath(to, 0))
    ec = std::error_code(errno, std::generic_category());
  if (ec) {
    error = "cannot keep a copy of " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Puts a fresh copy of the kept helper at target.
bool PlaceHelper(const Work& work, const fs::path& target, std::string& error) {
  if (::unlink(work.helperNext.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + work.helperNext.string() + ": " + Errno();
    return false;
  }
  if (!Keep(work.helper, work.helperNext, error)) return false;
  if (::rename(work.helperNext.c_str(), target.c_str()) != 0) {
    error = "cannot put the helper at " + target.string() + ": " + Errno();
    return false;
  }
  return true;
}

std::string JournalText(const Journal& j) {
  std::string text = std::string(kJournalHeader) + "\n";
  if (j.program) text += "P " + j.program->string() + "\n";
  for (const auto& d : j.folders) text += "D " + d.string() + "\n";
  for (const auto& [path, replaced] : j.files) text += std::string(replaced ? "R " : "N ") + path.string() + "\n";
  return text;
}

std::optional<Journal> ParseJournal(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || (line != kJournalHeader && line != kJournalHeaderV1)) return std::nullopt;
  Journal j;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ') return std::nullopt;
    const auto path = EntryPath(line.substr(2));
    if (!path || path->empty()) return std::nullopt;
    if (line[0] == 'D')
      j.folders.push_back(*path);
    else if (line[0] == 'R' || line[0] == 'N')
      j.files.emplace_back(*path, line[0] == 'R');
    else if (line[0] == 'P' && !j.program)
      j.program = *path;
    else
      return std::nullopt;
  }
  return j;
}

bool WriteJournal(const Work& work, const Journal& j, std::string& error) {
  const std::string text = JournalText(j);
  std::ofstream out(work.journalNew, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || !SyncPath(work.journalNew, 0) || ::rename(work.journalNew.c_str(), work.journal.c_str()) != 0 ||
      !SyncFolder(work.root)) {
    error = "cannot write " + work.journal.string() + ": " + Errno();
    return false;
  }
  return true;
}

void SyncParents(const fs::path& base, const std::vector<std::pair<fs::path, bool>>& files) {
  std::set<fs::path> dirs{base};
  for (const auto& f : files) dirs.insert((base / f.first).parent_path());
  for (const auto& d : dirs) SyncFolder(d);
}

// Puts the folder back as the journal found it: replaced files back, new
// files and folders gone, in the reverse order of the moves; with a program
// named, the helper holds its path until it comes back last. Then the work
// folder goes. Stops at the first file that cannot be put back.
bool RollBack(const fs::path& folder, const Work& work, const Journal& j, std::string& error) {
  std::vector<std::pair<fs::path, bool>> order(j.files.rbegin(), j.files.rend());
  if (j.program) {
    std::stable_partition(order.begin(), order.end(), [&](const auto& f) { return f.first != *j.program; });
    const fs::path target = folder / *j.program;
    const fs::path kept = work.replaced / *j.program;
    // Kept aside and then replaced, or (a program the update did not carry)
    // moved back in already: other files may have moved.
    const bool moved = !SameFile(kept, target) || !Present(work.staging / *j.program);
    if (Present(work.helper) && Present(kept) && moved) {
      if (!PlaceHelper(work, target, error)) return false;
      KillPoint("undo placeholder " + j.program->string());
    }
  }
  for (const auto& [path, replaced] : order) {
    const fs::path target = folder / path;
    const fs::path kept = work.replaced / path;
    if (replaced) {
      // Not kept yet: it was never touched.
      if (!Present(kept)) continue;
      if (::rename(kept.c_str(), target.c_str()) != 0) {
        error = "cannot put back " + target.string() + ": " + Errno();
        return false;
      }
      KillPoint("back " + path.string());
    } else if (Present(target)) {
      if (::unlink(target.c_str()) != 0) {
        error = "cannot remove " + target.string() + ": " + Errno();
        return false;
      }
      KillPoint("removed " + path.string());
    }
  }
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) ::rmdir((folder / *it).c_str());
  SyncParents(folder, j.files);
  if (::unlink(work.journal.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + work.journal.string() + ": " + Errno();
    return false;
  }
  SyncFolder(work.root);
  KillPoint("undone");
  std::error_code ec;
  fs::remove_all(work.root, ec);
  return true;
}

}  // namespace

InstallLock::InstallLock(const fs::path& folder, Wait wait) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open " + folder.string() + ": " + Errno();
    return;
  }
  const int how = wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  int rc;
  while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {}
  if (rc == 0) {
    fd_ = fd;
    return;
  }
  if (errno == EWOULDBLOCK)
    busy_ = true;
  else
    error_ = "cannot lock " + folder.string() + ": " + Errno();
  ::close(fd);
}

InstallLock::~InstallLock() { Release(); }

void InstallLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

fs::path StagingFolder(const fs::path& folder) { return Work(folder).staging; }

bool InstallStep(const InstallOptions& options, const std::string& step, std::string& error) {
  KillPoint(step);
  if (!options.onStep || options.onStep(step)) return true;
  error = "stopped after " + step;
  return false;
}

bool MoveIntoPlace(const std::vector<StagedEntry>& entries, const fs::path& folder, const InstallOptions& options,
                   std::string& error) {
  const Work work(folder);
  const fs::path program = options.program;
  Journal j;
  std::set<fs::path> listed;
  std::vector<std::pair<fs::path, bool>> added, replaced;
  std::optional<std::pair<fs::path, bool>> programFile;
  for (const StagedEntry& e : entries) {
    // The folders on the way, shallowest first.
    std::vector<fs::path> chain;
    for (fs::path a = e.folder ? e.path : e.path.parent_path(); !a.empty(); a = a.parent_path()) chain.push_back(a);
    for (auto a = chain.rbegin(); a != chain.rend(); ++a)
      if (!Present(folder / *a) && listed.insert(*a).second) j.folders.push_back(*a);
    if (e.folder) continue;
    std::pair<fs::path, bool> file{e.path, Present(folder / e.path)};
    if (!program.empty() && e.path == program)
      programFile = file;
    else
      (file.second ? replaced : added).push_back(file);
  }
  // An update without the program still moves it: it goes aside and comes
  // back last, so that its path holds the helper while its libraries change.
  if (!programFile && !program.empty() && !replaced.empty() && IsRegularFile(folder / program)) {
    if (!Keep(folder / program, work.staging / program, error)) return false;
    programFile.emplace(program, true);
  }
  j.files = std::move(added);
  j.files.insert(j.files.end(), replaced.begin(), replaced.end());
  if (programFile) j.files.push_back(*programFile);

  const bool placeholder = programFile && programFile->second && !options.helper.empty() &&
                           options.helper != options.program && IsRegularFile(folder / options.helper);
  if (placeholder) {
    if (!Keep(folder / options.helper, work.helper, error)) return false;
    j.program = program;
  }
  if (!WriteJournal(work, j, error)) return false;
  if (!InstallStep(options, "journal", error)) return false;

  for (const auto& d : j.folders) {
    if (::mkdir((folder / d).c_str(), 0755) != 0) {
      error = "cannot create folder " + (folder / d).string() + ": " + Errno();
      return false;
    }
  }
  if (!j.folders.empty() && !InstallStep(options, "folders", error)) return false;

  // Every replaced file is kept aside first; its path still holds it.
  std::vector<std::pair<fs::path, bool>> kept;
  for (const auto& [path, isReplaced] : j.files) {
    if (!isReplaced) continue;
    if (!Keep(folder / path, work.replaced / path, error)) return false;
    kept.emplace_back(path, true);
    if (!InstallStep(options, "aside " + path.string(), error)) return false;
  }
  SyncParents(work.replaced, kept);
  SyncFolder(work.root);

  if (placeholder) {
    if (!PlaceHelper(work, folder / program, error)) return false;
    if (!InstallStep(options, "placeholder " + program.string(), error)) return false;
  }
  for (const auto& [path, isReplaced] : j.files) {
    const fs::path target = folder / path;
    if (::rename((work.staging / path).c_str(), target.c_str()) != 0) {
      error = "cannot replace " + target.string() + ": " + Errno();
      return false;
    }
    if (!InstallStep(options, "in " + path.string(), error)) return false;
  }
  SyncParents(folder, j.files);

  // From here on the update is installed.
  if (::unlink(work.journal.c_str()) != 0) {
    error = "cannot remove " + work.journal.string() + ": " + Errno();
    return false;
  }
  SyncFolder(work.root);
  std::string ignored;
  InstallStep(options, "committed", ignored);
  std::error_code ec;
  fs::remove_all(work.root, ec);
  return true;
}

std::optional<fs::path> EntryPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string n = name;
  for (char& c : n) {
    if (c == '\\') c = '/';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (n[0] == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':') return std::nullopt;  // drive letter
  fs::path out;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    const std::string part = n.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= part;
    start = end + 1;
  }
  return out;
}

bool RecoverInterruptedInstall(const fs::path& folder, std::string& error) {
  const Work work(folder);
  if (!Present(work.root)) return true;
  if (!Present(work.journal)) {
    // No installation under way: what is left is staging or replaced files
    // of one that completed or never began to move files.
    std::error_code ec;
    fs::remove_all(work.root, ec);
    if (ec) {
      error = "cannot clear " + work.root.string() + ": " + ec.message();
      return false;
    }
    return true;
  }
  std::ifstream in(work.journal, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto journal = ParseJournal(text.str());
  if (!in || !journal) {
    error = "the journal " + work.journal.string() + " cannot be read";
    return false;
  }
  return RollBack(folder, work, *journal, error);
}

bool InstallInterrupted(const fs::path& folder) { return Present(Work(folder).journal); }

}  // namespace tessel::upgrader
