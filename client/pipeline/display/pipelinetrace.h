// The pipeline's way into the client's trace routine. The main window
// installs its routine at start; until then level 0 lines are dropped and
// the others go to standard error.
#pragma once

#include <string>

using TPipelineTraceProc = void (*)(const std::string& msg, int level);

// Installs the trace routine (nullptr restores the default).
void SetPipelineTrace(TPipelineTraceProc proc);
void PipelineTrace(const std::string& msg, int level);
