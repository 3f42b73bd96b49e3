// folderview.h - shows a folder in the desktop's file manager, and says when
// none can.
//
// The folder is handed to a launcher program (xdg-open, else "gio open"),
// each started without a shell with the folder as its last argument; one
// that cannot be started is passed over for the next. The launcher that
// starts decides: ending with exit code 0, or still running (a file manager
// in its place), the folder is open; ending otherwise, no file manager could
// open it. What happened is traced; a failure is also told to failed, on the
// UI thread.
//
// UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

// The launchers tried in turn, each a program and its first arguments.
using TFolderLaunchers = std::vector<std::vector<std::string>>;
TFolderLaunchers DefaultFolderLaunchers();

// Opens folder with the first launcher that starts. The launcher's process
// belongs to context: one still running when context goes ends with it.
// failed gets a short reason (what the trace says).
void OpenFolderView(const std::filesystem::path& folder, const TFolderLaunchers& launchers, QObject* context,
                    std::function<void(const std::string& why)> failed);

}  // namespace tessel
