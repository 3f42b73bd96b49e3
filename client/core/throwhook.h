// throwhook.h - the stack of the last throw on the calling thread, as
// recorded by the C++ run-time's throw entry, which throwhook.cpp takes over
// while it is linked in (stacktrace.h reads it; nothing else should).
#pragma once

namespace tessel {

// The raw frames of the last throw on this thread, the thrower's first;
// count is 0 when nothing was thrown.
void* const* ThrowFrames(int& count);

}  // namespace tessel
