// unitUI_private.h - what the side panel's source files share and nobody
// else needs.
#pragma once

#include <QString>

#include <string>

#include "unitBackendService.h"
#include "unitUI.h"

namespace tessel {

// The SIM-traffic and battery look-up service the panel asks when no hook
// is set.
struct TfrmUI::Backend {
  explicit Backend(BackendConfig config) : service(std::move(config)) {}
  TZRCameraBackendService service;
};

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tessel
