// What the ring buffer's tests look at inside a ring; not exported.
#pragma once

#include <cstdint>

#include "zr_util.h"

namespace zr {

// How many times a write has gone to sleep until a reader released a frame
// among the bytes it was about to overwrite: a test waits on it to know that
// a write is held off.
int64_t MediaBufferWriterSleeps(MediaBuffer* mb);

}  // namespace zr
