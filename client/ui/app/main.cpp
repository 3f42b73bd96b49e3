// Tessel: the video-wall client.
//
// Command line: one argument is taken as the process identifier of an older
// instance of the client, which the main window ends once it is shown (an
// argument that is not a number ends nothing); with "-S <n>" in library loop
// mode the second argument is the loop's split number.
//
// An update installation that was ended part-way is put back first (see
// startup.h), and the program then starts again from the folder as it was.
//
// Trace lines of level 1 and above go to logs/tessel.log beside the program,
// wherever it is started from. With the environment variable
// TESSEL_TRACE_STDERR set (to anything but "0") they are copied to standard
// error as well, for a terminal that wants to follow them.
//
// For automated tests only: with the environment variable
// TESSEL_QUIT_AFTER_SHOW set, the program closes its main window as soon as
// it has been shown, through the normal close path. For the whole-program
// benchmark: TESSEL_WALL_STATS names a file for the wall's figures
// (wallstats.h).
#include <QTimer>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "appexception.h"
#include "inifile.h"
#include "process.h"
#include "program.h"
#include "startup.h"
#include "tracelog.h"
#include "tracesink.h"
#include "unitmain.h"
#include "wallstats.h"

namespace {

// Whether trace lines are copied to standard error.
bool TraceToStandardError() {
  const char* value = std::getenv("TESSEL_TRACE_STDERR");
  return value && *value && std::string_view(value) != "0";
}

}  // namespace

int main(int argc, char** argv) {
  // Qt takes its own options out of argv; a start again gets them all.
  std::vector<char*> startArgs(argv, argv + argc + 1);
  tessel::TApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString());

  const std::filesystem::path folder = tessel::ini::ProgramFolder();
  auto sink = tessel::InstallTraceFileSink(tessel::DefaultTraceFile(folder), TraceToStandardError());
  if (!sink->Error().empty()) tessel::TraceLog("log file: " + sink->Error(), 1);
  tessel::InstallTerminateHook();
  tessel::TraceLog("Tessel " + tessel::process::GetAppVersion() + " starting, pid " + std::to_string(::getpid()), 1);

  tessel::RecoverInterruptedUpdate(folder, startArgs.data());

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Made once and kept until the process ends itself.
  tessel::TProgram& program = tessel::BuildProgram(tessel::TProgramConfig::Defaults(args));
  tessel::TfrmMain* window = &program.Window();
  window->showMaximized();

  if (std::getenv("TESSEL_QUIT_AFTER_SHOW")) {
    QTimer::singleShot(0, window, [window] {
      tessel::TraceLog("quit after show", 1);
      window->close();
    });
  }
  if (const char* stats = std::getenv("TESSEL_WALL_STATS")) tessel::StartWallStats(*window, stats);
  return app.exec();
}
