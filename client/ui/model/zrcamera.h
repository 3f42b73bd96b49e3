// zrcamera.h - one camera channel of the account (TZRCamera) and one
// multi-channel device (TZRNVR).
//
// These are the objects the trees, the play groups, the wall tiles, the
// pop-up window and the camera workers all refer to. The loaders make them;
// the main window owns them for the life of the process.
//
// The fields are plain members: the UI thread writes them, and camera workers
// read the few they need (IsNVRCamera, Channel) after loading without a lock,
// since nothing changes those two once a camera is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TNexaCamera;
class QObject;

class TZRCamera {
 public:
  virtual ~TZRCamera() = default;

  std::string ID;        // device identifier; all channels of one device share it
  std::string Caption;   // name in the trees, tile title, pop-up caption
  std::string Verify;    // verification code handed to the worker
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
  QObject* TreeItem = nullptr;   // the camera's device-tree row (the side panel's)
  bool IsConnected = false;
  QObject* GroupItem = nullptr;  // its latest group-tree row
  uint32_t CameraID = 0;
  uint32_t Device_ID = 0;
  bool AddtoNVR = false;
  bool ConnectToNVR = false;
};

class TZRNVR : public TZRCamera {
 public:
  // The device's channels: key = CameraID in decimal, the camera not owned.
  std::vector<std::pair<std::string, TZRCamera*>> CameraList;
  int32_t RegisterChannelCount = 0;
  int32_t ServerChannelCount = 0;

  // Adds lcam under its CameraID unless a channel with that key is there.
  void AddCamera(TZRCamera* lcam);
};
