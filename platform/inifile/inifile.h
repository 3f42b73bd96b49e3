// A small INI reader and writer with the behaviour the client's settings and
// language files rely on:
//   - sections in square brackets, key=value lines, ';' and '#' comment lines;
//   - section and key names matched without regard to (ASCII) case, the first
//     occurrence of a section or key winning, as the Windows INI functions do;
//   - UTF-8 text, a leading byte-order mark skipped on reading and kept on
//     writing; values returned as written (only the surrounding blanks trimmed);
//   - lines the parser cannot use are reported, ignored for look-ups and kept
//     unchanged when the file is written back;
//   - every write reads the file, changes one key and replaces the whole file
//     through a temporary file and a rename, so other sections and keys survive
//     and a crash never leaves a half-written file; the temporary files of
//     writes that were killed part-way are removed by the next write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::ini {

// One line the parser could not use, numbered from 1.
struct Issue {
  int line = 0;
  std::string message;
};

class Document {
 public:
  Document() = default;

  // Parses INI text (UTF-8, optional byte-order mark, LF or CRLF line ends;
  // any CRs before a line end go with it and are written back as one line end).
  static Document Parse(std::string_view text);

  // The value of key in section, or nothing when either is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // A decimal integer (optional sign); a missing key, an empty value, a value
  // that is not a whole number or one outside the int range gives def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // An integer other than 0 counts as true; anything unreadable gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  bool HasSection(std::string_view section) const;

  // Sets key in section, adding the key or the section when missing. Fails for
  // names or values the file format cannot hold (line breaks, '=' or ']' in a
  // name, an empty name, blanks around a name).
  bool Set(std::string_view section, std::string_view key, std::string_view value, std::string* error = nullptr);

  // Every key that look-ups can see, in file order: section name, key name
  // and value as spelt in the file.
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> Entries() const;

  // The document as file text: unchanged lines as they were read.
  std::string Text() const;

  const std::vector<Issue>& Issues() const { return issues_; }

 private:
  enum class Kind { Blank, Comment, Section, BadSection, Key, Bad };
  struct Line {
    Kind kind = Kind::Blank;
    std::string raw;    // the line as read, without its line end
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed
  };

  // Index of the first valid header of section, or -1.
  int FindSection(std::string_view section) const;
  // One past the last line belonging to the section whose header is at index.
  size_t SectionEnd(size_t header) const;
  int FindKey(int header, std::string_view key) const;

  std::vector<Line> lines_;
  std::vector<Issue> issues_;
  bool bom_ = false;
  std::string eol_ = "\n";
};

bool EqualNoCase(std::string_view a, std::string_view b);

enum class LoadStatus { Ok, Missing, Failed };

struct LoadResult {
  Document document;
  LoadStatus status = LoadStatus::Missing;
  std::string error;  // set when status is Failed
};

// Reads and parses a file. A missing file gives an empty document with status
// Missing; a file that cannot be read gives an empty document with Failed.
LoadResult LoadFile(const std::filesystem::path& path);

// The document of a file, empty when the file is missing or unreadable.
Document ReadFile(const std::filesystem::path& path);

struct WriteOptions {
  // The file is (re)created readable and writable by its owner only.
  bool ownerOnly = false;
};

// Writes one value into a file, keeping everything else in it. A file that
// exists but cannot be read is left alone and the write fails.
bool WriteString(const std::filesystem::path& path, std::string_view section, std::string_view key,
                 std::string_view value, const WriteOptions& options = {}, std::string* error = nullptr);

// Writes several values into a file at once: either all of them reach the
// file or, when one cannot be written, none does.
bool WriteValues(const std::filesystem::path& path, const std::vector<Document::Entry>& values,
                 const WriteOptions& options = {}, std::string* error = nullptr);

// Replaces a file with the document's text through a temporary file in the
// same folder (".<name>.XXXXXX", locked while the write is under way) and a
// rename. Temporary files of the same name that no write holds are removed
// first.
bool SaveFile(const std::filesystem::path& path, const Document& document, const WriteOptions& options = {},
              std::string* error = nullptr);

// The folder of the running program.
std::filesystem::path ProgramFolder();

}  // namespace tessel::ini
