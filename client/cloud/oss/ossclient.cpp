// Object read and write over HTTP with the service's header signature.
#include "ossclient.h"

#include "clock.h"
#include "unitorielapi.h"

namespace tessel {

// The loop encodes the piece before each slash and the return encodes what follows the last one,
// so a key without a slash takes just the final step. Empty pieces survive: "a//b" stays "a//b",
// and "a b/c+d" becomes "a%20b/c%2Bd".
std::string OssEncodeKey(const std::string& key) {
  // Each segment as a URL value; the "/" between segments stays.
  std::string out;
  size_t begin = 0;
  for (size_t slash; (slash = key.find('/', begin)) != std::string::npos; begin = slash + 1)
    out += PercentEncode(key.substr(begin, slash - begin)) + "/";
  return out + PercentEncode(key.substr(begin));
}

std::string OssHeaderStringToSign(const std::string& verb, const std::string& contentMd5,
                                  const std::string& contentType, const std::string& date,
                                  const std::string& securityToken, const std::string& bucket, const std::string& key) {
  std::string s = verb + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
  // With no token the whole line is left out rather than signed as an empty value. Send() makes
  // the same choice for the header itself; the two must agree or the signature will not match the
  // request.
  if (!securityToken.empty()) s += std::string(kOssTokenHeader) + ":" + securityToken + "\n";
  // The key goes in unencoded, while ObjectUrl() puts the encoded form in the address.
  return s + "/" + bucket + "/" + key;
}

std::string OssUrlStringToSign(const std::string& verb, int64_t expires, const std::string& bucket,
                               const std::string& key, const std::string& securityToken) {
  // The three newlines end the verb line and leave the MD5 and content type lines empty. GET, 42,
  // "b", "k" and "t" give "GET\n\n\n42\n/b/k?security-token=t".
  return verb + "\n\n\n" + std::to_string(expires) + "\n/" + bucket + "/" + key + "?security-token=" + securityToken;
}

TOssClient::TOssClient(std::string accessKeyId, std::string accessKeySecret, std::string endpoint,
                       std::string securityToken, long connectTimeoutMs)
    : keyId_(std::move(accessKeyId)),
      keySecret_(std::move(accessKeySecret)),
      endpoint_(std::move(endpoint)),
      token_(std::move(securityToken)),
      connectTimeoutMs_(connectTimeoutMs) {}

std::string TOssClient::ObjectUrl(const std::string& bucket, const std::string& key) const {
  return "http://" + bucket + "." + endpoint_ + "/" + OssEncodeKey(key);
}

OssResult TOssClient::GetObject(const std::string& bucket, const std::string& key) const {
  return Send("GET", bucket, key, {});
}

OssResult TOssClient::PutObject(const std::string& bucket, const std::string& key, const std::string& content) const {
  return Send("PUT", bucket, key, content);
}

// Signs and sends one request. Nothing is retried here, and failures come back in the result's
// status and error.
OssResult TOssClient::Send(const std::string& verb, const std::string& bucket, const std::string& key,
                           const std::string& content) const {
  const std::string contentType = verb == "PUT" ? "application/octet-stream" : "";
  // The clock is read once, because the Date header must repeat the exact text that was signed.
  const std::string date = HttpDateGmt(CurrentClock().UnixSeconds());
  const std::string signature =
      HmacSha1Base64(keySecret_, OssHeaderStringToSign(verb, "", contentType, date, token_, bucket, key));
  HttpRequest req;
  req.method = verb;
  req.url = ObjectUrl(bucket, key);
  req.connectTimeoutMs = connectTimeoutMs_;
  req.pathAsIs = true;
  req.headers = {"Date: " + date, "Authorization: OSS " + keyId_ + ":" + signature};
  if (!token_.empty()) req.headers.push_back(std::string(kOssTokenHeader) + ": " + token_);
  // An upload states its type, since the signature covers it; a read sends none.
  req.headers.push_back(verb == "PUT" ? "Content-Type: " + contentType : std::string("Content-Type:"));
  req.body = content;
  HttpResponse r = HttpExchange(req);
  return {r.status, std::move(r.body), std::move(r.error)};
}

}  // namespace tessel
