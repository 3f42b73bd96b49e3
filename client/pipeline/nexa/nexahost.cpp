/*
 * Keeps the one table of hooks that the camera workers share and reads it so that an unset hook
 * gives a plain default.
 */
#include "nexahost.h"

TNexaHost& NexaHost() {
  static TNexaHost host;
  return host;
}

namespace nexahost {
namespace {
template <class F, class... A>
auto Read(const F& f, A&&... a) -> decltype(f(std::forward<A>(a)...)) {
  // Value-initialises the hook's own return type, so an unset int hook reads 0 and a bool hook
  // false.
  if (!f) return {};
  return f(std::forward<A>(a)...);
}
}  // namespace

int mvMode() { return Read(NexaHost().mvMode); }
int mvDebug() { return Read(NexaHost().mvDebug); }
bool miFullHD() { return Read(NexaHost().miFullHD); }
bool miBatteryIPCWakeup() { return Read(NexaHost().miBatteryIPCWakeup); }
bool miUpdateOSD() { return Read(NexaHost().miUpdateOSD); }
bool AudioListenOn() { return Read(NexaHost().AudioListenOn); }
bool BroadcastTalkVisible() { return Read(NexaHost().BroadcastTalkVisible); }
bool IsNVRCamera(TZRCamera* camera) { return camera != nullptr && Read(NexaHost().IsNVRCamera, camera); }
}  // namespace nexahost
