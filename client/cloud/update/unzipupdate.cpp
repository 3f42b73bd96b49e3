#include "unzipupdate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace tessel::upgrader {

namespace fs = std::filesystem;

namespace {

constexpr char kJournalHeader[] = "tessel update journal 1";
constexpr int kUnixHost = 3;
constexpr int kStored = 0;
// Room kept free beyond the unpacked files: the journal, folders, the system.
constexpr std::uint64_t kSpareBytes = 1 << 20;
constexpr std::uint64_t kBlock = 4096;

struct Entry {
  std::string name;
  fs::path path;  // relative to the target folder
  bool folder = false;
  int mode = -1;           // permissions stored by a Unix archiver, -1 when none
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint32_t crc = 0;
  unz64_file_pos pos{};
};

struct CloseZip {
  void operator()(void* z) const { unzClose(static_cast<unzFile>(z)); }
};

// The work folder and its parts.
struct Work {
  explicit Work(const fs::path& folder)
      : root(folder / kWorkFolderName),
        staging(root / "staging"),
        replaced(root / "replaced"),
        journal(root / "journal"),
        journalNew(root / "journal.new") {}
  fs::path root, staging, replaced, journal, journalNew;
};

// What the journal lists: the folders made (shallowest first) and the files
// moved into place, each with whether it replaced one.
struct Journal {
  std::vector<fs::path> folders;
  std::vector<std::pair<fs::path, bool>> files;
};

std::string Errno() { return std::strerror(errno); }

// True when something (a link counts, not what it points to) is at p.
bool Present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool SyncPath(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SyncFolder(const fs::path& p) { return SyncPath(p, O_DIRECTORY); }

// Reads the name and attributes of the current entry and checks what can be
// checked of it alone.
std::optional<Entry> CurrentEntry(unzFile z, std::string& error) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  std::string name(info.size_filename, '\0');
  if (unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  Entry e;
  e.name = name;
  if (name.find('\0') != std::string::npos) {
    error = "refused entry name with a NUL character";
    return std::nullopt;
  }
  auto path = EntryPath(name);
  if (!path) {
    error = "refused entry " + name;
    return std::nullopt;
  }
  if (!path->empty() && path->begin()->string() == kWorkFolderName) {
    error = "refused entry " + name + ": the name is reserved for the update's work";
    return std::nullopt;
  }
  if (info.flag & 1) {
    error = "encrypted entry " + name;
    return std::nullopt;
  }
  if (info.compression_method != kStored && info.compression_method != Z_DEFLATED) {
    error = "entry " + name + " uses compression method " + std::to_string(info.compression_method) +
            "; only stored and deflated entries can be unpacked";
    return std::nullopt;
  }
  if (info.compression_method == kStored && info.compressed_size != info.uncompressed_size) {
    error = "entry " + name + " is damaged (stored sizes differ)";
    return std::nullopt;
  }
  if (unzGetFilePos64(z, &e.pos) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  e.path = *path;
  e.size = info.uncompressed_size;
  e.crc = static_cast<std::uint32_t>(info.crc);
  const char last = name.empty() ? '/' : name.back();
  e.folder = last == '/' || last == '\\' || e.path.empty();
  if ((info.version >> 8) == kUnixHost) {
    const unsigned unixMode = static_cast<unsigned>(info.external_fa >> 16);
    if (S_ISDIR(unixMode)) e.folder = true;
    if (unixMode & 0777) e.mode = static_cast<int>(unixMode & 0777);
  }
  if (e.folder && e.size != 0) {
    error = "entry " + name + " is a folder with data";
    return std::nullopt;
  }
  return e;
}

// True when path (which exists) lies inside root (both resolved).
bool Inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi)
    if (pi == p.end() || *ri != *pi) return false;
  return true;
}

// Checks the entries' names against each other and against what the folder
// holds.
bool CheckPlaces(const std::vector<Entry>& entries, const fs::path& folder, std::string& error) {
  std::map<std::string, bool> places;  // path -> a folder
  auto conflict = [&](const Entry& e) {
    error = "refused entry " + e.name + ": another entry names the same place";
    return false;
  };
  for (const Entry& e : entries) {
    if (e.path.empty()) continue;
    for (fs::path a = e.path.parent_path(); !a.empty(); a = a.parent_path()) {
      const auto [it, added] = places.emplace(a.string(), true);
      if (!added && !it->second) return conflict(e);
    }
    const auto [it, added] = places.emplace(e.path.string(), e.folder);
    if (!added && !(it->second && e.folder)) return conflict(e);

    // What the folder holds already on the way to the entry.
    fs::path at = folder;
    fs::path deepest = folder;  // the deepest folder that exists
    for (auto part = e.path.begin(); part != e.path.end(); ++part) {
      at /= *part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) break;
      const bool last = std::next(part) == e.path.end();
      std::error_code ec;
      const bool isFolder = fs::is_directory(at, ec);
      if (last && !e.folder) {
        if (isFolder) {
          error = "refused entry " + e.name + ": a folder of that name is in the way";
          return false;
        }
        break;
      }
      if (!isFolder) {
        error = "refused entry " + e.name + ": " + at.string() + " is not a folder";
        return false;
      }
      deepest = at;
    }
    // No folder may be made or written through a link that leads elsewhere.
    if (!Inside(folder, deepest)) {
      error = "refused entry " + e.name + ": it leads outside " + folder.string();
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> SystemFreeSpace(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool CheckSpace(const std::vector<Entry>& entries, const fs::path& folder, const InstallOptions& options,
                std::string& error) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 4;
  std::uint64_t needed = kSpareBytes;
  for (const Entry& e : entries) {
    if (e.size > kMax || needed > kMax) {
      error = "the archive declares more data than any disk holds";
      return false;
    }
    needed += (e.size + kBlock - 1) / kBlock * kBlock + kBlock;
  }
  const auto free = options.freeSpace ? options.freeSpace(folder) : SystemFreeSpace(folder);
  if (!free) {
    error = "the free space of " + folder.string() + " is unknown";
    return false;
  }
  if (needed > *free) {
    error = "the update needs " + std::to_string(needed) + " bytes, " + folder.string() + " has " +
            std::to_string(*free) + " free";
    return false;
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Unpacks the entry at which z stands into file (new), checking its size and CRC.
bool UnpackFile(unzFile z, const Entry& e, const fs::path& file, int mode, std::string& error) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + file.string() + ": " + Errno();
    return false;
  }
  auto fail = [&](const std::string& why) {
    ::close(fd);
    error = why;
    return false;
  };
  if (unzGoToFilePos64(z, &e.pos) != UNZ_OK || unzOpenCurrentFile(z) != UNZ_OK)
    return fail("cannot read entry " + e.name);
  std::vector<char> buf(64 * 1024);
  std::uint64_t size = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    const int n = unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      unzCloseCurrentFile(z);
      return fail("cannot read entry " + e.name + " (damaged)");
    }
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    if (size > e.size) {
      unzCloseCurrentFile(z);
      return fail("entry " + e.name + " holds more than its declared size");
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) {
      unzCloseCurrentFile(z);
      return fail("cannot write " + file.string() + ": " + Errno());
    }
  }
  const int closed = unzCloseCurrentFile(z);
  if (size != e.size) return fail("entry " + e.name + " is damaged (size)");
  if (crc != e.crc || closed != UNZ_OK) return fail("entry " + e.name + " is damaged (checksum)");
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0)
    return fail("cannot write " + file.string() + ": " + Errno());
  if (::close(fd) != 0) {
    error = "cannot write " + file.string() + ": " + Errno();
    return false;
  }
  return true;
}

bool Step(const InstallOptions& options, const std::string& step, std::string& error) {
  if (!options.onStep || options.onStep(step)) return true;
  error = "stopped after " + step;
  return false;
}

// Unpacks every entry below the staging folder.
bool Stage(unzFile z, const std::vector<Entry>& entries, const fs::path& folder, const Work& work,
           const InstallOptions& options, std::string& error) {
  std::error_code ec;
  fs::create_directories(work.staging, ec);
  if (ec) {
    error = "cannot create " + work.staging.string() + ": " + ec.message();
    return false;
  }
  for (const Entry& e : entries) {
    const fs::path file = work.staging / e.path;
    const fs::path dir = e.folder ? file : file.parent_path();
    fs::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    if (e.folder) continue;
    int mode = e.mode;
    if (mode < 0) {
      struct stat st {};
      mode = ::stat((folder / e.path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0644;
    }
    if (!UnpackFile(z, e, file, mode, error)) return false;
    if (!Step(options, "staged " + e.name, error)) return false;
  }
  return true;
}

std::string JournalText(const Journal& j) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const auto& d : j.folders) text += "D " + d.string() + "\n";
  for (const auto& [path, replaced] : j.files) text += std::string(replaced ? "R " : "N ") + path.string() + "\n";
  return text;
}

std::optional<Journal> ParseJournal(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return std::nullopt;
  Journal j;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ') return std::nullopt;
    const auto path = EntryPath(line.substr(2));
    if (!path || path->empty()) return std::nullopt;
    if (line[0] == 'D')
      j.folders.push_back(*path);
    else if (line[0] == 'R' || line[0] == 'N')
      j.files.emplace_back(*path, line[0] == 'R');
    else
      return std::nullopt;
  }
  return j;
}

bool WriteJournal(const Work& work, const Journal& j, std::string& error) {
  const std::string text = JournalText(j);
  const int fd = ::open(work.journalNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + work.journalNew.string() + ": " + Errno();
    return false;
  }
  const bool written = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(work.journalNew.c_str(), work.journal.c_str()) != 0 ||
      !SyncFolder(work.root)) {
    error = "cannot write " + work.journal.string() + ": " + Errno();
    return false;
  }
  return true;
}

// Puts the folder back as the journal found it: replaced files back, new
// files and folders gone. Then the work folder goes.
bool RollBack(const fs::path& folder, const Work& work, const Journal& j, std::string& error) {
  bool ok = true;
  for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) {
    const auto& [path, replaced] = *it;
    const fs::path target = folder / path;
    const fs::path kept = work.replaced / path;
    if (replaced) {
      // Not moved aside yet when it is not kept: then it is still in place.
      if (Present(kept) && ::rename(kept.c_str(), target.c_str()) != 0) {
        error = "cannot put back " + target.string() + ": " + Errno();
        ok = false;
      }
    } else if (Present(target) && ::unlink(target.c_str()) != 0) {
      error = "cannot remove " + target.string() + ": " + Errno();
      ok = false;
    }
  }
  if (!ok) return false;
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) ::rmdir((folder / *it).c_str());
  std::set<fs::path> dirs{folder};
  for (const auto& f : j.files) dirs.insert((folder / f.first).parent_path());
  for (const auto& d : dirs) SyncFolder(d);
  if (::unlink(work.journal.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + work.journal.string() + ": " + Errno();
    return false;
  }
  std::error_code ec;
  fs::remove_all(work.root, ec);
  return true;
}

// Moves the staged files into place under the journal.
bool MoveIntoPlace(const std::vector<Entry>& entries, const fs::path& folder, const Work& work,
                   const InstallOptions& options, std::string& error) {
  Journal j;
  std::set<fs::path> listed;
  for (const Entry& e : entries) {
    // The folders on the way, shallowest first.
    std::vector<fs::path> chain;
    for (fs::path a = e.folder ? e.path : e.path.parent_path(); !a.empty(); a = a.parent_path()) chain.push_back(a);
    for (auto a = chain.rbegin(); a != chain.rend(); ++a)
      if (!Present(folder / *a) && listed.insert(*a).second) j.folders.push_back(*a);
    if (!e.folder) j.files.emplace_back(e.path, Present(folder / e.path));
  }
  if (!WriteJournal(work, j, error)) return false;
  if (!Step(options, "journal", error)) return false;

  for (const auto& d : j.folders) {
    if (::mkdir((folder / d).c_str(), 0755) != 0) {
      error = "cannot create folder " + (folder / d).string() + ": " + Errno();
      return false;
    }
  }
  std::error_code ec;
  for (const auto& [path, replaced] : j.files) {
    const fs::path target = folder / path;
    if (replaced) {
      const fs::path kept = work.replaced / path;
      fs::create_directories(kept.parent_path(), ec);
      if (ec || ::rename(target.c_str(), kept.c_str()) != 0) {
        error = "cannot move aside " + target.string() + ": " + (ec ? ec.message() : Errno());
        return false;
      }
      if (!Step(options, "aside " + path.string(), error)) return false;
    }
    if (::rename((work.staging / path).c_str(), target.c_str()) != 0) {
      error = "cannot replace " + target.string() + ": " + Errno();
      return false;
    }
    if (!Step(options, "in " + path.string(), error)) return false;
  }
  std::set<fs::path> dirs{folder};
  for (const auto& f : j.files) dirs.insert((folder / f.first).parent_path());
  for (const auto& d : dirs) SyncFolder(d);

  // From here on the update is installed.
  if (::unlink(work.journal.c_str()) != 0) {
    error = "cannot remove " + work.journal.string() + ": " + Errno();
    return false;
  }
  SyncFolder(work.root);
  std::string ignored;
  Step(options, "committed", ignored);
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
  struct stat st {};
  if (::lstat(work.journal.c_str(), &st) != 0) {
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

ExtractResult ExtractZip(const fs::path& archive, const fs::path& folder, const InstallOptions& options) {
  ExtractResult r;
  const InstallLock lock(folder, InstallLock::Wait::Yes);
  if (!RecoverInterruptedInstall(folder, r.error)) return r;

  std::unique_ptr<void, CloseZip> zip(unzOpen64(archive.c_str()));
  unzFile z = static_cast<unzFile>(zip.get());
  if (z == nullptr) {
    r.error = "not a ZIP archive: " + archive.string();
    return r;
  }
  // The whole archive is checked before anything is written.
  std::vector<Entry> entries;
  for (int rc = unzGoToFirstFile(z); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(z)) {
    if (rc != UNZ_OK) {
      r.error = "the archive's directory is damaged";
      return r;
    }
    auto e = CurrentEntry(z, r.error);
    if (!e) return r;
    entries.push_back(std::move(*e));
  }
  if (!CheckPlaces(entries, folder, r.error) || !CheckSpace(entries, folder, options, r.error)) return r;

  const Work work(folder);
  std::error_code ec;
  if (!Stage(z, entries, folder, work, options, r.error)) {
    fs::remove_all(work.root, ec);
    return r;
  }
  if (!MoveIntoPlace(entries, folder, work, options, r.error)) {
    std::string why;
    if (Present(work.journal) && !RecoverInterruptedInstall(folder, why))
      r.error += "; " + why;
    else if (!Present(work.journal))
      fs::remove_all(work.root, ec);
    return r;
  }
  r.files = static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.folder; }));
  r.ok = true;
  return r;
}

}  // namespace tessel::upgrader
