// Answers to the JSON set-up messages a device receives.
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace devsim {

struct FaceEntry {
  std::string feature;
  std::string description;
  std::string type;
};

// What set-up messages change on a device.
struct SetupState {
  std::string title;
  std::vector<FaceEntry> faces;
};

// The device's reply to one request; the request's password is checked
// against the device's.
std::string answerSetup(const std::string &request, const DeviceConfig &device, SetupState &state);

std::string base64(const std::string &in);

// Record-day masks of one channel between two wall-clock times (local date
// and time counted as seconds since 1970 without zone conversion):
// "yyyy-mm-0xMMMMMMMM", bit 0 being the first of the month.
std::vector<std::string> recordDayMasks(const DeviceConfig &device, int channel, int64_t begin, int64_t end);

}  // namespace devsim
