// A folder shown in the desktop's file manager: the launcher that starts
// decides, one that cannot be started gives way to the next, and the folder
// is the launcher's last argument.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTemporaryDir>

#include <mutex>
#include <optional>
#include <string>

#include "folderview.h"
#include "tracelog.h"

using namespace tessel;

namespace {

TEST(FolderView, TheLauncherThatStartsDecides) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path there = dir.path().toStdString();
  // With sh -c the first word after the script becomes $0, which the trailing "sh" fills. The
  // folder appended by OpenFolderView therefore arrives as $1, the argument the script tests.
  const std::vector<std::string> opensAnExistingFolder{"/bin/sh", "-c", "test -d \"$1\"", "sh"};
  struct Case {
    const char* what;
    TFolderLaunchers launchers;
    std::filesystem::path folder;
    std::optional<std::string> failure;  // nothing: the folder is open
  };
  // The first case also holds an empty command line, which must be passed over like a program that
  // does not exist.
  const Case cases[] = {
      {"none can be started", {{"/no/such/launcher"}, {}}, there, "no launcher could be started"},
      {"no file manager", {{"/bin/sh", "-c", "exit 3", "sh"}}, there, "/bin/sh ended with exit code 3"},
      {"the next one opens", {{"/no/such/launcher"}, opensAnExistingFolder}, there, std::nullopt},
      {"the folder is the last argument", {opensAnExistingFolder}, there / "missing", "/bin/sh ended with exit code 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    bool opened = false;
    // The callback given to OpenFolderView tells only of failure, so success is read from the
    // trace. The mutex guards the flag in case a line is traced from another thread.
    const TraceSink previous = SetTraceSink([&](const std::string& line, int) {
      std::lock_guard g(m);
      if (line.find(" opened by ") != std::string::npos) opened = true;
    });
    std::optional<std::string> failure;
    QObject context;
    OpenFolderView(c.folder, c.launchers, &context, [&](const std::string& why) { failure = why; });
    QElapsedTimer t;
    t.start();
    auto done = [&] {
      std::lock_guard g(m);
      return opened || failure.has_value();
    };
    while (!done() && t.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The sink refers to this pass's mutex and flag, so it has to be taken out before they go out
    // of scope.
    SetTraceSink(previous);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(opened, !c.failure.has_value());
  }
}

}  // namespace
