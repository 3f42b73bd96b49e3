// Configuration of the simulated devices, read from JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct StreamSize {
  int width = 0;
  int height = 0;
  int fps = 25;
};

struct Recording {
  uint32_t channel = 0;
  uint32_t type = 1;
  uint32_t start = 0;  // Unix seconds
  uint32_t end = 0;
  uint32_t size = 0;  // bytes
};

struct RecorderChannel {
  bool enabled = true;
  bool connected = true;
};

struct DeviceConfig {
  std::string id;        // cloud identifier; also the device's name in the control interface
  bool relay = true;     // reachable through the relay by its identifier
  int port = -1;         // direct TCP port: -1 none, 0 picked by the system
  std::string password;
  std::string model = "X5-T-E";
  std::string firmware = "3.8.0.0";
  std::string magic = "0";
  std::string title;     // on-screen title
  std::string label;     // text drawn on the video; default: channel number
  int channels = 1;
  std::string codec = "H264";
  StreamSize main{1280, 720, 25};
  StreamSize sub{640, 360, 25};
  std::string audio = "G711A";  // "G711A", "AAC" or "none"
  int audioRate = 8000;         // Hz; AAC at any rate ADTS names, G.711 at 8000 only
  bool battery = false;
  bool twoWayTalk = true;
  std::vector<int> peopleCounts;
  std::vector<RecorderChannel> recorderChannels;  // recorders: one per channel
  bool recorder = false;
  std::vector<Recording> recordings;  // sorted by channel, then start
};

struct SimConfig {
  int relayPort = 27900;   // -1: no relay; 0: picked by the system
  int controlPort = -1;    // -1: no control interface; 0: picked by the system
  int loopSeconds = 2;
  std::vector<DeviceConfig> devices;
};

// Parses a configuration; `now` (Unix seconds) anchors the generated
// recording schedules. Returns false with error set on any invalid entry.
bool parseConfig(const std::string &json, int64_t now, SimConfig &out, std::string &error);
bool loadConfigFile(const std::string &path, int64_t now, SimConfig &out, std::string &error);

// Local midnight (Unix seconds) of the day holding `t`.
int64_t localDayStart(int64_t t);

}  // namespace devsim
