#include "zrcamera.h"

#include <algorithm>

void TZRNVR::AddCamera(TZRCamera* lcam) {
  if (lcam) AddCamera(lcam, std::to_string(lcam->CameraID));
}

void TZRNVR::AddCamera(TZRCamera* lcam, const std::string& key) {
  if (!lcam) return;
  // A camera already listed (under any key) is not listed twice either.
  const bool known = std::any_of(CameraList.begin(), CameraList.end(),
                                 [&](const auto& entry) { return entry.first == key || entry.second == lcam; });
  if (!known) CameraList.emplace_back(key, lcam);
}
