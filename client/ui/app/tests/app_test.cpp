// The Tessel program itself, started in offscreen mode from a folder of its
// own: it shows its window, traces into logs/tessel.log beside it (and to the
// terminal only when asked), ends an older instance named on its command line
// and ends through its close path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installfiles.h"
#include "process.h"
#include "temp_folder.h"
#include "standin_support.h"

namespace {

using tessel::testing::ReadText;
using tessel::testing::TempFolder;
using tessel::testing::WaitChild;
using tessel::testing::WriteText;

ino_t Inode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = folder / "Tessel";
    std::filesystem::copy_file(TESSEL_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The helper that puts back an interrupted update belongs beside it.
    std::filesystem::copy_file(TESSEL_RECOVER, folder / tessel::upgrader::kRecoverFileName);
    std::filesystem::permissions(folder / tessel::upgrader::kRecoverFileName, std::filesystem::perms::owner_all);
  }

  // The environment the copy runs in: the libraries of the build folder,
  // offscreen, and the given variables.
  std::vector<std::string> Environment(bool quitAfterShow, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = tessel::testing::EnvironmentWithout([](const std::string& name) {
      return name == "LD_LIBRARY_PATH" || name == "QT_QPA_PLATFORM" || name == "TESSEL_QUIT_AFTER_SHOW" ||
             name == "TESSEL_TRACE_STDERR";
    });
    env.push_back("LD_LIBRARY_PATH=" + std::filesystem::path(TESSEL_PROGRAM).parent_path().string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (quitAfterShow) env.push_back("TESSEL_QUIT_AFTER_SHOW=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the copy.
  pid_t Start(const std::vector<std::string>& args, bool quitAfterShow) {
    return tessel::testing::SpawnChild(program, args, Environment(quitAfterShow));
  }

  // Starts the copy as from a terminal whose output is the file terminal, in
  // another working folder than the program's.
  pid_t StartFromTerminal(const std::vector<std::string>& extraEnv, const std::filesystem::path& terminal) {
    std::vector<std::string> env = Environment(true, extraEnv);
    std::string path = program.string();
    std::vector<char*> argv{path.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, elsewhere.path().c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::string Log() { return ReadText(folder / "logs" / "tessel.log"); }

  // Waits until the log holds text; the bound only keeps a broken test from hanging.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      usleep(5000);
    }
    return false;
  }

  TempFolder folder;
  TempFolder elsewhere;  // the working folder of a start from a terminal
  std::filesystem::path program;
};

TEST(AppBuild, TheUpdateHelperIsTheOneTheBuildMakes) {
  EXPECT_EQ(std::filesystem::path(TESSEL_RECOVER).filename(), tessel::upgrader::kRecoverFileName);
}

TEST_F(AppTest, StartsShowsAndEndsThroughItsClosePath) {
  const pid_t pid = Start({}, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid), "exit 0");
  const std::string log = Log();
  EXPECT_NE(log.find("starting, pid " + std::to_string(pid)), std::string::npos) << log;
  EXPECT_NE(log.find("quit after show"), std::string::npos) << log;
}

// Started from a terminal, the trace goes to the log file beside the
// program; the terminal gets a copy only when TESSEL_TRACE_STDERR asks.
TEST_F(AppTest, TracesIntoTheLogBesideItAndIntoTheTerminalOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> env;
    bool inTerminal;
  };
  for (const Case& c :
       {Case{{}, false}, Case{{"TESSEL_TRACE_STDERR=0"}, false}, Case{{"TESSEL_TRACE_STDERR=1"}, true}}) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    const std::filesystem::path terminal = elsewhere / "terminal.txt";
    const pid_t pid = StartFromTerminal(c.env, terminal);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChild(pid), "exit 0");
    const std::string started = "starting, pid " + std::to_string(pid);
    EXPECT_NE(Log().find(started), std::string::npos) << Log();
    const std::string seen = ReadText(terminal);
    EXPECT_EQ(seen.find(started) != std::string::npos, c.inTerminal) << seen;
    EXPECT_EQ(seen.find("quit after show") != std::string::npos, c.inTerminal) << seen;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "logs" / "tessel.log"));
  }
}

TEST_F(AppTest, OneArgumentEndsTheOlderInstance) {
  const pid_t older = Start({}, false);
  ASSERT_GT(older, 0);
  ASSERT_TRUE(WaitForLog("starting, pid " + std::to_string(older)));
  const pid_t newer = Start({std::to_string(older)}, true);
  ASSERT_GT(newer, 0);
  EXPECT_EQ(WaitChild(newer), "exit 0");
  // The older one was ended (it never ends by itself).
  EXPECT_EQ(WaitChild(older), "signal 9");
  EXPECT_NE(Log().find("end older instance " + std::to_string(older) + ": ended"), std::string::npos) << Log();
}

TEST_F(AppTest, AnArgumentThatIsNoNumberEndsNothing) {
  const pid_t pid = Start({"not-a-pid"}, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid), "exit 0");
  EXPECT_EQ(Log().find("end older instance"), std::string::npos);
}

// The folder as an update installation left it when it was killed while it
// moved files: the new program file and readme in place, the old ones moved
// aside, a new folder made. Gives the old program file's inode.
ino_t MakeHalfInstalledFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path work = folder / ".tesselupdate";
  fs::create_directories(work / "replaced" / "data");
  fs::create_directories(folder / "data");
  fs::create_directories(folder / "plugins");
  fs::copy_file(TESSEL_PROGRAM, work / "replaced" / "Tessel");
  WriteText(work / "replaced" / "data" / "readme.txt", "v1 readme");
  WriteText(folder / "data" / "readme.txt", "v2 readme");
  WriteText(folder / "plugins" / "libnew.so", "v2 plugin");
  WriteText(work / "journal", "tessel update journal 1\nD plugins\nR Tessel\nR data/readme.txt\nN plugins/libnew.so\n");
  return Inode(work / "replaced" / "Tessel");
}

// The program has the old files put back by the helper before it builds
// anything, and starts again as the old program.
TEST_F(AppTest, AnInterruptedUpdateIsPutBackAndTheOldProgramStartsAgain) {
  namespace fs = std::filesystem;
  const fs::path work = folder / ".tesselupdate";
  const ino_t oldProgram = MakeHalfInstalledFolder(folder.path());

  const pid_t pid = Start({}, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid), "exit 0");
  EXPECT_EQ(Inode(program), oldProgram);
  EXPECT_EQ(ReadText(folder / "data" / "readme.txt"), "v1 readme");
  EXPECT_FALSE(fs::exists(folder / "plugins"));
  EXPECT_FALSE(fs::exists(work));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "an interrupted update is put back by " + (folder / "tesselrecover").string()), 1u) << log;
  EXPECT_EQ(Count(log, "tesselrecover: an interrupted update was put back"), 1u) << log;
  EXPECT_EQ(Count(log, "starting, pid " + std::to_string(pid)), 2u) << log;
  EXPECT_NE(log.find("quit after show"), std::string::npos) << log;
}

// Staged files of an installation that moved nothing are cleared without a
// new start; a journal that cannot be read is kept for the upgrader, and so
// is one when the helper is missing, and the program starts all the same
// (once more after the helper, which does not run again).
TEST_F(AppTest, UpdateLeftoversAreClearedAndAnUnreadableJournalIsKept) {
  namespace fs = std::filesystem;
  const fs::path work = folder / ".tesselupdate";
  struct Case {
    const char* what;
    const char* file;
    const char* text;
    bool helper;
    const char* trace;
    bool workKept;
    size_t starts;
  };
  const std::string journal = "tessel update journal 2\nN plugins/libnew.so\n";
  for (const Case& c : {Case{"staged files", "staging/Tessel", "v2", true, "leftovers of an update cleared", false, 1},
                        Case{"an unreadable journal", "journal", "not a journal\n", true,
                             "tesselrecover: an interrupted update cannot be put back: the journal", true, 2},
                        Case{"no helper", "journal", journal.c_str(), false,
                             "an interrupted update cannot be put back: cannot start", true, 1}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder / "logs");
    if (!c.helper) fs::remove(folder / tessel::upgrader::kRecoverFileName);
    fs::create_directories((work / c.file).parent_path());
    WriteText(work / c.file, c.text);
    const pid_t pid = Start({}, true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitChild(pid), "exit 0");
    EXPECT_EQ(fs::exists(work / c.file), c.workKept);
    const std::string log = Log();
    EXPECT_NE(log.find(c.trace), std::string::npos) << log;
    EXPECT_EQ(Count(log, "starting, pid "), c.starts) << log;
    fs::remove_all(work);
  }
}

// While an upgrader installs (it holds the lock on the folder; here the
// test does) a program started by hand leaves the half-installed folder as
// it is and starts once; once the lock is free the folder is put back as
// before.
TEST_F(AppTest, AnUpdateBeingInstalledIsNotTouched) {
  namespace fs = std::filesystem;
  const fs::path work = folder / ".tesselupdate";
  const ino_t oldProgram = MakeHalfInstalledFolder(folder.path());
  const ino_t newProgram = Inode(program);
  const std::string journal = ReadText(work / "journal");
  const int lock = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  pid_t pid = Start({}, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid), "exit 0");
  EXPECT_EQ(ReadText(work / "journal"), journal);
  EXPECT_EQ(Inode(program), newProgram);
  EXPECT_EQ(Inode(work / "replaced" / "Tessel"), oldProgram);
  EXPECT_EQ(ReadText(folder / "data" / "readme.txt"), "v2 readme");
  EXPECT_TRUE(fs::exists(folder / "plugins" / "libnew.so"));
  std::string log = Log();
  EXPECT_EQ(Count(log, "an update is being installed; not touched"), 1u) << log;
  EXPECT_EQ(Count(log, "starting, pid "), 1u) << log;

  ::close(lock);
  fs::remove_all(folder / "logs");
  pid = Start({}, true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid), "exit 0");
  EXPECT_EQ(Inode(program), oldProgram);
  EXPECT_EQ(ReadText(folder / "data" / "readme.txt"), "v1 readme");
  EXPECT_FALSE(fs::exists(work));
  log = Log();
  EXPECT_EQ(Count(log, "tesselrecover: an interrupted update was put back"), 1u) << log;
  EXPECT_EQ(Count(log, "starting, pid " + std::to_string(pid)), 2u) << log;
}

}  // namespace
