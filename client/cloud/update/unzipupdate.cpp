/*
 * Installs a ZIP archive over a folder in three stages: check the entries, unpack them into a
 * staging folder, then move the results into place. ExtractZip drives this under the installation
 * lock; CurrentEntry turns each directory record into an Entry, and CheckPlaces and CheckSpace
 * judge the full list before Stage writes anything. All of them share one minizip handle, and an
 * Entry keeps its position in the archive so that UnpackFile can return to it. Failures travel up
 * as false or an empty optional with the reason in error, and once staging has begun ExtractZip
 * answers them with RecoverInterruptedInstall.
 */
#include "unzipupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace tessel::upgrader {

namespace fs = std::filesystem;

namespace {

constexpr int kUnixHost = 3;
constexpr int kStored = 0;
// A size in a header that stands in the entry's zip64 extra field instead.
constexpr std::uint64_t kInZip64 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraId = 1;
// Room kept free beyond the unpacked files: the journal, folders, the system.
constexpr std::uint64_t kSpareBytes = 1 << 20;
constexpr std::uint64_t kBlock = 4096;
// No installed file is writable by group or others: executables get 0755
// and other files 0644 at most.
constexpr int kMostMode = 0755;

// What the later stages need from one directory record. size and crc are only the archive's claims
// until UnpackFile compares them with the data.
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

std::string Errno() { return std::strerror(errno); }

// Starts at the highest byte and shifts down to the lowest: the bytes 34 12 (hex) give 0x12, then
// 0x1234. The caller must make sure that at + size stays within bytes.
std::uint64_t LittleEndian(const std::string& bytes, size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// Takes the sizes that the directory record leaves to the zip64 extra field
// (the uncompressed size, then the compressed one, 8 bytes each, present
// only where the record holds 0xFFFFFFFF), as the minizip in use reports
// 0xFFFFFFFF. False when the field does not hold them.
bool TakeZip64Sizes(const std::string& extra, unz_file_info64& info) {
  // The array follows the order of the values in the field. A size that the record holds itself
  // has no value there, so the other one then comes first.
  ZPOS64_T* const sizes[] = {&info.uncompressed_size, &info.compressed_size};
  int wanted = 0;
  for (const ZPOS64_T* size : sizes) wanted += *size == kInZip64;
  if (wanted == 0) return true;
  // The extra field is a chain of blocks, each a 2-byte id, a 2-byte length and that many bytes of
  // data. After a block at 0 with length 5, the next starts at 0 + 4 + 5 = 9.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const auto id = LittleEndian(extra, at, 2);
    const auto length = static_cast<size_t>(LittleEndian(extra, at + 2, 2));
    // This test and the length test below keep the unchecked indexing in LittleEndian inside the
    // string.
    if (at + 4 + length > extra.size()) return false;
    if (id == kZip64ExtraId) {
      // Two wanted sizes need 16 bytes. A longer block is accepted, as other values may follow the
      // sizes.
      if (length < 8u * static_cast<size_t>(wanted)) return false;
      size_t value = at + 4;
      for (ZPOS64_T* size : sizes) {
        if (*size != kInZip64) continue;
        *size = LittleEndian(extra, value, 8);
        value += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Reads the name and attributes of the current entry and checks what can be
// checked of it alone.
std::optional<Entry> CurrentEntry(unzFile z, std::string& error) {
  unz_file_info64 info{};
  // The first call only learns the lengths of the name and the extra field; the second fills
  // buffers of just those lengths.
  if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  std::string name(info.size_filename, '\0');
  std::string extra(info.size_file_extra, '\0');
  if (unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), extra.data(), extra.size(), nullptr, 0) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  Entry e;
  e.name = name;
  if (name.find('\0') != std::string::npos) {
    error = "refused entry name with a NUL character";
    return std::nullopt;
  }
  // This replaces the 0xFFFFFFFF placeholders in info, so it has to come before the comparison of
  // stored sizes and before e.size is taken.
  if (!TakeZip64Sizes(extra, info)) {
    error = "entry " + name + " is damaged (its zip64 sizes are missing)";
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
  // Stored data is a plain copy, so the two sizes can differ only in a damaged record.
  if (info.compression_method == kStored && info.compressed_size != info.uncompressed_size) {
    error = "entry " + name + " is damaged (stored sizes differ)";
    return std::nullopt;
  }
  // The position is kept because the loop in ExtractZip moves on to the end of the directory
  // before anything is unpacked.
  if (unzGetFilePos64(z, &e.pos) != UNZ_OK) {
    error = "the archive's directory cannot be read";
    return std::nullopt;
  }
  e.path = *path;
  e.size = info.uncompressed_size;
  e.crc = static_cast<std::uint32_t>(info.crc);
  const char last = name.empty() ? '/' : name.back();
  e.folder = last == '/' || last == '\\' || e.path.empty();
  // The high byte of the version field names the system that made the entry, and a Unix archiver
  // puts the file mode in the upper 16 bits of the external attributes. For example, 0x81ED0000
  // yields 0100755, a regular file with mode 0755.
  if ((info.version >> 8) == kUnixHost) {
    const unsigned unixMode = static_cast<unsigned>(info.external_fa >> 16);
    // A link would be written as a file holding its target (a client that
    // cannot start), a device or pipe as an empty file: neither is an update.
    if (S_ISLNK(unixMode)) {
      error = "refused entry " + name + ": a symbolic link";
      return std::nullopt;
    }
    // A type of 0 is let through: such a record says nothing about the kind of entry, and the name
    // alone decides whether it is a folder.
    const unsigned type = unixMode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      error = "refused entry " + name + ": neither a file nor a folder";
      return std::nullopt;
    }
    if (S_ISDIR(unixMode)) e.folder = true;
    // The mask drops the set-user, set-group and sticky bits. Permissions of 000 leave mode at -1,
    // so Stage picks them as if none were stored.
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
  // The comparison goes part by part, not by characters: /opt/app2 is not inside /opt/app, though
  // its text begins the same. A path equal to root counts as inside.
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
    // Entry paths are relative, so this walk ends at the empty path; an absolute path would stay
    // at its root forever.
    for (fs::path a = e.path.parent_path(); !a.empty(); a = a.parent_path()) {
      // Each parent is recorded as a folder even when it has no entry of its own. A file "a"
      // followed by "a/b" is thus caught here, and the reverse order by the test below.
      const auto [it, added] = places.emplace(a.string(), true);
      if (!added && !it->second) return conflict(e);
    }
    const auto [it, added] = places.emplace(e.path.string(), e.folder);
    // Only a folder may be named again, as "a/" after "a/b" does. A second file of the same name
    // would make the result depend on the order of the entries.
    if (!added && !(it->second && e.folder)) return conflict(e);

    // What the folder holds already on the way to the entry.
    fs::path at = folder;
    fs::path deepest = folder;  // the deepest folder that exists
    for (auto part = e.path.begin(); part != e.path.end(); ++part) {
      at /= *part;
      struct stat st {};
      // lstat also sees a link whose target is missing, which stat would report as absent. Once a
      // part does not exist, nothing below it can, so the walk stops.
      if (::lstat(at.c_str(), &st) != 0) break;
      const bool last = std::next(part) == e.path.end();
      std::error_code ec;
      // Unlike lstat, this follows links, so a link to a folder counts as a folder here and is
      // left to the Inside check after the loop.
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
  // f_bavail counts the blocks open to ordinary users, without those reserved for the superuser.
  // The cast makes the multiplication 64 bits wide.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool CheckSpace(const std::vector<Entry>& entries, const fs::path& folder, const InstallOptions& options,
                std::string& error) {
  // With both terms held to a quarter of the range, the addition and the rounding below cannot
  // overflow.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 4;
  std::uint64_t needed = kSpareBytes;
  for (const Entry& e : entries) {
    if (e.size > kMax || needed > kMax) {
      error = "the archive declares more data than any disk holds";
      return false;
    }
    // Each file is rounded up to whole blocks, plus one block for its own bookkeeping: 1 byte
    // counts as 4096 + 4096 = 8192, and 4097 bytes as 12288. Folders and empty files still count
    // 4096.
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
  // write may take fewer bytes than offered or be interrupted by a signal, so the loop carries on
  // from where it stopped.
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
  // O_EXCL refuses a file or link that is already there. The mode stays 0600 until the contents
  // have been verified.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + file.string() + ": " + Errno();
    return false;
  }
  // Callers build why before this runs, so ::close cannot change the errno text it quotes. The
  // partial file stays behind for ExtractZip to clear.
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
    // Tested before the block is written, so an entry cannot use more disk space than CheckSpace
    // counted for it.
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
  // The loop has already caught too much data, so this catches an entry that ends early.
  if (size != e.size) return fail("entry " + e.name + " is damaged (size)");
  if (crc != e.crc || closed != UNZ_OK) return fail("entry " + e.name + " is damaged (checksum)");
  // fchmod sets the mode exactly, whatever the umask is. fsync puts the contents on disk before
  // the file can be moved over an installed one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0)
    return fail("cannot write " + file.string() + ": " + Errno());
  // The descriptor is given up even when close fails, so fail, which would close it again, is not
  // used here.
  if (::close(fd) != 0) {
    error = "cannot write " + file.string() + ": " + Errno();
    return false;
  }
  return true;
}

// Unpacks every entry below the staging folder.
bool Stage(unzFile z, const std::vector<Entry>& entries, const fs::path& folder, const InstallOptions& options,
           std::string& error) {
  const fs::path staging = StagingFolder(folder);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    error = "cannot create " + staging.string() + ": " + ec.message();
    return false;
  }
  for (const Entry& e : entries) {
    const fs::path file = staging / e.path;
    const fs::path dir = e.folder ? file : file.parent_path();
    fs::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    if (e.folder) continue;
    int mode = e.mode;
    if (mode < 0) {
      // Without stored permissions the file now installed under that name supplies them, so a
      // replaced program stays executable.
      struct stat st {};
      mode = ::stat((folder / e.path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : 0644;
    }
    // A mode of 0666 becomes 0644, and 0777 becomes 0755.
    mode &= kMostMode;
    if (!UnpackFile(z, e, file, mode, error)) return false;
    // A false result stops the installation here, with the files staged so far still in the
    // staging folder.
    if (!InstallStep(options, "staged " + e.name, error)) return false;
  }
  return true;
}

}  // namespace

ExtractResult ExtractZip(const fs::path& archive, const fs::path& folder, const InstallOptions& options) {
  ExtractResult r;
  // Held until the function returns, so that recovery, checks, staging and moving form one unit
  // for others who take the lock.
  const InstallLock lock(folder, InstallLock::Wait::Yes);
  // Recovery comes before the checks because CheckPlaces and the free space both depend on what
  // the folder holds.
  if (!RecoverInterruptedInstall(folder, r.error)) return r;

  // The archive is closed on every return, and before the lock is released, since zip is declared
  // after it.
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

  std::string why;
  if (!Stage(z, entries, folder, options, r.error)) {
    RecoverInterruptedInstall(folder, why);  // nothing was moved: clears the staging folder
    return r;
  }
  std::vector<StagedEntry> staged;
  for (const Entry& e : entries) staged.push_back({e.path, e.folder});
  // A move can fail halfway, so recovery runs here too. If that fails as well, its reason is
  // appended and the caller sees both.
  if (!MoveIntoPlace(staged, folder, options, r.error)) {
    if (!RecoverInterruptedInstall(folder, why)) r.error += "; " + why;
    return r;
  }
  r.files = static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.folder; }));
  r.ok = true;
  return r;
}

}  // namespace tessel::upgrader
