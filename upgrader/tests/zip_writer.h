// Writes ZIP archives for tests, with any entry names and Unix permissions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessel::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  int mode = -1;  // Unix permissions stored with the entry; -1: none (made on another system)
};

bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

}  // namespace tessel::testing
