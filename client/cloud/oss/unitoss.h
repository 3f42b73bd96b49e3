// unitoss.h - alarm pictures and the private group file in object storage.
//
//   GetOSSSignedURL            a signed link to one object, from the read
//                              credentials an alarm message list carries
//   TZRMessageThumbDownloader  one alarm picture: fetched, saved, shown in
//                              the alarm list's item
//   TZROSSFile                 reads or writes the private group file with
//                              temporary credentials from the message node
//   GetAlarmTypeText           the display text of an alarm word
//
// The downloader and the transfer are one-shot threads that free themselves
// and report at most once on the UI thread; many may run at the same time.
#pragma once

#include <QListWidget>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cloudhttp.h"
#include "langtext.h"

namespace tessel {

// ---- configuration ----

struct OssConfig {
  // Message node serving the nonce and the storage-token requests.
  std::string nodeBase;
  // API code mixed into the storage-token request's verify digest. Always
  // the built-in code: the setting that replaces it for the account
  // requests does not apply here.
  std::string apiCode;
  // Region endpoint host (optionally with a port) and bucket of the group files.
  std::string endpoint = "oss-region.orielcloud.com";
  std::string bucket = "tessel-private-groups";
  long connectTimeoutMs = 30000;

  // The built-in values (node and API code as the cloud client's defaults).
  OssConfig();
  // Reads the values a lookup knows ("nodeurl", "ossendpoint", "ossbucket";
  // "ossnodeurl" names a storage-token node other than "nodeurl") over the
  // built-in defaults.
  static OssConfig FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup);
};

// The configuration transfers use unless given one; the main window sets it
// from the settings before the first transfer.
void SetOssConfig(const OssConfig& config);
OssConfig CurrentOssConfig();

// ---- signed links ----

// How long a signed link stays valid, from the moment it is made.
inline constexpr int64_t kSignedUrlLifetimeSeconds = 3600;

// A signed link to object in bucket at endpoint, valid for
// kSignedUrlLifetimeSeconds: "http://bucket.endpoint/<key, encoded>?security-token=..
// &OSSAccessKeyId=..&Expires=..&Signature=..". The key is signed as it stands
// and encoded in the link. The string to sign and the link are traced at
// level 0 with the credentials masked.
std::string GetOSSSignedURL(const std::string& bucket, const std::string& endpoint, const std::string& object,
                            const std::string& keyId, const std::string& keySecret, const std::string& token,
                            const std::string& verb);

// ---- alarm pictures ----

// Item data role under which the alarm list keeps the local picture file of
// each item (a QString path). A downloaded picture is loaded only into an
// item whose role holds the downloaded file's path, so a list that was
// cleared or refilled meanwhile is left alone.
inline constexpr int kThumbPathRole = Qt::UserRole + 1;

// True when name can be one folder or file name: not empty, not "." or "..",
// no path separators, no control characters, at most 255 bytes.
bool IsSafeFileName(const std::string& name);
// <programDir>/<device id>/alarmimage; nullopt when the device identifier
// cannot name one folder.
std::optional<std::filesystem::path> AlarmImageFolder(const std::filesystem::path& programDir,
                                                      const std::string& deviceId);
// <folder>/<dev_time>.jpg; nullopt unless dev_time is a decimal number and
// the device identifier is safe.
std::optional<std::filesystem::path> AlarmImageFile(const std::filesystem::path& programDir,
                                                    const std::string& deviceId, const std::string& devTime);

class TZRMessageThumbDownloader final : public TZROneShotThread {
 public:
  // Starts at once; call on the UI thread. A failure changes nothing on screen.
  static void CreateThread(const std::string& url, const std::filesystem::path& dPath, QListWidget* Item, int Index);

 private:
  TZRMessageThumbDownloader(std::string url, std::filesystem::path path, QListWidget* item, int index);
  void Execute() override;
  bool SaveFile(const std::string& body);
  void ShowPicture();

  const std::string FURL;
  const std::filesystem::path FPath;
  const QPointer<QListWidget> FItem;
  const int FIndex;
};

// ---- the private group file ----

// Result codes of TZROSSFile.
inline constexpr int kOssFileOk = 0;
inline constexpr int kOssFileNonceStatus = -1;    // the nonce request answered another success status
inline constexpr int kOssFileError = -4;          // any step failed
inline constexpr int kOssFileStorageStatus = -5;  // the storage answered the read or write with another status

// The object key of an account's group file.
std::string GroupFileKey(const std::string& privateDataFolder);

class TZROSSFile final : public TZROneShotThread {
 public:
  // sender (valid during the call), result code, content as UTF-8.
  using TOnOSSFile = std::function<void(TZROSSFile& sender, int retCode, const std::string& content)>;

  // Starts at once. download: read the object fn (content is the text a
  // failed read reports); otherwise write content to it. The callback runs
  // once on the UI thread.
  static void CreateThread(const std::string& fn, bool download, const std::string& content, TOnOSSFile callback);
  static void CreateThread(const std::string& fn, bool download, const std::string& content, TOnOSSFile callback,
                           const OssConfig& config);

  const std::string& FileName() const { return FFileName; }
  bool DownLoad() const { return FDownLoad; }
  int RetCode() const { return FRetCode; }

 private:
  TZROSSFile(std::string fn, bool download, std::string content, TOnOSSFile callback, OssConfig config);
  void Execute() override;
  int Transfer();

  const OssConfig FConfig;
  const TOnOSSFile FCallback;
  const std::string FFileName;
  const bool FDownLoad;
  std::string FContent;
  int FRetCode = kOssFileError;
};

// ---- alarm words ----

// The display text of an alarm word through the language texts lang gives
// (the built-in texts when unset); face-list words keep their "%s" for the
// name. Any other word gives an empty text.
QString GetAlarmTypeText(const std::string& word, const LangText& lang = {});

}  // namespace tessel
