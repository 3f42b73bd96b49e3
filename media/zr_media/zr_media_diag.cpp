// The library's diagnostics: every line ZR_Media prints goes through Diag.
// By default it goes to standard output, flushed at once, as it always has;
// the host may take the lines over or silence them (ZR_Media_set_diag).
#define ZR_MEDIA_BUILDING
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "zr_media.h"
#include "zr_media_internal.h"

namespace {

std::mutex g_lock;
ZR_Media_diag_fn g_fn = nullptr;
void* g_arg = nullptr;

}  // namespace

extern "C" void ZR_Media_set_diag(ZR_Media_diag_fn fn, void* arg) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fn = fn;
  g_arg = arg;
}

namespace zr_media {

void Diag(const char* format, ...) {
  ZR_Media_diag_fn fn;
  void* arg;
  {
    std::lock_guard<std::mutex> g(g_lock);
    fn = g_fn;
    arg = g_arg;
  }
  va_list args;
  va_start(args, format);
  if (!fn) {
    std::vprintf(format, args);
    std::fflush(stdout);
  } else {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    fn(text, arg);
  }
  va_end(args);
}

}  // namespace zr_media
