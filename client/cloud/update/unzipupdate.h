// Installing an update archive (ZIP) over the program folder.
//
// The whole archive is checked before anything is written. Every entry must
// be stored or deflated (any other method fails the installation, as minizip
// would hand its compressed bytes over as they are), not encrypted, and a
// file or a folder (a symbolic link, a device or a pipe stored by a Unix
// archiver fails the installation). Every entry name is checked: a name
// that is absolute (leading "/" or "\", or a drive letter), that has a ".."
// part or a control character, that names the work folder, that another
// entry names too, or whose folder resolves outside the target folder
// (through a symbolic link) fails the whole installation; so does a file
// where the folder holds a folder, or the other way round. "\" counts as a
// folder separator, as archives made on Windows use it. The sizes the
// archive declares (in a zip64 record's extra field where its header says
// so) must fit in the free space of the folder's file system.
//
// Then every entry is unpacked into the staging folder; a file whose data
// does not match its declared size and CRC fails the installation. Only then
// are the files moved into place under the journal, wholly or not at all,
// as installfiles.h describes.
//
// A file keeps the permissions stored with it by a Unix archiver; otherwise
// a replaced file keeps its own and a new one gets rw-r--r--. Either way no
// file is installed writable by group or others, nor with the set-user,
// set-group or sticky bit: executables get rwxr-xr-x at most, other files
// rw-r--r-- at most.
#pragma once

#include <filesystem>
#include <string>

#include "installfiles.h"

namespace tessel::upgrader {

struct ExtractResult {
  bool ok = false;
  int files = 0;  // files installed
  std::string error;
};

// Installs the archive's entries over folder (see above), holding the
// installation lock meanwhile (waiting for it first; where the file system
// has no such locks the installation goes on without). An interrupted
// earlier installation is put back first.
ExtractResult ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                         const InstallOptions& options = {});

}  // namespace tessel::upgrader
