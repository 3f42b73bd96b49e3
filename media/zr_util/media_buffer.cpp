// The media ring buffer: frames behind a fixed 56-byte header in one byte
// area, one writer that never waits for readers to catch up, up to 16 readers.
//
// Invariants kept under the lock:
// - a reader whose resync flag is clear sits either on the write position
//   (it has read everything) or on the intact header of its next unread frame;
// - a reader whose unread data a write overwrites, or who would otherwise end
//   up on the write position with a whole lap unread, gets its resync flag
//   and resumes at the newest key frame;
// - when the writer wraps to offset 0 it clears the magic at the abandoned
//   position, and a reader that had read everything is moved to offset 0 (the
//   new frame may cover the old position); a reader that reaches the
//   abandoned tail later finds no intact header there and goes on at 0.
// Every header is validated (magic, lengths, stored next offset) before it is
// used, and the resync walk stops before it reaches data older than a lap.
//
// The lock guards only the positions and flags, never a copy. A write
// reserves the bytes it is about to overwrite (under the lock), waits only
// while a reader still holds a frame inside them, copies the frame in without
// the lock, and then publishes it. A read hands out its frame and releases the
// lock at once; the frame stays reserved for the reader until unlockRead. So
// readers copy in parallel with each other and with the writer, and the
// writer never waits for a reader whose frame it is not about to overwrite.
// Readers never look at reserved bytes: those of a write in progress are not
// a frame yet, and a reader's frame is never overwritten while it holds it.
//
// Every frame written gets the next frame number, and each reader keeps the
// number of the frame it read last; the resync walk counts its steps back
// from the newest frame, so the frames a lapped reader skips are counted
// exactly.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "media_buffer_probe.h"
#include "ms_clock.h"
#include "zr_util.h"

namespace {

constexpr int32_t kHeaderSize = MB_FRAME_HEADER_SIZE;
constexpr int32_t kKeyFrame = 1;

// Header field offsets.
constexpr int kMagicAt = 0;
constexpr int kTypeAt = 4;
constexpr int kPaddedAt = 8;
constexpr int kLengthAt = 12;
constexpr int kTimestampAt = 16;
constexpr int kExtraAt = 24;
constexpr int kCodecAt = 28;
constexpr int kCodecField = 8;
constexpr int kCodecMax = 5;
constexpr int kWidthAt = 36;
constexpr int kHeightAt = 40;
constexpr int kChannelAt = 44;
constexpr int kPrevAt = 48;
constexpr int kNextAt = 52;

std::atomic<int (*)()> g_clock{nullptr};

uint64_t ClockNow() {
  int (*clock)() = g_clock.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(clock != nullptr ? clock() : clock_ms());
}

// Header fields are stored little-endian whatever the host order is.
void Put32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
void Put64(unsigned char* at, uint64_t v) {
  Put32(at, static_cast<uint32_t>(v));
  Put32(at + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t Get64(const unsigned char* at) { return Get32(at) | (static_cast<uint64_t>(Get32(at + 4)) << 32); }
int32_t GetInt(const unsigned char* at) { return static_cast<int32_t>(Get32(at)); }

int32_t Padded(int32_t length) { return (length + 3) & ~3; }

bool ValidReader(int index) { return index >= 0 && index < MB_MAX_READERS; }

// A range of offsets in the data area, [from, to); empty when from >= to.
struct Span {
  int32_t from = 0;
  int32_t to = 0;
  bool Empty() const { return from >= to; }
  bool Overlaps(int32_t f, int32_t t) const { return !Empty() && f < to && from < t; }
};

// A span in one word, so that a reader can let go of its frame without the lock.
class AtomicSpan {
 public:
  Span Load() const { return Unpack(word_.load()); }
  void Store(Span s) { word_.store(Pack(s)); }
  Span Exchange(Span s) { return Unpack(word_.exchange(Pack(s))); }

 private:
  static uint64_t Pack(Span s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s.from)) << 32) | static_cast<uint32_t>(s.to);
  }
  static Span Unpack(uint64_t w) {
    return {static_cast<int32_t>(static_cast<uint32_t>(w >> 32)), static_cast<int32_t>(static_cast<uint32_t>(w))};
  }
  std::atomic<uint64_t> word_{0};
};

// Frame number of a reader that has read nothing since it registered: its
// first read skips to the newest key frame and nothing counts as lost.
constexpr int64_t kFreshReader = -2;

}  // namespace

struct MediaBuffer {
  std::atomic<int32_t> readPos[MB_MAX_READERS];
  std::atomic<int32_t> writePos;
  int32_t newest;  // offset of the newest header; -1 while the ring is empty
  std::atomic<int32_t> readCount[MB_MAX_READERS];
  std::atomic<int32_t> writeCount;
  unsigned char* data;
  int32_t size;
  std::atomic<int32_t> resync[MB_MAX_READERS];
  std::atomic<int32_t> inUse[MB_MAX_READERS];
  std::atomic<int32_t> fps;
  std::atomic<int32_t> bitrate;
  std::atomic<uint64_t> statsStarted;
  std::atomic<uint64_t> firstWrite;
  std::atomic<int64_t> totalBytes;  // 64 bits: a long stream passes 2 GiB
  std::atomic<int32_t> reach;       // bytes of the data area written at least once (a reset keeps it)

  // The rest is guarded by the lock, except for the lost counts (read
  // without it) and the held frames and the writer's waiting flag (which
  // unlockRead uses without it).
  int64_t frames;                    // frames written; the next frame's number
  int64_t lastRead[MB_MAX_READERS];  // number of the reader's last frame, or kFreshReader
  bool lapped[MB_MAX_READERS];       // the pending resync follows an overwrite
  std::atomic<int64_t> lost[MB_MAX_READERS];
  AtomicSpan held[MB_MAX_READERS];    // the frame a reader holds between a read and its unlockRead
  Span writing[2];                    // a write in progress: the new frame, the abandoned tail's marker
  std::atomic<bool> writerWaits;      // a write waits for a held frame to be released
  std::atomic<int64_t> writerSleeps;  // times a write went to sleep for a held frame
  std::mutex lock;
  std::condition_variable released;
  // One write, reset or release at a time (the system has one writer per
  // ring; this keeps a reset from landing in the middle of a write).
  std::mutex writer;

  // Everything but the data area, its size, the in-use flags, the held
  // frames (their readers still release them) and the locks.
  void Clear() {
    for (int i = 0; i < MB_MAX_READERS; ++i) {
      readPos[i] = 0;
      readCount[i] = 0;
      resync[i] = 0;
      lastRead[i] = -1;
      lapped[i] = false;
      lost[i] = 0;
    }
    writePos = 0;
    newest = -1;
    writeCount = 0;
    fps = 0;
    bitrate = 0;
    statsStarted = 0;
    firstWrite = 0;
    totalBytes = 0;
    frames = 0;
  }

  // Some of the bytes [from, to) are being written.
  bool BeingWritten(int32_t from, int32_t to) const {
    return writing[0].Overlaps(from, to) || writing[1].Overlaps(from, to);
  }
  // Some reader holds a frame among the bytes of `span`.
  bool Held(Span span) const {
    for (const AtomicSpan& h : held)
      if (h.Load().Overlaps(span.from, span.to)) return true;
    return false;
  }

  // Under the lock: waits until no reader holds a frame among the bytes
  // of `a` and `b`. The flag is raised before the held frames are looked
  // at, and unlockRead clears its frame before it looks at the flag, so
  // one of the two always sees the other.
  void WaitUntilReleased(std::unique_lock<std::mutex>& guard, Span a, Span b) {
    for (;;) {
      writerWaits = true;
      if (!Held(a) && !Held(b)) break;
      ++writerSleeps;
      released.wait(guard);
    }
    writerWaits = false;
  }

  // An intact header lies at `at`: it fits, is not being written, carries
  // the magic, its lengths agree, its payload fits and is not being written,
  // and its stored next offset follows from them.
  bool Intact(int32_t at) const {
    if (at < 0 || (at & 3) != 0 || at > size - kHeaderSize) return false;
    if (BeingWritten(at, at + kHeaderSize)) return false;
    const unsigned char* h = data + at;
    if (Get32(h + kMagicAt) != MB_FRAME_MAGIC) return false;
    const int32_t length = GetInt(h + kLengthAt);
    const int32_t padded = GetInt(h + kPaddedAt);
    if (length < 0 || length > size || padded != Padded(length)) return false;
    if (padded > size - kHeaderSize - at) return false;
    if (BeingWritten(at, at + kHeaderSize + padded)) return false;
    return GetInt(h + kNextAt) == at + kHeaderSize + padded;
  }

  // Walks back from the newest frame to the newest key frame; -1 when none
  // is left intact. The distance walked back from the write position may not
  // exceed the ring's size: anything further back has been overwritten.
  // `*back` is the number of frames between the key frame and the newest.
  int32_t NewestKeyFrame(int64_t* back) const {
    int32_t cur = newest;
    if (!Intact(cur)) return -1;
    int64_t span = static_cast<int64_t>(writePos.load()) - cur;
    if (span <= 0) return -1;
    for (int32_t steps = 0; steps < size / kHeaderSize; ++steps) {
      const unsigned char* h = data + cur;
      if (GetInt(h + kTypeAt) == kKeyFrame) {
        *back = steps;
        return cur;
      }
      const int32_t prev = GetInt(h + kPrevAt);
      if (prev < 0 || prev == cur || !Intact(prev)) return -1;
      const int32_t prevNext = GetInt(data + prev + kNextAt);
      if (cur != 0) {
        if (prevNext != cur) return -1;
        span += cur - prev;
      } else {
        // The frame at 0 wrapped: it must not have fitted behind the older one.
        if (static_cast<int64_t>(prevNext) + kHeaderSize + GetInt(h + kPaddedAt) <= size) return -1;
        span += size - prev;
      }
      if (span > size) return -1;
      cur = prev;
    }
    return -1;
  }

  // Reader i resumes at the newest key frame; false when there is none.
  // Frames it skips count as lost when an overwrite made it resume.
  bool Resync(int i) {
    int64_t back = 0;
    const int32_t key = NewestKeyFrame(&back);
    if (key < 0) return false;
    const int64_t keyNumber = frames - 1 - back;
    if (lapped[i] && lastRead[i] != kFreshReader && keyNumber > lastRead[i] + 1)
      lost[i].fetch_add(keyNumber - lastRead[i] - 1);
    lastRead[i] = keyNumber - 1;
    lapped[i] = false;
    readPos[i] = key;
    resync[i] = 0;
    return true;
  }
};

extern "C" {

ZR_UTIL_API MediaBuffer* InitMediaBuffer(int size) {
  if (size < 0) return nullptr;
  auto* mb = new (std::nothrow) MediaBuffer();
  if (mb == nullptr) return nullptr;
  mb->data = new (std::nothrow) unsigned char[size > 0 ? size : 1];
  if (mb->data == nullptr) {
    delete mb;
    return nullptr;
  }
  mb->size = size;
  for (auto& flag : mb->inUse) flag = 0;
  mb->writerWaits = false;
  mb->writerSleeps = 0;
  mb->Clear();
  return mb;
}

ZR_UTIL_API int WrtieBuffer(MediaBuffer* mb, const void* payload, int length, int frameType, uint64_t timestamp,
                            int extra, const char* codec, int width, int height, int channel) {
  if (mb == nullptr) {
    std::printf("WrtieBuffer MB_INVALID_HANDLE \n");
    return MB_INVALID_HANDLE;
  }
  // Refused before anything is touched: a frame that can never fit, or a
  // length that cannot be a length.
  if (length < 0 || (length > 0 && payload == nullptr) || static_cast<int64_t>(kHeaderSize) + Padded(length) > mb->size)
    return MB_INVALID_FRAME;
  const int32_t padded = Padded(length);

  std::lock_guard<std::mutex> oneWriter(mb->writer);
  int32_t p = 0, at = 0, end = 0, prev = 0;
  bool wrap = false;
  {
    std::unique_lock<std::mutex> guard(mb->lock);
    if (mb->firstWrite.load() == 0) mb->firstWrite = ClockNow();

    p = mb->writePos.load();
    wrap = static_cast<int64_t>(p) + kHeaderSize + padded > mb->size;
    at = wrap ? 0 : p;
    end = at + kHeaderSize + padded;
    prev = mb->newest;
    for (int i = 0; i < MB_MAX_READERS; ++i) {
      const int32_t r = mb->readPos[i].load();
      if (wrap && r == p) continue;  // had read everything: moved to this frame once it is written
      if (wrap ? (r > p || r <= end) : (r > p && r <= end)) {
        mb->resync[i] = 1;  // unread data overwritten (or a whole lap behind)
        mb->lapped[i] = true;
      }
    }
    // Reserve the bytes about to be overwritten, then wait until no
    // reader holds a frame among them. No reader takes a new one there.
    mb->writing[0] = {at, end};
    mb->writing[1] = wrap && p <= mb->size - 4 ? Span{p, p + 4} : Span{};
    mb->WaitUntilReleased(guard, mb->writing[0], mb->writing[1]);
  }

  // Mark the abandoned tail so that a reader arriving there never takes
  // a header left from an earlier lap for the next frame.
  if (!mb->writing[1].Empty()) Put32(mb->data + p, 0);
  unsigned char* h = mb->data + at;
  Put32(h + kMagicAt, MB_FRAME_MAGIC);
  Put32(h + kTypeAt, static_cast<uint32_t>(frameType));
  Put32(h + kPaddedAt, static_cast<uint32_t>(padded));
  Put32(h + kLengthAt, static_cast<uint32_t>(length));
  Put64(h + kTimestampAt, timestamp);
  Put32(h + kExtraAt, static_cast<uint32_t>(extra));
  std::memset(h + kCodecAt, 0, kCodecField);
  if (codec != nullptr) std::memcpy(h + kCodecAt, codec, strnlen(codec, kCodecMax));
  Put32(h + kWidthAt, static_cast<uint32_t>(width));
  Put32(h + kHeightAt, static_cast<uint32_t>(height));
  Put32(h + kChannelAt, static_cast<uint32_t>(channel));
  Put32(h + kPrevAt, static_cast<uint32_t>(prev));
  Put32(h + kNextAt, static_cast<uint32_t>(end));
  if (length > 0) std::memcpy(h + kHeaderSize, payload, static_cast<size_t>(length));

  {
    std::lock_guard<std::mutex> guard(mb->lock);
    mb->writing[0] = {};
    mb->writing[1] = {};
    mb->newest = at;
    ++mb->frames;
    if (frameType != 0) mb->writeCount.fetch_add(1);
    mb->totalBytes.fetch_add(padded);
    mb->writePos = end;
    if (end > mb->reach.load()) mb->reach = end;
    if (wrap)
      for (auto& r : mb->readPos)
        if (r.load() == p) r = 0;
  }

  // Statistics: averages since the first write, from the second second on.
  if (mb->statsStarted.load() == 0) {
    mb->statsStarted = ClockNow();
    return MB_OK;
  }
  const uint32_t elapsed = static_cast<uint32_t>(ClockNow() - mb->firstWrite.load());
  if (elapsed > 1000) {
    const float seconds = static_cast<float>(elapsed) / 1000.0f;
    mb->fps = static_cast<int32_t>(static_cast<float>(mb->writeCount.load()) / seconds);
    mb->bitrate = static_cast<int32_t>(static_cast<float>(mb->totalBytes.load()) / seconds);
  }
  return MB_OK;
}

ZR_UTIL_API int ReadBuffer(MediaBuffer* mb, unsigned char** payload, int* length, int* frameType, uint64_t* timestamp,
                           int* extra, int readerIndex, char* codec, int* width, int* height, int* channel) {
  if (mb == nullptr) return MB_INVALID_HANDLE;
  if (!ValidReader(readerIndex)) return MB_INVALID_READER;
  const int i = readerIndex;
  if (mb->resync[i].load() == 0 && mb->readPos[i].load() == mb->writePos.load()) return MB_NO_DATA;

  std::lock_guard<std::mutex> guard(mb->lock);
  int32_t at = -1;
  for (int attempt = 0; attempt < 3 && at < 0; ++attempt) {
    // No key frame yet: the flag stays for the next read.
    if (mb->resync[i].load() != 0 && !mb->Resync(i)) break;
    const int32_t pos = mb->readPos[i].load();
    if (pos == mb->writePos.load() || mb->BeingWritten(pos, pos + kHeaderSize)) break;
    if (mb->Intact(pos)) {
      at = pos;
    } else if (pos != 0) {
      mb->readPos[i] = 0;  // the abandoned tail: the writer went on at offset 0
    } else {
      mb->resync[i] = 1;  // nothing intact at 0 either: resume at the newest key frame
      mb->lapped[i] = true;
    }
  }
  if (at < 0) return MB_NO_DATA;

  const unsigned char* h = mb->data + at;
  const int32_t padded = GetInt(h + kPaddedAt);
  if (length == nullptr || *length < padded) return MB_BUFFER_TOO_SMALL;
  const uint64_t stamp = Get64(h + kTimestampAt);
  *length = GetInt(h + kLengthAt);
  if (payload != nullptr) *payload = mb->data + at + kHeaderSize;
  if (frameType != nullptr) *frameType = GetInt(h + kTypeAt);
  if (timestamp != nullptr) *timestamp = stamp;
  if (extra != nullptr) *extra = GetInt(h + kExtraAt);
  if (codec != nullptr) {
    std::memcpy(codec, h + kCodecAt, kCodecMax);
    codec[kCodecMax] = '\0';
  }
  if (width != nullptr) *width = GetInt(h + kWidthAt);
  if (height != nullptr) *height = GetInt(h + kHeightAt);
  if (channel != nullptr) *channel = GetInt(h + kChannelAt);
  if (stamp != 0) mb->readCount[i].fetch_add(1);
  const int32_t next = GetInt(h + kNextAt);
  mb->readPos[i] = next;
  ++mb->lastRead[i];
  // The frame is the reader's until unlockRead: the writer does not overwrite it.
  mb->held[i].Store({at, next});
  return MB_OK;
}

ZR_UTIL_API int unlockRead(MediaBuffer* mb, int readerIndex) {
  if (mb == nullptr) return MB_INVALID_HANDLE;
  if (!ValidReader(readerIndex)) return MB_INVALID_READER;
  // Only a reader that holds a frame since its read releases anything.
  if (mb->held[readerIndex].Exchange({}).Empty()) return MB_NO_DATA;
  if (mb->writerWaits) {
    // Taken so that the wake-up cannot fall between the writer's look at
    // the held frames and its wait.
    std::lock_guard<std::mutex> guard(mb->lock);
    mb->released.notify_one();
  }
  return MB_OK;
}

ZR_UTIL_API int GetReadIndex(MediaBuffer* mb) {
  if (mb == nullptr) return -1;
  std::lock_guard<std::mutex> guard(mb->lock);
  for (int i = 0; i < MB_MAX_READERS; ++i) {
    int32_t expected = 0;
    if (mb->inUse[i].compare_exchange_strong(expected, 1)) {
      mb->resync[i] = 1;
      mb->lapped[i] = false;
      mb->lastRead[i] = kFreshReader;
      return i;
    }
  }
  return -1;
}

ZR_UTIL_API void ReleaseReader(MediaBuffer* mb, int readerIndex) {
  if (mb == nullptr || !ValidReader(readerIndex)) return;
  mb->inUse[readerIndex] = 0;
}

ZR_UTIL_API void ResetMediaBuffer(MediaBuffer* mb) {
  if (mb == nullptr) return;
  std::lock_guard<std::mutex> oneWriter(mb->writer);
  std::lock_guard<std::mutex> guard(mb->lock);
  mb->Clear();
}

ZR_UTIL_API void ReleaseBuffer(MediaBuffer* mb) {
  if (mb == nullptr) return;
  {
    std::lock_guard<std::mutex> oneWriter(mb->writer);
    std::unique_lock<std::mutex> guard(mb->lock);
    // Frames still held are released by their readers first.
    mb->WaitUntilReleased(guard, {0, mb->size > 0 ? mb->size : 1}, {});
    delete[] mb->data;
    mb->data = nullptr;
  }
  delete mb;
}

ZR_UTIL_API int GetReadCount(MediaBuffer* mb, int readerIndex) {
  if (mb == nullptr || !ValidReader(readerIndex)) return 0;
  return mb->readCount[readerIndex].load();
}

ZR_UTIL_API int GetWriteCount(MediaBuffer* mb) { return mb == nullptr ? 0 : mb->writeCount.load(); }

ZR_UTIL_API int GetTouchedSize(MediaBuffer* mb) { return mb == nullptr ? 0 : mb->reach.load(); }

ZR_UTIL_API int GetLostCount(MediaBuffer* mb, int readerIndex) {
  if (mb == nullptr || !ValidReader(readerIndex)) return 0;
  return static_cast<int>(mb->lost[readerIndex].load());
}

ZR_UTIL_API int GetUnreadCount(MediaBuffer* mb, int readerIndex) {
  if (mb == nullptr || !ValidReader(readerIndex)) return 0;
  std::lock_guard<std::mutex> guard(mb->lock);
  const int64_t last = mb->lastRead[readerIndex];
  return static_cast<int>(mb->frames - 1 - (last == kFreshReader ? -1 : last));
}

ZR_UTIL_API int GetCurrentFPS(MediaBuffer* mb) { return mb == nullptr ? -1 : mb->fps.load(); }

ZR_UTIL_API int GetCurrentBitrate(MediaBuffer* mb) { return mb == nullptr ? -1 : mb->bitrate.load(); }

}  // extern "C"

void zr::SetMediaBufferClock(int (*clock)()) { g_clock.store(clock); }

int64_t zr::MediaBufferWriterSleeps(MediaBuffer* mb) { return mb == nullptr ? 0 : mb->writerSleeps.load(); }
