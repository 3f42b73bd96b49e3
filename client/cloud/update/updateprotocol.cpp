/*
 * Builds the request addresses of the update service, signs them and carries out the HTTP
 * transfers. A caller first fetches NonceUrl and parses the reply; the resulting request_id and
 * nonce then go into CheckUpgradeUrl or DownloadUrl, where SignedUrl computes the signature.
 * HttpGet streams a body to a sink through the Write callback, with a Transfer on its stack as
 * their shared state, and HttpGetText is the same with a string as the sink. Transfer errors are
 * returned in HttpResult, apart from the HTTP status, which callers must check themselves.
 */
#include "updateprotocol.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "percentencode.h"
#include "update_builtin.h"
#include "curldefaults.h"
#include "jsonguard.h"

namespace tessel::update {

const char* DefaultSignKey() { return config::kSignKey; }

std::string SignInput(Params params, const std::string& nonce, const std::string& key) {
  // Sorting makes the signed text independent of the order in the address. The order is by byte
  // value, and equal names keep the order they were given in.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  // No separator stands between the pairs: version=1.2 and appbundle=app with nonce "n1" and key
  // "k" give "appbundle=appversion=1.2n1k".
  for (const auto& [name, value] : params) text += name + "=" + value;
  return text + nonce + key;
}

std::string Md5UpperHex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte gives two digits, the high half first, so 0x0A becomes "0A" and the 16 bytes of an
  // MD5 digest make 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string Sign(const Params& params, const std::string& nonce, const std::string& key) {
  return Md5UpperHex(SignInput(params, nonce, key));
}

namespace {

// base + "appservice?method=<method>" followed by the parameters in the
// order given, the signature where "sign" is listed.
std::string SignedUrl(const std::string& base, const std::string& method, const Params& query, const std::string& nonce,
                      const std::string& key) {
  // method is signed like the other parameters although query does not list it.
  Params signedParams = {{"method", method}};
  for (const auto& p : query)
    if (p.first != "sign") signedParams.push_back(p);
  const std::string sign = Sign(signedParams, nonce, key);
  std::string url = base + "appservice?method=" + PercentEncode(method);
  // The signature covers the raw values and only the address carries them encoded; signing the
  // encoded form would give a different result. Names go in as they are, so they must need no
  // encoding.
  for (const auto& [name, value] : query) url += "&" + name + "=" + PercentEncode(name == "sign" ? sign : value);
  return url;
}

void GlobalInit() {
  // Checks may run on several threads at once, and call_once makes the later ones wait until the
  // library is set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, handed to Write as its user pointer. The pointers are borrowed from
// HttpGet's arguments and are valid only during that call.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(const char*, size_t)>* sink = nullptr;
  const HttpProgress* progress = nullptr;
  bool begun = false;
  bool sinkFailed = false;
  std::int64_t done = 0;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  // begin waits for the first block because the headers, and with them the length, have arrived by
  // then. An unknown length (-1) is passed on as 0.
  if (!t->begun) {
    t->begun = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->progress->begin) t->progress->begin(length > 0 ? length : 0);
  }
  // The return value tells libcurl to abort the transfer, and sinkFailed lets HttpGet name the
  // real cause.
  if (!(*t->sink)(data, bytes)) {
    t->sinkFailed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted only after the sink has taken the block: blocks of 1000 and 500 bytes report 1000,
  // then 1500.
  t->done += static_cast<std::int64_t>(bytes);
  if (t->progress->work) t->progress->work(t->done);
  return bytes;
}

}  // namespace

std::string NonceUrl(const std::string& base) { return base + "appservice?method=getnonce"; }

std::string CheckUpgradeUrl(const std::string& base, const std::string& requestId, const std::string& nonce,
                            const std::string& appBundle, const std::string& version, const std::string& key) {
  // The empty "sign" value only marks where the signature goes in the address.
  return SignedUrl(base, "checkupgrade",
                   {{"request_id", requestId}, {"appbundle", appBundle}, {"version", version}, {"sign", ""}}, nonce,
                   key);
}

std::string DownloadUrl(const std::string& base, const std::string& requestId, const std::string& nonce,
                        const std::string& fileName, const std::string& key) {
  // filename comes after the signature in the address but is still part of what is signed.
  return SignedUrl(base, "downloadfile", {{"request_id", requestId}, {"sign", ""}, {"filename", fileName}}, nonce, key);
}

std::optional<Nonce> ParseNonceReply(const std::string& body) {
  const nlohmann::json j = ParseOutsideJson(body, "getnonce reply").value_or(nlohmann::json());
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("request_id");
  auto nonce = j.find("nonce");
  // Both members must be strings; a numeric request_id is refused rather than converted.
  if (id == j.end() || nonce == j.end() || !id->is_string() || !nonce->is_string()) return std::nullopt;
  return Nonce{id->get<std::string>(), nonce->get<std::string>()};
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set, as the literal alone would end before it.
  // "a/b.zip" is refused, while "a..zip" passes.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

HttpResult HttpGet(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                   const HttpProgress& progress, const HttpConfig& config) {
  GlobalInit();
  HttpResult r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "cannot create an HTTP transfer";
    return r;
  }
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  t.progress = &progress;
  // libcurl writes its message here during the transfer, so the buffer has to outlive
  // curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  SetTransferDefaults(curl, config.connectTimeoutMs, config.caFile, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  // Read before cleanup frees the handle, and on failure too, so a status that did arrive is kept
  // beside the error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    r.error = t.sinkFailed ? std::string("the reply could not be stored")
                           : std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return r;
  }
  if (!t.begun && progress.begin) {
    // An empty body still starts and ends a transfer.
    progress.begin(0);
  }
  r.transferred = true;
  return r;
}

HttpResult HttpGetText(const std::string& url, std::string& body, const HttpProgress& progress,
                       const HttpConfig& config) {
  // Emptied first because the sink only appends. After a failed transfer, body may hold the part
  // that arrived.
  body.clear();
  return HttpGet(
      url,
      [&body](const char* data, size_t n) {
        body.append(data, n);
        return true;
      },
      progress, config);
}

}  // namespace tessel::update
