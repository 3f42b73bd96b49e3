/*
 * Answers the JSON set-up requests of a simulated device, turning the request text into the reply
 * text. A request with a "DEV" key goes to the recorder's channel table, which checks its own
 * digest; others must carry the plain user name and password and are then split into get and set.
 * The lookup helpers turn a missing or wrongly typed field into null, an empty string or 0, so
 * that the checks fall through to an error reply. The configuration is only read; set requests
 * change the SetupState, which is not locked here, so callers sharing one must take turns.
 */
#include "setup.hpp"

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

namespace devsim {

using nlohmann::json;

// Turns each three bytes into four characters of six bits: "Man" is 0x4D616E, which splits into
// 19, 22, 5 and 46 and gives "TWFu".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise extend
    // its sign over the neighbouring bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left, padded with zero bits and "=": "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Lists the months in which the channel has recordings starting within [begin, end], in ascending
// order; months without any are left out. Bit 0 stands for day 1, so starts on 1 and 3 March 2024
// give "2024-03-0x00000005". A recording that runs past midnight marks only the day it starts.
std::vector<std::string> recordDayMasks(const DeviceConfig& device, int channel, int64_t begin, int64_t end) {
  // Month key (year * 100 + month) -> day bits.
  std::map<int, uint32_t> months;
  for (const auto& r : device.recordings) {
    if (static_cast<int>(r.channel) != channel) continue;
    time_t t = static_cast<time_t>(r.start);
    tm lt{};
    // Uses the time zone of the simulator's process. In a zone two hours ahead of UTC, a start of
    // 1000 becomes a wall time of 8200.
    localtime_r(&t, &lt);
    // The recording's wall-clock time read as if it were UTC, as the range is.
    int64_t wall = static_cast<int64_t>(timegm(&lt));
    if (wall < begin || wall > end) continue;
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 gets the key 202403; the day is
    // moved down by one to start at bit 0.
    months[(lt.tm_year + 1900) * 100 + lt.tm_mon + 1] |= 1u << (lt.tm_mday - 1);
  }
  std::vector<std::string> out;
  for (const auto& [key, bits] : months) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-0x%08X", key / 100, key % 100, bits);
    out.push_back(buf);
  }
  return out;
}

namespace {

// Follows the keys down through nested objects; null once a key is missing or a step is not an
// object. The result points into j and lives no longer than it. A key holding JSON null still
// counts as found.
const json* at(const json& j, std::initializer_list<const char*> path) {
  const json* p = &j;
  for (const char* k : path) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

std::string text(const json* j) { return j && j->is_string() ? j->get<std::string>() : std::string(); }

// Accepts whole numbers and decimal strings. A string is read up to its first character that does
// not fit, so "12x" gives 12 and "x" gives 0; fractional numbers give 0.
int64_t number(const json* j) {
  if (!j) return 0;
  if (j->is_number_integer()) return j->get<int64_t>();
  if (j->is_string()) return std::strtoll(j->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

json fail(const json& req, int code, const char* why) {
  return {{"Version", req.value("Version", "1.0.0")},
          {"Method", req.value("Method", "")},
          {"Result", code},
          {"Error", why}};
}

// Messages of a recorder's channel table, signed with a Base64 digest of
// "<API>:admin:<password>".
json answerRecorder(const json& req, const DeviceConfig& dev) {
  std::string api = text(at(req, {"API"}));
  json reply = {{"DEV", "XVR"}, {"VER", "1.0"}, {"API", api}};
  std::string digest = text(at(req, {"Authorization", "Digest"}));
  // The digest is computed anew from the API named in the request, so one made for another API
  // does not match. A missing digest reads as empty and fails too, as the expected text covers at
  // least ":admin:".
  if (text(at(req, {"Authorization", "UserName"})) != "admin" || digest != base64(api + ":admin:" + dev.password)) {
    reply["Result"] = "Unauthorized";
    reply["ErrorCode"] = 401;
    return reply;
  }
  // Comes after the sign-in check, so a wrong digest gets 401 even on a device that is no
  // recorder.
  if (!dev.recorder) {
    reply["Result"] = "NotSupported";
    return reply;
  }
  reply["Result"] = "OK";
  if (api == "$.Channel") {
    json cams = json::array();
    for (size_t i = 0; i < dev.recorderChannels.size(); ++i)
      cams.push_back({{"Channel", i}, {"Enable", dev.recorderChannels[i].enabled ? "True" : "False"}});
    reply["RetData"] = {{"IPCamInfo", cams}};
  } else if (api == "$.Stat.IPC") {
    json stat = json::array();
    for (size_t i = 0; i < dev.recorderChannels.size(); ++i)
      stat.push_back(
          {{"Channel", i}, {"Status", dev.recorderChannels[i].connected ? "Connect success" : "Disconnected"}});
    // Here RetData is the array itself, while "$.Channel" wraps its array in an object.
    reply["RetData"] = stat;
  } else {
    reply["Result"] = "NotSupported";
  }
  return reply;
}

}  // namespace

std::string answerSetup(const std::string& request, const DeviceConfig& dev, SetupState& state) {
  // With exceptions off, a syntax error yields a discarded value, tested next.
  json req = json::parse(request, nullptr, false);
  if (req.is_discarded() || !req.is_object())
    return json{{"Result", 400}, {"Error", "Malformed JSON"}}.dump(-1, ' ', false, json::error_handler_t::replace);
  // Must precede the plain check below, because these messages sign in with other fields. The
  // replace handler used for the replies substitutes invalid UTF-8 in echoed or configured text,
  // where dump() would throw by default.
  if (req.contains("DEV")) return answerRecorder(req, dev).dump(-1, ' ', false, json::error_handler_t::replace);

  if (text(at(req, {"Authorization", "username"})) != "admin" ||
      text(at(req, {"Authorization", "password"})) != dev.password)
    return fail(req, 401, "Unauthorized").dump(-1, ' ', false, json::error_handler_t::replace);

  std::string method = text(at(req, {"Method"}));
  json reply = {{"Version", req.value("Version", "1.0.0")}, {"Method", method}, {"Result", 0}};
  if (method == "get") {
    // One get may ask for several sections; each adds its part to the same reply, and only a
    // request with none of them is refused.
    bool answered = false;
    if (at(req, {"CapabilitySet"})) {
      reply["CapabilitySet"] = {{"twowayTalk", dev.twoWayTalk}, {"battery", dev.battery}};
      answered = true;
    }
    if (at(req, {"IPCam", "Osd"})) {
      reply["IPCam"]["Osd"] = {{"Title", {{"Str", state.title}}}};
      answered = true;
    }
    if (at(req, {"IPCam", "DeviceInfo"})) {
      reply["IPCam"]["DeviceInfo"] = {
          {"FWVersion", dev.firmware}, {"Model", dev.model}, {"FWMagic", dev.magic}, {"ChannelNum", dev.channels}};
      answered = true;
    }
    if (const json* info = at(req, {"IPCam", "recordInfo", "recordScheduleDateInfo"}); info && info->is_array()) {
      // One element per channel, indexed by channel, for the range asked.
      int64_t begin = 0, end = 0;
      // One range serves all channels: the last object in the array decides, and without any it
      // stays 0 to 0.
      for (const auto& e : *info)
        if (e.is_object()) {
          begin = number(at(e, {"beginTimeS"}));
          end = number(at(e, {"endTimeS"}));
        }
      json list = json::array();
      for (int ch = 0; ch < dev.channels; ++ch)
        list.push_back({{"chnNum", ch},
                        {"beginTimeS", begin},
                        {"endTimeS", end},
                        {"recordDay", recordDayMasks(dev, ch, begin, end)}});
      reply["IPCam"]["recordInfo"] = {{"recordScheduleDateInfo", list}};
      answered = true;
    }
    // Only the presence of the key counts; its value is not used.
    if (const json* stat = at(req, {"IPCam", "V2", "Stat"})) {
      (void)stat;
      reply["IPCam"]["V2"]["Stat"] = {{"Peopleflow", dev.peopleCounts}};
      answered = true;
    }
    if (!answered) return fail(req, 400, "Unsupported request").dump(-1, ' ', false, json::error_handler_t::replace);
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "set") {
    // A set carries out one section, the title before the faces, and returns at once.
    if (const json* str = at(req, {"IPCam", "Osd", "Title", "Str"}); str && str->is_string()) {
      state.title = str->get<std::string>();
      reply["IPCam"]["Osd"] = {{"Title", {{"Str", state.title}}}};
      return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (const json* faces = at(req, {"IPCam", "V2", "AI", "FaceRecognition"}); faces && faces->is_array()) {
      json results = json::array();
      for (const auto& f : *faces) {
        // Each element gets its own result in request order, so a rejected one does not stop the
        // rest. Once 1000 faces are stored, further ones get 1.
        if (!f.is_object() || state.faces.size() >= 1000) {
          results.push_back({{"Result", 1}});
          continue;
        }
        // Fields that are missing or not strings are stored as empty text.
        state.faces.push_back({text(at(f, {"Feature"})), text(at(f, {"Description"})), text(at(f, {"Type"}))});
        results.push_back({{"Result", 0}});
      }
      reply["IPCam"]["V2"]["AI"] = {{"FaceRecognition", results}};
      return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return fail(req, 400, "Unsupported request").dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return fail(req, 400, "Unsupported method").dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace devsim
