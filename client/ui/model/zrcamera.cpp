#include "zrcamera.h"

#include <algorithm>

void TZRNVR::AddCamera(TZRCamera* lcam) {
  if (!lcam) return;
  const std::string key = std::to_string(lcam->CameraID);
  const bool known = std::any_of(CameraList.begin(), CameraList.end(),
                                 [&](const auto& entry) { return entry.first == key; });
  if (!known) CameraList.emplace_back(key, lcam);
}
