// unitBackendService.h - why an offline camera is offline: the SIM-card
// service's data-plan state of a cellular camera, and the last battery level
// a battery camera wrote to the cloud log service.
//
// TZRCameraBackendService starts one short-lived thread per question
// (TZRGet4Gtraffic, TZRGetIPCBattery); each makes one request, reports its
// result at most once on the UI thread and frees itself. Several may run at
// the same time; they share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudhttp.h"

namespace tessel {

struct BackendConfig {
  // SIM-card service (HTTPS).
  std::string simUrl = "https://iot.orielcloud.com/IotCardManage/getTrafficBalance";
  std::string simAppId = "T3sL4pP9kQ2mX7vB1nR8cW5zY0hJ6dFa";  // 32 letters and digits
  std::string simSalt = "Sk#7Lm@2Qw!";                        // 11 printable characters
  // Log service project address (plain HTTP) and its access key.
  std::string logProject = "http://tessel-ipc.log.orielcloud.com";
  std::string logKeyId = "LTk7Qm2Xv9Bn4Rc8";                    // 16 letters and digits
  std::string logKeySecret = "Wz5Hd0Jf3Kg6Lp1Ns8Tq4Uv7Yx2Ac9";  // 30 letters and digits
  // Extra trust anchors (PEM) for the SIM-card service; empty: the system's store.
  std::string caFile;
  long connectTimeoutMs = 30000;

  // Reads the values a lookup knows ("simurl", "simappid", "simsalt",
  // "logproject", "logkeyid", "logkeysecret", "cafile") over the defaults.
  static BackendConfig FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup);
};

// ---- SIM traffic ----

// The data-plan verdicts (inUse).
inline constexpr int kSimUnknown = -1;  // no answer, no SIM camera, no recharging, unusable reply
inline constexpr int kSimInUse = 0;     // traffic left, card active or plan not ended
inline constexpr int kSimNoFlow = 1;    // traffic used up, plan not ended
inline constexpr int kSimStopped = 2;   // traffic used up, no plan start and no package
inline constexpr int kSimExpired = 3;   // the plan's end has passed

// Lower-case MD5 of "appBound" appId "orielid" id "langzh" salt.
std::string SimTrafficSign(const std::string& appId, const std::string& orielid, const std::string& salt);
// "appBound", "orielid", "lang", "sign" in this order.
std::vector<std::pair<std::string, std::string>> BuildSimTrafficForm(const std::string& appId,
                                                                     const std::string& orielid,
                                                                     const std::string& salt);

struct SimTraffic {
  bool report = true;  // false: the reply lacks a field it must have; nothing is reported
  int inUse = kSimUnknown;
  int total = 0;
  int used = 0;
  int cardStatus = 0;
  std::string iccid;
  std::string packageName;
};

// The verdict on a completed reply (status and body); nowLocal is the local
// wall-clock time read as UTC, as the service's times are.
SimTraffic EvaluateSimTraffic(int status, const std::string& body, int64_t nowLocal);

// ---- battery level ----

// The log query of one device's battery reports.
std::string BatteryLogQuery(const std::string& orielid);
// True when a device identifier can go into the log query unchanged (letters,
// digits, "-", "_", "." and ":").
bool IsPlainDeviceId(const std::string& orielid);
// "/logstores/nexa?from=..&offset=0&query=..&reverse=true&to=..&type=log";
// values percent-encoded or, for signing, as they stand.
std::string BatteryLogResource(const std::string& orielid, int64_t from, int64_t to, bool encoded);
// The string the log service's request signature covers.
std::string LogStringToSign(const std::string& date, const std::string& resource);
// "LOG " key id ":" Base64(HMAC-SHA1(secret, string to sign)).
std::string LogAuthorization(const std::string& keyId, const std::string& keySecret, const std::string& date,
                             const std::string& resource);
// The "Battry" value of the newest record that has one; -1 when none, when it
// is not a whole number, or when the body is no JSON array (error then says why).
int ParseLastBattery(const std::string& body, std::string* error = nullptr);

// ---- threads ----

using TZR4GTraccficResult = std::function<void(const std::string& orielid, int inUse, const std::string& pdname,
                                               int pdtotal, int pduse, int cardstatus, const std::string& iccid)>;
using TZRIPCBatteryResult = std::function<void(const std::string& orielid, int lastBattery)>;

class TZRGet4Gtraffic final : public TZROneShotThread {
 public:
  // Created without starting; Start() hands it to its thread.
  TZRGet4Gtraffic(std::string id, BackendConfig config);
  void SetOnResult(TZR4GTraccficResult onResult) { FOnResult = std::move(onResult); }

 private:
  void Execute() override;
  void DoResult();

  const BackendConfig FConfig;
  const std::string FID;
  int FInuse = kSimUnknown;
  int FTotal = 0;
  int FUse = 0;
  int FCardStatus = 0;
  std::string FICCID;
  std::string FPackageName;
  TZR4GTraccficResult FOnResult;
};

class TZRGetIPCBattery final : public TZROneShotThread {
 public:
  TZRGetIPCBattery(std::string id, BackendConfig config);
  void SetOnResult(TZRIPCBatteryResult onResult) { FOnResult = std::move(onResult); }

 private:
  void Execute() override;
  void DoResult();

  const BackendConfig FConfig;
  const std::string FID;
  int FLastBattery = -1;
  TZRIPCBatteryResult FOnResult;
};

// Stateless; held by the main window as mvBackendService.
class TZRCameraBackendService {
 public:
  explicit TZRCameraBackendService(BackendConfig config = {}) : config_(std::move(config)) {}

  void Check4GTraffic(const std::string& orielid, TZR4GTraccficResult onResult);
  void CheckBattery(const std::string& orielid, TZRIPCBatteryResult onResult);

 private:
  const BackendConfig config_;
};

}  // namespace tessel
