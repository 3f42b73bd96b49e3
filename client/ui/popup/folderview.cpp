// folderview.cpp - a folder shown in the desktop's file manager.
#include "folderview.h"

#include <QProcess>
#include <QStringList>

#include <memory>

#include "tracelog.h"

namespace tessel {

// Starts external programs one after another until one takes the folder. OpenFolderView packs its
// arguments into one shared request, and TryLauncher works through the launchers by index, moving
// on from a process's error signal. The signal handlers share ownership of the request, which
// keeps it alive after OpenFolderView has returned.
TFolderLaunchers DefaultFolderLaunchers() { return {{"xdg-open"}, {"gio", "open"}}; }

namespace {

struct TFolderRequest {
  std::filesystem::path folder;
  TFolderLaunchers launchers;
  std::function<void(const std::string&)> failed;
};

void Fail(const TFolderRequest& r, const std::string& why) {
  TraceLog("folder view: " + r.folder.string() + " cannot be opened: " + why, 1);
  if (r.failed) r.failed(why);
}

void TryLauncher(std::shared_ptr<TFolderRequest> r, size_t index, QObject* context) {
  // Also reached at once when the launcher list is empty.
  if (index >= r->launchers.size()) {
    Fail(*r, "no launcher could be started");
    return;
  }
  const std::vector<std::string>& launcher = r->launchers[index];
  // Skipped here because launcher[0] is read below.
  if (launcher.empty()) {
    TryLauncher(std::move(r), index + 1, context);
    return;
  }
  QStringList args;
  // Starts at 1, as entry 0 is the program: {"gio", "open"} runs gio with "open" and then the
  // folder.
  for (size_t i = 1; i < launcher.size(); ++i) args << QString::fromStdString(launcher[i]);
  args << QString::fromStdString(r->folder.string());
  auto* process = new QProcess(context);
  process->setProgram(QString::fromStdString(launcher[0]));
  process->setArguments(args);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  const std::string name = launcher[0];
  QObject::connect(process, &QProcess::errorOccurred, context,
                   [r, index, context, process, name](QProcess::ProcessError e) {
                     // Other errors do not move on to the next launcher. A crash also emits
                     // finished, which reports it, whereas a failed start never does, so the
                     // process is deleted here.
                     if (e != QProcess::FailedToStart) return;
                     TraceLog("folder view: " + name + " cannot be started", 1);
                     process->deleteLater();
                     TryLauncher(r, index + 1, context);
                   });
  QObject::connect(process, &QProcess::finished, context, [r, process, name](int code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (status == QProcess::NormalExit && code == 0) {
      TraceLog("folder view: " + r->folder.string() + " opened by " + name, 1);
    } else {
      Fail(*r,
           name + " ended with " + (status == QProcess::NormalExit ? "exit code " + std::to_string(code) : "a crash"));
    }
  });
  // Called after both connections, so that an early failure signal is not missed.
  process->start();
}

}  // namespace

void OpenFolderView(const std::filesystem::path& folder, const TFolderLaunchers& launchers, QObject* context,
                    std::function<void(const std::string& why)> failed) {
  auto request = std::make_shared<TFolderRequest>(TFolderRequest{folder, launchers, std::move(failed)});
  TryLauncher(std::move(request), 0, context);
}

}  // namespace tessel
