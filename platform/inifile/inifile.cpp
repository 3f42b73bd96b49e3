/*
 * Parses ini text into a list of typed lines, answers lookups from it, and writes changes back.
 * Each line keeps its raw text, so comments, blank lines and malformed lines survive an edit; only
 * the line ends are made uniform. Names match without regard to ASCII case, and the first of
 * several duplicates wins. WriteValues holds one mutex across load, change and save, and SaveFile
 * renames a finished temporary file over the target.
 */
#include "inifile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tessel::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Folds ASCII letters only and ignores the locale, so other bytes, such as those of UTF-8 letters,
// must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Reads errno, so it has to run before any other call can change it.
std::string ErrnoText(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Read-modify-write of a file is serialised within the process so that two
// writers never lose each other's keys.
std::mutex& WriteMutex() {
  // Built on first use, so it is ready even for a write made during static initialisation. Only
  // WriteValues takes it; a direct call of SaveFile does not.
  static std::mutex m;
  return m;
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Document Document::Parse(std::string_view text) {
  Document doc;
  // The mark has to go before the lines are split: left in place, it would hide a '[' at the start
  // of the first line. Text puts it back.
  if (text.substr(0, kBom.size()) == kBom) {
    doc.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  // The first line end decides for the whole document, so a file with mixed line ends is written
  // back with one kind.
  const size_t firstBreak = text.find('\n');
  if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') {
    doc.eol_ = "\r\n";
  }

  bool inSection = false;  // a valid header has been seen and no bad one since
  int number = 0;
  while (!text.empty()) {
    // Without a further LF, end is npos and the rest of the text is the last line. A final LF does
    // not produce an extra empty line.
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The line end: LF with the CRs before it ("\r\r\n" as some editors
    // leave it), so no CR stays in a value.
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++number;

    Line line;
    line.raw = std::string(raw);
    const std::string_view t = Trim(raw);
    if (t.empty()) {
      line.kind = Kind::Blank;
    } else if (t[0] == ';' || t[0] == '#') {
      line.kind = Kind::Comment;
    } else if (t[0] == '[') {
      // The name ends at the first ']'. What follows it is ignored but stays in the raw text:
      // "[net] ; x" is the section "net".
      const size_t close = t.find(']');
      const std::string_view name = close == std::string_view::npos ? std::string_view() : Trim(t.substr(1, close - 1));
      if (close == std::string_view::npos || name.empty()) {
        line.kind = Kind::BadSection;
        // Closes the current section, so that keys below a broken header are not credited to the
        // section above it.
        inSection = false;
        doc.issues_.push_back({number, close == std::string_view::npos
                                           ? "section header without ']'; its lines are ignored"
                                           : "empty section name; its lines are ignored"});
      } else {
        line.kind = Kind::Section;
        line.name = std::string(name);
        inSection = true;
      }
    } else {
      // Only the first '=' divides: "a = b=c" gives the name "a" and the value "b=c". A ';' after
      // the value is not a comment but part of the value.
      const size_t eq = t.find('=');
      const std::string_view name = eq == std::string_view::npos ? t : Trim(t.substr(0, eq));
      if (eq == std::string_view::npos) {
        line.kind = Kind::Bad;
        doc.issues_.push_back({number, "not a key=value line"});
      } else if (name.empty()) {
        line.kind = Kind::Bad;
        doc.issues_.push_back({number, "key without a name"});
      } else if (!inSection) {
        line.kind = Kind::Bad;
        doc.issues_.push_back({number, "key outside any section"});
      } else {
        line.kind = Kind::Key;
        line.name = std::string(name);
        line.value = std::string(Trim(t.substr(eq + 1)));
      }
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

// Returns the line index of the first matching header, or -1. Keys that stand only in a later
// section of the same name are therefore not found.
int Document::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::Section && EqualNoCase(lines_[i].name, section)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns the index one past the section's last line. A bad header ends a section too, in step
// with Parse.
size_t Document::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::Section && lines_[i].kind != Kind::BadSection) {
    ++i;
  }
  return i;
}

// Accepts the -1 of FindSection, so that callers can pass its result on unchecked.
int Document::FindKey(int header, std::string_view key) const {
  if (header < 0) return -1;
  const size_t end = SectionEnd(static_cast<size_t>(header));
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
    if (lines_[i].kind == Kind::Key && EqualNoCase(lines_[i].name, key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  const int at = FindKey(FindSection(Trim(section)), Trim(key));
  if (at < 0) return std::nullopt;
  return lines_[static_cast<size_t>(at)].value;
}

std::string Document::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = Get(section, key);
  return v ? *v : std::string(def);
}

// The whole value must be a decimal number that fits an int: "12" and "+12" give 12, while "12ms",
// "0x10", an empty value and an overflowing one give def.
int Document::ReadInteger(std::string_view section, std::string_view key, int def) const {
  auto v = Get(section, key);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  // from_chars does not accept a leading plus sign, so it is removed here.
  if (s[0] == '+') s.remove_prefix(1);
  int out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return def;
  return out;
}

// A number other than 0 is true. Words such as "yes" are not numbers and give def.
bool Document::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool Document::HasSection(std::string_view section) const { return FindSection(Trim(section)) >= 0; }

// Changes the first matching key or adds a new one. All checks come before the first change, so a
// refused call leaves the document as it was.
bool Document::Set(std::string_view section, std::string_view key, std::string_view value, std::string* error) {
  // Refuses names that would not parse back the same: outer blanks would be trimmed and a ']'
  // would end the name early.
  if (section.empty() || Trim(section) != section || HasLineBreak(section) ||
      section.find(']') != std::string_view::npos) {
    SetError(error, "invalid section name \"" + std::string(section) + "\"");
    return false;
  }
  // An '=' would split the name, and a leading ';', '#' or '[' would turn the line into a comment
  // or a header.
  if (key.empty() || Trim(key) != key || HasLineBreak(key) || key.find('=') != std::string_view::npos ||
      key[0] == ';' || key[0] == '#' || key[0] == '[') {
    SetError(error, "invalid key name \"" + std::string(key) + "\"");
    return false;
  }
  // The part after a line break would be read back as a line of its own, perhaps as another key or
  // a section.
  if (HasLineBreak(value)) {
    SetError(error, "value of \"" + std::string(key) + "\" holds a line break");
    return false;
  }

  const int header = FindSection(section);
  const int at = FindKey(header, key);
  if (at >= 0) {
    Line& line = lines_[static_cast<size_t>(at)];
    // The stored value is trimmed as Parse would do it, while the raw line keeps the given blanks.
    // The key keeps the spelling it has in the file.
    line.value = std::string(Trim(value));
    line.raw = line.name + "=" + std::string(value);
    return true;
  }

  Line line;
  line.kind = Kind::Key;
  line.name = std::string(key);
  line.value = std::string(Trim(value));
  line.raw = line.name + "=" + std::string(value);
  if (header >= 0) {
    // After the section's last key line, so blank lines and comments that
    // lead into the next section stay where they are.
    size_t pos = static_cast<size_t>(header) + 1;
    // With the header at 4, a key at 5, a blank line at 6 and the next header at 7, pos becomes 6
    // and the new key lands before the blank line. In a section without keys it follows the
    // header.
    const size_t end = SectionEnd(static_cast<size_t>(header));
    for (size_t i = pos; i < end; ++i) {
      if (lines_[i].kind == Kind::Key || lines_[i].kind == Kind::Bad) pos = i + 1;
    }
    lines_.insert(lines_.begin() + static_cast<long>(pos), std::move(line));
    return true;
  }

  if (!lines_.empty() && lines_.back().kind != Kind::Blank) lines_.push_back(Line{});
  Line head;
  head.kind = Kind::Section;
  head.name = std::string(section);
  head.raw = "[" + head.name + "]";
  lines_.push_back(std::move(head));
  lines_.push_back(std::move(line));
  return true;
}

// Lists just what Get would find: later sections of the same name and repeated keys are skipped.
// "[A]", "x=1", "x=2", "[a]", "y=3" yields only x with the value 1.
std::vector<Document::Entry> Document::Entries() const {
  std::vector<Entry> out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Kind::Section || FindSection(lines_[i].name) != static_cast<int>(i)) {
      continue;
    }
    const size_t end = SectionEnd(i);
    for (size_t j = i + 1; j < end; ++j) {
      if (lines_[j].kind == Kind::Key && FindKey(static_cast<int>(i), lines_[j].name) == static_cast<int>(j)) {
        out.push_back({lines_[i].name, lines_[j].name, lines_[j].value});
      }
    }
  }
  return out;
}

// Ends every line with the document's line end, including a last line that had none when it was
// parsed.
std::string Document::Text() const {
  std::string out;
  if (bom_) out += kBom;
  for (const Line& line : lines_) {
    out += line.raw;
    out += eol_;
  }
  return out;
}

LoadResult LoadFile(const std::filesystem::path& path) {
  LoadResult result;
  std::error_code typeError;
  // A folder, pipe or device is refused before it is opened, since opening a pipe could block. A
  // path that does not exist passes on, to be reported as Missing below.
  const auto type = std::filesystem::status(path, typeError).type();
  if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular) {
    result.status = LoadStatus::Failed;
    result.error = typeError ? "cannot reach " + path.string() + ": " + typeError.message()
                             : path.string() + " is not a regular file";
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Tells an absent file from one that cannot be opened; WriteValues creates the first and
    // refuses to replace the second.
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (!exists && !ec) {
      result.status = LoadStatus::Missing;
    } else {
      result.status = LoadStatus::Failed;
      result.error = "cannot open " + path.string();
    }
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    result.status = LoadStatus::Failed;
    result.error = "cannot read " + path.string();
    return result;
  }
  result.document = Document::Parse(text.str());
  result.status = LoadStatus::Ok;
  return result;
}

// A missing file and an unreadable one both give an empty document, so lookups return their
// defaults. Callers that must tell them apart use LoadFile.
Document ReadFile(const std::filesystem::path& path) {
  LoadResult r = LoadFile(path);
  return r.status == LoadStatus::Ok ? std::move(r.document) : Document();
}

namespace {

// A write's temporary file: "." + the file's name + "." + six characters
// from mkstemp.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  // For "a.ini" the stem ".a.ini." has 7 characters, so only entries of exactly 13 can match. The
  // length is tested first, which keeps the indexing in range.
  const size_t stem = 1 + name.size() + 1;
  if (entry.size() != stem + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name || entry[stem - 1] != '.') {
    return false;
  }
  for (char c : entry.substr(stem)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Removes the temporary files that writes of this file left behind when the
// process died part-way. A live write holds a lock on its temporary file
// from creation to rename, so a file whose lock can be taken is left over.
void RemoveLeftTemporaries(const std::filesystem::path& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (!IsTemporaryOf(e->d_name, name)) continue;
    // O_NOFOLLOW refuses a symbolic link with a matching name, and O_NONBLOCK keeps a pipe from
    // stalling the clean-up.
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // Only regular files of the effective user are removed. The name is looked up again once the
    // lock is held, because it may have been renamed or reused since the open; without that check
    // another file could be unlinked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

// Replaces the file in one step, so that a reader sees either the old content or the complete new
// one. The order matters: write, set the mode, flush, rename, then flush the folder.
bool SaveFile(const std::filesystem::path& path, const Document& document, const WriteOptions& options,
              std::string* error) {
  // A new file gets 0644 and an existing one keeps its bits; ownerOnly forces 0600 in both cases.
  // The mode is set with fchmod, so the umask does not reduce it.
  mode_t mode = 0644;
  struct stat st {};
  if (options.ownerOnly) {
    mode = 0600;
  } else if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }

  // A bare file name has no parent path. The temporary file must lie in the target's own folder,
  // as rename cannot cross file systems.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  RemoveLeftTemporaries(folder, path.filename().string());
  const std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  std::string tmpl;
  int fd = -1;
  // The lock marks the temporary file as in use. Another process's clean-up
  // may have removed the file between its creation and the lock; then it is
  // made again.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    // mkstemp overwrites the X characters in place, so each attempt needs a fresh copy of the
    // pattern.
    tmpl = pattern;
    fd = ::mkstemp(tmpl.data());
    if (fd < 0) break;
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    SetError(error, ErrnoText("cannot create a temporary file beside", path));
    return false;
  }
  const std::string text = document.Text();
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; a result of 0 counts as a failure, so the loop cannot spin.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (!ok) SetError(error, ErrnoText("cannot write the temporary file for", path));
  if (ok && ::fchmod(fd, mode) != 0) {
    ok = false;
    SetError(error, ErrnoText("cannot set the mode of the temporary file for", path));
  }
  // The content must reach the disk before the rename; otherwise a power loss could leave the
  // target's name on an incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    SetError(error, ErrnoText("cannot flush the temporary file for", path));
  }
  // Renamed while still locked, so no clean-up takes it for left over.
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    SetError(error, ErrnoText("cannot replace", path));
  }
  // The error text has been built by now, so unlink may change errno. The target still has its old
  // content.
  if (!ok) ::unlink(tmpl.c_str());
  ::close(fd);
  if (!ok) return false;
  // Make the rename itself durable.
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened is not an error, because the new content is already in place.
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

bool WriteValues(const std::filesystem::path& path, const std::vector<Document::Entry>& values,
                 const WriteOptions& options, std::string* error) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  LoadResult current = LoadFile(path);
  // Saving after a failed load would replace content that was never read. A missing file goes on
  // with an empty document and is created.
  if (current.status == LoadStatus::Failed) {
    SetError(error, current.error + "; not written");
    return false;
  }
  for (const auto& v : values) {
    // One refused entry ends the call before SaveFile, so either all values are written or none.
    if (!current.document.Set(v.section, v.key, v.value, error)) return false;
  }
  return SaveFile(path, current.document, options, error);
}

bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                 std::string_view value, const WriteOptions& options, std::string* error) {
  return WriteValues(path, {{std::string(section), std::string(key), std::string(value)}}, options, error);
}

// Takes the folder from the link to the running executable and falls back to the working folder,
// or to an empty path when that fails too.
std::filesystem::path ProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace tessel::ini
