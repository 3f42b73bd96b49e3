// Request builders, digests, URL helpers and the UTC offset of TOrielAPI.
#include <openssl/evp.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "percentencode.h"
#include "unitorielapi.h"

namespace tessel {

// A configured salt wins; otherwise it is the third to sixth characters of the app id, so
// "STAT0123" gives "AT01". An id shorter than six characters is used whole.
std::string OrielConfig::StatusSalt() const {
  if (!statusSalt.empty()) return statusSalt;
  return statusAppId.size() >= 6 ? statusAppId.substr(2, 4) : statusAppId;
}

OrielConfig OrielConfig::FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  OrielConfig c;
  const std::pair<const char*, std::string*> keys[] = {
      {"resturl", &c.restBase},      {"nodeurl", &c.nodeBase},  {"statusurl", &c.statusUrl},
      {"appbundle", &c.appBundle},   {"appsecret", &c.apiCode}, {"statusappid", &c.statusAppId},
      {"statussalt", &c.statusSalt}, {"cafile", &c.caFile},
  };
  // A key the lookup does not know keeps its default, while one found with an empty value
  // overwrites it.
  for (const auto& [key, target] : keys)
    if (auto v = lookup(key)) *target = *v;
  return c;
}

std::string Md5Hex(const std::string& text, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* lowerDigits = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lowerDigits;
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Changes only a to z, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Cuts spaces and control characters at both ends. The unsigned cast matters: as negative chars,
// UTF-8 bytes from 0x80 up would compare below the space and be cut too.
std::string TrimAscii(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Only the digest sees the trimmed, upper-cased user name; BuildLoginForm sends the name as given.
// The API code goes in with its case unchanged.
std::string LoginVerify(const std::string& nonce, const std::string& user, const std::string& requestId,
                        const std::string& apiCode) {
  return Md5Hex(UpperAscii(nonce) + UpperAscii(TrimAscii(user)) + UpperAscii(requestId) + apiCode);
}

std::string MessageVerify(const std::string& nonce, const std::string& requestId, const std::string& apiCode) {
  return Md5Hex(UpperAscii(nonce) + UpperAscii(requestId) + apiCode);
}

// Covers names and values run together in the form's order, with the salt at both ends. idsJson
// must be the very text that is sent, since different spacing or order would change the digest.
std::string StatusSign(const std::string& salt, const std::string& appId, const std::string& idsJson,
                       int64_t timestamp) {
  return Md5Hex(salt + "appBound" + appId + "deviceIds" + idsJson + "timestamp" + std::to_string(timestamp) + salt);
}

std::string BindCode(const std::string& token) { return Md5Hex(token, false); }

// Writes compact JSON. Invalid UTF-8 becomes the replacement character, where the library's
// default would throw.
std::string JsonStringArray(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Fields BuildLoginForm(const std::string& nonce, const std::string& requestId, const std::string& user,
                      const std::string& password, const std::string& apiCode, const std::string& appBundle) {
  return {
      {"method", "login_v2"},         {"user", user},
      {"password", Md5Hex(password)}, {"verify", LoginVerify(nonce, user, requestId, apiCode)},
      {"request_id", requestId},      {"app_bundle", appBundle},
      {"real_bundle", appBundle},
  };
}

Fields BuildMessageListForm(const std::string& nonce, const std::string& requestId, const std::string& id,
                            const LocalDay& day, int64_t pageTime, int64_t utcOffset, const std::string& apiCode) {
  int64_t start = LocalDayStartUtc(day, utcOffset);
  // Stepping through sys_days carries over month and year ends. For 2024-03-10 at an offset of
  // 28800 the bounds are 1710000000 and 1710086400.
  int64_t end = LocalDayStartUtc(std::chrono::sys_days(day) + std::chrono::days(1), utcOffset);
  return {
      {"verify", MessageVerify(nonce, requestId, apiCode)},
      {"request_id", requestId},
      {"orielid", JsonStringArray({id})},
      {"type", ""},
      {"start_time", std::to_string(start)},
      {"end_time", std::to_string(end)},
      {"page_time", std::to_string(pageTime)},
  };
}

Fields BuildStatusForm(const std::vector<std::string>& ids, int64_t timestamp, const std::string& appId,
                       const std::string& salt) {
  // Built once so that the signed text and the sent text are identical.
  std::string idsJson = JsonStringArray(ids);
  return {
      {"appBound", appId},
      {"deviceIds", idsJson},
      {"timestamp", std::to_string(timestamp)},
      {"sign", StatusSign(salt, appId, idsJson, timestamp)},
  };
}

// Encodes names as well as values, so an "&" or "=" inside a password cannot split a field. Order
// is kept, and no leading "?" is added.
static std::string JoinEncoded(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

std::string EncodeForm(const Fields& fields) { return JoinEncoded(fields); }
std::string EncodeQuery(const Fields& fields) { return JoinEncoded(fields); }

// Only s is folded to lower case, so the prefix must be passed in lower case.
static bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool IsFullUrl(const std::string& path) {
  return StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://");
}

// Leaves out "/", "?", "#" and "@", so a node name from a reply cannot bring a path, query or user
// part into the URL: "evil.example/x?" is refused. Colons and brackets are let through for ports
// and IPv6 addresses.
bool IsValidNodeHost(const std::string& node) {
  if (node.empty() || node.size() > 255) return false;
  for (unsigned char c : node)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']')) return false;
  return true;
}

std::string ReplaceUrlHost(const std::string& url, const std::string& node) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || node.empty()) return url;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  std::string authority = url.substr(hostStart, hostEnd - hostStart);
  std::string replacement = node;
  // A node without a port keeps the port of the address it replaces.
  bool nodeHasPort = node.find(':') != std::string::npos && node.front() != '[';
  // A bracketed IPv6 address has colons of its own, so only "]:" marks a port.
  if (node.front() == '[') nodeHasPort = node.find("]:") != std::string::npos;
  if (!nodeHasPort) {
    // The last colon starts a port only when it follows any closing bracket: "[::1]:80" yields
    // ":80", "[::1]" yields nothing.
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
      replacement += authority.substr(colon);
  }
  return url.substr(0, hostStart) + replacement + url.substr(hostEnd);
}

}  // namespace tessel
