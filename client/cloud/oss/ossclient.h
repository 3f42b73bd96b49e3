// ossclient.h - the small part of the object-storage service's HTTP
// interface that the client uses: reading and writing one object with
// temporary credentials (security token), and the signatures of those
// requests and of signed links.
//
// Objects are addressed virtual-host style: the bucket is the first label of
// the host name ("http://<bucket>.<endpoint>/<key>").
#pragma once

#include <cstdint>
#include <string>

#include "cloudhttp.h"

namespace tessel {

// The header that carries a temporary credential's security token.
inline constexpr char kOssTokenHeader[] = "x-oss-security-token";

// The object key as it goes into a URL path: every byte outside the
// unreserved characters and "/" percent-encoded.
std::string OssEncodeKey(const std::string& key);

// The string a request header signature covers (verb, content MD5, content
// type, date, the token header, "/bucket/key").
std::string OssHeaderStringToSign(const std::string& verb, const std::string& contentMd5,
                                  const std::string& contentType, const std::string& date,
                                  const std::string& securityToken, const std::string& bucket, const std::string& key);

// The string a signed link covers: verb, two empty lines, the expiry time,
// "/bucket/key" (unencoded) and the token as a sub-resource.
std::string OssUrlStringToSign(const std::string& verb, int64_t expires, const std::string& bucket,
                               const std::string& key, const std::string& securityToken);

struct OssResult {
  int status = -1;    // HTTP status; -1 when no reply came
  std::string body;   // the object's bytes for a read
  std::string error;  // empty when the exchange completed
};

// A storage client for one set of temporary credentials.
class TOssClient {
 public:
  TOssClient(std::string accessKeyId, std::string accessKeySecret, std::string endpoint, std::string securityToken,
             long connectTimeoutMs = 30000);

  OssResult GetObject(const std::string& bucket, const std::string& key) const;
  OssResult PutObject(const std::string& bucket, const std::string& key, const std::string& content) const;

  // The URL of an object.
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

 private:
  OssResult Send(const std::string& verb, const std::string& bucket, const std::string& key,
                 const std::string& content) const;

  std::string keyId_, keySecret_, endpoint_, token_;
  long connectTimeoutMs_;
};

}  // namespace tessel
