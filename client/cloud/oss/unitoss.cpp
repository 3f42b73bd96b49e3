// Signed links, alarm-picture downloads, the group-file transfer and the
// alarm-word texts.
#include "unitoss.h"

#include <QIcon>
#include <QPixmap>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "clock.h"
#include "cloud_builtin.h"
#include "jsonguard.h"
#include "ossclient.h"
#include "tracelog.h"
#include "unitorielapi.h"

namespace tessel {

namespace {

// The spellings must match the query parameter names GetOSSSignedURL writes into its link, since
// masking goes by these names.
const std::vector<std::string>& CredentialNames() {
  static const std::vector<std::string> names = {"security-token", "OSSAccessKeyId"};
  return names;
}

// Guards SharedConfig, which hands out a bare reference and takes no lock itself, so each use of
// that reference belongs inside a lock on this mutex.
std::mutex& ConfigMutex() {
  static std::mutex m;
  return m;
}

// Built with the defaults on first use, so a transfer started before SetOssConfig still gets a
// complete configuration.
OssConfig& SharedConfig() {
  static OssConfig c;
  return c;
}

}  // namespace

// ---- configuration ----

OssConfig::OssConfig() {
  nodeBase = OrielConfig().nodeBase;
  apiCode = cloud_builtin::kApiCode;
}

OssConfig OssConfig::FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  OssConfig c;
  const std::pair<const char*, std::string*> keys[] = {
      {"nodeurl", &c.nodeBase}, {"ossendpoint", &c.endpoint}, {"ossbucket", &c.bucket}};
  // A name the lookup does not know keeps its default, while a known but empty value replaces it.
  // "ossnodeurl" has to be read after this loop: with "nodeurl" A and "ossnodeurl" B, nodeBase
  // ends as B.
  for (const auto& [key, target] : keys)
    if (auto v = lookup(key)) *target = *v;
  // A storage-token node of its own, where the messages' node does not serve tokens.
  if (auto v = lookup("ossnodeurl")) c.nodeBase = *v;
  return c;
}

// Affects later transfers only, because a running TZROSSFile works on the copy in its FConfig.
void SetOssConfig(const OssConfig& config) {
  std::lock_guard g(ConfigMutex());
  SharedConfig() = config;
}

// Returns a copy, made while the lock is still held. A reference would let the caller read the
// strings while SetOssConfig replaces them.
OssConfig CurrentOssConfig() {
  std::lock_guard g(ConfigMutex());
  return SharedConfig();
}

// ---- signed links ----

std::string GetOSSSignedURL(const std::string& bucket, const std::string& endpoint, const std::string& object,
                            const std::string& keyId, const std::string& keySecret, const std::string& token,
                            const std::string& verb) {
  // Valid for a fixed time from now in UTC, whatever the local zone.
  const int64_t expires = CurrentClock().UnixSeconds() + kSignedUrlLifetimeSeconds;
  // The signature covers the raw key and token, and the same expires value the link carries. At
  // clock 1000 both hold 4600; reading the clock a second time for the link could make them differ
  // and the signature fail.
  const std::string toSign = OssUrlStringToSign(verb, expires, bucket, object, token);
  const std::string signature = HmacSha1Base64(keySecret, toSign);
  // Base64 text can contain "+", "/" and "=", so the signature needs percent-encoding like the
  // other values; a bare "+" in a query may be read as a space.
  const std::string url = "http://" + bucket + "." + endpoint + "/" + OssEncodeKey(object) +
                          "?security-token=" + PercentEncode(token) + "&OSSAccessKeyId=" + PercentEncode(keyId) +
                          "&Expires=" + std::to_string(expires) + "&Signature=" + PercentEncode(signature);
  TraceLog(MaskSecrets(toSign, CredentialNames()), 0);
  TraceLog(MaskSecrets(url, CredentialNames()), 0);
  return url;
}

// ---- alarm pictures ----

bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The bytes are compared as unsigned: the UTF-8 byte 0xE4 is 228 here, but would be -28 as a
  // signed char and be refused as a control character.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::optional<std::filesystem::path> AlarmImageFolder(const std::filesystem::path& programDir,
                                                      const std::string& deviceId) {
  if (!IsSafeFileName(deviceId)) return std::nullopt;
  // The check above matters for the join too: appending an absolute path with "/" would discard
  // programDir altogether.
  return programDir / std::filesystem::path(deviceId) / "alarmimage";
}

std::optional<std::filesystem::path> AlarmImageFile(const std::filesystem::path& programDir,
                                                    const std::string& deviceId, const std::string& devTime) {
  // Twenty digits hold the largest unsigned 64-bit number, 18446744073709551615. The digits are
  // used as text and not converted, so "7" and "007" name different files.
  if (devTime.empty() || devTime.size() > 20) return std::nullopt;
  for (char c : devTime)
    if (c < '0' || c > '9') return std::nullopt;
  auto folder = AlarmImageFolder(programDir, deviceId);
  if (!folder) return std::nullopt;
  return *folder / (devTime + ".jpg");
}

void TZRMessageThumbDownloader::CreateThread(const std::string& url, const std::filesystem::path& dPath,
                                             QListWidget* Item, int Index) {
  (new TZRMessageThumbDownloader(url, dPath, Item, Index))->Start();
}

// The list is held through a QPointer, which turns null when the widget is destroyed, so the
// download may outlive the list.
TZRMessageThumbDownloader::TZRMessageThumbDownloader(std::string url, std::filesystem::path path, QListWidget* item,
                                                     int index)
    : FURL(std::move(url)), FPath(std::move(path)), FItem(item), FIndex(index) {}

// Runs on the worker thread: fetch, save, then hand over to the UI thread, where alone widgets may
// be touched. Each early return skips ShowPicture, so the item keeps its present icon.
void TZRMessageThumbDownloader::Execute() {
  TraceLog("Downloading ........." + FPath.string(), 0);
  if (FPath.empty()) return;
  HttpRequest req;
  req.url = FURL;
  req.pathAsIs = true;  // the key was signed as it stands, dot segments included
  HttpResponse r = HttpExchange(req);
  // Only a 200 body may be saved; an error page stored under FPath would pass for the cached
  // picture from then on.
  if (!r.Completed() || r.status != 200) return;
  TraceLog("Downloading Success", 0);
  if (!SaveFile(r.body)) return;
  Synchronize([this] { ShowPicture(); });
}

bool TZRMessageThumbDownloader::SaveFile(const std::string& body) {
  // A saved picture is the cache that stops further downloads, so it must
  // never be seen half written: write beside it, then replace it at once
  // (two downloads of one picture: the last one wins).
  static std::atomic<unsigned> serial{0};
  // The temporary name lies in the target's own folder, so the rename stays within one file
  // system. For 5.jpg it looks like 5.jpg.part1234-0: the process id separates programs, the
  // serial separates threads.
  std::filesystem::path part = FPath;
  part += ".part" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state tested next. A failed
    // open ends there as well, for instance when the folder does not exist, which is not created
    // here.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      TraceLog("alarm picture not saved: " + FPath.string(), 1);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, FPath, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    TraceLog("alarm picture not saved: " + FPath.string(), 1);
    return false;
  }
  return true;
}

void TZRMessageThumbDownloader::ShowPicture() {
  QListWidget* list = FItem.data();
  const QString path = QString::fromStdString(FPath.string());
  // The list may have been destroyed or have shrunk since the download began, so the index is
  // checked again now.
  if (list && FIndex >= 0 && FIndex < list->count()) {
    QListWidgetItem* item = list->item(FIndex);
    // This compares text, not files: the role must hold the path spelled exactly as it was passed
    // to CreateThread.
    if (item->data(kThumbPathRole).toString() == path) {
      list->setUpdatesEnabled(false);
      item->setIcon(QIcon(QPixmap(path)));
      list->setUpdatesEnabled(true);
    }
  }
  TraceLog("----" + FPath.string(), 0);
}

// ---- the private group file ----

std::string GroupFileKey(const std::string& privateDataFolder) {
  return "tessel/" + privateDataFolder + "/group3.json";
}

void TZROSSFile::CreateThread(const std::string& fn, bool download, const std::string& content, TOnOSSFile callback) {
  CreateThread(fn, download, content, std::move(callback), CurrentOssConfig());
}

void TZROSSFile::CreateThread(const std::string& fn, bool download, const std::string& content, TOnOSSFile callback,
                              const OssConfig& config) {
  (new TZROSSFile(fn, download, content, std::move(callback), config))->Start();
}

TZROSSFile::TZROSSFile(std::string fn, bool download, std::string content, TOnOSSFile callback, OssConfig config)
    : FConfig(std::move(config)),
      FCallback(std::move(callback)),
      FFileName(std::move(fn)),
      FDownLoad(download),
      FContent(std::move(content)) {}

// The result code is stored before the callback is queued, so RetCode() on the sender agrees with
// the code passed. The callback is run for failures as well.
void TZROSSFile::Execute() {
  FRetCode = Transfer();
  TraceLog("OSS " + std::string(FDownLoad ? "read " : "write ") + FFileName + ": " + std::to_string(FRetCode),
           FRetCode == kOssFileOk ? 0 : 1);
  Synchronize([this] {
    if (FCallback) FCallback(*this, FRetCode, FContent);
  });
}

// Three exchanges, each needing the one before: a nonce, temporary credentials obtained with it,
// then the storage read or write. The first failure ends the transfer, and FContent changes only
// after a successful read.
int TZROSSFile::Transfer() {
  HttpRequest nonceReq;
  nonceReq.url = FConfig.nodeBase + "/message/nonce?method=get";
  nonceReq.connectTimeoutMs = FConfig.connectTimeoutMs;
  HttpResponse nonce = HttpExchange(nonceReq);
  if (!nonce.Completed() || nonce.IsErrorStatus()) {
    TraceLog("OSS nonce: " + (nonce.error.empty() ? "HTTP status " + std::to_string(nonce.status) : nonce.error), 1);
    return kOssFileError;
  }
  if (nonce.status != 200) return kOssFileNonceStatus;
  // An unparsable reply becomes a null value and so fails the object test below. The order of
  // those tests counts, as indexing a constant json object with an absent key is undefined.
  const nlohmann::json nj = ParseOutsideJson(nonce.body, "OSS nonce reply").value_or(nlohmann::json());
  if (!nj.is_object() || !nj.contains("nonce") || !nj.contains("request_id") || !nj["nonce"].is_string() ||
      !nj["request_id"].is_string()) {
    TraceLog("OSS nonce: the reply carries no nonce and request_id texts", 1);
    return kOssFileError;
  }
  const std::string requestId = nj["request_id"].get<std::string>();
  const Fields form = {{"method", "token"},
                       {"request_id", requestId},
                       {"verify", MessageVerify(nj["nonce"].get<std::string>(), requestId, FConfig.apiCode)},
                       {"type", FDownLoad ? "2" : "1"}};
  HttpRequest stsReq;
  stsReq.method = "POST";
  stsReq.url = FConfig.nodeBase + "/message/sts";
  stsReq.connectTimeoutMs = FConfig.connectTimeoutMs;
  stsReq.headers = {"Content-Type: application/x-www-form-urlencoded"};
  stsReq.body = EncodeForm(form);
  HttpResponse sts = HttpExchange(stsReq);
  if (!sts.Completed() || sts.status != 200) {
    // Another success status is a failure too: the caller waits for an answer.
    TraceLog("OSS token: " + (sts.error.empty() ? "HTTP status " + std::to_string(sts.status) : sts.error), 1);
    return kOssFileError;
  }
  const nlohmann::json sj = ParseOutsideJson(sts.body, "OSS token reply").value_or(nlohmann::json());
  // The prefix goes with the "type" sent above: a read asks for "2" and takes app_access_key_id, a
  // write asks for "1" and takes device_access_key_id.
  const std::string prefix = FDownLoad ? "app_" : "device_";
  std::string creds[3];
  const char* names[3] = {"access_key_id", "access_key_secret", "security_token"};
  for (int i = 0; i < 3; ++i) {
    // A reply that is not an object is handled like one that lacks the first name.
    auto it = sj.is_object() ? sj.find(prefix + names[i]) : sj.end();
    if (it == sj.end() || !it->is_string()) {
      TraceLog("OSS token: the reply carries no " + prefix + names[i], 1);
      return kOssFileError;
    }
    creds[i] = it->get<std::string>();
  }
  TOssClient oss(creds[0], creds[1], FConfig.endpoint, creds[2], FConfig.connectTimeoutMs);
  OssResult r =
      FDownLoad ? oss.GetObject(FConfig.bucket, FFileName) : oss.PutObject(FConfig.bucket, FFileName, FContent);
  if (!r.error.empty()) {
    TraceLog("OSS " + FFileName + ": " + r.error, 1);
    return kOssFileError;
  }
  // Reached only with an empty error text; a 404 reported that way gives -5 rather than -4.
  if (r.status != 200) return kOssFileStorageStatus;
  if (FDownLoad) FContent = std::move(r.body);
  return kOssFileOk;
}

// ---- alarm words ----

QString GetAlarmTypeText(const std::string& word, const LangText& lang) {
  struct Row {
    const char* word;
    const char* key;
    const char* def;
    const char* trace;
  };
  static const Row rows[] = {
      {"md", "ALARMMD", "移动侦测", nullptr},
      {"hd", "ALARMHD", "有人出现", nullptr},
      {"fd", "ALARMFD", "抓拍到人脸", nullptr},
      {"fd_gray_list", "GRAYFACE", "识别到%s出现", "识别到普通人脸出现。。。。。。。。"},
      {"fd_white_list", "GRAYFACE", "白名单:%s出现", "识别到白名单人脸出现。。。。。。。。"},
      {"fd_black_list", "GRAYFACE", "黑名单:%s出现", "识别到黑名单人脸出现。。。。。。。。"},
  };
  for (const Row& r : rows) {
    // Whole words are compared, so "fd" does not catch "fd_gray_list" and the order of the rows
    // does not matter.
    if (word != r.word) continue;
    if (r.trace) TraceLog(r.trace, 1);
    return TextOf(lang, QString::fromLatin1(r.key), QString::fromUtf8(r.def));
  }
  return {};
}

}  // namespace tessel
