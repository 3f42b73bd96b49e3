// The update service protocol shared by the client's update check and the
// upgrader: the request addresses, their signature, the nonce reply, the
// plain-HTTP (or, when the base address says so, verified HTTPS) GET, and the
// names of the two programs.
//
// Requests are "appservice?method=<name>&..." under the base address (which
// ends with "/"). A signed request's signature is the upper-case MD5 hex of
// its parameters other than "sign", each "name=value", in ascending order of
// the names and without separators, followed by a fresh nonce and the update
// signing constant. Parameter values are percent-encoded in the address (a
// value of letters, digits and "-._~" stands as it is), so no value from the
// service can add or change parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessel::update {

inline constexpr char kUpgraderFileName[] = "tesselupgrade";

// The built-in update signing constant (a build configuration value).
const char* DefaultSignKey();

using Params = std::vector<std::pair<std::string, std::string>>;

// The text that is signed: params sorted by name, nonce, key. Never traced.
std::string SignInput(Params params, const std::string& nonce, const std::string& key);
// Upper-case MD5 hex of SignInput.
std::string Sign(const Params& params, const std::string& nonce, const std::string& key);
std::string Md5UpperHex(const std::string& text);

std::string NonceUrl(const std::string& base);
std::string CheckUpgradeUrl(const std::string& base, const std::string& requestId, const std::string& nonce,
                            const std::string& appBundle, const std::string& version, const std::string& key);
std::string DownloadUrl(const std::string& base, const std::string& requestId, const std::string& nonce,
                        const std::string& fileName, const std::string& key);

struct Nonce {
  std::string requestId;
  std::string nonce;
};
// "request_id" and "nonce" of a getnonce reply (a JSON object with two
// strings); nothing when the reply is not that.
std::optional<Nonce> ParseNonceReply(const std::string& body);

// A plain file name: not empty, not "." or "..", no "/", "\" or NUL, so it
// cannot name a path outside the folder it is joined to.
bool IsPlainFileName(const std::string& name);

struct HttpConfig {
  long connectTimeoutMs = 30000;
  // CA bundle for an https base address; empty uses the system's.
  std::string caFile;
};

// Progress of one transfer: begin(expected bytes, 0 when the reply carries
// no length) once when the body starts, then work(bytes so far) per piece.
struct HttpProgress {
  std::function<void(std::int64_t expected)> begin;
  std::function<void(std::int64_t done)> work;
};

struct HttpResult {
  bool transferred = false;  // a complete reply arrived (of any status)
  long status = 0;
  std::string error;  // why not
};

// One GET; the body goes to sink piece by piece (a false return stops the
// transfer and fails it). Only http and https are spoken; https verifies the
// server's certificate and host name and needs TLS 1.2 or newer. Redirects
// are not followed.
HttpResult HttpGet(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                   const HttpProgress& progress = {}, const HttpConfig& config = {});
HttpResult HttpGetText(const std::string& url, std::string& body, const HttpProgress& progress = {},
                       const HttpConfig& config = {});

}  // namespace tessel::update
