// M_LOG_LIB: a handle on the shared logger "both", which writes every line to
// "logs/file.log", to standard output and as UDP datagrams to port 9128.
// Copies share one logger. The class is exported from every shared library
// that links the logging library.
#pragma once

#include <memory>

#if defined(_WIN32)
#define M_LOG_EXPORT __declspec(dllexport)
#else
#define M_LOG_EXPORT __attribute__((visibility("default")))
#endif

namespace spdlog {
class logger;
}

class M_LOG_EXPORT M_LOG_LIB {
 public:
  // Builds the logger "both" and registers it. Throws spdlog's error
  // ("logger with name 'both' already exists") when this library already
  // has a registered logger of that name.
  M_LOG_LIB();
  M_LOG_LIB(const M_LOG_LIB& other);
  M_LOG_LIB& operator=(const M_LOG_LIB& other);
  // Empties this library's logger registry, then drops this reference.
  ~M_LOG_LIB();

  // Formats with printf rules (at most 2047 characters) and logs at level info.
  void Out(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::shared_ptr<spdlog::logger> m_logger;
};
