// ZR_Util as a loaded library: its exports, the global logger it builds at
// load and the crash dump it writes when a program that links it crashes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "udp_receiver.h"
#include "zr_util.h"

namespace fs = std::filesystem;

namespace {

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zr_util_test.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) m_path = tmpl;
  }
  ~TempDir() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Runs a program in `cwd`; returns its wait status and its process id.
int RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd, pid_t* pid_out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(120);
    // In sanitizer builds the sanitizer must leave the crash signals to us.
    const char* kLeaveSignals = "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0";
    ::setenv("TSAN_OPTIONS", kLeaveSignals, 1);
    ::setenv("ASAN_OPTIONS", kLeaveSignals, 1);
    std::vector<char*> argv;
    std::string prog = program.string();
    argv.push_back(prog.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    _exit(121);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid_out != nullptr) *pid_out = pid;
  return status;
}

TEST(CrashDump, CrashingProgramWritesDumpBesideItAndDiesBySameSignal) {
  struct Case {
    const char* program;
    const char* mode;  // the child's argument; "<lib>" for the library path
    int signal;        // expected terminating signal, or 0
    int exitCode;      // expected exit code when not signalled
    const char* dumpSignal;
    bool mainThread;          // the crash happens on the main thread
    bool atAddress10 = true;  // a SIGSEGV's faulting address is 0x10
  };
  const Case cases[] = {
      {"zr_crash_child", "segv", SIGSEGV, 0, "signal: 11 (SIGSEGV)", true},
      // A second crash replaces the first dump.
      {"zr_crash_child", "abort", SIGABRT, 0, "signal: 6 (SIGABRT)", true},
      {"zr_crash_child", "thread", SIGSEGV, 0, "signal: 11 (SIGSEGV)", false},
      // A stack overflow on a thread that set up its own crash stack.
      {"zr_crash_child", "overflow-thread", SIGSEGV, 0, "signal: 11 (SIGSEGV)", false, false},
      // A handler installed before the library was loaded still runs after the dump.
      {"zr_crash_chain_child", "<lib>", 0, 42, "signal: 11 (SIGSEGV)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.mode);
    const fs::path program = BinDir() / c.program;
    const fs::path dump = BinDir() / (std::string(c.program) + ".dmp");
    fs::remove(dump);
    // The dump of a crash made on purpose is not left in the build folder.
    const struct RemoveAtEnd {
      fs::path file;
      ~RemoveAtEnd() {
        std::error_code ec;
        fs::remove(file, ec);
      }
    } removeDump{dump};
    TempDir cwd;  // a working folder other than the program's
    const std::string arg = std::string(c.mode) == "<lib>" ? (BinDir() / "libZR_Util.so").string() : c.mode;
    pid_t pid = 0;
    const int status = RunProgram(program, {arg}, cwd.path(), &pid);
    if (c.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }

    ASSERT_TRUE(fs::exists(dump));
    EXPECT_FALSE(fs::exists(cwd.path() / (std::string(c.program) + ".dmp")));
    const std::string text = ReadFile(dump);
    EXPECT_NE(text.find(std::string("program: ") + program.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.dumpSignal) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("process: " + std::to_string(pid) + "\n"), std::string::npos) << text;
    const bool sameThread = text.find("thread: " + std::to_string(pid) + "\n") != std::string::npos;
    EXPECT_EQ(sameThread, c.mainThread) << text;
    if ((c.signal == SIGSEGV || c.exitCode == 42) && c.atAddress10) {
      EXPECT_NE(text.find("address: 0x0000000000000010\n"), std::string::npos) << text;
    }
#if defined(__x86_64__)
    EXPECT_NE(text.find("\n  rip 0x"), std::string::npos) << text;
#endif
    const auto backtrace = text.find("backtrace:\n");
    const auto maps = text.find("memory map:\n");
    ASSERT_NE(backtrace, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    EXPECT_NE(text.substr(backtrace, maps - backtrace).find(c.program), std::string::npos) << text;
    EXPECT_NE(text.find("libZR_Util.so", maps), std::string::npos) << text;

    // Loading the library made the log folder and an empty log file in
    // the working folder.
    EXPECT_TRUE(fs::is_regular_file(cwd.path() / "logs" / "file.log"));
    EXPECT_EQ(fs::file_size(cwd.path() / "logs" / "file.log"), 0u);
  }
}

TEST(GlobalLogger, IsBuiltAtLoadAndSharedThroughGetLog) {
  // Built when this program loaded the library, in the working folder.
  EXPECT_TRUE(fs::is_regular_file("logs/file.log"));

  // While the global instance is the only one, "both" cannot be built again.
  try {
    M_LOG_LIB second;
    ADD_FAILURE() << "a second logger named both was registered";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "logger with name 'both' already exists");
  }
  { M_LOG_LIB copy = GetLog(); }  // destroying any instance empties the registry

  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  UdpReceiver receiver;
  ::setenv("ZR_LOG_UDP_TARGET", receiver.Target().c_str(), 1);
  {
    M_LOG_LIB fresh;
    fresh.Out("x=%d", 5);
  }
  ::unsetenv("ZR_LOG_UDP_TARGET");
  fs::current_path(old);

  const std::string header = receiver.Receive();
  const std::string line = receiver.Receive();
  ASSERT_EQ(header.size(), 8u);
  EXPECT_EQ(UdpReceiver::Le32(header, 0), 2);
  EXPECT_EQ(UdpReceiver::Le32(header, 4), static_cast<int32_t>(line.size()));
  const std::string tail = "]  [info]  x=5\r\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(Exports, RingRoundTripThroughTheLibrary) {
  MediaBuffer* mb = InitMediaBuffer(4096);
  ASSERT_NE(mb, nullptr);
  const int reader = GetReadIndex(mb);
  ASSERT_EQ(reader, 0);
  ASSERT_EQ(WrtieBuffer(mb, "frame", 5, 1, 1234, 7, "H265", 1920, 1080, 3), MB_OK);
  unsigned char* data = nullptr;
  int length = 1 << 20, type = 0, extra = 0, width = 0, height = 0, channel = 0;
  uint64_t ts = 0;
  char codec[6] = {};
  ASSERT_EQ(ReadBuffer(mb, &data, &length, &type, &ts, &extra, reader, codec, &width, &height, &channel), MB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), "frame");
  EXPECT_EQ(unlockRead(mb, reader), MB_OK);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(ts, 1234u);
  EXPECT_EQ(extra, 7);
  EXPECT_STREQ(codec, "H265");
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(GetReadCount(mb, reader), 1);
  EXPECT_EQ(GetWriteCount(mb), 1);
  EXPECT_EQ(GetCurrentFPS(mb), 0);
  EXPECT_EQ(GetCurrentBitrate(mb), 0);
  ReleaseReader(mb, reader);
  ResetMediaBuffer(mb);
  ReleaseBuffer(mb);
}

}  // namespace
