// loaddevdata.h - turning the account's device list into camera objects: the
// device-list reply's entries, the password of exclusively bound devices, the
// devices reached by address, the device-list export file, and the two
// loading threads (device list, online status).
//
// Device-list entry ("list" of the reply's "data"): "orielid", "device_password",
// "monopoly", "nickname", "device_id", "serial_id", "channel_count" and
// "cameralist" (elements with "camera_id" and "name", in channel order).
// Each element of "cameralist" becomes one camera; "channel_count" above 1
// makes the device a multi-channel device. A serial beginning "ZRB" marks a
// battery camera.
//
// Entries come from outside: an entry without a usable "orielid" is skipped
// and traced; any other member that is missing or of the wrong kind takes its
// empty value and is traced, so the rest of the device still loads and the
// loading chain always goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonread.h"
#include "zrcamera.h"

namespace tessel {

class TZRAccountModel;

// The device-list export file, in the program's folder.
inline constexpr char kDeviceExportFile[] = "devlst.csv";

struct TDeviceChannel {
  uint32_t CameraID = 0;
  std::string Name;
};

struct TDeviceEntry {
  std::string OrielID;
  std::string ListedPassword;  // "device_password" as listed
  std::string Nickname;
  std::string SerialID;
  int64_t Monopoly = 0;
  uint32_t DeviceID = 0;
  int64_t ChannelCount = 0;
  // One per "cameralist" element, in order; an element that is not an
  // object is kept as an empty slot so later channels keep their numbers.
  std::vector<std::optional<TDeviceChannel>> Channels;
  // Members that were missing or unreadable, for the trace.
  std::vector<std::string> Problems;

  bool IsMultiChannel() const { return ChannelCount > 1; }
  bool IsBattery() const { return SerialID.rfind("ZRB", 0) == 0; }
};

// Reads one device of the list; nullopt (with the reason) when it has no
// usable "orielid".
std::optional<TDeviceEntry> ParseDeviceEntry(const TJson& j, std::string* why = nullptr);

// Lower-case hex MD5 of orielid, password and salt joined without separators.
std::string DerivedDevicePassword(const std::string& orielid, const std::string& password, const std::string& salt);
// The password a device's cameras sign in with: derived when the device is
// exclusively bound ("monopoly" 1) and its listed password has 6 characters,
// else the listed one.
std::string DevicePasswordFor(const TDeviceEntry& e, const std::string& salt);

// A camera of a device and the name of its list element.
struct TNewCamera {
  std::unique_ptr<TZRCamera> Camera;
  std::string ChannelName;
};
// The device's cameras, Caption still the nickname (a multi-channel device's
// row is made from the first one before it takes its channel's name).
std::vector<TNewCamera> MakeDeviceCameras(const TDeviceEntry& e, const std::string& salt);

// The export line of a device: nickname, orielid and the listed password in
// double quotes, comma separated. A nickname or identifier holding a comma,
// a quote or a line break is quoted, and quotes inside are doubled, so every
// line keeps its three fields.
std::string DeviceExportLine(const TDeviceEntry& e);
// Replaces the file with the lines, each ended by CR LF. The new text goes
// to a temporary file first, so a failed write leaves the old file whole.
bool WriteDeviceExport(const std::filesystem::path& file, const std::vector<std::string>& lines,
                       std::string* error = nullptr);

// A device reached by address ("ipList" of the private store): "orielid"
// (the address), "port", "pwd", "nickname", "channel_count".
struct TIPDeviceEntry {
  std::string Address;
  std::string Port;
  std::string Password;
  std::string Nickname;
  int64_t ChannelCount = 0;
  std::string ID() const { return Address + ":" + Port; }
};
// nullopt (with the reason) when the address is missing or the channel count
// is not 1 to kMaxDeviceChannels.
std::optional<TIPDeviceEntry> ParseIPDeviceEntry(const TJson& j, std::string* why = nullptr);
// Its cameras, channels 1 to ChannelCount; on a multi-channel device the
// caption carries the channel number after the nickname.
std::vector<std::unique_ptr<TZRCamera>> MakeIPDeviceCameras(const TIPDeviceEntry& e);
// The entry as traced: its JSON text without "pwd" (and other secrets masked).
std::string IPDeviceTraceText(const TJson& j);

// The device-list loader: builds the cameras on its own thread, makes their
// rows and workers in synchronised steps on the UI thread, writes the export
// file when asked, and posts kMsgBindAlarm at its end.
class TLoadDevData {
 public:
  TLoadDevData(TZRAccountModel& model, TJson data) : FModel(model), FData(std::move(data)) {}
  void Execute(const std::atomic<bool>& cancel);

 private:
  TZRAccountModel& FModel;
  TJson FData;
};

// The status pass: applies a status reply's "data" array to the first
// camera without an own worker of each listed device, and posts
// kMsgDataLoadCompleted at its end.
class TUpdateNotPreConnectDeviceStatus {
 public:
  TUpdateNotPreConnectDeviceStatus(TZRAccountModel& model, TJson data) : FModel(model), FData(std::move(data)) {}
  void Execute(const std::atomic<bool>& cancel);

 private:
  TZRCamera* FindCamera(const std::string& id) const;
  TZRAccountModel& FModel;
  TJson FData;
};

}  // namespace tessel
