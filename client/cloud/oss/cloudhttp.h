// cloudhttp.h - the pieces the object-storage transfers and the look-up
// threads share: one HTTP exchange over libcurl, HMAC-SHA1 request
// signatures, HTTP dates, and the one-shot thread that frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST and PUT
  long connectTimeoutMs = 30000;
  // Extra trust anchors (PEM file) for HTTPS; empty uses the system's store.
  // HTTPS always asks for TLS 1.2 or newer and verifies certificate and host.
  std::string caFile;
  // Sends the path exactly as given (object keys are signed as they stand,
  // so "." and ".." segments must not be folded away).
  bool pathAsIs = false;
};

struct HttpResponse {
  int status = -1;  // the HTTP status; -1 when no reply came
  std::string body;
  std::string error;  // empty when the exchange completed
  bool Completed() const { return error.empty(); }
  // A completed exchange whose status the platform clients raise as an error.
  bool IsErrorStatus() const { return Completed() && status >= 400; }
};

// One exchange; never throws. Only http and https are spoken; redirects are
// not followed.
HttpResponse HttpExchange(const HttpRequest& request);

// Base64 of the HMAC-SHA1 of data under key.
std::string HmacSha1Base64(const std::string& key, const std::string& data);

// An HTTP date in GMT: "Thu, 07 Mar 2024 08:05:09 GMT". With dayTwoDigits
// false the day of the month carries no leading zero ("Thu, 7 Mar ...").
std::string HttpDateGmt(int64_t unixSeconds, bool dayTwoDigits = true);

// A thread that runs Execute() once and then deletes itself. Start() hands
// the object over to its thread: the caller must not touch it afterwards.
// Results reach the UI thread through Synchronize() (a synchronised call).
class TZROneShotThread {
 public:
  TZROneShotThread(const TZROneShotThread&) = delete;
  TZROneShotThread& operator=(const TZROneShotThread&) = delete;

  void Start();

  // One-shot threads of any kind still running.
  static int Running();
  // Waits until no one-shot thread runs; on the UI thread it keeps serving
  // the UI's events meanwhile (the threads hand their results over there).
  // limitMs only keeps a hung caller from waiting for ever; false then.
  static bool WaitAllDone(int64_t limitMs = 60000);

 protected:
  TZROneShotThread() = default;
  virtual ~TZROneShotThread() = default;
  virtual void Execute() = 0;
  // Runs fn on the UI thread and waits for it.
  static void Synchronize(const std::function<void()>& fn);

 private:
  std::atomic<bool> started_{false};
};

}  // namespace tessel
