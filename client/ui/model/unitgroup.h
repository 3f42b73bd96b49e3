// unitgroup.h - a play group (TZRGroup) and the pieces of the private group
// file that describe one group.
//
// A play group is a named set of cameras the wall shows together, one camera
// per tile. The account's groups form a tree kept in the private group file,
// one JSON object whose "grouplist" holds the top-level groups:
//
//   { "groupid": 12, "name": "Hall", "haveuser": false, "user": "", "pwd": "",
//     "canmodify": false,
//     "cameralist": [ { "orielid": "...", "channel": 0, "name": "..." }, ... ],
//     "grouplist": [ nested groups of the same form, to any depth ] }
//
// "channel" counts from 0 in the file and from 1 on the camera objects. The
// tree itself (reading the file, the cloud group list, the automatic groups of
// online cameras) is built by TZRAccountModel.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jsonread.h"
#include "zrcamera.h"

class QTreeWidgetItem;

// Finds a camera of the account by identifier and 1-based channel.
using TCameraLookup = std::function<TZRCamera*(const std::string& id, int64_t channel)>;

class TZRGroup {
 public:
  TZRGroup() = default;
  ~TZRGroup() = default;  // the cameras are not the group's
  TZRGroup(const TZRGroup&) = delete;
  TZRGroup& operator=(const TZRGroup&) = delete;

  // The cameras in tile order: key = the camera's Caption; not owned.
  std::vector<std::pair<std::string, TZRCamera*>> CameraList;
  int32_t LoopTime = 0;  // seconds the group stays on the wall in a rotation
  std::string GroupName;
  QTreeWidgetItem* TreeItem = nullptr;  // the group's row in the group tree
  bool PlayGroup = false;               // played alone through its row's play button
  int32_t GroupID = 0;                  // "groupid" from the file; -1 for automatic groups

  // Tiles per side when the group is on the wall (1 to 8).
  int32_t ScreenMode() const { return FScreenMode; }

  // Held while the group's name, cameras or tiles per side change (on the UI
  // thread) and while another thread reads them: the group rotation reads a
  // group on its own thread while the group manager may edit it. The UI
  // thread's own reads need no lock.
  std::mutex& EditLock() const { return FEditLock; }

  // Reads the group's cameras from a group object. Without "cameralist"
  // nothing changes. Entries whose camera is not in the account (or that are
  // malformed) are left out of CameraList but still count for ScreenMode.
  // Takes the edit lock.
  void SetGroup(const tessel::TJson& json, const TCameraLookup& getCamera);
  // Appends cam under its Caption; ScreenMode stays. Takes the edit lock.
  void AddCamera(TZRCamera* cam);

  // The handler of the play button in the group's row (the rotation is the
  // main window's; it sets the handler).
  std::function<void(TZRGroup&)> PlayClickHandler;
  void OnVideoPlayClick() {
    if (PlayClickHandler) PlayClickHandler(*this);
  }

 private:
  friend class TZRGroupAccess;
  int32_t FScreenMode = 4;
  mutable std::mutex FEditLock;
};

// Sets the tiles per side of an automatic group (the current wall's layout).
class TZRGroupAccess {
 public:
  static void SetScreenMode(TZRGroup& g, int32_t mode) {
    std::lock_guard lock(g.FEditLock);
    g.FScreenMode = mode;
  }
};

namespace tessel {

// Tiles per side for a group of n file entries: 1, 2 to 4, 5 to 9, 10 to 16,
// 17 to 25 and 26 to 64 entries give 1 to 6; 0 or more than 64 give 0 (keep
// what the group has).
int32_t GroupScreenModeFor(size_t n);

// A camera entry of "cameralist" as a group converted from the cloud list
// writes it: "orielid", "channel" (from 0), "name".
TJson GroupCameraEntry(const TZRCamera& cam);

// The group object a group converted from the cloud list writes: "groupid"
// (the cloud's value as given), "name", "haveuser" false, "user" and "pwd"
// empty, "canmodify" false, "cameralist" from the group's cameras.
TJson CloudGroupObject(const TJson& groupIdValue, const TZRGroup& group);

}  // namespace tessel
