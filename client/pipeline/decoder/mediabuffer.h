// The tile's use of ZR_Util's media ring buffer: one ring of 2 MiB per tile
// with one reader, read with a capacity of 1 MiB that grows for a larger frame.
#pragma once

#include "zr_util.h"

// Size of a tile's ring's data area.
constexpr int MediaRingSize = 0x200000;
// The capacity a read starts with.
constexpr int MediaReadCapacity = 0x100000;
// Bytes of the codec name buffer a read fills.
constexpr int MediaCodecNameSize = 10;
