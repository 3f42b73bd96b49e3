/*
 * Turns trace messages into stamped, masked lines and appends them to a size-limited log file,
 * with an optional copy to stderr. Write builds its line before taking the mutex, then rotates if
 * needed, writes and flushes under it. The Locked methods expect the caller to hold that mutex,
 * which guards the handle, byte count and error text.
 */
#include "tracesink.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "timeutil.h"

namespace tessel {

TraceFileSink::TraceFileSink(std::filesystem::path file, bool toStderr, std::uintmax_t maxBytes)
    : file_(std::move(file)), toStderr_(toStderr), maxBytes_(maxBytes) {
  std::lock_guard g(m_);
  OpenLocked();
}

TraceFileSink::~TraceFileSink() {
  std::lock_guard g(m_);
  if (out_) std::fclose(out_);
  out_ = nullptr;
}

void TraceFileSink::OpenLocked() {
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  out_ = std::fopen(file_.c_str(), "ab");
  if (!out_) {
    error_ = "cannot open " + file_.string() + ": " + std::generic_category().message(errno);
    size_ = 0;
    return;
  }
  error_.clear();
  // Append mode keeps existing content, so the count starts from the file's present size.
  const auto size = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : size;
}

void TraceFileSink::RotateLocked() {
  // Needs an open file; Write checks that first.
  std::fclose(out_);
  out_ = nullptr;
  std::error_code ec;
  std::filesystem::path old = file_;
  old += ".1";
  std::filesystem::rename(file_, old, ec);
  OpenLocked();
}

std::string TraceFileSink::FormatLine(const std::string& msg, int level) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, ".%03d [%d] ", ms, level);
  std::string line = FormatDateTime(local) + stamp;
  line += MaskSecrets(msg);
  line += '\n';
  return line;
}

void TraceFileSink::Write(const std::string& msg, int level) {
  if (level <= 0) return;
  const std::string line = FormatLine(msg, level);
  std::lock_guard g(m_);
  // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte one
  // rotates. An oversized line goes whole into an empty file.
  if (out_ && size_ > 0 && size_ + line.size() > maxBytes_) RotateLocked();
  // Checked again because the reopen during rotation can fail.
  if (out_) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    size_ += line.size();
  }
  if (toStderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

std::string TraceFileSink::Error() const {
  std::lock_guard g(m_);
  return error_;
}

std::filesystem::path DefaultTraceFile(const std::filesystem::path& programFolder) {
  return programFolder / "logs" / "tessel.log";
}

std::shared_ptr<TraceFileSink> InstallTraceFileSink(const std::filesystem::path& file, bool toStderr) {
  auto sink = std::make_shared<TraceFileSink>(file, toStderr);
  // The lambda's own shared_ptr keeps the sink alive after the caller drops the returned one.
  SetTraceSink([sink](const std::string& msg, int level) { sink->Write(msg, level); });
  return sink;
}

}  // namespace tessel
