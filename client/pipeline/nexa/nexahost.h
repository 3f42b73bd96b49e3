// nexahost.h - what the camera workers read from and report to the rest of
// the client: the main window's and the side panel's states, the recorder
// look-ups, the audio output and the talk state.
//
// The main window fills NexaHost() at start-up, before any worker exists;
// a member left empty reads as off, 0 or "none", and a report to an empty
// member is dropped. Workers call the readers from their own threads and the
// reports that touch UI state on the UI thread.
#pragma once

#include <functional>
#include <string>

class TZRCamera;
class TZRNVR;

struct TNexaHost {
  // Main window: the wall mode (2 = 2 x 2 tiles) and the debug figures switch.
  std::function<int()> mvMode;
  std::function<int()> mvDebug;
  // Side panel menu items.
  std::function<bool()> miFullHD;
  std::function<bool()> miBatteryIPCWakeup;
  std::function<bool()> miUpdateOSD;
  // The listen button's tag is 1 / the broadcast talk window is visible.
  std::function<bool()> AudioListenOn;
  std::function<bool()> BroadcastTalkVisible;
  // The camera object's recorder flag.
  std::function<bool(TZRCamera*)> IsNVRCamera;
  // Recorder look-up by device identifier (null: none) and its cameras.
  std::function<TZRNVR*(const std::string& id)> GetNVR;
  std::function<int(TZRNVR*)> NVRCameraCount;
  std::function<void(TZRNVR*, int index, bool on)> SetAddtoNVR;
  std::function<void(TZRNVR*, int index, bool on)> SetConnectToNVR;
  // Runs on the UI thread.
  std::function<void(TZRNVR*)> UpdateNVRStatus;
  // Audio frames to play (data, size, codec name); called on SDK threads.
  std::function<void(const void*, int, const std::string&)> DecodeAudio;
  // Talk state (2 call up, 3 ended or failed) for a device; runs on the UI thread.
  std::function<void(int state, const std::string& id)> UpdateAudio;
};

TNexaHost& NexaHost();

// Readers that treat an empty member as off / 0 / none.
namespace nexahost {
int mvMode();
int mvDebug();
bool miFullHD();
bool miBatteryIPCWakeup();
bool miUpdateOSD();
bool AudioListenOn();
bool BroadcastTalkVisible();
bool IsNVRCamera(TZRCamera* camera);
}  // namespace nexahost
