// unitorielapi.h - TOrielAPI, the client's REST client for the cloud account
// service, and the request builders and digests it uses.
//
// TOrielAPI is one worker thread with a one-request slot. The request methods
// fill the slot and wake the thread; there is no queue, so a request placed
// before the thread took the previous one replaces it (the replaced one is
// traced, gets no reply and is handed to the OnReplaced handler, which may
// place it again with PlaceAgain). The thread sends the request with libcurl,
// carries the sign-in chain (nonce, then sign-in form) and the alarm-list chain
// (node look-up, node nonce, message list) by itself, and hands every finished
// request back once on the UI thread through OnResponse, with the reply body,
// the HTTP status and the command word; that holds for a request whose sending
// or handling raised an exception too (traced, then reported with the status
// the exchange had, -1 when there was none). Status -1 means no reply came;
// kStatusBadReply means a reply came but could not be used (a nonce, node or
// sign-in reply that is not what the chain needs). A node look-up that names
// no node (an empty "list", as for a device reached by address) ends the
// alarm-list chain with "PMNODE" and status 200: the device has no messages.
// Of the alarm-message lists only the one asked for last is carried on: an
// older one under way places no further step and its reply is dropped
// (traced), since the pane waits for the newer one.
//
// The service addresses, the application bundle identifier, the API code and
// the status-service identifier and salt come from OrielConfig, whose values
// the program reads from its configuration; the built-in defaults apply to
// whatever the configuration leaves out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud_builtin.h"
#include "event.h"
#include "percentencode.h"
#include "timeutil.h"

namespace tessel {

// A reply arrived but the chain could not use it.
inline constexpr int kStatusBadReply = -2;
// No reply (connection, TLS or transfer failure).
inline constexpr int kStatusNoReply = -1;

struct OrielConfig {
  std::string restBase = "https://api.orielcloud.com";
  std::string nodeBase = "http://msg.orielcloud.com";
  std::string statusUrl = "https://open.orielcloud.com/NewAppApi/OpenPlatform/getDevicesOnlineStatus";
  std::string appBundle = cloud_builtin::kAppBundle;
  std::string apiCode = cloud_builtin::kApiCode;
  std::string statusAppId = "ST8k2Qx7LmN4pR6tV9wY3zA5";
  // Empty: the third to sixth characters of statusAppId.
  std::string statusSalt;
  // Extra trust anchors for certificate verification (PEM file); empty uses
  // the system's trust store.
  std::string caFile;
  long connectTimeoutMs = 30000;
  // A request that receives nothing for this long (the cloud accepted it and
  // never answers) fails like one that got no reply (status -1), so the slot
  // is free again; 0 waits without limit.
  long stallTimeoutS = 30;
  // Called on the client thread with the command word just before each
  // request (or chain step) is sent; for diagnostics and tests. An
  // exception it throws fails that request like a failed exchange.
  std::function<void(const std::string& cmd)> beforeSend;

  std::string StatusSalt() const;

  // Reads the values a lookup knows ("resturl", "nodeurl", "statusurl",
  // "appbundle", "appsecret", "statusappid", "statussalt", "cafile") over
  // the built-in defaults.
  static OrielConfig FromLookup(const std::function<std::optional<std::string>(const std::string&)>& lookup);
};

// One form field or query parameter.
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// ---- digests and builders (pure functions) ----

// Upper- or lower-case hexadecimal MD5 of the bytes of text.
std::string Md5Hex(const std::string& text, bool upper = true);
// ASCII upper case; other bytes unchanged.
std::string UpperAscii(std::string s);
std::string TrimAscii(const std::string& s);

std::string LoginVerify(const std::string& nonce, const std::string& user, const std::string& requestId,
                        const std::string& apiCode);
std::string MessageVerify(const std::string& nonce, const std::string& requestId, const std::string& apiCode);
// The device status signature over the fields in ascending name order, salted on both ends.
std::string StatusSign(const std::string& salt, const std::string& appId, const std::string& idsJson,
                       int64_t timestamp);
// The alarm binding code and push topic: lower-case MD5 of the token.
std::string BindCode(const std::string& token);
// A JSON array of strings, without spaces.
std::string JsonStringArray(const std::vector<std::string>& items);

Fields BuildLoginForm(const std::string& nonce, const std::string& requestId, const std::string& user,
                      const std::string& password, const std::string& apiCode, const std::string& appBundle);
Fields BuildMessageListForm(const std::string& nonce, const std::string& requestId, const std::string& id,
                            const LocalDay& day, int64_t pageTime, int64_t utcOffset, const std::string& apiCode);
Fields BuildStatusForm(const std::vector<std::string>& ids, int64_t timestamp, const std::string& appId,
                       const std::string& salt);

std::string EncodeForm(const Fields& fields);
std::string EncodeQuery(const Fields& fields);

// True when the path is a full address ("http://" or "https://" at its start).
bool IsFullUrl(const std::string& path);
// True when node is a host name or address, optionally with a port, and
// nothing else (no scheme, path, query or user part).
bool IsValidNodeHost(const std::string& node);
// Puts node (a host, optionally with a port) in place of the host of url;
// a port in node replaces the url's port as well.
std::string ReplaceUrlHost(const std::string& url, const std::string& node);

// ---- the client ----

// A request as the slot holds it. Its owner reads the command word; a request
// that a newer one replaced before it was sent can be placed again as it was
// (TOrielAPI::PlaceAgain).
struct TOrielRequest {
  std::string api;  // FAPI: path, or a full address
  std::string cmd;  // FCmd
  bool isGet = true;
  Fields data;  // FData
  // The alarm-message list this request is a step of (0: none). Only the
  // list asked for last is carried on: the pane shows one list at a time.
  uint64_t alarmList = 0;
  // A number of the caller's own that comes back with the reply
  // (TOrielAPI::AnsweredTag), so that the reply acts on what this request
  // asked about; 0: none.
  uint64_t tag = 0;
};

class TOrielAPI {
 public:
  using TOnOrielAPIResponse =
      std::function<void(TOrielAPI& sender, const std::string& resp, int respCode, const std::string& cmd)>;

  explicit TOrielAPI(OrielConfig config = {});
  ~TOrielAPI();
  TOrielAPI(const TOrielAPI&) = delete;
  TOrielAPI& operator=(const TOrielAPI&) = delete;

  // Set before the first request; runs on the UI thread.
  void SetOnResponse(TOnOrielAPIResponse handler);
  // Told of a request that a newer one replaced before it was sent (it gets
  // no reply); runs on the thread that placed the newer one, without the
  // client's lock. Set before the first request.
  void SetOnReplaced(std::function<void(const TOrielRequest& replaced)> handler);
  // Places a replaced request again, as it was. False, placing nothing, for
  // a step of an alarm-message list that a newer one has superseded since:
  // its reply would fill the pane with the wrong device's or day's alarms.
  bool PlaceAgain(const TOrielRequest& request);
  // A request waits in the slot (placed, not yet taken by the thread).
  bool RequestPending();
  // Replies the thread is done with: handed over (OnResponse has returned)
  // or dropped (a superseded alarm list's, or one that came as the client
  // ended). What a test waits on to know that a reply it let go has had
  // all its effect.
  uint64_t RepliesSettled() const { return repliesSettled_.load(); }
  // Inside OnResponse: the tag of the request the reply answers (0 when it
  // has none); 0 outside.
  uint64_t AnsweredTag();

  bool IsLogined();
  void SetIsLogined(bool v);
  std::string Token();
  void SetToken(const std::string& token);  // also marks the client signed in
  int Expire();
  bool Orgin();
  void SetOrgin(bool v);
  std::string AppBundle();
  void SetAppBundle(const std::string& v);
  std::string AlarmLanguage();
  void SetAlarmLanguage(const std::string& v);
  std::string API_Code();
  void SetAPI_Code(const std::string& v);

  // ---- requests ----
  void Login(const std::string& usr, const std::string& pwd);
  bool GetDevListV4();
  bool GetDevStatus(const std::vector<std::string>& inlst);
  bool BindAlarm();
  void GetGroupList();
  // tag: see TOrielRequest::tag.
  bool AddDevice(const std::string& id, const std::string& desc, const std::string& pwd, bool add, uint64_t tag = 0);
  bool DelDevice(const std::string& id);
  bool GetCameraInfo(int64_t deviceId, uint64_t tag = 0);
  bool ModifyCamera(int64_t cameraId, const std::string& desc, uint64_t tag = 0);
  bool GetPrivateData();
  bool GetPMNode(const std::string& id);
  bool GetMessageV6(const std::string& id, const LocalDay& pDate);
  bool GetMessageV6_First(const std::string& id, const LocalDay& pDate);
  bool GetMessageV6_Next(const std::string& id, const LocalDay& pDate, int64_t pEndTime);

 private:
  using Request = TOrielRequest;

  // False, placing nothing, for a step of a superseded alarm list.
  bool Place(Request r);
  // Starts a new alarm-message list (superseding the one before); its number.
  uint64_t NewAlarmList();
  bool Superseded(const Request& req);
  bool PlacePMNode(const std::string& id, uint64_t alarmList);
  bool PlaceMessageNonce(const std::string& id, const LocalDay& day, uint64_t alarmList);
  void Execute();
  void Process(const Request& req);
  // Runs DoResponse on the UI thread and waits for it; a superseded
  // alarm-list step is dropped instead (traced).
  void HandOver(const Request& req);
  void DoResponse(const Request& req);
  bool ContinueLoginChain(const std::string& body);
  bool ContinueMessageChain(const Request& req, const std::string& body);
  bool ContinueNodeLookup(const Request& req, const std::string& body);
  // A node look-up reply whose "list" is empty: the device has no node.
  static bool NodeListEmpty(const std::string& body);

  struct Http;

  const OrielConfig config_;
  const std::string nodeNonceUrl_;
  std::mutex m_;  // guards the slot and the fields below
  Request slot_;
  bool pending_ = false;
  ManualResetEvent fEvent_{true};
  TOnOrielAPIResponse fOnResponse_;
  std::function<void(const TOrielRequest& replaced)> fOnReplaced_;
  std::string fResp_;
  int fRespCode_ = 0;
  std::string fUsr_, fPwd_;
  bool fIsLogined_ = false;
  std::string fToken_;
  int fExpire_ = 0;
  bool fOrigin_ = true;
  std::string fAppBundle_;
  std::string fAlarmLanguage_ = "CN";
  std::string fAPI_Code_;
  std::string fAlarmID_;
  LocalDay fAlarmDate_{};
  int64_t fEndTime_ = 0;
  std::string fDevNodeIP_;
  std::string fAPIChangeIP_;
  uint64_t alarmList_ = 0;    // the alarm-message list asked for last
  uint64_t answeredTag_ = 0;  // the tag of the request DoResponse reports

  std::atomic<bool> terminated_{false};
  bool handedOver_ = false;  // the thread's current request was reported
  std::atomic<uint64_t> repliesSettled_{0};
  ManualResetEvent threadDone_;
  std::unique_ptr<Http> http_;
  std::thread thread_;
};

}  // namespace tessel
