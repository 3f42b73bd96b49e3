/*
 * Fills a play group from a group object of the file and writes groups back in the same form.
 * Reading resolves each entry to a camera through the caller's lookup, then swaps the list in
 * under the edit lock; writing turns the camera list into entries again. Channels shift by one on
 * the way in and back on the way out.
 */
#include "unitgroup.h"

void TZRGroup::SetGroup(const tessel::TJson& json, const TCameraLookup& getCamera) {
  if (!json.is_object()) return;
  auto it = json.find("cameralist");
  if (it == json.end()) return;
  // Looked up before the lock is taken: a reader waits only for the swap.
  std::vector<std::pair<std::string, TZRCamera*>> cameras;
  if (it->is_array()) {
    for (const auto& entry : *it) {
      auto id = tessel::JsonText(entry, "orielid");
      auto channel = tessel::JsonInt(entry, "channel");
      // The upper bound keeps channel + 1 within 32 bits.
      if (!id || !channel || *channel < 0 || *channel >= INT32_MAX) continue;
      TZRCamera* cam = getCamera ? getCamera(*id, *channel + 1) : nullptr;
      if (cam) cameras.emplace_back(cam->Caption, cam);
    }
  }
  std::lock_guard lock(FEditLock);
  CameraList = std::move(cameras);
  if (!it->is_array()) return;
  // Counts the file's entries, not the cameras found: five entries with two known cameras still
  // give 3 tiles per side.
  const int32_t mode = tessel::GroupScreenModeFor(it->size());
  if (mode > 0) FScreenMode = mode;
}

void TZRGroup::AddCamera(TZRCamera* cam) {
  if (!cam) return;
  std::lock_guard lock(FEditLock);
  CameraList.emplace_back(cam->Caption, cam);
}

namespace tessel {

int32_t GroupScreenModeFor(size_t n) {
  if (n == 0 || n > 64) return 0;
  if (n == 1) return 1;
  if (n <= 4) return 2;
  if (n <= 9) return 3;
  if (n <= 16) return 4;
  if (n <= 25) return 5;
  return 6;
}

TJson GroupCameraEntry(const TZRCamera& cam) {
  TJson e = TJson::object();
  e["orielid"] = cam.ID;
  e["channel"] = cam.Channel - 1;
  e["name"] = cam.Caption;
  return e;
}

TJson CloudGroupObject(const TJson& groupIdValue, const TZRGroup& group) {
  TJson g = TJson::object();
  g["groupid"] = groupIdValue;
  g["name"] = group.GroupName;
  g["haveuser"] = false;
  g["user"] = "";
  g["pwd"] = "";
  g["canmodify"] = false;
  TJson cams = TJson::array();
  for (const auto& [key, cam] : group.CameraList) cams.push_back(GroupCameraEntry(*cam));
  g["cameralist"] = std::move(cams);
  return g;
}

}  // namespace tessel
