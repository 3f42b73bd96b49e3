// zrcamera.h - one camera channel of the account (TZRCamera) and one
// multi-channel device (TZRNVR).
//
// These are the objects the device tree, the group tree, the play groups, the
// wall tiles, the pop-up window and the camera workers refer to. The loaders
// make them and the account model owns them for the life of the process.
//
// Fields are plain members written on the UI thread; camera workers read
// IsNVRCamera and Channel from their own threads, which nothing changes once a
// camera is loaded. Tree rows are the side panel's QTreeWidgetItem objects,
// held here but not owned.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QTreeWidgetItem;
class TNexaCamera;

class TZRCamera {
 public:
  virtual ~TZRCamera() = default;

  std::string ID;        // device identifier; all channels of one device share it
  std::string Caption;   // name in the trees, tile title, pop-up caption
  std::string Verify;    // verification code handed to the worker (loaders leave it empty)
  int32_t Channel = 0;   // channel on the device, counted from 1
  std::string Password;  // device password handed to the worker
  // The worker the camera is reached through: its own when pre-connected,
  // else the pooled or pop-up worker it borrowed; null when it has none.
  TNexaCamera* Device = nullptr;
  bool IsBatteryIPC = false;
  bool Is4GIPC = false;
  bool ShowStatus = false;
  std::string StatusTxt;
  bool IsWifiIPC = false;
  bool IsNVRCamera = false;
  bool IsPreConnect = false;
  QTreeWidgetItem* TreeItem = nullptr;  // the camera's device-tree row
  bool IsConnected = false;
  QTreeWidgetItem* GroupItem = nullptr;  // its latest group-tree row
  uint32_t CameraID = 0;                 // the cloud's number of the channel
  uint32_t Device_ID = 0;                // the cloud's number of the device
  // Set by the recorder's worker thread (through its host), read by the UI.
  std::atomic<bool> AddtoNVR = false;      // the channel is registered on its recorder
  std::atomic<bool> ConnectToNVR = false;  // the recorder reports the channel's camera online

  // The handler of the play button in the camera's device-tree row; the
  // placing logic belongs to the main window, which sets it.
  std::function<void(TZRCamera&)> PlayClickHandler;
  void OnVideoPlayClick() {
    if (PlayClickHandler) PlayClickHandler(*this);
  }
};

class TZRNVR : public TZRCamera {
 public:
  // The device's channels: key = CameraID in decimal; cameras not owned.
  std::vector<std::pair<std::string, TZRCamera*>> CameraList;
  int32_t RegisterChannelCount = 0;  // channel count the device registered
  int32_t ServerChannelCount = 0;    // channel count the cloud lists

  // Adds lcam under its CameraID unless a channel with that key (or lcam
  // itself) is listed already; the first one stays.
  void AddCamera(TZRCamera* lcam);
  // The same under a key of the caller's (for channels without a cloud
  // number, which would all share CameraID 0).
  void AddCamera(TZRCamera* lcam, const std::string& key);
};
