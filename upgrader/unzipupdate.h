// Unpacking an update archive (ZIP) over the program folder.
//
// Every entry name is checked before anything is written: a name that is
// absolute (leading "/" or "\", or a drive letter), that has a ".." part, or
// whose folder resolves outside the target folder (through a symbolic link)
// fails the whole extraction, as do encrypted entries. "\" counts as a folder
// separator, as archives made on Windows use it.
//
// Files are written beside their target and renamed over it, so an existing
// file is replaced whole or not at all, and a running program or library
// keeps the file it has open. A file keeps the permissions stored with it by
// a Unix archiver (without set-user, set-group and sticky bits); otherwise a
// replaced file keeps its own and a new one gets rw-r--r--. Symbolic-link
// entries are written as plain files. An entry whose data does not match its
// checksum fails the extraction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessel::upgrader {

struct ExtractResult {
  bool ok = false;
  int files = 0;  // files written
  std::string error;
};

ExtractResult ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& folder);

// The path an entry name stands for below the target folder (folders
// separated by "/", "." and empty parts dropped); nothing when the name is
// refused. An empty path means the folder itself.
std::optional<std::filesystem::path> EntryPath(const std::string& name);

}  // namespace tessel::upgrader
