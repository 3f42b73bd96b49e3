// Load-time set-up of ZR_Util: the global logger first, then the crash-dump
// handler (both are namespace-scope objects of this one file, so they are
// built in this order).

#include "crash_dump.h"
#include "zr_util.h"

namespace {

M_LOG_LIB g_log;

struct CrashDumpInstaller {
  CrashDumpInstaller() { zr::InstallCrashDump(); }
} g_crashDumpInstaller;

}  // namespace

ZR_UTIL_API M_LOG_LIB GetLog() { return g_log; }

ZR_UTIL_API int InstallThreadCrashStack(void) { return zr::InstallThreadCrashStack(); }
