// The camera worker's record search and its remote set-up exchanges (the
// device's answers come in through DoRemoteSetupResult, recvframe.cpp).
#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <mutex>
#include <thread>

#include "base64.h"
#include "clock.h"
#include "jsonguard.h"
#include "nexahost.h"
#include "nexasdk.h"
#include "p2pconnect.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitnexa.h"

using nlohmann::json;
using tessel::TraceLog;

namespace {

// A text value as a JSON string, quotes included (bytes that are not UTF-8
// are replaced rather than breaking the message).
std::string Q(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds a member without the outer object's closing brace: the caller puts a comma before it and
// "}" after it. Q escapes both values, so a quote inside a password cannot end the string early.
std::string Authorization(const std::string& verify, const std::string& password) {
  return "\"Authorization\":{\"Verify\":" + Q(verify) + ",\"username\":\"admin\",\"password\":" + Q(password) + "}";
}

// Reads a member path "a.b.c"; null when any step is missing.
const json* At(const json& root, std::initializer_list<const char*> path) {
  // The result points into root and is valid only while root lives unchanged. A member that is
  // there with the value null gives a pointer to that null, not a null pointer, so callers still
  // have to test the type.
  const json* cur = &root;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A value as text: a string as it stands, a number or true/false as written
// in JSON; nullopt for arrays, objects and null.
std::optional<std::string> TextOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A number 7 becomes "7" and true becomes "true", so a version sent as a number can still be
  // stored as text.
  if (v.is_number() || v.is_boolean()) return v.dump();
  return std::nullopt;
}

// true/false in any letter case, or a number (not 0 = true); else throws.
bool AsBoolean(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "true") return true;
    if (s == "false") return false;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The number must use up the whole text: "0" gives false and "2" gives true, while "1x" and an
    // empty text go on to the throw, which ApplyRecordDayReply catches.
    if (!s.empty() && end && *end == '\0') return d != 0;
  }
  throw std::runtime_error("twowayTalk is neither true nor false nor a number");
}

// Reads hex digits, with or without 0x, into a bit mask. No digits or one bad character gives 0,
// so a damaged entry adds no days rather than wrong ones. For "0x1F" the loop makes 1, then 1 * 16
// + 15 = 31, which is the five lowest bits.
uint32_t HexMask(const std::string& part) {
  std::string hex = part;
  // After the prefix at most eight digits are kept, as many as 32 bits can hold.
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2, 8);
  if (hex.empty()) return 0;
  uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Cuts at each dash and drops spaces: "2024-03-0x5" gives "2024", "03" and "0x5". A text without a
// dash gives one part, and an empty text gives one empty part, so the caller has to check the
// count before it indexes.
std::vector<std::string> SplitDash(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == '-') {
      parts.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record search

void TNexaCamera::RecordSearch() {
  // Gathers the blocks of one search and reports them with a single OnGetRecordCallback: code 3
  // when the search could not be opened, 0 otherwise, even if nothing was found. FStart and FEnd
  // grow together, so the same index in both means the same record.
  TNexaConnector* conn = FConnector.load();
  FStart.clear();
  FEnd.clear();
  const uint8_t ch = static_cast<uint8_t>(Channel());
  TraceLog("rec_find_file_start start", 0);
  nexa_search_t search = conn->rec_find_file_start(1, &ch, FGetRecordStartTime.load(), FGetRecordEndTime.load(), 15);
  TraceLog("rec_find_file_start end", 0);
  if (search == nullptr) {
    Ferror = 3;
    RaiseOnUi([this] {
      if (OnGetRecordCallback) OnGetRecordCallback(this, FStart, FEnd, 3);
    });
    return;
  }
  for (;;) {
    TraceLog("nexa_rec_find_file_next start", 0);
    nexa_rec_files_s* block = NexaSdk().nexa_rec_find_file_next(search);
    TraceLog("nexa_rec_find_file_next end", 0);
    // A null block and an empty one both end the search; what was read before is kept and
    // reported.
    if (block == nullptr || block->records_cnt == 0) break;
    // The count is capped before it limits the index, so a larger number in the block cannot carry
    // the loop past the block maximum.
    const uint32_t n = block->records_cnt < NEXA_REC_BLOCK_MAX ? block->records_cnt : NEXA_REC_BLOCK_MAX;
    for (uint32_t i = 0; i < n; ++i) {
      const nexa_rec_file_s& r = block->records[i];
      FStart.push_back({std::to_string(r.start_time), r.type});
      // The record's type is kept in FStart only; the end entry carries 0 in its place.
      FEnd.push_back({std::to_string(r.end_time), 0});
    }
  }
  TraceLog("nexa_rec_find_file_stop start", 0);
  NexaSdk().nexa_rec_find_file_stop(search);
  TraceLog("nexa_rec_find_file_stop end", 0);
  Ferror = 0;
  RaiseOnUi([this] {
    if (OnGetRecordCallback) OnGetRecordCallback(this, FStart, FEnd, 0);
  });
}

// ---------------------------------------------------------------------------
// The common exchange

bool TNexaCamera::Exchange(const std::string& request, std::string& reply) {
  // Sends one request and blocks for up to kSetupReplyWaitMs until the answer is signalled.
  // Callers must go by the result and not by reply, which can hold a text that does not count when
  // the result is false.
  reply.clear();
  TNexaConnector* conn = FConnector.load();
  if (conn == nullptr || Terminated()) return false;
  // One exchange per device at a time: the device answers the camera that
  // sent last, so a second camera must not send before this one's answer
  // (or time-out).
  std::unique_lock setup(conn->SetupLock(), std::try_to_lock);
  // The lock is tried first only so that a wait can be traced; the second attempt then waits
  // without a limit. The lock is held until this method returns, so it covers the detaching as
  // well.
  if (!setup.owns_lock()) {
    TraceLog(ID() + ": set-up waits for the device's open exchange", 1);
    setup.lock();
  }
  {
    std::lock_guard g(FReplyLock);
    // The old text is cleared and the flag raised before sending, because the answer may arrive on
    // another thread as soon as the request is out.
    FRemoteSetupString.clear();
    FAwaitingReply = true;
  }
  // A signal left over from an earlier exchange would end the wait below at once.
  FRSEvent.Reset();
  bool got = false;
  // The worker may have been told to end while it waited for the lock. Nothing is sent then, but
  // the steps below still put the waiting state back.
  if (!Terminated()) {
    conn->remote_setup(request.data(), static_cast<int>(request.size()), this);
    got = FRSEvent.WaitFor(kSetupReplyWaitMs);
  }
  // Detach: an answer arriving from now on is dropped instead of being
  // taken for the answer to a later request.
  conn->EndRemoteSetup(this);
  {
    std::lock_guard g(FReplyLock);
    FAwaitingReply = false;
    reply = FRemoteSetupString;
  }
  // A reply equal to the request is an echo and not an answer. One that comes while the worker is
  // ending is not used either.
  return got && !Terminated() && !reply.empty() && reply != request;
}

// ---------------------------------------------------------------------------
// Record days and device information

std::string TNexaCamera::RecordDayRequest(int64_t beginS, int64_t endS) const {
  // The empty members name the parts that ApplyRecordDayReply reads back: the talk capability, the
  // title, the device information and the record days of one channel. Verify is sent empty here,
  // unlike in the other requests that use Authorization.
  return "{\"CapabilitySet\":{},\"IPCam\":{\"Osd\":{},\"DeviceInfo\":{},\"recordInfo\":{\"recordScheduleDateInfo\":"
         "[{\"chnNum\":" +
         std::to_string(Channel()) + ",\"beginTimeS\":" + std::to_string(beginS) +
         ",\"endTimeS\":" + std::to_string(endS) + ",\"recordDay\":[]}]}},\"Version\":\"1.0.0\",\"Method\":\"get\"," +
         Authorization("", Password()) + "}";
}

// Asks for the days from 1 January of the current year up to 24 hours from now. Without a usable
// answer the old day list stays, but the firmware text has already gone back to its default.
void TNexaCamera::RecordDayQuery() {
  const int64_t now = tessel::LocalNowSeconds();
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  // gmtime_r and timegm both leave the time zone out, so begin is on the same scale as now: any
  // moment of 2024 gives 1704067200.
  gmtime_r(&t, &tm);
  std::tm jan{};
  jan.tm_year = tm.tm_year;
  // Days of the month count from 1 in tm; a 0 here would mean 31 December of the year before.
  jan.tm_mday = 1;
  const int64_t begin = static_cast<int64_t>(timegm(&jan));
  const std::string request = RecordDayRequest(begin, now + 86400);
  {
    std::lock_guard g(FPropLock);
    // This text sorts below each firmware limit in OSDAllowed, so the battery models listed there
    // are refused a title change until a reply names their version.
    FFirmwareVersion = "1.0.0.0";
  }
  std::string reply;
  if (!Exchange(request, reply)) return;
  ApplyRecordDayReply(reply);
}

// Takes the reply by value because it cuts pieces out of it. The day list is emptied first, so an
// unreadable reply leaves it empty. Device information, title and talk capability are read only if
// this channel's entry has a recordDay array.
void TNexaCamera::ApplyRecordDayReply(std::string reply) {
  {
    std::lock_guard g(FPropLock);
    FDayList.clear();
  }
  TraceLog(ID() + " " + OSDString() + " " + tessel::MaskSecrets(reply), 1);
  const std::string junk = "\"recordDay\":[],\"channelNum\":0,";
  // Each pass searches from the front again, so a copy formed where two ends join is cut too. The
  // text shrinks every time, which ends the loop.
  for (size_t pos; (pos = reply.find(junk)) != std::string::npos;) reply.erase(pos, junk.size());
  const std::string what = "record day reply";
  const std::optional<json> parsed = tessel::ParseOutsideJson(reply, what);
  if (!parsed) return;
  const json& root = *parsed;
  // A member that is there but cannot be read as text is left as it was.
  auto text = [&](const char* name, const json& v) {
    std::optional<std::string> t = TextOf(v);
    if (!t) TraceLog(what + ": " + name + " is not a text", 1);
    return t;
  };
  // Declared outside the try, so that a later throw from AsBoolean does not lose a title change
  // already decided on.
  bool callOSD = false;
  try {
    const json* info = At(root, {"IPCam", "recordInfo", "recordScheduleDateInfo"});
    const int ch = Channel();
    const json* days = nullptr;
    // The entry is picked by its position, not by a channel number inside it: channel 2 reads the
    // third element, and a shorter array leaves days null.
    if (info && info->is_array() && ch >= 0 && static_cast<size_t>(ch) < info->size()) {
      const json& el = (*info)[static_cast<size_t>(ch)];
      days = At(el, {"recordDay"});
      if (days && !days->is_array()) {
        TraceLog(what + ": recordDay is not an array", 1);
        days = nullptr;
      }
    }
    if (days) {
      for (const json& d : *days) {
        if (!d.is_string()) {
          TraceLog(what + ": a recordDay element that is not a text is skipped", 1);
          continue;
        }
        std::vector<std::string> parts = SplitDash(d.get<std::string>());
        if (parts.size() < 3) continue;
        const uint32_t mask = HexMask(parts[2]);
        std::lock_guard g(FPropLock);
        // Bit 0 is day 1 and bit 30 is day 31; bit 31 is ignored. "2024-03-0x5" has bits 0 and 2
        // set and adds "2024-03-01" and "2024-03-03".
        for (int bit = 0; bit <= 30; ++bit) {
          if (mask & (1u << bit)) {
            char day[8];
            std::snprintf(day, sizeof day, "%02d", bit + 1);
            FDayList.push_back(parts[0] + "-" + parts[1] + "-" + day);
          }
        }
      }
      // Model and FWMagic are looked up inside this branch, so a reply without FWVersion leaves
      // all three fields as they were.
      if (const json* fw = At(root, {"IPCam", "DeviceInfo", "FWVersion"})) {
        if (auto v = text("FWVersion", *fw)) {
          std::lock_guard g(FPropLock);
          FFirmwareVersion = *v;
        }
        if (const json* m = At(root, {"IPCam", "DeviceInfo", "Model"})) {
          if (auto v = text("Model", *m)) {
            std::lock_guard g(FPropLock);
            FModel = *v;
          }
        }
        if (const json* m = At(root, {"IPCam", "DeviceInfo", "FWMagic"})) {
          if (auto v = text("FWMagic", *m)) {
            std::lock_guard g(FPropLock);
            FMagic = *v;
          }
        }
      }
      if (const json* title = At(root, {"IPCam", "Osd", "Title", "Str"})) {
        // The host is asked only when the device's title differs from ours, so an equal title
        // sends nothing.
        if (auto v = text("Title.Str", *title); v && *v != OSDString() && nexahost::miUpdateOSD()) callOSD = true;
      }
      if (const json* talk = At(root, {"CapabilitySet", "twowayTalk"})) FTwoWayTalk.store(AsBoolean(*talk));
    }
  } catch (const std::exception& e) {
    TraceLog(what + ": " + e.what(), 1);
  }
  // Comes last because SetOSD may run an exchange of its own on this thread: by now FPropLock is
  // free, the exchange that fetched this reply has released the set-up lock, and the new model and
  // firmware are stored for OSDAllowed.
  if (callOSD) SetOSD();
}

// ---------------------------------------------------------------------------
// People count and face feature

std::string TNexaCamera::FaceCountRequest() const {
  return "{\"IPCam\":{\"V2\":{\"Stat\":{}}},\"Version\":\"2.0.0\",\"Method\":\"get\"," +
         Authorization(Verify(), Password()) + "}";
}

// The event fires on success and failure alike; a listener tells a failure by the empty list.
void TNexaCamera::RunFaceCount() {
  const std::string request = FaceCountRequest();
  TraceLog(tessel::MaskSecrets(request), 1);
  bool counted = false;
  try {
    std::string reply;
    if (Exchange(request, reply)) {
      TraceLog("Set Face Feature result:" + reply, 1);
      counted = ApplyFaceCountReply(reply);
    }
  } catch (const std::exception& e) {
    TraceLog(std::string("Exception !!!! GetFaceCount:") + e.what(), 0);
  }
  // Covers the paths on which ApplyFaceCountReply did not finish, namely no usable answer or an
  // exception, so counts of an earlier query do not pass for new ones.
  if (!counted) {
    std::lock_guard g(FPropLock);
    FFaceCount.clear();
  }
  FireEvent(TNexaEvent::OnFaceCount);
}

// All or nothing: if the second of three elements cannot be read, the trace names element 1 and
// the list ends up empty, because a partial list would look complete. An empty array is a valid
// answer with no counts.
bool TNexaCamera::ApplyFaceCountReply(const std::string& reply) {
  const std::string what = "people count reply";
  std::vector<int> counts;
  bool ok = false;
  if (const std::optional<json> root = tessel::ParseOutsideJson(reply, what)) {
    const json* flow = At(*root, {"IPCam", "V2", "Stat", "Peopleflow"});
    if (!flow || !flow->is_array()) {
      TraceLog(what + ": no Peopleflow array", 1);
    } else {
      ok = true;
      for (const json& v : *flow) {
        const std::optional<int> n = tessel::JsonWholeNumber<int>(v);
        if (!n) {
          TraceLog(what + ": Peopleflow element " + std::to_string(counts.size()) + " is not a whole number", 1);
          ok = false;
          break;
        }
        counts.push_back(*n);
      }
    }
  }
  if (!ok) counts.clear();
  std::lock_guard g(FPropLock);
  FFaceCount = std::move(counts);
  return ok;
}

std::string TNexaCamera::FaceFeatureRequest() const {
  std::string name, feature, type;
  {
    // The three values are copied under one lock, so a request never mixes the name of one face
    // with the feature of another set in between.
    std::lock_guard g(FPropLock);
    name = FFaceName;
    feature = FFaceFeature;
    type = FFaceType;
  }
  return "{\"IPCam\":{\"V2\":{\"AI\":{\"FaceRecognition\":[{\"Feature\":" + Q(feature) + ",\"Description\":" + Q(name) +
         ",\"Type\":" + Q(type) + "}]}}},\"Version\":\"2.0.0\",\"Method\":\"set\"," +
         Authorization(Verify(), Password()) + "}";
}

void TNexaCamera::RunFaceFeature() {
  int result = 1;
  try {
    const std::string request = FaceFeatureRequest();
    TraceLog(tessel::MaskSecrets(request), 1);
    TraceLog("nexa_remote_setup Set Face Feature", 1);
    std::string reply;
    const bool counts = Exchange(request, reply);
    TraceLog("nexa_remote_setup Set Face Feature end", 1);
    // 0 means only that an answer other than an echo came in; its content is not examined.
    result = counts ? 0 : 1;
  } catch (const std::exception& e) {
    TraceLog(std::string("SetFaceFeature: ") + e.what(), 0);
    result = 1;
  }
  // Stored before the event fires, so that the handler finds the result of this request.
  FSetFaceFeatureResult.store(result);
  FireEvent(TNexaEvent::OnSetFacefeature);
}

// ---------------------------------------------------------------------------
// On-screen title

std::string TNexaCamera::OSDRequest() const {
  return "{\"IPCam\":{\"Osd\":{\"Title\":{\"Str\":" + Q(OSDString()) + "}}},\"Version\":\"1.0.0\",\"Method\":\"set\"," +
         Authorization(Verify(), Password()) + "}";
}

bool TNexaCamera::OSDAllowed() const {
  if (!IsBatteryIPC()) return true;
  const std::string model = Model();
  const std::string fw = FirmwareVersion();
  // Firmware texts compare character by character, as the devices expect.
  if ((model == "X5-T-E-4G" && fw < "3.7.30.0") || (model == "X5-T-ES-4G" && fw < "4.0.4.0") ||
      (model == "X6-T-EP-4G" && fw < "4.1.2.0"))
    return false;
  return model.find("-4G") != std::string::npos;
}

void TNexaCamera::SetOSD() {
  if (!OSDAllowed()) {
    TraceLog("SetOSD Exit ------ " + Model() + "---" + FirmwareVersion(), 1);
    return;
  }
  // Built before any thread starts and copied into send, so the title that goes out is the one set
  // at the time of the call.
  const std::string request = OSDRequest();
  auto send = [this, request] {
    std::string reply;
    if (Exchange(request, reply))
      TraceLog(ID() + ":" + OSDString() + ":SetOSD ------- " + tessel::MaskSecrets(reply), 1);
  };
  // The worker's own thread (after the record-day query) waits for the
  // answer. Any other caller, the UI thread above all, must not wait on a
  // device: the exchange runs on a thread of its own, which counts as a
  // callback in progress, so the worker is not destroyed under it.
  if (std::this_thread::get_id() == FThread.get_id()) {
    send();
    return;
  }
  // Entered here and not inside the thread, since otherwise the worker could be destroyed before
  // the thread got that far. CallbackLeave must stay the thread's last use of this object.
  CallbackEnter();
  std::thread([this, send] {
    send();
    CallbackLeave();
  }).detach();
}

// ---------------------------------------------------------------------------
// Recorder channel status

void TNexaCamera::NVRStatusQuery() {
  // Makes two exchanges in turn, first which channels are attached, then which are connected. If
  // the first fails the second is still tried, and the host is told to refresh in either case. An
  // ID that the host knows no recorder for ends the query at once.
  TNexaHost& host = NexaHost();
  TZRNVR* nvr = host.GetNVR ? host.GetNVR(ID()) : nullptr;
  if (nvr == nullptr) return;
  const int cameras = host.NVRCameraCount ? host.NVRCameraCount(nvr) : 0;
  // Returns the text to send and fills masked with the same text for the trace, the digest
  // replaced by stars. The digest contains the api name, so it has to be built anew for each
  // request.
  auto request = [&](const std::string& api, std::string& masked) {
    const std::string head = "{\"DEV\":\"XVR\", \"VER\":\"1.0\",\"API\":\"" + api +
                             "\",\"Method\":\"Get\",\"Authorization\":{\"UserName\":\"admin\", "
                             "\"Type\":\"Basic\",\"Digest\":\"";
    masked = head + "***\"}}";
    return head + tessel::Base64Encode(api + ":admin:" + Password()) + "\"}}";
  };
  std::string masked, reply;
  const std::string first = request("$.Channel", masked);
  TraceLog(ID() + " " + masked, 1);
  if (Exchange(first, reply)) {
    TraceLog("------- nvr[" + ID() + "] remotesetupstring:" + reply, 1);
    ApplyNVRChannelReply(nvr, cameras, reply);
  }
  const std::string second = request("$.Stat.IPC", masked);
  TraceLog(ID() + " GetNVRCameraInfo start", 1);
  const bool counts = Exchange(second, reply);
  TraceLog(ID() + " GetNVRCameraInfo end", 1);
  if (counts) {
    TraceLog(reply, 1);
    ApplyNVRStatusReply(nvr, cameras, reply);
  }
  // The lambda refers to locals of this method, so it must have run before the method returns.
  RaiseOnUi([&] {
    if (host.UpdateNVRStatus) host.UpdateNVRStatus(nvr);
  });
}

void TNexaCamera::ApplyNVRChannelReply(TZRNVR* nvr, int cameras, const std::string& reply) {
  const std::string what = "recorder channel reply";
  const std::optional<json> root = tessel::ParseOutsideJson(reply, what);
  if (!root) return;
  const json* list = At(*root, {"RetData", "IPCamInfo"});
  if (!list || !list->is_array()) {
    TraceLog(what + ": no RetData.IPCamInfo array", 1);
    return;
  }
  TNexaHost& host = NexaHost();
  // The position in the array is the channel number. The recorder may list more channels than the
  // host has cameras; the extra ones are ignored, and a count of 0 applies nothing.
  for (size_t i = 0; i < list->size() && static_cast<int>(i) < cameras; ++i) {
    const json& el = (*list)[i];
    // An element without Enable is passed over, which leaves that channel's state in the host
    // unchanged.
    if (!el.is_object() || !el.contains("Enable")) continue;
    const json& en = el["Enable"];
    // "True" as text or as JSON's true; anything else is not attached.
    if (!en.is_string() && !en.is_boolean())
      TraceLog(what + ": Enable of channel " + std::to_string(i) + " is not a text", 1);
    const bool on = en.is_boolean() ? en.get<bool>() : en.is_string() && en.get<std::string>() == "True";
    if (host.SetAddtoNVR) host.SetAddtoNVR(nvr, static_cast<int>(i), on);
  }
}

void TNexaCamera::ApplyNVRStatusReply(TZRNVR* nvr, int cameras, const std::string& reply) {
  const std::string what = "recorder status reply";
  const std::optional<json> root = tessel::ParseOutsideJson(reply, what);
  if (!root) return;
  const json* list = At(*root, {"RetData"});
  if (!list || !list->is_array()) {
    TraceLog(what + ": no RetData array", 1);
    return;
  }
  TNexaHost& host = NexaHost();
  for (size_t i = 0; i < list->size() && static_cast<int>(i) < cameras; ++i) {
    const json& el = (*list)[i];
    if (!el.is_object() || !el.contains("Status")) continue;
    const json& status = el["Status"];
    if (!status.is_string()) TraceLog(what + ": Status of channel " + std::to_string(i) + " is not a text", 1);
    // Only this exact text counts as connected. Unlike Enable above, a JSON true is not accepted
    // here: it is traced and passed on as not connected.
    const bool on = status.is_string() && status.get<std::string>() == "Connect success";
    if (host.SetConnectToNVR) host.SetConnectToNVR(nvr, static_cast<int>(i), on);
    TraceLog("ConnectToNVR[" + std::to_string(i) + "]=" + (on ? "True" : "False"), 1);
  }
}
