// One HTTP exchange over libcurl, signatures, dates and one-shot threads.
#include "cloudhttp.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base64.h"
#include "clock.h"
#include "curldefaults.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitorielapi.h"

namespace tessel {

namespace {

// Makes single blocking HTTP exchanges, computes HMAC-SHA1 signatures, writes HTTP dates and runs
// detached threads that delete themselves. HttpExchange gathers the reply through CollectBody and
// feeds PUT bodies through ReadBody. Start counts a thread in before it runs, and the thread
// counts itself out after deleting its object; WaitAllDone waits for that shared count to reach
// zero. Synchronize needs the UI thread to run its function, so a wait made on that thread must
// keep serving events.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Points at the request's body without copying it, so the request must outlive the transfer.
struct UploadSource {
  const std::string* body;
  size_t offset = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  // A 100000-byte body read through a 65536-byte buffer goes out as 65536 and then 34464 bytes; a
  // further call returns 0, which libcurl takes as the end of the data.
  size_t n = std::min(size * count, src->body->size() - src->offset);
  std::copy_n(src->body->data() + src->offset, n, buffer);
  src->offset += n;
  return n;
}

}  // namespace

// Each call has its own handle and buffers, so several threads can run exchanges at once. Failures
// come back as status -1 with a text in error.
HttpResponse HttpExchange(const HttpRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "no HTTP client";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  SetTransferDefaults(curl, request.connectTimeoutMs, request.caFile, errbuf);
  // Redirects are not followed: a 302 reaches the caller as status 302.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this option libcurl would shorten a path such as /a/../b to /b before sending it.
  if (request.pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  struct curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger uploads.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  UploadSource upload{&request.body};
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // With the size known, libcurl can announce a Content-Length instead of sending the upload in
    // chunks.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    r.status = -1;
    r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    r.status = code > 0 ? static_cast<int>(code) : -1;
    if (code <= 0) r.error = "no status line";
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

std::string HmacSha1Base64(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The raw digest is encoded, not its hexadecimal text: 20 bytes of SHA-1 become 28 characters.
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// For 0 the result is "Thu, 01 Jan 1970 00:00:00 GMT" with dayTwoDigits and "Thu, 1 Jan 1970
// 00:00:00 GMT" without. The names come from fixed tables, so the locale does not affect them.
std::string HttpDateGmt(int64_t unixSeconds, bool dayTwoDigits) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, dayTwoDigits ? "%s, %02d %s %d %02d:%02d:%02d GMT" : "%s, %d %s %d %02d:%02d:%02d GMT",
                days[g.tm_wday], g.tm_mday, months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// ---- one-shot threads ----

namespace {

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

Registry& Threads() {
  static Registry* r = new Registry;  // outlives threads still ending at exit
  return *r;
}

}  // namespace

void TZROneShotThread::Start() {
  // A second Start does nothing. The object must come from new, and the caller must not touch it
  // after starting it, as it may already have deleted itself.
  if (started_.exchange(true)) return;
  {
    std::lock_guard g(Threads().m);
    // Counted before the thread exists, so a WaitAllDone called right after Start already waits
    // for it.
    ++Threads().running;
  }
  std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      TraceLog(std::string("thread ended by an exception: ") + e.what(), 1);
    } catch (...) {
      TraceLog("thread ended by an unknown exception", 1);
    }
    // Deleted before the count goes down, so the destructors have finished when WaitAllDone
    // returns true. The lines below must not use this object.
    delete this;
    {
      std::lock_guard g(Threads().m);
      --Threads().running;
    }
    Threads().cv.notify_all();
  }).detach();
}

int TZROneShotThread::Running() {
  std::lock_guard g(Threads().m);
  return Threads().running;
}

bool TZROneShotThread::WaitAllDone(int64_t limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  if (IsUiThread() && QCoreApplication::instance()) {
    // Serves the threads' hand-overs between short waits for them to end.
    while (true) {
      // Runs without the registry lock, because a served hand-over may itself start a thread,
      // which takes that lock.
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      std::unique_lock lk(Threads().m);
      // The wait releases the lock so that ending threads can count themselves out. It is kept to
      // 5 ms because a thread may be blocked until the UI thread runs its hand-over.
      if (Threads().cv.wait_for(lk, std::chrono::milliseconds(5), [] { return Threads().running == 0; })) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  // Other threads have no hand-overs to serve, so they simply sleep until the count is zero or the
  // deadline passes.
  std::unique_lock lk(Threads().m);
  return Threads().cv.wait_until(lk, deadline, [] { return Threads().running == 0; });
}

void TZROneShotThread::Synchronize(const std::function<void()>& fn) {
  // One hand-over at a time: the UI thread runs them one by one anyway, and
  // the lock gives the thread sanitizer the order that Qt's own event-queue
  // lock hides from it. Only these threads take it, and the UI thread never
  // waits for them while it runs a hand-over.
  static std::mutex handOver;
  std::lock_guard g(handOver);
  RunOnUiThread(fn);
}

}  // namespace tessel
