// TOrielAPI: the cloud client thread, its request slot, chains and hand-over.
#include "unitorielapi.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "curldefaults.h"
#include "jsonguard.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "zr_util.h"

namespace tessel {

namespace {

// Runs cloud requests one at a time on a worker thread: callers build a request, Place stores it
// in the slot and signals fEvent_, and Execute moves it out and gives it to Process. Process sends
// it, then either lets a chain step put its successor into the same slot or passes the reply to
// HandOver, which waits while DoResponse runs on the UI thread. Because of that wait, fResp_ and
// fRespCode_ need to hold just one reply. Alarm-list steps carry a number compared with alarmList_
// before they are placed or reported, so a newer list stops an older one.
const char* const kNoncePath = "/message/nonce?method=get";
const char* const kNodeLookupPath = "/device/device";
const char* const kMessageListPath = "/WarningAppApi/getMessageList";

struct HttpResult {
  int status = kStatusNoReply;
  std::string body;
  std::string error;  // empty when the exchange completed
};

// libcurl may deliver a body in many pieces, so each piece is appended. Returning anything but the
// full byte count would make libcurl fail the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A nonzero return makes libcurl abort the transfer, so the destructor need not wait for a slow
// reply once it has set terminated_.
int AbortWhenTerminated(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The nonce and request id of a nonce reply; nullopt when the reply lacks them.
std::optional<std::pair<std::string, std::string>> ParseNonce(const std::string& body) {
  const std::optional<nlohmann::json> parsed = ParseOutsideJson(body, "OrielAPI nonce reply");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  auto nonce = j.find("nonce");
  auto rid = j.find("request_id");
  // The types are tested first because get<std::string>() throws on other JSON types. A reply such
  // as {"nonce":"ab","request_id":7} gives nullopt, which the chain reports as kStatusBadReply.
  if (nonce == j.end() || rid == j.end() || !nonce->is_string() || !rid->is_string()) return std::nullopt;
  std::string n = nonce->get<std::string>(), r = rid->get<std::string>();
  if (n.empty() || r.empty()) return std::nullopt;
  return std::make_pair(n, r);
}

}  // namespace

// One libcurl handle reused for every request of the thread.
struct TOrielAPI::Http {
  CURL* curl = nullptr;
  // Both references point at TOrielAPI members declared before http_, so they are initialised
  // before this object and destroyed after it.
  const OrielConfig& config;
  std::atomic<bool>& terminated;

  Http(const OrielConfig& c, std::atomic<bool>& t) : config(c), terminated(t) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl = curl_easy_init();
  }
  ~Http() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Failures are returned, not thrown. After a broken transfer the body may still hold the part
  // that arrived, so callers must look at status and error first.
  HttpResult Send(const std::string& url, bool isGet, const std::string& form) {
    HttpResult r;
    if (!curl) {
      r.error = "no HTTP client";
      return r;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The reset drops the previous request's options, among them its POST body and the pointers to
    // that call's local buffers, while open connections stay available for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    SetTransferDefaults(curl, config.connectTimeoutMs, config.caFile, errbuf, config.stallTimeoutS);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    // libcurl leaves progress reporting off by default; without this line AbortWhenTerminated
    // would not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenTerminated);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &terminated);
    struct curl_slist* headers = nullptr;
    if (isGet) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // The size must be set before COPYPOSTFIELDS, which then copies exactly that many bytes
      // instead of stopping at the first zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    // libcurl does not copy the header list, so it can be freed only after the transfer has ended.
    if (headers) curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      // A transfer that broke off, even after a status line, delivered
      // no usable reply.
      r.status = kStatusNoReply;
      r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return r;
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    r.status = code > 0 ? static_cast<int>(code) : kStatusNoReply;
    return r;
  }
};

TOrielAPI::TOrielAPI(OrielConfig config)
    : config_(std::move(config)),
      nodeNonceUrl_(config_.nodeBase + kNoncePath),
      fAppBundle_(config_.appBundle),
      fAPI_Code_(config_.apiCode),
      http_(std::make_unique<Http>(config_, terminated_)) {
  // The thread starts in the constructor body, when all members are initialised, because Execute
  // uses the slot, the event and http_ straight away.
  thread_ = std::thread([this] {
    InstallThreadCrashStack();
    Execute();
  });
}

TOrielAPI::~TOrielAPI() {
  terminated_ = true;
  fEvent_.Set();
  // The thread may be waiting for the UI thread to take a reply; when this
  // runs on the UI thread, keep serving it until the thread has ended.
  if (IsUiThread() && QCoreApplication::instance()) {
    while (!threadDone_.IsSet()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  // The join is still needed after threadDone_ is set: the thread goes on to post its wake-up call
  // and must have left this object before the members are destroyed.
  thread_.join();
}

void TOrielAPI::SetOnResponse(TOnOrielAPIResponse handler) {
  std::lock_guard g(m_);
  fOnResponse_ = std::move(handler);
}

void TOrielAPI::SetOnReplaced(std::function<void(const TOrielRequest& replaced)> handler) {
  std::lock_guard g(m_);
  fOnReplaced_ = std::move(handler);
}

bool TOrielAPI::RequestPending() {
  std::lock_guard g(m_);
  return pending_;
}

uint64_t TOrielAPI::AnsweredTag() {
  std::lock_guard g(m_);
  return answeredTag_;
}

// The getters return by value, so the copy is made under the lock and the caller holds no
// reference to a field that another thread may change.
#define LOCKED_GETTER(type, name, field) \
  type TOrielAPI::name() {               \
    std::lock_guard g(m_);               \
    return field;                        \
  }
#define LOCKED_SETTER(type, name, field) \
  void TOrielAPI::name(type v) {         \
    std::lock_guard g(m_);               \
    field = v;                           \
  }
LOCKED_GETTER(bool, IsLogined, fIsLogined_)
LOCKED_SETTER(bool, SetIsLogined, fIsLogined_)
LOCKED_GETTER(std::string, Token, fToken_)
LOCKED_GETTER(int, Expire, fExpire_)
LOCKED_GETTER(bool, Orgin, fOrigin_)
LOCKED_SETTER(bool, SetOrgin, fOrigin_)
LOCKED_GETTER(std::string, AppBundle, fAppBundle_)
LOCKED_SETTER(const std::string&, SetAppBundle, fAppBundle_)
LOCKED_GETTER(std::string, AlarmLanguage, fAlarmLanguage_)
LOCKED_SETTER(const std::string&, SetAlarmLanguage, fAlarmLanguage_)
LOCKED_GETTER(std::string, API_Code, fAPI_Code_)
LOCKED_SETTER(const std::string&, SetAPI_Code, fAPI_Code_)
#undef LOCKED_GETTER
#undef LOCKED_SETTER

void TOrielAPI::SetToken(const std::string& token) {
  std::lock_guard g(m_);
  fToken_ = token;
  fIsLogined_ = true;
}

// ---- the slot ----

bool TOrielAPI::Place(Request r) {
  std::optional<Request> replaced;
  std::function<void(const TOrielRequest&)> onReplaced;
  {
    std::lock_guard g(m_);
    // Checked with the slot: a newer list started after this step was built
    // gets the slot, never the step of the list it supersedes.
    if (r.alarmList != 0 && r.alarmList != alarmList_) {
      TraceLog("OrielAPI: " + r.cmd + " of a superseded alarm list not placed", 1);
      return false;
    }
    if (pending_) {
      TraceLog("OrielAPI: request " + slot_.cmd + " replaced by " + r.cmd + " before it was sent", 1);
      replaced = std::move(slot_);
      onReplaced = fOnReplaced_;
    }
    slot_ = std::move(r);
    pending_ = true;
  }
  // Signalled after pending_ is set, so the woken thread finds the request in the slot.
  fEvent_.Set();
  // The handler runs after the lock is released because it may call PlaceAgain, which locks the
  // non-recursive m_ again. If the newer request is still in the slot then, it is replaced in turn
  // and the handler is called for it as well.
  if (onReplaced && replaced) onReplaced(*replaced);
  return true;
}

bool TOrielAPI::PlaceAgain(const TOrielRequest& request) {
  TraceLog("OrielAPI: request " + request.cmd + " placed again", 1);
  return Place(request);
}

uint64_t TOrielAPI::NewAlarmList() {
  std::lock_guard g(m_);
  // The increment comes before the return, so the first list gets number 1 and 0 stays free to
  // mean "not a list step".
  return ++alarmList_;
}

bool TOrielAPI::Superseded(const Request& req) {
  std::lock_guard g(m_);
  // With alarmList_ at 4, a step numbered 3 is superseded and one numbered 4 is not; requests
  // numbered 0 are never superseded.
  return req.alarmList != 0 && req.alarmList != alarmList_;
}

// The credentials are kept because the form that needs them is built later, on the worker thread,
// once the nonce has arrived. Both steps use the command word LOGIN, so a failure in either is
// reported under it.
void TOrielAPI::Login(const std::string& usr, const std::string& pwd) {
  {
    std::lock_guard g(m_);
    fUsr_ = usr;
    fPwd_ = pwd;
  }
  Place({kNoncePath, "LOGIN", true, {}});
}

bool TOrielAPI::GetDevListV4() {
  std::unique_lock lk(m_);
  if (!fIsLogined_) return false;
  Fields form = {{"share", "1"},
                 {"appBundle", fAppBundle_},
                 {"accessToken", fToken_},
                 {"startDeviceId", "999999999"},
                 {"count", "10000"}};
  // Released before Place, which locks m_ itself; holding it here would deadlock.
  lk.unlock();
  TraceLog(MaskSecrets(EncodeForm(form)), 0);
  Place({"/NewAppApi/DeviceApi/getBriefDeviceList", "GETDEVLISTV4", false, std::move(form)});
  return true;
}

// Needs no sign-in, as the form is built from the status identifier and salt instead of the token.
bool TOrielAPI::GetDevStatus(const std::vector<std::string>& inlst) {
  if (inlst.empty()) return false;
  Fields form = BuildStatusForm(inlst, CurrentClock().UnixSeconds(), config_.statusAppId, config_.StatusSalt());
  TraceLog(MaskSecrets(EncodeForm(form)), 0);
  Place({config_.statusUrl, "GETDEVSTATUS", false, std::move(form)});
  return true;
}

bool TOrielAPI::BindAlarm() {
  // One lock covers the whole form, so accessToken and the code derived from it come from the same
  // token even if SetToken runs meanwhile.
  std::unique_lock lk(m_);
  if (!fIsLogined_) return false;
  Fields form = {{"accessToken", fToken_},
                 {"type", "8"},
                 {"code", BindCode(fToken_)},
                 {"appBundle", fAppBundle_},
                 {"language", fAlarmLanguage_}};
  lk.unlock();
  Place({"/NewAppApi/ThirdChannelApi/bindThirdChannel", "BINDALARM", false, std::move(form)});
  return true;
}

void TOrielAPI::GetGroupList() {
  std::string token = Token();
  Place({"/device/group?" + EncodeQuery({{"method", "list"}, {"access_token", token}}), "GETGROUPLIST", true, {}});
}

bool TOrielAPI::AddDevice(const std::string& id, const std::string& desc, const std::string& pwd, bool add,
                          uint64_t tag) {
  if (!IsLogined()) return false;
  // With add true the query has method=add and orielid=id under ADDDEV; with add false it has
  // method=modify and device_id=id under MODIDEV. Everything travels in the address, so the
  // request is a GET without form data.
  Fields q = {{"method", add ? "add" : "modify"}, {"access_token", Token()}, {add ? "orielid" : "device_id", id},
              {"device_user", "admin"},           {"device_password", pwd},  {"device_nick", desc}};
  Place({"/device/device?" + EncodeQuery(q), add ? "ADDDEV" : "MODIDEV", true, {}, 0, tag});
  return true;
}

bool TOrielAPI::DelDevice(const std::string& id) {
  if (!IsLogined()) return false;
  Fields q = {{"method", "delete"}, {"access_token", Token()}, {"device_id", id}};
  Place({"/device/device?" + EncodeQuery(q), "DELDEV", true, {}});
  return true;
}

// True says only that the request reached the slot; the outcome comes through OnResponse, or
// through OnReplaced if a newer request takes its place.
bool TOrielAPI::GetCameraInfo(int64_t deviceId, uint64_t tag) {
  if (!IsLogined()) return false;
  Fields q = {{"method", "list"}, {"device_id", std::to_string(deviceId)}, {"access_token", Token()}};
  Place({"/device/camera?" + EncodeQuery(q), "GETCAMERAINFO", true, {}, 0, tag});
  return true;
}

bool TOrielAPI::ModifyCamera(int64_t cameraId, const std::string& desc, uint64_t tag) {
  if (!IsLogined()) return false;
  Fields q = {{"method", "modify"}, {"camera_id", std::to_string(cameraId)}, {"access_token", Token()}, {"name", desc}};
  Place({"/device/camera?" + EncodeQuery(q), "MODIFYCAMERA", true, {}, 0, tag});
  return true;
}

bool TOrielAPI::GetPrivateData() {
  if (!IsLogined()) return false;
  Place({"/user/privateStore?" + EncodeQuery({{"method", "get"}, {"access_token", Token()}}),
         "GETPRIVATEDATA",
         true,
         {}});
  return true;
}

bool TOrielAPI::GetPMNode(const std::string& id) {
  if (!IsLogined()) return false;
  // The new number supersedes an alarm list that is still under way.
  return PlacePMNode(id, NewAlarmList());
}

bool TOrielAPI::PlacePMNode(const std::string& id, uint64_t alarmList) {
  // An id of 12 is sent as the array ["12"]. The path must stay equal to kNodeLookupPath, since
  // Process recognises the step by it.
  Fields form = {{"method", "pmnode"}, {"orielid", JsonStringArray({id})}, {"mac_token", ""}};
  return Place({kNodeLookupPath, "PMNODE", false, std::move(form), alarmList});
}

bool TOrielAPI::PlaceMessageNonce(const std::string& id, const LocalDay& day, uint64_t alarmList) {
  std::unique_lock lk(m_);
  if (!fIsLogined_) return false;
  // A step of a superseded list must not touch the newer list's state.
  if (alarmList != alarmList_) return false;
  fAlarmID_ = id;
  fAlarmDate_ = day;
  std::string url = nodeNonceUrl_;
  if (!fDevNodeIP_.empty()) {
    url = ReplaceUrlHost(url, fDevNodeIP_);
    fAPIChangeIP_ = url;
  }
  lk.unlock();
  return Place({url, "GETMESSAGEV6", true, {}, alarmList});
}

// Starts at the nonce without a node look-up, and pages from whatever fEndTime_ the last First or
// Next call left.
bool TOrielAPI::GetMessageV6(const std::string& id, const LocalDay& pDate) {
  return PlaceMessageNonce(id, pDate, NewAlarmList());
}

bool TOrielAPI::GetMessageV6_First(const std::string& id, const LocalDay& pDate) {
  if (!IsLogined()) return false;
  uint64_t list;
  {
    std::lock_guard g(m_);
    // The page time is the start of the following local day, that is, the end of pDate. At UTC+8,
    // 10 May gives 10 May 16:00 UTC. Adding the day through sys_days carries over month ends, so
    // 31 January leads to 1 February.
    fEndTime_ = LocalDayStartUtc(std::chrono::sys_days(pDate) + std::chrono::days(1), GetUTCOffsetSeconds());
    fAlarmID_ = id;
    fAlarmDate_ = pDate;
    // Raised under the same lock that stores the id, day and page time, so a step that finds its
    // number current also reads the values belonging to it. Calling NewAlarmList here would lock
    // m_ twice.
    list = ++alarmList_;
  }
  return PlacePMNode(id, list);
}

bool TOrielAPI::GetMessageV6_Next(const std::string& id, const LocalDay& pDate, int64_t pEndTime) {
  if (!IsLogined()) return false;
  uint64_t list;
  {
    std::lock_guard g(m_);
    fEndTime_ = pEndTime;
    fAlarmID_ = id;
    fAlarmDate_ = pDate;
    list = ++alarmList_;
  }
  return PlacePMNode(id, list);
}

// ---- the thread ----

void TOrielAPI::Execute() {
  while (!terminated_) {
    Request req;
    {
      std::unique_lock lk(m_);
      if (!pending_) {
        // The reset happens under the lock that showed the slot empty. A Place that comes later
        // sets the event after this reset, so its signal is not lost.
        fEvent_.Reset();
        lk.unlock();
        fEvent_.Wait();
        continue;
      }
      req = std::move(slot_);
      // From here on a new Place no longer replaces this request but waits in the slot until it
      // has been dealt with.
      pending_ = false;
      fResp_.clear();
      fRespCode_ = 0;
    }
    // Needs no lock, as only the worker thread reads or writes it.
    handedOver_ = false;
    std::optional<std::string> failure;
    try {
      Process(req);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure) {
      TraceLog(std::string("OrielAPI: ") + req.cmd + " failed: " + *failure, 1);
      // A dialog may wait for this reply: it is reported all the same.
      if (!handedOver_ && !terminated_) {
        {
          std::lock_guard g(m_);
          // The code was set to 0 when the request was taken. If it is still 0, the exception came
          // before a status was stored, for instance from beforeSend.
          if (fRespCode_ == 0) fRespCode_ = kStatusNoReply;
        }
        HandOver(req);
      }
    }
  }
  threadDone_.Set();
  PostToUiThread([] {});  // wakes a destructor that serves the UI thread's events
}

void TOrielAPI::Process(const Request& req) {
  // "/user/user" gets restBase in front, while the status and node addresses are already complete
  // and are used as they are.
  std::string url = IsFullUrl(req.api) ? req.api : config_.restBase + req.api;
  TraceLog("OrielAPI " + req.cmd + ": " + MaskSecrets(url), 1);
  if (config_.beforeSend) config_.beforeSend(req.cmd);
  HttpResult r = http_->Send(url, req.isGet, req.isGet ? std::string() : EncodeForm(req.data));
  if (terminated_) {
    ++repliesSettled_;
    return;
  }
  {
    std::lock_guard g(m_);
    fResp_ = r.body;
    fRespCode_ = r.status;
  }
  TraceLog(MaskSecrets(r.body), 0);
  if (!r.error.empty()) {
    TraceLog("OrielAPI " + req.cmd + ": " + r.error, 1);
    HandOver(req);
    return;
  }
  if (r.status < 200 || r.status > 299)
    TraceLog("OrielAPI " + req.cmd + ": HTTP status " + std::to_string(r.status), 1);

  // Steps are told apart by address, not by command word, because LOGIN and GETMESSAGEV6 each name
  // both a nonce step and the step after it.
  bool isLoginNonce = req.api == kNoncePath;
  bool isNodeNonce;
  {
    std::lock_guard g(m_);
    isNodeNonce = req.api == nodeNonceUrl_ || (!fAPIChangeIP_.empty() && req.api == fAPIChangeIP_);
  }
  // Only the bare path matches. The device requests use the same path followed by a query, so they
  // are handed over as ordinary replies.
  bool isNodeLookup = req.api == kNodeLookupPath;
  if (!isLoginNonce && !isNodeNonce && !isNodeLookup) {
    HandOver(req);
    return;
  }
  // A chain step: on 200 the next step goes into the slot and runs at once;
  // otherwise the chain ends with a failure under its command word. A step
  // of a superseded alarm list places nothing, and HandOver drops it.
  if (r.status == 200 && isNodeLookup && NodeListEmpty(r.body)) {
    // The cloud knows no message node for the device (one reached by
    // address has none): it has no alarm messages, which is no failure.
    TraceLog("OrielAPI PMNODE: no message node for the device, no alarm messages", 1);
    HandOver(req);
    return;
  }
  if (r.status == 200) {
    bool placed = isLoginNonce  ? ContinueLoginChain(r.body)
                  : isNodeNonce ? ContinueMessageChain(req, r.body)
                                : ContinueNodeLookup(req, r.body);
    // A step that placed its successor reports nothing, so the caller gets one reply for the whole
    // chain.
    if (placed) return;
    if (!Superseded(req)) {
      TraceLog("OrielAPI " + req.cmd + ": the reply cannot be used", 1);
      std::lock_guard g(m_);
      fRespCode_ = kStatusBadReply;
    }
  }
  HandOver(req);
}

bool TOrielAPI::ContinueLoginChain(const std::string& body) {
  auto nonce = ParseNonce(body);
  if (!nonce) return false;
  std::unique_lock lk(m_);
  Fields form = BuildLoginForm(nonce->first, nonce->second, fUsr_, fPwd_, fAPI_Code_, fAppBundle_);
  lk.unlock();
  // The step competes for the slot like any other request: it replaces one placed while the nonce
  // was under way, and a newer one can replace it before it is sent.
  return Place({"/user/user", "LOGIN", false, std::move(form)});
}

bool TOrielAPI::ContinueMessageChain(const Request& req, const std::string& body) {
  auto nonce = ParseNonce(body);
  if (!nonce) return false;
  std::unique_lock lk(m_);
  // Checked under the lock that covers the reads below, so the form cannot mix this nonce with a
  // newer list's device or day.
  if (req.alarmList != alarmList_) return false;
  Fields form = BuildMessageListForm(nonce->first, nonce->second, fAlarmID_, fAlarmDate_, fEndTime_,
                                     GetUTCOffsetSeconds(), fAPI_Code_);
  std::string url = config_.nodeBase + kMessageListPath;
  if (!fDevNodeIP_.empty()) url = ReplaceUrlHost(url, fDevNodeIP_);
  // The node serves this one list. Once it is cleared, a later GetMessageV6 without a look-up goes
  // to nodeBase again.
  fDevNodeIP_.clear();
  lk.unlock();
  TraceLog(MaskSecrets(EncodeForm(form)), 0);
  return Place({url, "GETMESSAGEV6", false, std::move(form), req.alarmList});
}

bool TOrielAPI::NodeListEmpty(const std::string& body) {
  const std::optional<nlohmann::json> j = TryParseOutsideJson(body);
  // Unreadable replies count as not empty, so they go on to ContinueNodeLookup and end as a bad
  // reply instead of as "no messages".
  if (!j || !j->is_object()) return false;
  auto list = j->find("list");
  return list != j->end() && list->is_array() && list->empty();
}

bool TOrielAPI::ContinueNodeLookup(const Request& req, const std::string& body) {
  const std::optional<nlohmann::json> parsed = ParseOutsideJson(body, "OrielAPI node look-up reply");
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& j = *parsed;
  auto list = j.find("list");
  // The emptiness test must precede [0], since indexing past the end of a constant JSON array is
  // undefined. Only the first entry matters because the look-up asks for one id.
  if (list == j.end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) return false;
  const auto& first = (*list)[0];
  auto node = first.find("pmnode");
  std::string nodeText;
  // A missing or blank pmnode is accepted and leaves nodeText empty, which makes the next steps
  // use nodeBase.
  if (node != first.end()) {
    if (!node->is_string()) return false;
    nodeText = TrimAscii(node->get<std::string>());
    // The node goes into an address; anything but a host and port is refused.
    if (!nodeText.empty() && !IsValidNodeHost(nodeText)) return false;
  }
  std::string id;
  LocalDay day;
  {
    std::lock_guard g(m_);
    if (req.alarmList != alarmList_) return false;
    fDevNodeIP_ = nodeText;
    id = fAlarmID_;
    day = fAlarmDate_;
  }
  // Called without the lock, which it takes itself. It compares the list number again, as a newer
  // list may have started in between.
  return PlaceMessageNonce(id, day, req.alarmList);
}

void TOrielAPI::HandOver(const Request& req) {
  handedOver_ = true;
  if (Superseded(req)) {
    // The pane waits for the list asked for last, not for this one.
    TraceLog("OrielAPI " + req.cmd + ": reply of a superseded alarm list dropped", 1);
    ++repliesSettled_;
    return;
  }
  RunOnUiThread([this, &req] {
    // Tested again on the UI thread because the destructor may be serving events there; the
    // handler is then not called for a client that is going away.
    if (!terminated_) DoResponse(req);
  });
  ++repliesSettled_;
}

void TOrielAPI::DoResponse(const Request& req) {
  const std::string& cmd = req.cmd;
  std::unique_lock lk(m_);
  if (cmd == "LOGIN" && fRespCode_ == 200) {
    const nlohmann::json j = ParseOutsideJson(fResp_, "OrielAPI sign-in reply").value_or(nlohmann::json());
    auto token = j.is_object() ? j.find("access_token") : j.end();
    if (j.is_object() && token != j.end() && token->is_string() && !token->get<std::string>().empty()) {
      fToken_ = token->get<std::string>();
      fIsLogined_ = true;
      // A number of seconds (or decimal text of one) within int; 0 else.
      auto expire = j.find("expire_in");
      // 7200 and "7200" both give 7200. A missing field gives 0 silently, while an unusable one
      // gives 0 with a trace.
      const std::optional<int> seconds = expire == j.end() ? std::nullopt : JsonWholeNumber<int>(*expire);
      if (expire != j.end() && !seconds)
        TraceLog("OrielAPI LOGIN: expire_in is not a whole number of seconds, taken as 0", 1);
      fExpire_ = seconds.value_or(0);
    } else {
      // A sign-in reply without a token is no sign-in.
      TraceLog("OrielAPI LOGIN: the sign-in reply carries no access token", 1);
      // Set before the code is copied below, so the handler sees the failure instead of 200.
      fRespCode_ = kStatusBadReply;
    }
  }
  auto handler = fOnResponse_;
  std::string resp = fResp_;
  int code = fRespCode_;
  answeredTag_ = req.tag;
  // The handler works on copies and without the lock, so it can call getters, AnsweredTag or a new
  // request, all of which lock m_.
  lk.unlock();
  if (handler) handler(*this, resp, code, cmd);
  lk.lock();
  answeredTag_ = 0;
}

}  // namespace tessel
