/*
 * Turns device-list entries into camera objects and feeds them, with later status values, into the
 * account model. Parsing, password choice and camera making are plain functions that touch no
 * model state; the two Execute loops call them or the JSON readers off the UI thread and change
 * the model only inside RunOnUiThread steps. Each loop checks its cancel flag between entries, and
 * a run that is cancelled or has a step fail posts no closing message, so the next loading step is
 * not triggered by it.
 */
#include "loaddevdata.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "accountmodel.h"
#include "clock.h"
#include "tracelog.h"
#include "unitorielapi.h"

namespace tessel {

namespace {

std::string JoinProblems(const std::vector<std::string>& p) {
  std::string s;
  for (const auto& x : p) {
    if (!s.empty()) s += ",";
    s += x;
  }
  return s;
}

// Reads an optional text member; a member present with the wrong kind is noted.
std::string TextOr(const TJson& j, const char* key, std::vector<std::string>& problems) {
  if (auto v = JsonText(j, key)) return *v;
  // A missing member lands here too, since JsonText gives the same empty result for both cases.
  problems.emplace_back(key);
  return {};
}

int64_t IntOr(const TJson& j, const char* key, std::vector<std::string>& problems) {
  if (auto v = JsonInt(j, key)) return *v;
  problems.emplace_back(key);
  return 0;
}

// Quotes a field only when it holds a comma, quote or line break, doubling inner quotes: a"b
// becomes "a""b", while plain text passes unchanged.
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<TDeviceEntry> ParseDeviceEntry(const TJson& j, std::string* why) {
  if (!j.is_object()) {
    if (why) *why = "not an object";
    return std::nullopt;
  }
  auto id = JsonText(j, "orielid");
  if (!id || id->empty()) {
    if (why) *why = "no orielid";
    return std::nullopt;
  }
  TDeviceEntry e;
  e.OrielID = *id;
  e.ListedPassword = TextOr(j, "device_password", e.Problems);
  e.Nickname = TextOr(j, "nickname", e.Problems);
  e.SerialID = TextOr(j, "serial_id", e.Problems);
  e.Monopoly = IntOr(j, "monopoly", e.Problems);
  if (auto v = JsonUInt32(j, "device_id")) {
    e.DeviceID = *v;
  } else {
    e.Problems.emplace_back("device_id");
  }
  // Must be read before the channel loop below, which asks IsMultiChannel whether a missing name
  // matters.
  e.ChannelCount = IntOr(j, "channel_count", e.Problems);
  auto it = j.find("cameralist");
  if (it == j.end() || !it->is_array()) {
    e.Problems.emplace_back("cameralist");
    return e;
  }
  for (const auto& el : *it) {
    if (!el.is_object()) {
      e.Problems.emplace_back("cameralist element");
      // The empty slot keeps the numbering by position: with a bad second element of three, the
      // cameras made are channels 1 and 3.
      e.Channels.emplace_back(std::nullopt);
      continue;
    }
    TDeviceChannel c;
    if (auto v = JsonUInt32(el, "camera_id")) {
      c.CameraID = *v;
    } else {
      e.Problems.emplace_back("camera_id");
    }
    if (auto v = JsonText(el, "name")) {
      // A single-channel device keeps its nickname as caption, so a missing channel name is no
      // problem there.
      c.Name = *v;
    } else if (e.IsMultiChannel()) {
      e.Problems.emplace_back("name");
    }
    e.Channels.emplace_back(std::move(c));
  }
  return e;
}

std::string DerivedDevicePassword(const std::string& orielid, const std::string& password, const std::string& salt) {
  return Md5Hex(orielid + password + salt, false);
}

std::string DevicePasswordFor(const TDeviceEntry& e, const std::string& salt) {
  // Both conditions are needed; a listed password of any other length is used as it stands even
  // when Monopoly is 1. The length is counted in bytes.
  if (e.Monopoly == 1 && e.ListedPassword.size() == 6) return DerivedDevicePassword(e.OrielID, e.ListedPassword, salt);
  return e.ListedPassword;
}

std::vector<TNewCamera> MakeDeviceCameras(const TDeviceEntry& e, const std::string& salt) {
  std::vector<TNewCamera> out;
  const std::string password = DevicePasswordFor(e, salt);
  for (size_t j = 0; j < e.Channels.size(); ++j) {
    if (!e.Channels[j]) continue;
    // Keeps j + 1 within int32 for the channel number below.
    if (j >= static_cast<size_t>(INT32_MAX)) break;
    auto cam = std::make_unique<TZRCamera>();
    cam->ID = e.OrielID;
    cam->Verify.clear();
    cam->Password = password;
    cam->Channel = static_cast<int32_t>(j + 1);
    cam->Caption = e.Nickname;
    cam->Device_ID = e.DeviceID;
    cam->IsBatteryIPC = e.IsBattery();
    cam->CameraID = e.Channels[j]->CameraID;
    cam->IsNVRCamera = e.IsMultiChannel();
    out.push_back({std::move(cam), e.Channels[j]->Name});
  }
  return out;
}

std::string DeviceExportLine(const TDeviceEntry& e) {
  std::string pwd;
  // The password is quoted whether or not it needs it, unlike the other two fields, so it doubles
  // its quotes here instead of going through CsvField.
  for (char c : e.ListedPassword) {
    if (c == '"') pwd += '"';
    pwd += c;
  }
  return CsvField(e.Nickname) + "," + CsvField(e.OrielID) + ",\"" + pwd + "\"";
}

bool WriteDeviceExport(const std::filesystem::path& file, const std::vector<std::string>& lines, std::string* error) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    // Binary mode keeps the explicit CR LF from being translated again on Windows. The enclosing
    // block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      if (error) *error = "cannot create " + tmp.string();
      return false;
    }
    for (const auto& l : lines) out << l << "\r\n";
    // Pushes buffered text out first, so that a write error shows in the stream test that follows.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    if (error) *error = "cannot replace " + file.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<TIPDeviceEntry> ParseIPDeviceEntry(const TJson& j, std::string* why) {
  if (!j.is_object()) {
    if (why) *why = "not an object";
    return std::nullopt;
  }
  TIPDeviceEntry e;
  auto addr = JsonText(j, "orielid");
  if (!addr || addr->empty()) {
    if (why) *why = "no orielid";
    return std::nullopt;
  }
  e.Address = *addr;
  auto count = JsonInt(j, "channel_count");
  // Bounds the number of cameras MakeIPDeviceCameras will create from this count; 0 and 257 are
  // both refused.
  if (!count || *count < 1 || *count > kMaxDeviceChannels) {
    if (why) *why = "channel_count not 1 to " + std::to_string(kMaxDeviceChannels);
    return std::nullopt;
  }
  e.ChannelCount = *count;
  // Port, password and nickname are optional and fall back to empty text without a trace. With no
  // port, ID() ends in a bare colon.
  e.Port = JsonText(j, "port").value_or("");
  e.Password = JsonText(j, "pwd").value_or("");
  e.Nickname = JsonText(j, "nickname").value_or("");
  return e;
}

std::vector<std::unique_ptr<TZRCamera>> MakeIPDeviceCameras(const TIPDeviceEntry& e) {
  std::vector<std::unique_ptr<TZRCamera>> out;
  const bool multi = e.ChannelCount > 1;
  for (int64_t i = 1; i <= e.ChannelCount; ++i) {
    auto cam = std::make_unique<TZRCamera>();
    cam->ID = e.ID();
    cam->Password = e.Password;
    cam->Channel = static_cast<int32_t>(i);
    cam->Caption = e.Nickname;
    cam->IsNVRCamera = multi;
    out.push_back(std::move(cam));
  }
  return out;
}

std::string IPDeviceTraceText(const TJson& j) {
  TJson copy = j;
  if (copy.is_object()) copy.erase("pwd");
  // The replace handler substitutes invalid UTF-8 in the text, where the default handler would
  // throw.
  return MaskSecrets(copy.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

// ---------------------------------------------------------------------------
// The device-list loader

void TLoadDevData::Execute(const std::atomic<bool>& cancel) {
  TZRAccountModel& m = FModel;
  const TJson empty = TJson::array();
  // Points either at the empty array or into FData, so a malformed reply runs the loop zero times
  // and still reaches the closing message.
  const TJson* list = &empty;
  if (FData.is_object()) {
    auto it = FData.find("list");
    if (it != FData.end() && it->is_array()) list = &*it;
  }
  if (list == &empty) TraceLog("device list: no \"list\" array in the reply", 1);
  if (!RunOnUiThread([&] { m.ClearIDList(); })) return;
  // Read once, so switching the export on during the run cannot produce a file with only the later
  // devices.
  const bool exporting = m.ExportData();
  std::vector<std::string> exportLines;
  const size_t count = list->size();
  const std::string salt = m.Config().DevicePasswordSalt;

  for (size_t index = 0; index < count && !cancel.load(); ++index) {
    const TJson& device = (*list)[index];
    std::string why;
    auto entry = ParseDeviceEntry(device, &why);
    if (!entry) {
      TraceLog("device list: entry " + std::to_string(index) + " skipped: " + why, 1);
      continue;
    }
    if (!entry->Problems.empty())
      TraceLog("device list: " + entry->OrielID + " lacks or misreads " + JoinProblems(entry->Problems), 1);
    auto cameras = MakeDeviceCameras(*entry, salt);
    const bool multi = entry->IsMultiChannel();
    // Counts entries already finished: index 3 of 8 gives 37. The value stays below 100 throughout
    // the loop.
    const int percent = static_cast<int>(100 * index / count);
    QTreeWidgetItem* parent = nullptr;
    bool first = true;
    for (auto& nc : cameras) {
      if (cancel.load()) break;
      bool ok = RunOnUiThread([&] {
        // parent outlives the step, so later channels of a multi-channel device go under the row
        // made for its first one. A device with no usable channel gets no row at all.
        if (first) parent = m.mvRootItem;
        TZRCamera* cam = nc.Camera.get();
        // Has to come before the caption changes below, because AddNVRItem takes the device's name
        // from this camera's Caption.
        if (multi && first) parent = m.AddNVRItem(cam, device, m.mvRootItem);
        if (multi) cam->Caption = nc.ChannelName;
        // Runs before AppendCamera, so the own-worker limit is compared with the number of cameras
        // listed before this one: with a limit of 512, the 512th camera sees 511 and still gets a
        // worker.
        m.AddCameraItem(cam, parent, multi);
        m.AppendCamera(entry->OrielID, std::move(nc.Camera));
        m.Progress(percent);
      });
      if (!ok) return;
      first = false;
    }
    if (exporting) exportLines.push_back(DeviceExportLine(*entry));
  }
  // Leaves before the export, so a cancelled run does not replace the file with a partial list.
  if (cancel.load()) return;
  if (exporting) {
    std::string err;
    if (!WriteDeviceExport(m.Config().ProgramFolder / kDeviceExportFile, exportLines, &err))
      TraceLog("device list export failed: " + err, 1);
  }
  // Posted even when the export failed, as loading does not depend on that file.
  m.Post(kMsgBindAlarm);
}

// ---------------------------------------------------------------------------
// The status pass

TZRCamera* TUpdateNotPreConnectDeviceStatus::FindCamera(const std::string& id) const {
  // Returns the first match in load order, or null. It walks mvIDList, which belongs to the UI
  // thread, so it is called only from inside a synchronised step.
  for (const auto& e : FModel.mvIDList)
    if (!e.camera->IsPreConnect && e.key == id) return e.camera;
  return nullptr;
}

void TUpdateNotPreConnectDeviceStatus::Execute(const std::atomic<bool>& cancel) {
  TZRAccountModel& m = FModel;
  if (!FData.is_array()) TraceLog("device status: \"data\" is not an array", 1);
  // Data that is not an array counts as zero entries, and the closing message is still posted.
  const size_t count = FData.is_array() ? FData.size() : 0;
  for (size_t k = 0; k < count && !cancel.load(); ++k) {
    const TJson& el = FData[k];
    auto id = JsonText(el, "device_id");
    auto status = JsonInt(el, "status");
    if (id) {
      // A missing or unreadable status counts as offline, as does any value other than 1 or 3.
      const bool online = status && (*status == 1 || *status == 3);
      const int percent = static_cast<int>(100 * k / count);
      bool ok = RunOnUiThread([&] {
        TZRCamera* cam = FindCamera(*id);
        // Leaves only this step, not the loop: an identifier with no matching camera is passed
        // over and the next entry follows.
        if (!cam) return;
        cam->IsConnected = online;
        if (m.FHooks.UpdateItem) m.FHooks.UpdateItem(cam->TreeItem, cam);
        m.Progress(percent);
      });
      if (!ok) return;
    } else {
      TraceLog("device status: entry " + std::to_string(k) + " has no device_id", 1);
    }
    // A long list must not starve the UI thread.
    if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (cancel.load()) return;
  m.Post(kMsgDataLoadCompleted);
}

}  // namespace tessel
