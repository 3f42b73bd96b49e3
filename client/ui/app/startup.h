// startup.h - what the client does first when it starts, before the program
// is built.
#pragma once

#include <filesystem>

namespace tessel {

// Puts back an update installation into folder (the program's own) that was
// ended part-way, the upgrader killed or the machine off while it moved files,
// so that the client never runs half of one version and half of another; what
// it did is traced. When files were put back, this process was loaded from the
// mixed folder: the program is started again in its place with the same
// arguments (argv, null-terminated) and environment, and the call returns
// only when that fails. Leftovers of an installation that moved nothing are
// cleared. A folder that cannot be put back is traced and the start goes on.
// While an upgrader installs into the folder (it holds the installation lock,
// unzipupdate.h) nothing is touched.
void RecoverInterruptedUpdate(const std::filesystem::path& folder, char** argv);

}  // namespace tessel
