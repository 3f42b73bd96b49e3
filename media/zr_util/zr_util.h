// ZR_Util: the media ring buffer (one writer, up to 16 readers), the
// millisecond clock and the process logger. Loading the library also installs
// the crash-dump handler.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define ZR_UTIL_API __declspec(dllexport)
#else
#define ZR_UTIL_API __attribute__((visibility("default")))
#endif

#define MB_MAX_READERS 16
#define MB_FRAME_MAGIC 0xFFEFFACEu
#define MB_FRAME_HEADER_SIZE 56

// Results of the ring-buffer calls.
#define MB_OK 0
#define MB_INVALID_HANDLE (-1)
#define MB_NO_DATA (-2)           // nothing to read (also: unlockRead without a held read)
#define MB_BUFFER_TOO_SMALL (-3)  // the caller's capacity is below the frame's padded length
#define MB_INVALID_READER (-4)    // reader index outside 0..15
#define MB_INVALID_FRAME (-5)     // negative length, or header plus payload larger than the ring

#ifdef __cplusplus
extern "C" {
#endif

// Opaque ring-buffer handle.
typedef struct MediaBuffer MediaBuffer;

// Creates a ring with a data area of `size` bytes; null when out of memory.
ZR_UTIL_API MediaBuffer* InitMediaBuffer(int size);

// Appends one frame, overwriting the oldest data when needed; never waits for
// readers to catch up, only for a reader that still holds (between its read
// and unlockRead) a frame among the bytes about to be overwritten. The codec
// name keeps at most 5 characters.
ZR_UTIL_API int WrtieBuffer(MediaBuffer* mb, const void* data, int length, int frameType, uint64_t timestamp, int extra,
                            const char* codec, int width, int height, int channel);

// Reads the reader's next frame. On MB_OK *data points into the ring, *length
// is the payload length and the frame stays held (the writer does not
// overwrite it) until unlockRead. `*length`
// is the capacity on entry. `codec` needs room for 6 bytes. Out pointers other
// than data and length may be null.
ZR_UTIL_API int ReadBuffer(MediaBuffer* mb, unsigned char** data, int* length, int* frameType, uint64_t* timestamp,
                           int* extra, int readerIndex, char* codec, int* width, int* height, int* channel);

// Releases the frame held since this reader's successful ReadBuffer.
ZR_UTIL_API int unlockRead(MediaBuffer* mb, int readerIndex);

// Registers a reader; its first read starts at the newest key frame. -1 when
// all 16 slots are taken or the handle is null.
ZR_UTIL_API int GetReadIndex(MediaBuffer* mb);
ZR_UTIL_API void ReleaseReader(MediaBuffer* mb, int readerIndex);

// Empties the ring; registered readers stay registered.
ZR_UTIL_API void ResetMediaBuffer(MediaBuffer* mb);
ZR_UTIL_API void ReleaseBuffer(MediaBuffer* mb);

// Frames read by a reader whose timestamp is not 0.
ZR_UTIL_API int GetReadCount(MediaBuffer* mb, int readerIndex);
// Frames written whose frame type is not 0.
ZR_UTIL_API int GetWriteCount(MediaBuffer* mb);
// Bytes of the data area written at least once so far: the memory the ring
// has touched, which grows to the ring's size over its first lap (a reset
// does not shrink it). 0 for a null handle.
ZR_UTIL_API int GetTouchedSize(MediaBuffer* mb);
// Frames a reader never got because the writer overwrote them before it read
// them (counted when it resumes at the newest key frame; a new reader's skip
// to its first key frame is not a loss). Restarts at 0 with the ring's reset;
// 0 for a null handle or an index outside 0..15.
ZR_UTIL_API int GetLostCount(MediaBuffer* mb, int readerIndex);
// Frames written after the reader's last frame that it has neither read nor
// counted as lost yet (all frames written, while it has read nothing since it
// registered). 0 for a null handle or an index outside 0..15.
ZR_UTIL_API int GetUnreadCount(MediaBuffer* mb, int readerIndex);
// Averages since the first write; 0 during the first second, -1 for a null handle.
ZR_UTIL_API int GetCurrentFPS(MediaBuffer* mb);
ZR_UTIL_API int GetCurrentBitrate(MediaBuffer* mb);

// Milliseconds since the first reading in the process (which reads 0);
// wraps in 32 bits. Only differences are meaningful.
ZR_UTIL_API int clock_ms(void);

// Gives the calling thread a signal stack of its own for the crash dump, so
// that a stack overflow on it is written to the dump like any other fault
// (a fault handler cannot run on a stack that has overflowed). The thread
// that loaded the library has one already; every thread the program starts
// calls this first thing. Once per thread is enough (later calls do nothing);
// the stack is freed when the thread ends. 0 when the thread has its stack.
ZR_UTIL_API int InstallThreadCrashStack(void);

#ifdef __cplusplus
}

#include "m_log_lib.h"

// A copy of the library's global logger (sharing it).
ZR_UTIL_API M_LOG_LIB GetLog();
#endif
