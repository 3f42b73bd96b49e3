#include "zip_writer.h"

#include <zip.h>

namespace tessel::testing {

bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  zipFile z = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  if (z == nullptr) return false;
  bool ok = true;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    const bool unix = e.mode >= 0;
    if (unix) info.external_fa = static_cast<uLong>(e.mode) << 16;
    // "version made by": host 3 (Unix) in the high byte when permissions are stored.
    ok = ok && zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       nullptr, 0, unix ? (3 << 8) | 20 : 20, 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(z) == ZIP_OK;
  }
  return zipClose(z, nullptr) == ZIP_OK && ok;
}

}  // namespace tessel::testing
