/*
 * Drives the logger through its real file and network sinks, then parses target strings directly.
 * The fixture gives each logger test its own working folder and points the datagrams at a loopback
 * receiver. Loggers must be built after that setup, because the log path is relative and the
 * target is read when the sink is made. Inner scopes destroy a logger before its file is read or
 * another one is built.
 */
#include "m_log_lib.h"
#include "zr_net_sink.h"
#include "udp_receiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/common.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each test in a fresh working folder with the datagrams sent to a
// loopback receiver.
class LogLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_log_test.XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_oldDir = fs::current_path();
    fs::current_path(m_dir);
    ::setenv(kLogTargetEnv, m_receiver.Target().c_str(), 1);
  }
  void TearDown() override {
    // Step out before deleting, so the process isn't left in a removed working folder.
    fs::current_path(m_oldDir);
    fs::remove_all(m_dir);
    ::unsetenv(kLogTargetEnv);
  }
  fs::path m_dir, m_oldDir;
  UdpReceiver m_receiver;
};

TEST_F(LogLibTest, LineIsWrittenToFileAndSentAsTwoDatagramsByteForByte) {
  {
    // Info lines don't trigger a flush (only err and above do), so the file is compared after this
    // scope has closed it.
    M_LOG_LIB log;
    EXPECT_TRUE(fs::exists("logs/file.log"));
    log.Out("x=%d", 5);
  }  // the last reference closes the file

  // Sending happens inside Out, so both datagrams are already queued here, header first.
  const std::string header = m_receiver.Receive();
  const std::string line = m_receiver.Receive();
  ASSERT_EQ(header.size(), 8u);
  EXPECT_EQ(UdpReceiver::Le32(header, 0), 2);  // info
  EXPECT_EQ(UdpReceiver::Le32(header, 4), static_cast<int32_t>(line.size()));

  // The logging thread is this one, so its kernel thread id is the one in the line.
  const std::string expected_tail = "  [thread " + std::to_string(::syscall(SYS_gettid)) + "] [PID " +
                                    std::to_string(::getpid()) + "]  [info]  x=5\r\n";
  const std::regex stamp(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}$)");
  // Guards the unsigned subtraction below, which would wrap on a short line.
  ASSERT_GT(line.size(), expected_tail.size());
  EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - expected_tail.size()), stamp)) << line;
  EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail);

  EXPECT_EQ(ReadFile("logs/file.log"), line);
}

TEST_F(LogLibTest, TextIsCutAt2047Characters) {
  const std::string longText(3000, 'a');
  {
    M_LOG_LIB log;
    log.Out("%s", longText.c_str());
  }
  m_receiver.Receive();
  const std::string line = m_receiver.Receive();
  // The 2048-byte buffer keeps one byte for the terminator, so 2047 of the 3000 characters
  // survive.
  const std::string tail = "[info]  " + std::string(2047, 'a') + "\r\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST_F(LogLibTest, FileIsCreatedEmptyAndLaterInstancesAppend) {
  { M_LOG_LIB log; }
  ASSERT_TRUE(fs::is_regular_file("logs/file.log"));
  // Opening the sink creates the file, but nothing is written until the first line.
  EXPECT_EQ(fs::file_size("logs/file.log"), 0u);
  {
    M_LOG_LIB log;
    log.Out("first");
  }
  {
    M_LOG_LIB log;
    log.Out("second");
  }
  const std::string text = ReadFile("logs/file.log");
  const auto first = text.find("[info]  first\r\n");
  const auto second = text.find("[info]  second\r\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

TEST_F(LogLibTest, SecondLoggerIsRefusedUntilAnInstanceIsDestroyed) {
  M_LOG_LIB first;
  try {
    // Registration throws inside the constructor, so no destructor runs for this object and the
    // registry keeps the first logger.
    M_LOG_LIB second;
    FAIL() << "a second logger named both was registered";
  } catch (const spdlog::spdlog_ex& e) {
    EXPECT_STREQ(e.what(), "logger with name 'both' already exists");
  }
  // The failed construction destroyed no instance: still refused.
  EXPECT_THROW(M_LOG_LIB{}, spdlog::spdlog_ex);
  { M_LOG_LIB copy(first); }  // destroying any instance empties the registry
  // The name is free again, while "first" still holds its own unregistered logger.
  M_LOG_LIB third;
  // Copies and assignment keep the shared logger usable.
  M_LOG_LIB assigned = third;
  // Swaps the third logger for the first one, which must still reach its sinks although the
  // registry dropped it.
  assigned = first;
  assigned.Out("after copy");
  m_receiver.Receive();
  EXPECT_NE(m_receiver.Receive().find("[info]  after copy\r\n"), std::string::npos);
}

TEST_F(LogLibTest, WithoutAWritableLogFileTheOtherSinksStillLog) {
  // "logs" is a plain file, so neither the folder nor the file can be made.
  std::ofstream("logs") << "not a folder";
  {
    // stat finds the plain file, so mkdir is skipped; opening the log file then throws, and the
    // constructor carries on with the console and network sinks.
    M_LOG_LIB log;
    log.Out("still %s", "here");
  }
  m_receiver.Receive();
  EXPECT_NE(m_receiver.Receive().find("[info]  still here\r\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file("logs"));
}

TEST(LogTargetTest, ParsesOnlyWellFormedIpv4Targets) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    unsigned short port;
  };
  const Case cases[] = {
      {"127.0.0.1:9128", true, "127.0.0.1", 9128},
      {"255.255.255.255:1", true, "255.255.255.255", 1},
      {"127.0.0.1:0", false, nullptr, 0},
      {"127.0.0.1:65536", false, nullptr, 0},
      {"127.0.0.1:", false, nullptr, 0},
      {"127.0.0.1:12x", false, nullptr, 0},
      {":9128", false, nullptr, 0},
      {"localhost:9128", false, nullptr, 0},
      {"127.0.0.1", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    sockaddr_in out{};
    // Port 7 is a marker: a rejected text must leave it in place.
    out.sin_port = htons(7);
    EXPECT_EQ(ParseLogTarget(c.text, out), c.ok) << c.text;
    if (c.ok) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &out.sin_addr, buf, sizeof buf);
      EXPECT_STREQ(buf, c.address);
      EXPECT_EQ(ntohs(out.sin_port), c.port);
    } else {
      EXPECT_EQ(ntohs(out.sin_port), 7) << "left unchanged: " << c.text;
    }
  }
}

}  // namespace
