// The codec side of the tiles: ZR_Media's start-up, the process-wide decoder
// lock, and the decoder and display thread of a tile.
//
// Each tile has one TZRDecoderDisplay: a thread that owns the tile's ring
// buffer, reads the compressed frames a camera worker writes into it, picks or
// makes a decoder and a display surface for the frame's picture size and
// codec, decodes straight into the locked surface and shows it in the tile's
// window. A tile smaller than the picture gets each picture written once at
// the tile's size instead, from the decoded picture (not at the full size
// first and then reduced).
//
// The thread blocks while its ring is empty; AddBuffer wakes it after a
// write when it sleeps, so a tile without frames costs nothing. The hand-off
// is one futex word (TWriteSignal): a frame costs the thread one sleep and
// one wake-up, and the writer one system call only when the thread sleeps.
//
// A tile keeps a decoder and surface for the picture size in use and for the
// one met just before it (a stream that goes back to it finds it ready);
// older ones are released as new sizes come, so a stream that keeps
// announcing new sizes cannot pile them up. When the stream feeding the tile
// ends (EndStream), the tile lets go of all of them and its window shows no
// picture: a closed stream leaves nothing that looks live.
//
// A worker attaches to a tile (Attach) before it feeds it, and a stream ends
// on the tile only under the attachment it was opened with: once another
// worker has attached (a group rotation hands the tile to the next group's
// camera), the late close of the stream before leaves the tile, and the
// pictures already coming from the new one, alone.
//
// DecoderLock is one lock for the whole process. It guards what must not run
// at the same time as another tile's or the worker's use of the table: the
// choice of an entry (opening and closing decoders, making and closing
// surfaces), the worker attaching a decoder and display, and the snapshot; so
// decoders and surfaces never change under a reader that holds it. Decoding
// is not serialised by it: each tile decodes and shows under a lock of its
// own, so the tiles decode in parallel.
#pragma once

#include "mediabuffer.h"
#include "unitWin32Display.h"
#include "zr_media.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TZRCamera;

// The process-wide decoder lock (recursive, like the critical section it
// stands for).
extern std::recursive_mutex DecoderLock;

// ZR_Media's one-time initialisation; safe to call more than once. The
// program calls it at its start (BuildProgram); every decoder and display
// calls it when made, so pieces built without the program (tests, the
// benchmarks) have it too.
void InitZRMedia();

// Whether tiles draw the camera's title (the side panel's display-title
// menu item; off by default).
void SetDisplayOSD(bool on);
bool DisplayOSD();

// Heights treated as another before a decoder and surface are chosen:
// 368 -> 360, 1088 -> 1080, 1620 -> 1624.
int RemapHeight(int height);

// Codec identifier for a codec name: H.264 for "H264", H.265 for any other.
int CodecIdOf(const std::string& enc);

// Whether the thread waits for the writer's next frame after a read result:
// it reads again at once after a frame; after anything else (nothing to
// read, or a ring that cannot be read) it blocks until the next write.
bool WaitsForWriter(int readResult);

// The writer's wake-up for the one thread that reads a ring, on one futex
// word. A condition variable would do the same with a lock around it, whose
// re-locking after every wake-up costs the woken thread one more system call
// per frame (and the writer a lock of its own).
class TWriteSignal {
 public:
  // The reader, before it looks at the ring: a Post from here on makes its
  // next Wait return at once.
  void Arm();
  // The reader: sleeps until a Post, unless one came since Arm.
  void Wait();
  // The writer (and whoever ends the reader): marks a write and wakes the
  // reader when it sleeps.
  void Post();

 private:
  enum : std::uint32_t { Armed = 0, Posted = 1, Sleeping = 2 };
  std::atomic<std::uint32_t> FState{Armed};
};

// Told of every frame a tile shows, on the tile's thread, right after its
// picture was handed to the window: the frame's time stamp and the moment
// (milliseconds of the system clock, as the time stamps are). Must be quick.
class TShownFrameObserver {
 public:
  virtual void FrameShown(std::uint64_t timestamp, long long shownAtMs) = 0;

 protected:
  ~TShownFrameObserver() = default;
};

// One decoder and surface per picture size and codec met.
struct TZRDD {
  MediaCodecHandle Decoder = nullptr;
  std::unique_ptr<TWin32Display> Display;
  int VW = 0;
  int VH = 0;
  std::string ENC;
};

class TZRDecoderDisplay {
 public:
  // Makes the ring buffer and registers the reader; the thread starts at
  // once unless CreateSuspended (then Start starts it, or ReadAndShow is
  // called directly).
  explicit TZRDecoderDisplay(bool CreateSuspended = false);
  // Ends the thread and waits for it, then releases every decoder and
  // surface and the ring buffer.
  virtual ~TZRDecoderDisplay();
  TZRDecoderDisplay(const TZRDecoderDisplay&) = delete;
  TZRDecoderDisplay& operator=(const TZRDecoderDisplay&) = delete;

  void Start();
  void Terminate();

  // Writes one frame into the ring and wakes the thread (the camera
  // worker's SDK threads).
  void AddBuffer(const void* buf, int Bufsize, const char* enc, int frametype, int width, int height, int channel,
                 std::uint64_t timestamp);
  // How many entries the table keeps at most: the current one and the one
  // met before it.
  static constexpr std::size_t MaxEntries = 2;

  // Chooses or makes the entry for a size and codec; under DecoderLock and
  // the tile's own lock. Returning to an earlier entry releases the ones
  // made after it; a new entry releases the oldest when the table is full.
  void SetDecoderDisplay(int w, int h, const std::string& enc);
  // A writer (a camera worker) attaches to the tile: the number of this
  // attachment, unique in the process. A later attachment, by any writer,
  // takes the tile over. Under DecoderLock.
  std::uint64_t Attach();
  // The stream written under attachment ended (the worker closed it). While
  // that attachment still holds the tile: the ring is emptied, every decoder
  // and surface released, and the window shows no picture until a new
  // stream's first key frame is shown; a frame read before this call is not
  // shown after it. Once another attachment took the tile over, nothing
  // changes (false).
  bool EndStream(std::uint64_t attachment);
  // EndStream on a tile named by a writer that may outlive it (a pop-up's
  // tile goes with its window while the camera's stream is still open): a
  // tile that is gone is left alone (false). Under DecoderLock.
  static bool EndStreamOf(TZRDecoderDisplay* dd, std::uint64_t attachment);
  // One pass of the thread: reads one frame and, when one came, decodes and
  // shows it. The read's result (a frame too large for the capacity is read
  // with a larger one, so -3 never comes back).
  int ReadAndShow();

  // The snapshot: under DecoderLock (and the tile's lock, so never in the
  // middle of a decode) and only when there is a current
  // surface, asks MakeFileName for the file (it may make folders) and saves
  // the surface there as a bitmap. The file name, or "" when nothing was
  // saved. The caller raises its event after this returns.
  std::string SaveSnapshot(const std::function<std::string()>& MakeFileName);

  // Title and selection from the worker's receive path; never waits for a
  // decode.
  void SetOSD(const std::string& title, bool selected);

  TZRCamera* Camera() const { return FCamera.load(); }
  void SetCamera(TZRCamera* camera) { FCamera.store(camera); }
  TWindowHandle Handle() const;
  void SetHandle(const TWindowHandle& handle);
  std::string OSDString() const;
  void SetOSDString(const std::string& v);
  bool Selected() const;
  void SetSelected(bool v);
  MediaBuffer* MediaBuf() const { return FMediaBuf; }
  int ReadIndex() const { return FReadIndex; }

  // The current entry's values (nil and 0 without one); callers that keep
  // the display pointer hold DecoderLock meanwhile.
  TWin32Display* Display() const;
  MediaCodecHandle Decoder() const;
  int VideoWidth() const;
  int VideoHeight() const;
  int CurrentIndex() const;
  // The time stamp of the frame decoded and flipped last (0 before the first).
  std::uint64_t ShownTimeStamp() const { return FShownTimeStamp.load(); }
  // The observer told of every frame shown from now on (null: none); it
  // must outlive the tile or be replaced first.
  void SetShownObserver(TShownFrameObserver* observer) { FShownObserver.store(observer); }
  // The table; read under DecoderLock.
  const std::vector<TZRDD>& DD() const { return FDD; }

 private:
  void Execute();
  void DecodeAndShow(const std::uint8_t* data, int length);
  // Writes the decoder's picture into the tile picture (buffer, rows at
  // pitch) of the tile's size; whether it was written.
  static bool WriteTilePicture(const TZRDD& entry, std::uint8_t* buffer, int pitch, QSize tile);
  // Releases the decoder and closes the surface (which blanks the window).
  static void ReleaseEntry(TZRDD& entry);
  // Releases the decoder and frees the surface without showing anything.
  static void DropEntry(TZRDD& entry);

  // Guards the current entry's decoder and surface while a frame is decoded
  // and shown; taken after DecoderLock when both are needed.
  mutable std::recursive_mutex FTileLock;
  // Guards the title and selection.
  mutable std::mutex FOSDLock;

  int FCurrentIndex = -1;
  std::vector<TZRDD> FDD;
  std::atomic<TZRCamera*> FCamera{nullptr};
  std::uint64_t FAttachment = 0;  // the attachment that holds the tile; under DecoderLock
  TWindowHandle FHandle;
  MediaBuffer* FMediaBuf = nullptr;
  int FReadIndex = -1;
  std::string FOSDString;
  bool FSelected = false;
  std::vector<std::uint8_t> FBuffer;
  int FCapacity = MediaReadCapacity;
  std::atomic<std::uint64_t> FShownTimeStamp{0};
  // Raised by EndStream (under the tile's lock, after the ring is emptied):
  // a frame read before a raise belongs to the stream that ended.
  std::atomic<std::uint64_t> FStreamEpoch{0};
  std::atomic<TShownFrameObserver*> FShownObserver{nullptr};

  std::thread FThread;
  TWriteSignal FWritten;
  std::atomic<bool> FTerminated{false};
};
