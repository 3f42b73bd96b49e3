/*
 * Unpacks a ZIP archive over a folder in two passes. ExtractZip first turns each directory record
 * into an Entry through CurrentEntry, which has EntryPath vet the name, so a refused name ends the
 * call before a file is touched. The second pass walks the same order, checks with Inside where
 * the entry's folder resolves, and lets ExtractFile stream the data to disk. The open unzFile is
 * shared state: its current position decides which entry CurrentEntry and ExtractFile read. The
 * first error stops the work and is returned as text.
 */
#include "unzipupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tessel::upgrader {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  fs::path path;  // relative to the target folder
  bool folder = false;
  int mode = -1;  // permissions stored by a Unix archiver, -1 when none
};

struct CloseZip {
  void operator()(void* z) const { unzClose(static_cast<unzFile>(z)); }
};

constexpr int kUnixHost = 3;

// Reads the name and attributes of the current entry.
std::optional<Entry> CurrentEntry(unzFile z, std::string& error) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  // The first call fetched just the sizes; the second fills a buffer of exactly the name's length,
  // with no terminator needed.
  std::string name(info.size_filename, '\0');
  if (unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  Entry e;
  e.name = name;
  // The system calls later take C strings, which would end at the NUL and name a different file
  // than the one checked.
  if (name.find('\0') != std::string::npos) {
    error = "refused entry name with a NUL character";
    return std::nullopt;
  }
  auto path = EntryPath(name);
  if (!path) {
    error = "refused entry " + name;
    return std::nullopt;
  }
  if (info.flag & 1) {
    error = "encrypted entry " + name;
    return std::nullopt;
  }
  e.path = *path;
  const char last = name.empty() ? '/' : name.back();
  // A name such as "." has no trailing separator but reduces to an empty path, which is the target
  // folder itself.
  e.folder = last == '/' || last == '\\' || e.path.empty();
  // The high byte of the version field names the archiver's host system: 0x031E >> 8 is 3. Just
  // then do the upper 16 bits of external_fa hold a Unix mode, so 0x81ED0000 gives 0100755 and
  // mode 0755.
  if ((info.version >> 8) == kUnixHost) {
    const unsigned unixMode = static_cast<unsigned>(info.external_fa >> 16);
    if (S_ISDIR(unixMode)) e.folder = true;
    if (unixMode & 0777) e.mode = static_cast<int>(unixMode & 0777);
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
  // Compares whole path parts, not characters, so /opt/app2 is not taken to lie inside /opt/app. A
  // path equal to the root counts as inside.
  for (; ri != r.end(); ++ri, ++pi)
    if (pi == p.end() || *ri != *pi) return false;
  return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if 40 of 100 are taken, the next round sends the
    // remaining 60.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes the current entry to target through a temporary file beside it.
bool ExtractFile(unzFile z, const Entry& e, const fs::path& target, std::string& error) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write beside " + target.string() + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& why) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    error = why;
    return false;
  };
  if (unzOpenCurrentFile(z) != UNZ_OK) return fail("cannot read entry " + e.name);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const int n = unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      unzCloseCurrentFile(z);
      return fail("cannot read entry " + e.name);
    }
    if (n == 0) break;
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) {
      unzCloseCurrentFile(z);
      return fail("cannot write " + target.string() + ": " + std::strerror(errno));
    }
  }
  // The checksum is compared on closing, once all data has been read, so this must come before the
  // rename.
  if (unzCloseCurrentFile(z) != UNZ_OK) return fail("entry " + e.name + " is damaged (checksum)");
  int mode = e.mode;
  if (mode < 0) {
    struct stat st{};
    // 07777 lets a replaced file keep its special bits too, unlike a mode taken from the archive.
    // The mode must be set explicitly because mkostemp creates the file as 0600.
    mode = ::stat(target.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0644;
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    error = "cannot write " + target.string() + ": " + std::strerror(errno);
    return false;
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // The message is built before unlink, which could overwrite errno.
    error = "cannot replace " + target.string() + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> EntryPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n[0] == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':') return std::nullopt;  // drive letter
  fs::path out;
  size_t start = 0;
  // "bin\.\x//y" becomes bin/x/y. With a trailing separator the last round starts at n.size(),
  // gets an empty part and drops it.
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

ExtractResult ExtractZip(const fs::path& archive, const fs::path& folder) {
  ExtractResult r;
  std::unique_ptr<void, CloseZip> zip(unzOpen64(archive.c_str()));
  unzFile z = static_cast<unzFile>(zip.get());
  if (z == nullptr) {
    r.error = "not a ZIP archive: " + archive.string();
    return r;
  }
  // First every name, so that a refused entry writes nothing at all.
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
  size_t i = 0;
  // Entries are matched to the archive by position, so i and the archive's cursor must advance
  // together, also on the continue for folders.
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK && i < entries.size(); rc = unzGoToNextFile(z), ++i) {
    const Entry& e = entries[i];
    const fs::path target = folder / e.path;
    const fs::path dir = e.folder ? target : target.parent_path();
    // The deepest folder that exists already must lie inside, so that no
    // folder is created through a link that leads elsewhere.
    fs::path existing = dir;
    std::error_code ec;
    while (!fs::exists(existing, ec) && existing.has_relative_path() && existing != folder)
      existing = existing.parent_path();
    if (!Inside(folder, existing)) {
      r.error = "refused entry " + e.name + ": it leads outside " + folder.string();
      return r;
    }
    fs::create_directories(dir, ec);
    if (ec) {
      r.error = "cannot create folder " + dir.string() + ": " + ec.message();
      return r;
    }
    // Checked again now that the whole folder path exists and can be resolved to its end.
    if (!Inside(folder, dir)) {
      r.error = "refused entry " + e.name + ": it leads outside " + folder.string();
      return r;
    }
    if (e.folder) continue;
    if (!ExtractFile(z, e, target, r.error)) return r;
    // Counted after the rename, so when a later entry fails the result still tells how many files
    // were written.
    ++r.files;
  }
  // The loop also ends when moving to the next entry fails; fewer entries than in the first pass
  // reveal that.
  if (i != entries.size()) {
    r.error = "the archive's directory is damaged";
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace tessel::upgrader
