/*
 * Turns the JSON description of the simulated devices into a checked SimConfig. Text goes from
 * loadConfigFile to parseConfig, which hands each entry of "devices" to parseDevice, and that in
 * turn uses parseSize and parseRecordings. Plain values pass through get, which leaves a field at
 * its default when the key is absent, so the checks made after it see defaults and given values
 * alike. The first failure ends the parse with false and leaves the caller's SimConfig untouched.
 */
#include "config.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "media.hpp"

namespace devsim {

using nlohmann::json;

int64_t localDayStart(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  tm lt{};
  localtime_r(&tt, &lt);
  lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  // A negative tm_isdst makes mktime work out whether summer time applies at midnight; the flag
  // localtime_r set for t can differ on a day when the clocks change.
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt));
}

namespace {

// An absent key counts as success and leaves out alone; a value that cannot be converted, null
// included, fails with the key named in error. Conversion follows nlohmann, so 2.9 read into an
// int becomes 2. On a JSON value that is not an object find returns end, so it behaves as if it
// had no keys.
template <class T>
bool get(const json& j, const char* key, T& out, std::string& error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const std::exception&) {
    error = std::string("\"") + key + "\" has the wrong type";
    return false;
  }
}

bool parseSize(const json& d, const char* key, StreamSize& s, std::string& error) {
  auto it = d.find(key);
  if (it == d.end()) return true;
  if (!it->is_object()) {
    error = std::string("\"") + key + "\" must be an object";
    return false;
  }
  if (!get(*it, "width", s.width, error) || !get(*it, "height", s.height, error) || !get(*it, "fps", s.fps, error))
    return false;
  // The limits apply to the merged size: a "main" that gives only width 1920 keeps height 720 and
  // 25 fps, and passes.
  if (s.width < 16 || s.height < 16 || s.width > 4096 || s.height > 4096 || s.width % 2 || s.height % 2 || s.fps < 1 ||
      s.fps > 60) {
    error = std::string("\"") + key + "\": width and height must be even, 16 to 4096; fps 1 to 60";
    return false;
  }
  return true;
}

// "recordings": {"days": 7, "per_day": 24, "length_s": 600, "types": [1, 4]}
// gives, on every channel, per_day recordings spread evenly over each of the
// last `days` days (today included), types taken in turn; "files" adds
// explicit ones: [{"channel": 0, "start": unix, "end": unix, "type": 1}].
bool parseRecordings(const json& d, int64_t now, DeviceConfig& dev, std::string& error) {
  auto it = d.find("recordings");
  if (it == d.end()) return true;
  if (!it->is_object()) {
    error = "\"recordings\" must be an object";
    return false;
  }
  int days = 0, perDay = 0, length = 600;
  std::vector<int> types{1};
  if (!get(*it, "days", days, error) || !get(*it, "per_day", perDay, error) || !get(*it, "length_s", length, error) ||
      !get(*it, "types", types, error))
    return false;
  // types is indexed modulo its size below, so an empty list has to be refused here.
  if (days < 0 || days > 400 || perDay < 0 || perDay > 1440 || length < 1 || types.empty()) {
    error = "\"recordings\": days 0 to 400, per_day 0 to 1440, length_s above 0, types not empty";
    return false;
  }
  int64_t today = localDayStart(now);
  for (int ch = 0; ch < dev.channels; ++ch)
    for (int day = days - 1; day >= 0; --day) {
      // Aims at noon of the wanted day and then goes back to its midnight. If yesterday had only
      // 23 hours, today minus 86400 would be 23:00 two days ago; the added 12 hours make it 11:00
      // yesterday.
      int64_t midnight = localDayStart(today - int64_t(day) * 86400 + 43200);
      for (int i = 0; i < perDay; ++i) {
        // The division is reached only with perDay above 0. 24 a day gives 3600 s between starts,
        // and the limit of 1440 gives 60 s.
        int64_t spacing = 86400 / perDay;
        Recording r;
        r.channel = static_cast<uint32_t>(ch);
        // The turn starts again each day: types [1, 4] gives 1, 4, 1, 4 from midnight on.
        r.type = static_cast<uint32_t>(types[static_cast<size_t>(i) % types.size()]);
        r.start = static_cast<uint32_t>(midnight + i * spacing);
        // Capped so that a recording ends at least a second before the next one starts: 600 s
        // stays 600 with a spacing of 3600, but becomes 59 with a spacing of 60.
        r.end = static_cast<uint32_t>(r.start + std::min<int64_t>(length, spacing - 1));
        r.size = (r.end - r.start) * 64000;
        dev.recordings.push_back(r);
      }
    }
  auto files = it->find("files");
  if (files != it->end()) {
    if (!files->is_array()) {
      error = "\"recordings.files\" must be an array";
      return false;
    }
    for (const auto& f : *files) {
      Recording r;
      int64_t start = 0, end = 0;
      if (!f.is_object() || !get(f, "channel", r.channel, error) || !get(f, "start", start, error) ||
          !get(f, "end", end, error) || !get(f, "type", r.type, error))
        return false;
      // Keeps the narrowing to 32 bits below free of loss. A missing start stays 0 and is refused,
      // while end equal to start is accepted. A channel of -1 wraps to a huge unsigned number and
      // fails the first test.
      if (r.channel >= static_cast<uint32_t>(dev.channels) || start <= 0 || end < start || end > 0xFFFFFFFFLL) {
        error = "\"recordings.files\": bad channel or times";
        return false;
      }
      r.start = static_cast<uint32_t>(start);
      r.end = static_cast<uint32_t>(end);
      r.size = (r.end - r.start) * 64000;
      dev.recordings.push_back(r);
    }
  }
  // Explicit files were appended after the generated ones, so both are merged here into the order
  // that DeviceConfig promises.
  std::sort(dev.recordings.begin(), dev.recordings.end(), [](const Recording& a, const Recording& b) {
    return a.channel != b.channel ? a.channel < b.channel : a.start < b.start;
  });
  return true;
}

bool parseDevice(const json& d, int64_t now, DeviceConfig& dev, std::string& error) {
  if (!d.is_object()) {
    error = "a device must be an object";
    return false;
  }
  std::string type = "camera";
  if (!get(d, "id", dev.id, error) || !get(d, "relay", dev.relay, error) || !get(d, "port", dev.port, error) ||
      !get(d, "password", dev.password, error) || !get(d, "model", dev.model, error) ||
      !get(d, "firmware", dev.firmware, error) || !get(d, "magic", dev.magic, error) ||
      !get(d, "title", dev.title, error) || !get(d, "label", dev.label, error) ||
      !get(d, "channels", dev.channels, error) || !get(d, "codec", dev.codec, error) ||
      !get(d, "audio", dev.audio, error) || !get(d, "audio_rate", dev.audioRate, error) ||
      !get(d, "battery", dev.battery, error) || !get(d, "two_way_talk", dev.twoWayTalk, error) ||
      !get(d, "people_counts", dev.peopleCounts, error) || !get(d, "type", type, error) ||
      !parseSize(d, "main", dev.main, error) || !parseSize(d, "sub", dev.sub, error))
    return false;
  // Comes before the other checks because their messages name the device by its id.
  if (dev.id.empty() || dev.id.size() > 64) {
    error = "every device needs an \"id\" of 1 to 64 characters";
    return false;
  }
  // From here on error holds a prefix to which each failure appends its reason; it is cleared
  // again on success.
  error = "device " + dev.id + ": ";
  if (type != "camera" && type != "recorder") {
    error += "\"type\" is camera or recorder";
    return false;
  }
  dev.recorder = type == "recorder";
  if (dev.channels < 1 || dev.channels > 64 || (!dev.recorder && dev.channels != 1)) {
    error += "a camera has 1 channel, a recorder 1 to 64";
    return false;
  }
  if (dev.codec != "H264" && dev.codec != "H265") {
    error += "\"codec\" is H264 or H265";
    return false;
  }
  if (dev.audio != "G711A" && dev.audio != "AAC" && dev.audio != "none") {
    error += "\"audio\" is G711A, AAC or none";
    return false;
  }
  // The rate must be 8000 for "none" as well as for G711A; only AAC has a choice.
  if (dev.audio == "AAC" ? !aacRateSupported(dev.audioRate) : dev.audioRate != 8000) {
    error += "\"audio_rate\" is 8000 for G711A, and for AAC a rate ADTS names (8000, 16000, 48000, ...)";
    return false;
  }
  // A device with "relay" false can be reached only by its own port, so -1 is refused for it.
  if (dev.port < -1 || dev.port > 65535 || (!dev.relay && dev.port < 0)) {
    error += "\"port\" is -1 (none), 0 (any) or a port, and a device off the relay needs one";
    return false;
  }
  if (dev.title.empty()) dev.title = dev.id;
  // One default entry per channel first, then the given entries by position: two entries for a
  // recorder of 4 channels leave channels 2 and 3 enabled and connected.
  dev.recorderChannels.assign(static_cast<size_t>(dev.channels), RecorderChannel{});
  auto rc = d.find("recorder_channels");
  if (rc != d.end()) {
    if (!rc->is_array() || rc->size() > static_cast<size_t>(dev.channels)) {
      error += "\"recorder_channels\" must be an array of at most one entry per channel";
      return false;
    }
    for (size_t i = 0; i < rc->size(); ++i) {
      std::string e;
      if (!get((*rc)[i], "enabled", dev.recorderChannels[i].enabled, e) ||
          !get((*rc)[i], "connected", dev.recorderChannels[i].connected, e)) {
        error += e;
        return false;
      }
    }
  }
  // A separate string, since parseRecordings assigns its message and would overwrite the device
  // prefix. The call needs dev.channels already checked, as it creates recordings for each
  // channel.
  std::string e;
  if (!parseRecordings(d, now, dev, e)) {
    error += e;
    return false;
  }
  error.clear();
  return true;
}

}  // namespace

bool parseConfig(const std::string& text, int64_t now, SimConfig& out, std::string& error) {
  // The false argument turns exceptions off: bad text, an empty file included, comes back as a
  // discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "the configuration is not a JSON object";
    return false;
  }
  SimConfig cfg;
  if (!get(j, "relay_port", cfg.relayPort, error) || !get(j, "control_port", cfg.controlPort, error) ||
      !get(j, "loop_seconds", cfg.loopSeconds, error))
    return false;
  if (cfg.relayPort < -1 || cfg.relayPort > 65535 || cfg.controlPort < -1 || cfg.controlPort > 65535 ||
      cfg.loopSeconds < 1 || cfg.loopSeconds > 10) {
    error = "relay_port and control_port are -1 to 65535, loop_seconds 1 to 10";
    return false;
  }
  auto devs = j.find("devices");
  if (devs == j.end() || !devs->is_array() || devs->empty()) {
    error = "\"devices\" must be a non-empty array";
    return false;
  }
  for (const auto& d : *devs) {
    DeviceConfig dev;
    if (!parseDevice(d, now, dev, error)) return false;
    // Ids must be unique because the control interface picks a device by its id alone.
    for (const auto& other : cfg.devices)
      if (other.id == dev.id) {
        error = "device id " + dev.id + " appears twice";
        return false;
      }
    cfg.devices.push_back(std::move(dev));
  }
  // Assigned only once every device has passed, so a failed parse never leaves out half filled.
  out = std::move(cfg);
  return true;
}

bool loadConfigFile(const std::string& path, int64_t now, SimConfig& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return parseConfig(ss.str(), now, out, error);
}

}  // namespace devsim
