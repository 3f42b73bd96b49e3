#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "standin_support.h"
#include "temp_folder.h"

namespace tessel::process {
namespace {

using tessel::testing::TempFolder;
namespace fs = std::filesystem;

// Failure and a plain "0" both give 0, which KillTask never matches. "-5" passes through as -5, so
// KillTask has to refuse negative identifiers itself. "99999999999" is above 2147483647, the
// largest 32-bit pid_t, and gives 0 instead of a truncated number.
TEST(ParsePid, DecimalTextOnly) {
  struct Case {
    std::string text;
    pid_t pid;
  } cases[] = {
      {"4321", 4321}, {"0", 0},  {"abc", 0},         {"", 0},     {"12a", 0}, {" 12", 0},
      {"-5", -5},     {"+7", 7}, {"99999999999", 0}, {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePid(c.text), c.pid) << "'" << c.text << "'";
}

// The running processes a case can name.
struct Running {
  pid_t binary = -1;  // stand-in copied as "tessel"
  pid_t other = -1;   // stand-in copied as "other"
  // Its executable is the shell, so the name "tessel" can match only through the command name.
  pid_t script = -1;  // shell script "tessel", stopped
  fs::path binaryPath;
};

TEST(KillTask, EndsOnlyTheNamedProcessWithThatIdentifier) {
  struct Case {
    const char* what;
    std::function<std::string(const Running&)> name;
    std::function<pid_t(const Running&)> pid;
    bool ended;  // the process named by pid is ended
  } cases[] = {
      {"file name, other case", [](auto&) { return "Tessel"; }, [](auto& r) { return r.binary; }, true},
      {"file name, upper case", [](auto&) { return "TESSEL"; }, [](auto& r) { return r.binary; }, true},
      {"full path, other case", [](auto& r) { return (r.binaryPath.parent_path() / "TESSEL").string(); },
       [](auto& r) { return r.binary; }, true},
      {"script under that name", [](auto&) { return "tessel"; }, [](auto& r) { return r.script; }, true},
      {"name with a suffix", [](auto&) { return "tessel.exe"; }, [](auto& r) { return r.binary; }, false},
      {"other name", [](auto&) { return "tessel"; }, [](auto& r) { return r.other; }, false},
      {"part of the name", [](auto&) { return "tess"; }, [](auto& r) { return r.binary; }, false},
      {"empty name", [](auto&) { return ""; }, [](auto& r) { return r.binary; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    Running r;
    r.binaryPath = testing::CopyStandin(TESSEL_STANDIN, dir.path(), "tessel");
    // Separate folders give each copy its own started.log, and let the script be called "tessel"
    // without replacing the binary of that name.
    fs::create_directory(dir / "o");
    const auto otherPath = testing::CopyStandin(TESSEL_STANDIN, dir / "o", "other");
    fs::create_directory(dir / "s");
    // The script stops itself, so it stays alive without using time and the test gets a state
    // change to wait for.
    testing::WriteText(dir / "s" / "tessel", "#!/bin/sh\nkill -STOP $$\n");
    fs::permissions(dir / "s" / "tessel", fs::perms::owner_all);
    r.binary = testing::SpawnChild(r.binaryPath);
    r.other = testing::SpawnChild(otherPath);
    r.script = testing::SpawnChild(dir / "s" / "tessel");
    ASSERT_EQ(testing::WaitStarted(dir.path(), 1).size(), 1u);
    ASSERT_EQ(testing::WaitStarted(dir / "o", 1).size(), 1u);
    siginfo_t info{};
    // The stop shows that the shell is already executing the script, so its command name is set.
    // WNOWAIT leaves the child's state in place for later waits.
    ASSERT_EQ(waitid(P_PID, r.script, &info, WSTOPPED | WNOWAIT), 0);  // the script is running

    const pid_t target = c.pid(r);
    EXPECT_EQ(KillTask(c.name(r), target) != 0, c.ended);
    for (pid_t p : {r.binary, r.other, r.script}) {
      if (p == target && c.ended) {
        // KillTask must leave the exit status uncollected: had it reaped the child, WaitChild
        // would return "error" here.
        EXPECT_EQ(testing::WaitChild(p), "signal 9");
      } else {
        EXPECT_TRUE(testing::ProcessExists(p));
        // SIGKILL also ends the stopped script, which would hold back most other signals.
        kill(p, SIGKILL);
        testing::WaitChild(p);
      }
    }
  }
}

TEST(KillTask, IdentifiersThatNameNoSingleProcessEndNothing) {
  // 0 and negative identifiers would address process groups through kill().
  for (pid_t pid : {0, -1, -static_cast<pid_t>(getpgrp())}) {
    // The name given is the right one, so only the identifier can cause the refusal.
    EXPECT_EQ(KillTask(OwnFileName(), pid), 0) << pid;
  }
  TempFolder dir;
  const pid_t child = testing::SpawnChild(testing::CopyStandin(TESSEL_STANDIN, dir.path(), "tessel"));
  ASSERT_EQ(testing::WaitStarted(dir.path(), 1).size(), 1u);
  kill(child, SIGKILL);
  // Until it is reaped, the killed child remains as a zombie and its identifier still exists.
  testing::WaitChild(child);
  EXPECT_EQ(KillTask("tessel", child), 0) << "a process that has gone";
}

TEST(KillTask, OwnProcessEndsWithExitCodeZero) {
  // EXPECT_EXIT runs the statement in a child process, and getpid() is evaluated there, so it is
  // the child that ends.
  EXPECT_EXIT(KillTask(OwnFileName(), getpid()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(KillSelf(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(KillTask("not-this-program", getpid()), 0);
}

TEST(OwnExecutable, NamesThisTestProgram) {
  EXPECT_EQ(OwnFileName(), "tessel_process_test");
  EXPECT_EQ(ExecutableName(getpid()), "tessel_process_test");
  EXPECT_EQ(OwnExecutable().parent_path(), fs::path(TESSEL_STANDIN).parent_path());
}

TEST(StartProgram, ArgumentsReachTheProgramVerbatimAndOutputIsRedirected) {
  TempFolder dir;
  const auto program = testing::CopyStandin(TESSEL_STANDIN, dir.path(), "printer");
  const std::vector<std::string> args = {"a b", "$(touch injected)", "'q'", "*", "; rm -rf x", ""};
  ExecOptions o;
  o.wait = true;
  o.outputFile = dir / "out.txt";
  // A shell would run "touch injected" in this folder, which is where the check at the end looks
  // for the file.
  o.workingDir = dir.path();
  std::vector<std::string> all = {"--print"};
  all.insert(all.end(), args.begin(), args.end());
  ExecResult r = StartProgram(program, all, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 3);
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  expected += "done\n";
  EXPECT_EQ(testing::ReadText(dir / "out.txt"), expected);
  EXPECT_FALSE(fs::exists(dir / "injected"));

  // Appending keeps what the file held.
  o.appendOutput = true;
  r = StartProgram(program, {"--print", "again"}, o);
  EXPECT_EQ(testing::ReadText(dir / "out.txt"), expected + "again\ndone\n");
}

TEST(StartProgram, TheProgramGetsNoOtherOpenFileOfTheCaller) {
  TempFolder dir;
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // inheritable on purpose
  ExecOptions o;
  o.wait = true;
  o.outputFile = dir / "fds.txt";
  const ExecResult r = StartProgram(TESSEL_STANDIN, {"--fds"}, o);
  close(leak[0]);
  close(leak[1]);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing::ReadText(dir / "fds.txt"), "0\n1\n2\n");
}

TEST(StartProgram, WithoutWaitingTheProgramRunsOnAndIsReapedWhenItEnds) {
  TempFolder dir;
  const auto program = testing::CopyStandin(TESSEL_STANDIN, dir.path(), "tessel");
  ExecResult r = StartProgram(program, {});
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_GT(r.pid, 0);
  const auto pids = testing::WaitStarted(dir.path(), 1);
  ASSERT_EQ(pids.size(), 1u);
  // Equal identifiers show that the reported process is the program itself, not a helper in
  // between.
  EXPECT_EQ(pids[0], r.pid);
  EXPECT_EQ(ExecutableName(r.pid), "tessel");
  EXPECT_NE(KillTask("tessel", r.pid), 0);
  // The background reaper collects it; the bound only keeps a failure from hanging.
  bool gone = false;
  // At most 2000 waits of 5 ms, about 10 seconds. ProcessExists counts a zombie as existing, so
  // the loop ends early only after the reaping.
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !testing::ProcessExists(r.pid);
    if (!gone) usleep(5000);
  }
  EXPECT_TRUE(gone) << "left as a zombie";
}

TEST(StartProgram, ReportsWhatCannotStart) {
  TempFolder dir;
  struct Case {
    const char* what;
    fs::path program;
    fs::path workingDir;
  } cases[] = {
      {"missing program", dir / "nothing", {}},
      {"not executable", dir / "plain.txt", {}},
      {"missing working folder", fs::path(TESSEL_STANDIN), dir / "none"},
  };
  // Written without execute permission, so the file exists but cannot be run.
  testing::WriteText(dir / "plain.txt", "text");
  for (const auto& c : cases) {
    ExecOptions o;
    o.wait = true;
    o.workingDir = c.workingDir;
    ExecResult r = StartProgram(c.program, {}, o);
    EXPECT_FALSE(r.started) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
}

TEST(StartProgram, BareNamesAreLookedUpInPathOnlyWhenAsked) {
  TempFolder dir;
  testing::CopyStandin(TESSEL_STANDIN, dir.path(), "tessel-probe");
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  ExecOptions o;
  o.wait = true;
  o.outputFile = dir / "out.txt";
  const ExecResult notLookedUp = StartProgram("tessel-probe", {"--print", "x"}, o);
  o.searchPath = true;
  const ExecResult r = StartProgram("tessel-probe", {"--print", "x"}, o);
  // Restored before the assertions, since a failing ASSERT_TRUE returns at once and would leave
  // the changed PATH to later tests.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(notLookedUp.started);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(testing::ReadText(dir / "out.txt"), "x\ndone\n");
}

TEST(StartProgram, SaysWhichSignalEndedTheProgram) {
  ExecOptions o;
  o.wait = true;
  o.searchPath = true;
  const ExecResult r = StartProgram("sh", {"-c", "kill -TERM $$"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.signal, SIGTERM);
  // SIGTERM is 15 on Linux, so the exit code is 143.
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);
}

TEST(GetAppVersion, FourNumbersOfTheBuild) {
  const std::string v = GetAppVersion();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << v;
  EXPECT_EQ(v, std::string(TESSEL_EXPECTED_VERSION).empty() ? "0.0.0.0" : TESSEL_EXPECTED_VERSION);
}

}  // namespace
}  // namespace tessel::process
