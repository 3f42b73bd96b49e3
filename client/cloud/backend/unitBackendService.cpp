// The SIM-traffic and battery look-up threads.
#include "unitBackendService.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "jsonguard.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitorielapi.h"

namespace tessel {

namespace {

using nlohmann::json;

// Asks two services about a device: a form POST returns the SIM's traffic plan, and a signed log
// query returns the battery level. TZRCameraBackendService creates one thread per request, gives
// it the callback and starts it. The thread's Execute builds and sends the request, lets
// EvaluateSimTraffic or ParseLastBattery judge the reply, stores the outcome in its own fields and
// then calls DoResult through Synchronize. Failures differ: the SIM look-up stays silent on an
// error status or unreadable fields, while the battery look-up reports -1 unless the exchange
// itself did not complete.
const char* const kLogApiVersion = "0.6.0";
const char* const kLogSignatureMethod = "hmac-sha1";
constexpr int64_t kBatteryLogSpanSeconds = 15 * 86400;

// A JSON number, or a text holding one.
std::optional<double> NumberOf(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = TrimAscii(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    // stod throws both for a text that does not begin with a number and for one out of double's
    // range; either ends as nullopt.
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      // The whole text must be consumed, so "12GB" is refused, having stopped after 2 of 4
      // characters. stod also accepts "inf" and "nan", which isfinite rejects.
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {}
  }
  return std::nullopt;
}

// Truncated towards zero; nullopt outside the range of int (a flow or level
// of 1e300 is no reading at all).
std::optional<int> TruncToInt(double d) {
  d = std::trunc(d);
  // The range is tested before the cast because converting a double that does not fit is
  // undefined. Written as a negated condition, it also catches NaN, for which every comparison is
  // false.
  if (!(d >= static_cast<double>(std::numeric_limits<int>::min()) &&
        d <= static_cast<double>(std::numeric_limits<int>::max())))
    return std::nullopt;
  return static_cast<int>(d);
}

// Null reads as an empty text, whereas other kinds such as objects or fractions give nullopt. An
// integer is accepted so that an identifier sent as a number still reads.
std::optional<std::string> TextOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return std::nullopt;
}

// A whole number within int, as a JSON number or a text holding only digits
// and a sign.
std::optional<int> WholeNumberOf(const json& v) {
  if (v.is_number()) return TruncToInt(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  const std::string s = TrimAscii(v.get<std::string>());
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Refuses an empty text and a lone sign. Eleven characters are enough for -2147483648; with the
  // length bounded and only digits left, stod below cannot throw.
  if (i == s.size() || s.size() > 11) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return TruncToInt(std::stod(s));
}

}  // namespace

// Starts from the built-in values and overwrites just the settings the lookup finds. A setting
// that is found but empty replaces the built-in value too.
BackendConfig BackendConfig::FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  BackendConfig c;
  const std::pair<const char*, std::string*> keys[] = {
      {"simurl", &c.simUrl},         {"simappid", &c.simAppId}, {"simsalt", &c.simSalt},
      {"logproject", &c.logProject}, {"logkeyid", &c.logKeyId}, {"logkeysecret", &c.logKeySecret},
      {"cafile", &c.caFile},
  };
  for (const auto& [key, target] : keys)
    if (auto v = lookup(key)) *target = *v;
  return c;
}

// ---- SIM traffic ----

std::string SimTrafficSign(const std::string& appId, const std::string& orielid, const std::string& salt) {
  // The names, values and their order must match the form built below, including the fixed
  // language zh; the salt enters the hash but is not sent.
  return Md5Hex("appBound" + appId + "orielid" + orielid + "langzh" + salt, false);
}

Fields BuildSimTrafficForm(const std::string& appId, const std::string& orielid, const std::string& salt) {
  return {{"appBound", appId}, {"orielid", orielid}, {"lang", "zh"}, {"sign", SimTrafficSign(appId, orielid, salt)}};
}

// There are three kinds of outcome: the default result for a reply that is no usable answer,
// report set to false for a field that is missing or unreadable, and a verdict. nowLocal is
// compared directly with the reply's times, so it has to be on the same time base.
SimTraffic EvaluateSimTraffic(int status, const std::string& body, int64_t nowLocal) {
  SimTraffic t;
  if (status != 200) return t;
  // A body that does not parse becomes a JSON null and leaves at the object check on the next
  // line.
  const json j = ParseOutsideJson(body, "SIM traffic reply").value_or(json());
  // An ack that is no number yields nullopt, which is unequal to 200.0 and so counts as a refusal;
  // the text "200" passes.
  if (!j.is_object() || !j.contains("ack") || NumberOf(j["ack"]) != 200.0) return t;
  const json* data = j.contains("data") && j["data"].is_object() ? &j["data"] : nullptr;
  if (!data || !data->contains("totalFlow")) return t;
  const json& d = *data;
  // Looking up a missing key with [] on a const json is undefined, hence the contains check and
  // the null pointer for an absent field.
  auto field = [&](const char* name) -> const json* { return d.contains(name) ? &d[name] : nullptr; };
  const json *total = field("totalFlow"), *used = field("usedFlow"), *pkg = field("packageName"),
             *iccid = field("iccid"), *card = field("cardStatus"), *recharge = field("canRecharge"),
             *stop = field("stopTime"), *start = field("startTime");
  auto totalV = NumberOf(*total);
  auto usedV = used ? NumberOf(*used) : std::nullopt;
  auto pkgV = pkg ? TextOf(*pkg) : std::nullopt;
  auto iccidV = iccid ? TextOf(*iccid) : std::nullopt;
  auto cardV = card ? WholeNumberOf(*card) : std::nullopt;
  const std::optional<int> totalInt = totalV ? TruncToInt(*totalV) : std::nullopt;
  const std::optional<int> usedInt = usedV ? TruncToInt(*usedV) : std::nullopt;
  if (!totalInt || !usedInt || !pkgV || !iccidV || !cardV) {
    t.report = false;
    return t;
  }
  // Filled in before canRecharge is looked at, so that the early return for a card without
  // recharging still carries the plan data.
  t.total = *totalInt;
  t.used = *usedInt;
  t.packageName = *pkgV;
  t.iccid = *iccidV;
  t.cardStatus = *cardV;
  auto rechargeV = recharge ? WholeNumberOf(*recharge) : std::nullopt;
  if (!rechargeV) {
    t.report = false;
    return t;
  }
  if (*rechargeV != 1) return t;
  auto stopV = stop ? NumberOf(*stop) : std::nullopt;
  auto startV = start ? NumberOf(*start) : std::nullopt;
  if (!stopV || !startV) {
    t.report = false;
    return t;
  }
  const double stopAt = std::trunc(*stopV), startAt = std::trunc(*startV);
  const double now = static_cast<double>(nowLocal);
  // Both values are already truncated, so 100.2 of 100.9 compares as 100 < 100 and counts as used
  // up. With traffic left, cardStatus 1 is enough for in use even after the plan's end. With
  // status 0, the stop time must lie strictly after now.
  if (t.used < t.total) {
    t.inUse = (t.cardStatus == 1 || stopAt > now) ? kSimInUse : kSimExpired;
  } else if (startAt != 0) {
    t.inUse = stopAt > now ? kSimNoFlow : kSimExpired;
  } else {
    // Used up and without a start time: a blank package name means stopped, while a named package
    // leaves the state unknown.
    t.inUse = TrimAscii(t.packageName).empty() ? kSimStopped : kSimUnknown;
  }
  return t;
}

// ---- battery level ----

std::string BatteryLogQuery(const std::string& orielid) { return orielid + " and __source__:\"BatIpc\""; }

// Guards BatteryLogQuery, which inserts the identifier as it is. One to 128 characters pass.
bool IsPlainDeviceId(const std::string& orielid) {
  if (orielid.empty() || orielid.size() > 128) return false;
  // Read as unsigned char because isalnum is undefined for negative values, which bytes above 127
  // could otherwise be.
  for (unsigned char c : orielid)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return true;
}

// Called twice per request, encoded for the URL and plain for the signature. Both calls need the
// same identifier and times, or the signature would not belong to the request sent.
std::string BatteryLogResource(const std::string& orielid, int64_t from, int64_t to, bool encoded) {
  const std::string query = BatteryLogQuery(orielid);
  return "/logstores/nexa?from=" + std::to_string(from) +
         "&offset=0&query=" + (encoded ? PercentEncode(query) : query) + "&reverse=true&to=" + std::to_string(to) +
         "&type=log";
}

// The date and the two x-log lines have to equal the headers Execute sends, since the signature
// covers them.
std::string LogStringToSign(const std::string& date, const std::string& resource) {
  return "GET\n\n\n" + date + "\n" + "x-log-apiversion:" + kLogApiVersion + "\n" +
         "x-log-signaturemethod:" + kLogSignatureMethod + "\n" + resource;
}

std::string LogAuthorization(const std::string& keyId, const std::string& keySecret, const std::string& date,
                             const std::string& resource) {
  return "LOG " + keyId + ":" + HmacSha1Base64(keySecret, LogStringToSign(date, resource));
}

// Returns -1 both for a bad reply and for a reply without a level. Only the bad reply writes to
// error, so the caller should pass in an empty string to tell them apart.
int ParseLastBattery(const std::string& body, std::string* error) {
  std::string why;
  const std::optional<json> j = TryParseOutsideJson(body, &why);
  if (!j) {
    if (error) *error = "the log reply: " + why;
    return -1;
  }
  if (!j->is_array()) {
    if (error) *error = "the log reply is no array of records";
    return -1;
  }
  for (const auto& record : *j) {
    if (!record.is_object() || !record.contains("Battry")) continue;
    const std::optional<int> level = WholeNumberOf(record["Battry"]);
    if (!level) TraceLog("battery log: the newest Battry is not a whole number, no level", 1);
    // The first record holding the key ends the search even if its value is unreadable, so an
    // older level is not passed off as the current one. The query asks for reverse order, which
    // puts the newest record first.
    return level.value_or(-1);
  }
  return -1;
}

// ---- threads ----

TZRGet4Gtraffic::TZRGet4Gtraffic(std::string id, BackendConfig config)
    : FConfig(std::move(config)), FID(std::move(id)) {}

void TZRGet4Gtraffic::Execute() {
  const Fields form = BuildSimTrafficForm(FConfig.simAppId, FID, FConfig.simSalt);
  // The form contains the sign, so it is masked before it enters the trace.
  TraceLog("SIM traffic " + FID + ": " + MaskSecrets(EncodeForm(form)), 0);
  HttpRequest req;
  req.method = "POST";
  req.url = FConfig.simUrl;
  req.caFile = FConfig.caFile;
  req.connectTimeoutMs = FConfig.connectTimeoutMs;
  req.headers = {"Content-Type: application/x-www-form-urlencoded"};
  req.body = EncodeForm(form);
  const HttpResponse r = HttpExchange(req);
  if (!r.Completed() || r.IsErrorStatus()) {
    TraceLog("SIM traffic " + FID + ": " + (r.error.empty() ? "HTTP status " + std::to_string(r.status) : r.error), 1);
    return;
  }
  const SimTraffic t = EvaluateSimTraffic(r.status, r.body, LocalNowSeconds());
  if (!t.report) {
    TraceLog("SIM traffic " + FID + ": the reply lacks a field or holds one that cannot be read", 1);
    return;
  }
  // All fields are stored before Synchronize, because DoResult takes its values from them.
  FInuse = t.inUse;
  FTotal = t.total;
  FUse = t.used;
  FCardStatus = t.cardStatus;
  FICCID = t.iccid;
  FPackageName = t.packageName;
  Synchronize([this] { DoResult(); });
}

void TZRGet4Gtraffic::DoResult() {
  if (FOnResult) FOnResult(FID, FInuse, FPackageName, FTotal, FUse, FCardStatus, FICCID);
}

TZRGetIPCBattery::TZRGetIPCBattery(std::string id, BackendConfig config)
    : FConfig(std::move(config)), FID(std::move(id)) {}

void TZRGetIPCBattery::Execute() {
  // Stays -1 for a refused identifier, an error status and any other status than 200.
  FLastBattery = -1;
  if (!IsPlainDeviceId(FID)) {
    // The identifier would change the log query itself; no level is known.
    TraceLog("battery: device identifier refused for the log query", 1);
    // The refusal is reported like an unknown level, so the caller still gets its one answer
    // although no request is sent.
    Synchronize([this] { DoResult(); });
    return;
  }
  // The log service takes UTC times: the last 15 days up to now.
  const int64_t now = CurrentClock().UnixSeconds();
  const std::string date = HttpDateGmt(now, false);
  const int64_t from = now - kBatteryLogSpanSeconds;
  HttpRequest req;
  req.url = FConfig.logProject + BatteryLogResource(FID, from, now, true);
  req.connectTimeoutMs = FConfig.connectTimeoutMs;
  req.headers = {
      std::string("x-log-apiversion: ") + kLogApiVersion,
      std::string("x-log-signaturemethod: ") + kLogSignatureMethod,
      "Authorization: " +
          LogAuthorization(FConfig.logKeyId, FConfig.logKeySecret, date, BatteryLogResource(FID, from, now, false)),
      "Date: " + date,
      "Accept: application/json",
  };
  const HttpResponse r = HttpExchange(req);
  // Without a completed exchange the callback is not called at all, unlike the error status below,
  // which goes on to report -1.
  if (!r.Completed()) {
    TraceLog("battery " + FID + ": " + r.error, 1);
    return;
  }
  if (r.IsErrorStatus()) {
    TraceLog("battery " + FID + ": HTTP status " + std::to_string(r.status) + " " + r.body, 0);
  } else if (r.status == 200) {
    TraceLog(r.body, 0);
    std::string error;
    FLastBattery = ParseLastBattery(r.body, &error);
    if (!error.empty()) TraceLog("battery " + FID + ": " + error, 1);
  }
  Synchronize([this] { DoResult(); });
}

void TZRGetIPCBattery::DoResult() {
  if (FOnResult) FOnResult(FID, FLastBattery);
}

void TZRCameraBackendService::Check4GTraffic(const std::string& orielid, TZR4GTraccficResult onResult) {
  // The thread takes its own copy of the config. The callback has to be set before Start, since
  // the thread may finish at any moment after that.
  auto* t = new TZRGet4Gtraffic(orielid, config_);
  t->SetOnResult(std::move(onResult));
  t->Start();
}

void TZRCameraBackendService::CheckBattery(const std::string& orielid, TZRIPCBatteryResult onResult) {
  auto* t = new TZRGetIPCBattery(orielid, config_);
  t->SetOnResult(std::move(onResult));
  t->Start();
}

}  // namespace tessel
