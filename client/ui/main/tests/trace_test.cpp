// The trace sink (file and standard error, level filter, masking, size
// limit) and the exception logging of UI event handlers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "appexception.h"
#include "temp_folder.h"
#include "tracelog.h"
#include "tracesink.h"

namespace tessel {
namespace {

using testing::ReadText;
using testing::TempFolder;

// Splits at each newline. A final newline adds no empty entry, since the loop ends once start
// reaches the size: "a\nb\n" gives two entries, and so does "a\nb", where substr clamps the
// oversized count to the rest of the text. An empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(TraceFileSink, WritesLevelOneAndAboveMasked) {
  TempFolder folder;
  const auto file = DefaultTraceFile(folder.path());
  EXPECT_EQ(file, folder.path() / "logs" / "tessel.log");
  {
    // The inner block destroys the sink before the file is read, so the checks don't depend on
    // when it flushes.
    TraceFileSink sink(file, false);
    EXPECT_TRUE(sink.Error().empty());
    sink.Write("dropped at level 0", 0);
    sink.Write("dropped below 0", -1);
    sink.Write("tile 3", 1);
    sink.Write("login user=op&password=hunter2&x=1", 2);
    sink.Write(R"(reply {"access_token":"tok123","name":"a"})", 1);
  }
  const auto lines = Lines(ReadText(file));
  // Five writes, two of them below level 1, leave three lines. It is an ASSERT because the lines
  // are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[1] tile 3"), std::string::npos) << lines[0];
  // Masking has to end at the ampersand: the user before it and x=1 after it stay readable.
  EXPECT_NE(lines[1].find("[2] login user=op&password=***&x=1"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("tok123"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("name":"a")"), std::string::npos) << lines[2];
  // Each line starts with the local date and time.
  EXPECT_EQ(lines[0][4], '-');
  // In a date of the form YYYY-MM-DD, index 4 is the first dash and index 10 the space after its
  // ten characters.
  EXPECT_EQ(lines[0][10], ' ');
}

TEST(TraceFileSink, TheTraceRoutineReachesTheFile) {
  TempFolder folder;
  const auto file = folder / "t.log";
  // The sink is global to the process, so the one in place is kept here and put back after the
  // block for the tests that follow.
  const TraceSink previous = SetTraceSink({});
  {
    auto sink = InstallTraceFileSink(file, false);
    TraceLog("level zero stays out", 0);
    TraceLog("level one goes in", 1);
  }
  SetTraceSink(previous);
  const std::string text = ReadText(file);
  EXPECT_EQ(text.find("level zero"), std::string::npos);
  EXPECT_NE(text.find("level one goes in"), std::string::npos);
}

TEST(TraceFileSink, AFullFileIsRenamedAndANewOneStarted) {
  TempFolder folder;
  const auto file = folder / "tessel.log";
  {
    // The messages alone come to 930 bytes (ten of 46 and ten of 47), more than two files of 400
    // can hold, so the limit is met again when a renamed file already exists.
    TraceFileSink sink(file, false, 400);
    for (int i = 0; i < 20; ++i) sink.Write("line " + std::to_string(i) + std::string(40, 'x'), 1);
  }
  auto old = file;
  // Appending with += gives tessel.log.1 beside the log; the / operator would name an entry inside
  // it.
  old += ".1";
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_LE(std::filesystem::file_size(file), 400u);
  EXPECT_LE(std::filesystem::file_size(old), 400u);
  EXPECT_NE(ReadText(file).find("line 19"), std::string::npos);
}

TEST(TraceFileSink, AnUnopenableFileIsReportedAndWritesGoOn) {
  TempFolder folder;
  // A plain file in the folder's place makes opening fail without relying on access rights.
  testing::WriteText(folder / "logs", "a file where the folder should be");
  TraceFileSink sink(DefaultTraceFile(folder.path()), false);
  EXPECT_FALSE(sink.Error().empty());
  sink.Write("nowhere to go", 1);  // no crash
}

class Thrower : public QObject {
 public:
  bool standard = true;
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      if (standard) throw std::runtime_error("boom in handler");
      // An int has no what() text, which leads to the "unknown exception" message.
      throw 42;
    }
    return QObject::event(e);
  }
};

TEST(AppException, AnExceptionInAnEventHandlerGivesFourTraceLines) {
  for (bool standard : {true, false}) {
    SCOPED_TRACE(standard ? "std::exception" : "other exception");
    Thrower target;
    target.standard = standard;
    TraceCapture trace;
    QEvent e(QEvent::User);
    // The call has to return normally with false; an exception that got through would end the test
    // before the trace is checked.
    EXPECT_FALSE(QApplication::sendEvent(&target, &e));
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 4u) << trace.Text();
    EXPECT_EQ(lines[0].msg, "-----------------------------Exception-----------------------------start");
    EXPECT_EQ(lines[1].msg, standard ? "Msg:boom in handler" : "Msg:unknown exception");
    // Searching backwards from position 0 can match only there, so this tests the prefix.
    EXPECT_EQ(lines[2].msg.rfind("Stack:", 0), 0u);
    EXPECT_GT(lines[2].msg.size(), 7u);  // some frames
    EXPECT_EQ(lines[3].msg, "-----------------------------Exception-----------------------------end");
    for (const auto& l : lines) EXPECT_EQ(l.level, 1);
  }
  // The program goes on: events are still delivered.
  Thrower quiet;
  QEvent other(QEvent::None);
  QApplication::sendEvent(&quiet, &other);
}

// An exception nobody catches (here in a thread of its own) is traced with
// the same four lines before the program ends.
TEST(TerminateHookDeathTest, AnUncaughtExceptionIsTracedBeforeTheEnd) {
  // This style runs the test program anew for the child process instead of going on from a bare
  // fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, and the pattern is matched against the child's standard
  // error. That is why the trace sink set inside prints there.
  EXPECT_DEATH(
      {
        // The program's crash dump would be written beside this test program
        // in the build folder: this end is meant, so the abort is left plain.
        std::signal(SIGABRT, SIG_DFL);
        SetTraceSink([](const std::string& msg, int) { std::fprintf(stderr, "%s\n", msg.c_str()); });
        InstallTerminateHook();
        std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
      },
      "Exception-+start.*Msg:lost in a thread.*Stack:.*Exception-+end");
}

}  // namespace
}  // namespace tessel
