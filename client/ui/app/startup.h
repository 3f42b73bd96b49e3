// startup.h - what the client does first when it starts, before the program
// is built.
#pragma once

#include <filesystem>

namespace tessel {

// Set by the helper that puts back an interrupted update (recover.cpp) for
// the client it starts: the line that says what it did.
inline constexpr char kRecoveryVariable[] = "TESSEL_UPDATE_RECOVERY";

// Puts back an update installation into folder (the program's own) that was
// ended part-way, the upgrader killed or the machine off while it moved files,
// so that the client never runs half of one version and half of another; what
// happened is traced. Files that were moved are put back by the helper
// tesselrecover beside the program, which loads none of them: this process is
// replaced by it (same arguments, argv null-terminated, and environment), and
// it starts the client again; the call returns only when the helper cannot be
// started. Leftovers of an installation that moved nothing are cleared. A
// folder that cannot be put back is traced and the start goes on. While an
// upgrader installs into the folder (it holds the installation lock,
// installfiles.h) nothing is touched.
void RecoverInterruptedUpdate(const std::filesystem::path& folder, char** argv);

}  // namespace tessel
