// tracesink.h - where the client's trace lines end up.
//
// The trace routine (TraceLog, client/core) hands every line of level 1 and
// above to one sink. The program installs a TraceFileSink: each line is
// written, with the local time and its level in front, to a log file beside
// the program ("logs/tessel.log") and to standard error. Before a line is
// written, the values of secret fields (tokens, passwords, signatures,
// storage credentials) are masked, as a last guard behind the callers' own
// masking. When the file grows past its size limit it is renamed to
// "tessel.log.1" (replacing an older one) and a new file is started.
//
// Write() may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tracelog.h"

namespace tessel {

class TraceFileSink {
 public:
  static constexpr std::uintmax_t kDefaultMaxBytes = 16u * 1024u * 1024u;

  // file: the log file (its folder is made when missing); toStderr: also
  // copy every line to standard error.
  explicit TraceFileSink(std::filesystem::path file, bool toStderr = true, std::uintmax_t maxBytes = kDefaultMaxBytes);
  ~TraceFileSink();
  TraceFileSink(const TraceFileSink&) = delete;
  TraceFileSink& operator=(const TraceFileSink&) = delete;

  // Writes one line; level 0 or below writes nothing.
  void Write(const std::string& msg, int level);

  const std::filesystem::path& File() const { return file_; }
  // Why the log file could not be opened (empty when it is open); lines then
  // still go to standard error when that copy is on.
  std::string Error() const;

  // The line as written: time, level and the masked message.
  static std::string FormatLine(const std::string& msg, int level);

 private:
  void OpenLocked();
  void RotateLocked();

  const std::filesystem::path file_;
  const bool toStderr_;
  const std::uintmax_t maxBytes_;
  mutable std::mutex m_;
  std::FILE* out_ = nullptr;
  std::uintmax_t size_ = 0;
  std::string error_;
};

// The log file of a program folder: <folder>/logs/tessel.log.
std::filesystem::path DefaultTraceFile(const std::filesystem::path& programFolder);

// Makes a sink and installs it as the trace routine's sink; the sink stays
// installed while the returned object lives (its destructor does not take it
// out again: the process keeps tracing into it until it ends).
std::shared_ptr<TraceFileSink> InstallTraceFileSink(const std::filesystem::path& file, bool toStderr = true);

}  // namespace tessel
