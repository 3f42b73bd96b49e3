/*
 * Routes trace lines through one atomically swapped routine pointer shared by all callers.
 */
#include "pipelinetrace.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<TPipelineTraceProc> g_trace{nullptr};
}

void SetPipelineTrace(TPipelineTraceProc proc) { g_trace.store(proc); }

void PipelineTrace(const std::string& msg, int level) {
  // Loaded once, so a concurrent reset to nullptr cannot fall between test and call.
  if (TPipelineTraceProc proc = g_trace.load()) {
    proc(msg, level);
    return;
  }
  if (level >= 1) std::fprintf(stderr, "%s\n", msg.c_str());
}
