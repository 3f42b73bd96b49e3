// The settings every HTTP transfer of the client shares: plain HTTP or HTTPS
// only, TLS 1.2 at least with the peer's certificate and host name checked
// (against caFile when one is given, else the system's CAs), no signals (the
// transfers run on worker threads), the client's user agent, errbuf
// (CURL_ERROR_SIZE bytes) for libcurl's own error text, and a transfer that
// moves no byte for stallTimeoutS seconds fails (a server that accepted the
// request and never answers would hold the transfer, and whatever waits for
// it, for good; 0 waits without limit).
#pragma once

#include <curl/curl.h>

#include <string>

namespace tessel {

inline constexpr long kDefaultStallTimeoutS = 30;

inline void SetTransferDefaults(CURL* curl, long connectTimeoutMs, const std::string& caFile, char* errbuf,
                                long stallTimeoutS = kDefaultStallTimeoutS) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tessel");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (stallTimeoutS > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallTimeoutS);
  }
}

}  // namespace tessel
