#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_buffer_probe.h"
#include "ms_clock.h"
#include "zr_util.h"

namespace {

// Payload bytes are derived from the frame's timestamp, so any read can be
// checked against what was written.
std::vector<unsigned char> Payload(uint64_t ts, int length) {
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(ts * 131 + i * 7);
  return bytes;
}

struct Ring {
  explicit Ring(int size) : mb(InitMediaBuffer(size)) {}
  ~Ring() { ReleaseBuffer(mb); }
  MediaBuffer* mb;
};

// One step of a write/read script.
//   'g' register a reader; expect = the index it gets
//   'w' write `length` bytes of frame type `type` stamped `ts`; expect = result
//   'r' read with capacity `length` as `reader`; expect = result, and on 0
//       the frame stamped `ts` (its length and bytes are checked too)
//   'x' reset the ring
//   'l' expect = the frames `reader` lost to overwrites so far
//   'u' expect = the frames `reader` has neither read nor lost yet
struct Step {
  char op;
  int length;
  int type;
  uint64_t ts;
  int expect;
  int reader = 0;
};

struct Script {
  const char* name;
  int size;
  std::vector<Step> steps;
};

Step Reg(int expect) { return {'g', 0, 0, 0, expect}; }
Step W(int length, int type, uint64_t ts, int expect = MB_OK) { return {'w', length, type, ts, expect}; }
Step R(uint64_t ts, int reader = 0, int capacity = 1 << 20) { return {'r', capacity, 0, ts, MB_OK, reader}; }
Step RFail(int expect, int reader = 0, int capacity = 1 << 20) { return {'r', capacity, 0, 0, expect, reader}; }
Step Reset() { return {'x', 0, 0, 0, 0}; }
Step Lost(int expect, int reader = 0) { return {'l', 0, 0, 0, expect, reader}; }
Step Unread(int expect, int reader = 0) { return {'u', 0, 0, 0, expect, reader}; }

void RunScript(const Script& script) {
  SCOPED_TRACE(script.name);
  Ring ring(script.size);
  ASSERT_NE(ring.mb, nullptr);
  std::map<uint64_t, int> lengths;
  for (size_t n = 0; n < script.steps.size(); ++n) {
    const Step& s = script.steps[n];
    SCOPED_TRACE("step " + std::to_string(n));
    switch (s.op) {
      case 'g': EXPECT_EQ(GetReadIndex(ring.mb), s.expect); break;
      case 'w': {
        auto bytes = Payload(s.ts, std::max(s.length, 0));
        EXPECT_EQ(WrtieBuffer(ring.mb, bytes.data(), s.length, s.type, s.ts, 0, "H264", 640, 360, 1), s.expect);
        lengths[s.ts] = s.length;
        break;
      }
      case 'r': {
        unsigned char* data = nullptr;
        int length = s.length, type = -1, extra = -1, width = 0, height = 0, channel = 0;
        uint64_t ts = 0;
        char codec[6] = "?????";
        const int result =
            ReadBuffer(ring.mb, &data, &length, &type, &ts, &extra, s.reader, codec, &width, &height, &channel);
        EXPECT_EQ(result, s.expect);
        if (result != MB_OK) {
          if (result == MB_BUFFER_TOO_SMALL) {
            EXPECT_EQ(length, s.length) << "capacity left as given";
          }
          break;
        }
        EXPECT_EQ(ts, s.ts);
        EXPECT_EQ(length, lengths[ts]);
        EXPECT_EQ(std::vector<unsigned char>(data, data + length), Payload(ts, length));
        EXPECT_STREQ(codec, "H264");
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 360);
        EXPECT_EQ(channel, 1);
        EXPECT_EQ(unlockRead(ring.mb, s.reader), MB_OK);
        break;
      }
      case 'x': ResetMediaBuffer(ring.mb); break;
      case 'l': EXPECT_EQ(GetLostCount(ring.mb, s.reader), s.expect); break;
      case 'u': EXPECT_EQ(GetUnreadCount(ring.mb, s.reader), s.expect); break;
    }
  }
}

// A frame of length L occupies 56 + L rounded up to 4 bytes.
TEST(MediaBufferScripts, WriteReadScripts) {
  const Script scripts[] = {
      {"a new reader waits for a key frame and starts at the newest one",
       1024,
       {Reg(0), RFail(MB_NO_DATA), W(10, 2, 1), W(10, 2, 2), RFail(MB_NO_DATA), W(10, 1, 3), W(10, 2, 4), W(10, 1, 5),
        W(10, 2, 6), Unread(6), R(5), Lost(0), Unread(1), R(6), RFail(MB_NO_DATA), W(10, 2, 7), R(7),
        RFail(MB_NO_DATA)}},
      {"capacity one byte below the padded length is refused, the frame stays",
       1024,
       {Reg(0), W(5, 1, 1), RFail(MB_BUFFER_TOO_SMALL, 0, 7), RFail(MB_BUFFER_TOO_SMALL, 0, 7), R(1, 0, 8), W(0, 2, 2),
        RFail(MB_BUFFER_TOO_SMALL, 0, -1), R(2, 0, 0)}},
      {"a frame that cannot fit, or a negative length, is refused and nothing is written",
       256,
       {Reg(0), W(201, 1, 1, MB_INVALID_FRAME), W(-1, 1, 2, MB_INVALID_FRAME), RFail(MB_NO_DATA), W(200, 1, 3), R(3),
        W(200, 2, 4), R(4), RFail(MB_NO_DATA)}},
      {"a frame that does not fit before the end goes to offset 0 and a caught-up reader follows",
       512,
       {Reg(0), W(100, 1, 1), R(1), W(100, 2, 2), R(2), W(100, 2, 3), R(3), W(100, 2, 4), R(4), W(100, 2, 5), R(5),
        RFail(MB_NO_DATA)}},
      {"a stale header from an earlier lap at the abandoned position is not read",
       512,
       // Lap 1 leaves intact headers at 0, 112, 224, 336; lap 2 ends at 336
       // and the next frame wraps, abandoning 336.
       {Reg(0), W(56, 1, 1), W(56, 2, 2), W(56, 2, 3), W(56, 2, 4), W(280, 1, 5), R(5), W(200, 2, 6), R(6),
        RFail(MB_NO_DATA)}},
      {"a writer that laps a slow reader makes it resume at the newest key frame",
       512,
       {Reg(0),      W(44, 1, 1), R(1),    W(44, 2, 2),       W(44, 2, 3), W(44, 1, 4), W(44, 2, 5),
        W(44, 2, 6), W(44, 2, 7), Lost(0), Unread(6),         R(4),        Lost(2),     Unread(3),
        R(5),        R(6),        R(7),    RFail(MB_NO_DATA), Lost(2),     Unread(0)}},
      {"a wrap that ends on an unread frame flags its reader",
       448,
       // Frames of 100 bytes take 156: offsets 0, 156, then a wrap to 0.
       {Reg(0), W(100, 1, 1), W(100, 2, 2), R(1), W(100, 1, 3), W(100, 2, 4), R(3), Lost(1), R(4), RFail(MB_NO_DATA)}},
      {"a writer exactly one lap ahead is not taken for a caught-up reader",
       448,
       // Frames take 112 bytes: four fill the ring; the reader sits at 112
       // and the fifth write (at 0) ends at 112 with frame 2 still unread.
       {Reg(0), W(56, 1, 1), R(1), W(56, 2, 2), W(56, 2, 3), W(56, 2, 4), W(56, 1, 5), R(5), Lost(3), RFail(MB_NO_DATA),
        W(56, 2, 6), R(6)}},
      {"a write without wrap that ends on the reader's unread frame flags it",
       448,
       // The reader sits at 112 with frames 2 to 4 unread; frames 5 and 6
       // (56 bytes each) fill 0..112, so the write position meets it.
       {Reg(0), W(56, 1, 1), W(56, 2, 2), R(1), W(56, 2, 3), W(56, 2, 4), W(0, 1, 5), W(0, 2, 6), R(5), R(6),
        RFail(MB_NO_DATA)}},
      {"no key frame left in the ring: nothing to read until one arrives",
       448,
       {Reg(0), W(56, 1, 1), R(1), W(56, 2, 2), W(56, 2, 3), W(56, 2, 4), W(56, 2, 5), W(56, 2, 6), RFail(MB_NO_DATA),
        RFail(MB_NO_DATA), W(56, 1, 7), W(56, 2, 8), R(7), Lost(5), R(8)}},
      {"reset keeps readers registered and drops the old frames",
       1024,
       {Reg(0), W(10, 1, 1), W(10, 2, 2), R(1), Reset(), RFail(MB_NO_DATA), Reg(1), RFail(MB_NO_DATA, 1), W(10, 2, 3),
        R(3), RFail(MB_NO_DATA, 1), W(10, 1, 4), R(4, 1), R(4), Lost(0), Lost(0, 1)}},
      {"a reset restarts the lost count, and frames lost after it count from its first frame",
       448,
       {Reg(0),      W(56, 1, 1), R(1),         W(56, 2, 2), W(56, 2, 3), W(56, 2, 4), W(56, 1, 5),
        R(5),        Lost(3),     Reset(),      Lost(0),     Unread(0),   W(56, 2, 6), W(56, 2, 7),
        W(56, 2, 8), W(56, 2, 9), W(56, 1, 10), Unread(5),   R(10),       Lost(4),     Unread(0)}},
      {"readers are independent",
       1024,
       {Reg(0), W(10, 1, 1), Reg(1), W(10, 2, 2), R(1, 0), R(1, 1), R(2, 1), RFail(MB_NO_DATA, 1), R(2, 0)}},
  };
  for (const Script& script : scripts) RunScript(script);
}

TEST(MediaBuffer, CodecNameIsCutToFiveCharactersAndNullIsEmpty) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"H265", "H265"}, {"ABCDE", "ABCDE"}, {"ABCDEFGH", "ABCDE"}, {nullptr, ""}, {"", ""}};
  for (const auto& c : cases) {
    Ring ring(4096);
    const int reader = GetReadIndex(ring.mb);
    ASSERT_EQ(WrtieBuffer(ring.mb, "x", 1, 1, 1, 0, c.in, 0, 0, 0), MB_OK);
    unsigned char* data = nullptr;
    int length = 64;
    char codec[8];
    std::memset(codec, 'Z', sizeof codec);
    ASSERT_EQ(ReadBuffer(ring.mb, &data, &length, nullptr, nullptr, nullptr, reader, codec, nullptr, nullptr, nullptr),
              MB_OK);
    unlockRead(ring.mb, reader);
    EXPECT_STREQ(codec, c.out);
    EXPECT_EQ(codec[6], 'Z') << "wrote past the 6 bytes promised";
  }
}

TEST(MediaBuffer, CountsSkipZeroTimestampsAndZeroFrameTypes) {
  Ring ring(4096);
  const int reader = GetReadIndex(ring.mb);
  const struct {
    int type;
    uint64_t ts;
  } frames[] = {{1, 10}, {0, 20}, {2, 0}, {0, 0}, {2, 30}};
  for (const auto& f : frames) ASSERT_EQ(WrtieBuffer(ring.mb, "abcd", 4, f.type, f.ts, 0, "H264", 0, 0, 0), MB_OK);
  unsigned char* data = nullptr;
  int length = 64;
  for (int i = 0; i < 5; ++i) {
    length = 64;
    ASSERT_EQ(
        ReadBuffer(ring.mb, &data, &length, nullptr, nullptr, nullptr, reader, nullptr, nullptr, nullptr, nullptr),
        MB_OK);
    unlockRead(ring.mb, reader);
  }
  EXPECT_EQ(GetWriteCount(ring.mb), 3);         // types 1, 2, 2
  EXPECT_EQ(GetReadCount(ring.mb, reader), 3);  // stamps 10, 20, 30
  EXPECT_EQ(GetReadCount(ring.mb, 16), 0);
}

// The memory a ring has touched grows frame by frame to the furthest end
// written, stays there through laps and resets; the benchmark adds what is
// still untouched to a young program's memory to give its steady state.
TEST(MediaBuffer, TouchedSizeIsTheFurthestEndWritten) {
  Ring ring(1024);
  const int frame = MB_FRAME_HEADER_SIZE + 100;  // header and 100 bytes (padded already)
  EXPECT_EQ(GetTouchedSize(ring.mb), 0);
  const std::vector<char> payload(100, 'x');
  ASSERT_EQ(WrtieBuffer(ring.mb, payload.data(), 100, 1, 1, 0, "H264", 0, 0, 0), MB_OK);
  EXPECT_EQ(GetTouchedSize(ring.mb), frame);
  for (int i = 2; i <= 1024 / frame; ++i)
    ASSERT_EQ(WrtieBuffer(ring.mb, payload.data(), 100, 2, i, 0, "H264", 0, 0, 0), MB_OK);
  const int furthest = 1024 / frame * frame;
  EXPECT_EQ(GetTouchedSize(ring.mb), furthest);
  // The next frame wraps to the start: nothing new is touched.
  ASSERT_EQ(WrtieBuffer(ring.mb, payload.data(), 100, 1, 99, 0, "H264", 0, 0, 0), MB_OK);
  EXPECT_EQ(GetTouchedSize(ring.mb), furthest);
  ResetMediaBuffer(ring.mb);
  EXPECT_EQ(GetTouchedSize(ring.mb), furthest);
  EXPECT_EQ(GetTouchedSize(nullptr), 0);
}

TEST(MediaBuffer, NullHandleAndBadReaderIndex) {
  Ring ring(1024);
  unsigned char* data = nullptr;
  int length = 64;
  EXPECT_EQ(WrtieBuffer(nullptr, "x", 1, 1, 1, 0, "H264", 0, 0, 0), MB_INVALID_HANDLE);
  EXPECT_EQ(ReadBuffer(nullptr, &data, &length, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            MB_INVALID_HANDLE);
  EXPECT_EQ(unlockRead(nullptr, 0), MB_INVALID_HANDLE);
  EXPECT_EQ(GetReadIndex(nullptr), -1);
  EXPECT_EQ(GetReadCount(nullptr, 0), 0);
  EXPECT_EQ(GetWriteCount(nullptr), 0);
  EXPECT_EQ(GetCurrentFPS(nullptr), -1);
  EXPECT_EQ(GetCurrentBitrate(nullptr), -1);
  ReleaseReader(nullptr, 0);
  ResetMediaBuffer(nullptr);
  ReleaseBuffer(nullptr);
  for (int index : {-1, 16}) {
    EXPECT_EQ(ReadBuffer(ring.mb, &data, &length, nullptr, nullptr, nullptr, index, nullptr, nullptr, nullptr, nullptr),
              MB_INVALID_READER);
    EXPECT_EQ(unlockRead(ring.mb, index), MB_INVALID_READER);
    EXPECT_EQ(GetReadCount(ring.mb, index), 0);
    ReleaseReader(ring.mb, index);
  }
  EXPECT_EQ(InitMediaBuffer(-1), nullptr);
}

TEST(MediaBuffer, UnlockWithoutAHeldReadLeavesTheLockAlone) {
  Ring ring(1024);
  const int reader = GetReadIndex(ring.mb);
  ASSERT_EQ(WrtieBuffer(ring.mb, "abcd", 4, 1, 1, 0, "H264", 0, 0, 0), MB_OK);
  unsigned char* data = nullptr;
  int length = 64;
  ASSERT_EQ(ReadBuffer(ring.mb, &data, &length, nullptr, nullptr, nullptr, reader, nullptr, nullptr, nullptr, nullptr),
            MB_OK);
  // Another reader slot never read: its stray unlock must not open the ring.
  EXPECT_EQ(unlockRead(ring.mb, reader + 1), MB_NO_DATA);
  EXPECT_EQ(unlockRead(ring.mb, reader), MB_OK);
  EXPECT_EQ(unlockRead(ring.mb, reader), MB_NO_DATA);
  // The lock is free again: a write does not block.
  EXPECT_EQ(WrtieBuffer(ring.mb, "abcd", 4, 1, 2, 0, "H264", 0, 0, 0), MB_OK);
}

TEST(MediaBuffer, SixteenReaderSlots) {
  Ring ring(1024);
  for (int i = 0; i < MB_MAX_READERS; ++i) EXPECT_EQ(GetReadIndex(ring.mb), i);
  EXPECT_EQ(GetReadIndex(ring.mb), -1);
  ReleaseReader(ring.mb, 5);
  EXPECT_EQ(GetReadIndex(ring.mb), 5);
  ResetMediaBuffer(ring.mb);
  EXPECT_EQ(GetReadIndex(ring.mb), -1) << "reset keeps readers registered";
}

// Polls `done` for up to 10 s (the result says whether it came true).
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A frame held between ReadBuffer and unlockRead is not overwritten: a write
// that would overwrite it waits for unlockRead, and a write elsewhere in the
// ring does not wait at all.
TEST(MediaBufferThreads, AHeldFrameHoldsOffOnlyTheWriteThatWouldOverwriteIt) {
  // Frames of 56 bytes take 112: four fill the ring, the fifth goes to 0.
  const struct {
    const char* name;
    int readsBeforeHold;  // frames read and released before the held one
    bool fifthWaits;
  } cases[] = {{"holding the frame at 0", 0, true}, {"holding the frame at 336", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(448);
    const int reader = GetReadIndex(ring.mb);
    auto write = [&](int ts) {
      auto bytes = Payload(static_cast<uint64_t>(ts), 56);
      return WrtieBuffer(ring.mb, bytes.data(), 56, 1, static_cast<uint64_t>(ts), 0, "H264", 0, 0, 0);
    };
    ASSERT_EQ(write(1), MB_OK);
    unsigned char* data = nullptr;
    int length = 0;
    uint64_t ts = 0;
    auto read = [&] {
      length = 1024;
      return ReadBuffer(ring.mb, &data, &length, nullptr, &ts, nullptr, reader, nullptr, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(read(), MB_OK);
    for (int n = 0; n < c.readsBeforeHold; ++n) {
      ASSERT_EQ(unlockRead(ring.mb, reader), MB_OK);
      ASSERT_EQ(write(n + 2), MB_OK);
      ASSERT_EQ(read(), MB_OK);
    }
    const uint64_t heldStamp = ts;
    const std::vector<unsigned char> held(data, data + length);
    ASSERT_EQ(held, Payload(heldStamp, 56));

    std::thread writer([&] {
      for (int n = c.readsBeforeHold + 2; n <= 5; ++n) write(n);
    });
    if (c.fifthWaits) {
      // The fifth write has gone to sleep until the frame is released.
      EXPECT_TRUE(Eventually([&] { return zr::MediaBufferWriterSleeps(ring.mb) > 0; }))
          << "the fifth write went on over the held frame";
      EXPECT_EQ(GetWriteCount(ring.mb), 4);
    } else {
      EXPECT_TRUE(Eventually([&] { return GetWriteCount(ring.mb) == 5; })) << "the fifth write waited";
    }
    EXPECT_EQ(std::vector<unsigned char>(data, data + length), held) << "the held frame changed";
    EXPECT_EQ(unlockRead(ring.mb, reader), MB_OK);
    writer.join();
    EXPECT_EQ(GetWriteCount(ring.mb), 5);
    // The reader goes on at the fifth frame (a key frame); the frames
    // that the writer overwrote behind it count as lost.
    ASSERT_EQ(read(), MB_OK);
    EXPECT_EQ(ts, 5u);
    EXPECT_EQ(unlockRead(ring.mb, reader), MB_OK);
    EXPECT_EQ(GetLostCount(ring.mb, reader), c.fifthWaits ? 3 : 0);
  }
}

// Statistics run on a clock stepped by hand.
std::atomic<int> g_fakeNow{0};
int FakeClock() { return g_fakeNow.load(); }

TEST(MediaBuffer, StatisticsAreAveragesSinceTheFirstWrite) {
  zr::SetMediaBufferClock(FakeClock);
  Ring ring(1 << 16);
  std::vector<unsigned char> bytes(1001);
  struct Step {
    int now;
    int fps;
    int bitrate;
  };
  // Each write is 1001 bytes, counted as 1004 padded.
  const Step steps[] = {
      {0, 0, 0},        // a first write time of 0 counts as not taken
      {100, 0, 0},      // first write time 100; statistics start
      {1100, 0, 0},     // 1000 ms: still the first second
      {2100, 2, 2008},  // 4 frames (the first included) over 2 s
      {4100, 1, 1255},  // 5 frames, 5020 bytes over 4 s
  };
  for (const Step& s : steps) {
    g_fakeNow = s.now;
    ASSERT_EQ(WrtieBuffer(ring.mb, bytes.data(), 1001, 2, 1, 0, "H264", 0, 0, 0), MB_OK);
    EXPECT_EQ(GetCurrentFPS(ring.mb), s.fps) << "at " << s.now;
    EXPECT_EQ(GetCurrentBitrate(ring.mb), s.bitrate) << "at " << s.now;
  }
  ResetMediaBuffer(ring.mb);
  EXPECT_EQ(GetCurrentFPS(ring.mb), 0);
  EXPECT_EQ(GetCurrentBitrate(ring.mb), 0);
  zr::SetMediaBufferClock(nullptr);
}

// One writer and several readers at full speed. Every frame carries a
// checksum of its payload, its sequence number as timestamp and its length in
// the extra value; readers must never see a torn or corrupt frame, must see
// sequence numbers rise, and must land on a key frame after every gap. Half
// the readers check their frame inside the ring before unlockRead, so they
// hold it while the writer comes round. Every frame written is either read,
// or counted as lost by the ring, or was skipped by the reader's first read.
uint32_t Fnv(const unsigned char* p, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

TEST(MediaBufferThreads, ReadersNeverSeeCorruptOrOutOfOrderFrames) {
  constexpr int kFrames = 20000;
  constexpr int kReaders = 4;
  Ring ring(16 * 1024);
  int readers[kReaders];
  for (int& r : readers) r = GetReadIndex(ring.mb);
  std::atomic<bool> done{false};

  struct Result {
    int frames = 0, gaps = 0, bad = 0;
    uint64_t first = 0;   // the first frame read
    int64_t skipped = 0;  // frames passed over after the first read
    std::string firstError;
  };
  Result results[kReaders];
  std::vector<std::thread> threads;
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      Result& res = results[k];
      std::vector<unsigned char> copy(8192);
      uint64_t last = 0;
      auto fail = [&](const std::string& what) {
        if (res.bad++ == 0) res.firstError = what;
      };
      for (;;) {
        const bool finished = done.load();
        unsigned char* data = nullptr;
        int length = static_cast<int>(copy.size()), type = 0, extra = 0, width = 0;
        uint64_t seq = 0;
        const int rc =
            ReadBuffer(ring.mb, &data, &length, &type, &seq, &extra, readers[k], nullptr, &width, nullptr, nullptr);
        if (rc == MB_NO_DATA) {
          if (finished) break;
          std::this_thread::yield();
          continue;
        }
        if (rc != MB_OK) {
          fail("read result " + std::to_string(rc));
          break;
        }
        // Slower readers (higher k) do extra work per frame, so they get lapped.
        const bool inPlace = k % 2 == 1;
        uint32_t sum = 0;
        if (inPlace) {
          for (int pass = 0; pass <= k; ++pass) sum = Fnv(data, length);
          std::this_thread::yield();  // (holding on: the writer comes round meanwhile)
        }
        std::memcpy(copy.data(), data, static_cast<size_t>(length));
        unlockRead(ring.mb, readers[k]);
        if (!inPlace)
          for (int pass = 0; pass <= k; ++pass) sum = Fnv(copy.data(), length);
        if (Fnv(copy.data(), length) != sum) fail("frame changed while held " + std::to_string(seq));
        if (static_cast<uint32_t>(width) != sum || extra != length) fail("corrupt frame " + std::to_string(seq));
        if (seq <= last) fail("out of order " + std::to_string(seq));
        if (last == 0) {
          res.first = seq;
        } else if (seq != last + 1) {
          ++res.gaps;
          res.skipped += static_cast<int64_t>(seq - last - 1);
          if (type != 1) fail("gap not ending at a key frame " + std::to_string(seq));
        }
        last = seq;
        ++res.frames;
      }
    });
  }

  std::vector<unsigned char> payload(4000);
  for (int seq = 1; seq <= kFrames; ++seq) {
    const int length = (seq * 7919) % 4000;
    for (int i = 0; i < length; ++i) payload[static_cast<size_t>(i)] = static_cast<unsigned char>(seq + i * 13);
    const int type = seq % 10 == 1 ? 1 : 2;
    ASSERT_EQ(WrtieBuffer(ring.mb, payload.data(), length, type, static_cast<uint64_t>(seq), length, "H264",
                          static_cast<int>(Fnv(payload.data(), length)), 0, 0),
              MB_OK);
    if (seq % 64 == 0) std::this_thread::yield();
  }
  // A last small key frame, so that even a reader that was never scheduled
  // while the writer ran has a frame to resume at.
  const int finalLength = 100;
  ASSERT_EQ(WrtieBuffer(ring.mb, payload.data(), finalLength, 1, kFrames + 1, finalLength, "H264",
                        static_cast<int>(Fnv(payload.data(), finalLength)), 0, 0),
            MB_OK);
  done = true;
  for (auto& t : threads) t.join();

  for (int k = 0; k < kReaders; ++k) {
    SCOPED_TRACE("reader " + std::to_string(k));
    EXPECT_EQ(results[k].bad, 0) << results[k].firstError;
    EXPECT_GT(results[k].frames, 0);
    EXPECT_EQ(GetLostCount(ring.mb, readers[k]), results[k].skipped);
    EXPECT_EQ(GetUnreadCount(ring.mb, readers[k]), 0);
    EXPECT_EQ(static_cast<int64_t>(results[k].first - 1) + results[k].frames + results[k].skipped, kFrames + 1);
    std::printf("reader %d: %d frames read, %d resumptions at a key frame\n", k, results[k].frames, results[k].gaps);
  }
}

}  // namespace
