#include "m_log_lib.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "zr_net_sink.h"

namespace {
constexpr const char* kLoggerName = "both";
constexpr const char* kLogFolder = "logs";
constexpr const char* kLogFile = "logs/file.log";
constexpr const char* kPattern = "%D %T.%f  [thread %t] [PID %P]  [%l]  %v";
constexpr size_t kOutBufferSize = 2048;
}  // namespace

M_LOG_LIB::M_LOG_LIB() {
  struct stat st {};
  if (::stat(kLogFolder, &st) != 0) ::mkdir(kLogFolder, 0777);  // failure is left to the file sink

  std::vector<spdlog::sink_ptr> sinks;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(kLogFile, false));
  } catch (const spdlog::spdlog_ex& e) {
    // An unwritable working folder must not stop the process that loads
    // us; the console and the network still get every line.
    std::fprintf(stderr, "%s\n", e.what());
  }
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  sinks.push_back(std::make_shared<zr_net_sink>());
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
  spdlog::register_logger(logger);
  logger->set_level(spdlog::level::trace);
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, "\r\n"));
  logger->flush_on(spdlog::level::err);
  m_logger = std::move(logger);
}

M_LOG_LIB::M_LOG_LIB(const M_LOG_LIB& other) : m_logger(other.m_logger) {}

M_LOG_LIB& M_LOG_LIB::operator=(const M_LOG_LIB& other) {
  m_logger = other.m_logger;
  return *this;
}

M_LOG_LIB::~M_LOG_LIB() {
  // Every instance empties the registry on its way out, so a new instance
  // can register "both" again; loggers still held by other instances live on.
  spdlog::drop_all();
}

void M_LOG_LIB::Out(const char* format, ...) {
  char text[kOutBufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, kOutBufferSize, format, args);
  va_end(args);
  if (m_logger) m_logger->log(spdlog::level::info, spdlog::string_view_t(text, std::strlen(text)));
}
