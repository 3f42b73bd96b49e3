#include "unitzrmedia.h"

#include "tracelog.h"
#include "zr_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_set>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

std::recursive_mutex DecoderLock;

namespace {

std::once_flag g_mediaInit;
std::atomic<bool> g_displayOSD{false};
std::atomic<std::uint64_t> g_attachments{0};
// The tiles alive, under DecoderLock.
std::unordered_set<const TZRDecoderDisplay*> g_liveDisplays;

constexpr int KeyFrame = 1;

// The codec name as text: blanks and zero bytes trimmed from both ends.
std::string CodecName(const char (&raw)[MediaCodecNameSize]) {
  int begin = 0;
  int end = MediaCodecNameSize;
  const auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (begin < end && blank(raw[begin])) ++begin;
  while (end > begin && blank(raw[end - 1])) --end;
  return std::string(raw + begin, raw + end);
}

}  // namespace

void TWriteSignal::Arm() { FState.store(Armed); }

void TWriteSignal::Wait() {
  // Ordering: the reader arms, then reads the ring; the writer publishes a
  // frame, then posts. If the read missed the frame, the post comes after
  // the arm, so either it finds the reader asleep and wakes it, or the
  // reader finds it posted and does not sleep.
  std::uint32_t armed = Armed;
  if (!FState.compare_exchange_strong(armed, Sleeping)) return;
  // The kernel sleeps only while the word still says Sleeping, so a post
  // between the exchange and the call is not lost; a spurious return (a
  // signal) sleeps again.
  while (FState.load() == Sleeping)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FState), FUTEX_WAIT_PRIVATE, Sleeping, nullptr, nullptr, 0);
}

void TWriteSignal::Post() {
  if (FState.exchange(Posted) == Sleeping)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&FState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void InitZRMedia() {
  std::call_once(g_mediaInit, [] { ZR_Media_init(); });
}

void SetDisplayOSD(bool on) { g_displayOSD.store(on); }

bool DisplayOSD() { return g_displayOSD.load(); }

int RemapHeight(int height) {
  if (height == 368) height = 360;
  if (height == 1088) height = 1080;
  if (height == 1620) height = 1624;
  return height;
}

int CodecIdOf(const std::string& enc) { return enc == "H264" ? ZR_MEDIA_CODEC_H264 : ZR_MEDIA_CODEC_H265; }

bool WaitsForWriter(int readResult) {
  // Only a frame is followed by the next read at once: nothing to read, and
  // any failure of the ring as well, waits for the next write so that a
  // broken ring cannot spin the thread at full speed.
  return readResult != MB_OK;
}

TZRDecoderDisplay::TZRDecoderDisplay(bool CreateSuspended) {
  InitZRMedia();
  FMediaBuf = InitMediaBuffer(MediaRingSize);
  FReadIndex = GetReadIndex(FMediaBuf);
  {
    std::lock_guard<std::recursive_mutex> guard(DecoderLock);
    g_liveDisplays.insert(this);
  }
  if (!CreateSuspended) Start();
}

TZRDecoderDisplay::~TZRDecoderDisplay() {
  {
    std::lock_guard<std::recursive_mutex> guard(DecoderLock);
    g_liveDisplays.erase(this);
  }
  Terminate();
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  std::lock_guard<std::recursive_mutex> tile(FTileLock);
  for (TZRDD& entry : FDD) ReleaseEntry(entry);
  FDD.clear();
  FCurrentIndex = -1;
  if (FMediaBuf) ReleaseBuffer(FMediaBuf);
  FMediaBuf = nullptr;
}

void TZRDecoderDisplay::Start() {
  if (FThread.joinable()) return;
  FTerminated = false;
  FThread = std::thread([this] {
    InstallThreadCrashStack();
    // Named so that its share of the program's CPU and wake-ups can be told
    // apart (ps -L, /proc/<pid>/task/*/comm, the whole-program benchmark);
    // the decoding threads it starts take the name too.
    pthread_setname_np(pthread_self(), "tile-decoder");
    Execute();
  });
}

void TZRDecoderDisplay::Terminate() {
  // Raised before the post: a thread that armed after the post sees it.
  FTerminated = true;
  FWritten.Post();
  if (FThread.joinable()) FThread.join();
}

void TZRDecoderDisplay::Execute() {
  for (;;) {
    FWritten.Arm();  // a write from here on ends the wait below at once
    if (FTerminated) return;
    if (WaitsForWriter(ReadAndShow())) FWritten.Wait();
  }
}

void TZRDecoderDisplay::AddBuffer(const void* buf, int Bufsize, const char* enc, int frametype, int width, int height,
                                  int channel, std::uint64_t timestamp) {
  WrtieBuffer(FMediaBuf, buf, Bufsize, frametype, timestamp, 0, enc, width, height, channel);
  FWritten.Post();
}

int TZRDecoderDisplay::ReadAndShow() {
  char codec[MediaCodecNameSize];
  std::memset(codec, 0, sizeof codec);
  unsigned char* data = nullptr;
  int length = 0;
  int frameType = 0;
  std::uint64_t timestamp = 0;
  int extra = 0;
  int width = 0;
  int height = 0;
  int channel = 0;
  int r;
  // Taken before the read: an EndStream after it makes this frame stale.
  const std::uint64_t epoch = FStreamEpoch.load();
  for (;;) {
    length = FCapacity;
    r = ReadBuffer(FMediaBuf, &data, &length, &frameType, &timestamp, &extra, FReadIndex, codec, &width, &height,
                   &channel);
    // A frame larger than the capacity stays where it is until read with
    // more room; no frame is larger than the ring, so one raise suffices.
    if (r != MB_BUFFER_TOO_SMALL || FCapacity >= MediaRingSize) break;
    FCapacity = MediaRingSize;
  }
  if (r != MB_OK) return r;

  // Copy out and let the writer go at once.
  if (FBuffer.size() < static_cast<std::size_t>(length)) FBuffer.resize(length);
  if (length > 0) std::memcpy(FBuffer.data(), data, length);
  unlockRead(FMediaBuf, FReadIndex);

  // Only a key frame may switch the decoder and surface: the other frames
  // of a stream belong to the picture its last key frame opened, whatever
  // size they are labelled with. A key frame of the current size and codec
  // changes nothing and needs only the tile's lock to be told (EndStream
  // changes the table from the worker's thread).
  if (frameType == KeyFrame && width != 0 && height != 0) {
    const int h = RemapHeight(height);
    const std::string enc = CodecName(codec);
    bool current;
    {
      std::lock_guard<std::recursive_mutex> tile(FTileLock);
      current = FCurrentIndex >= 0 && FDD[FCurrentIndex].VW == width && FDD[FCurrentIndex].VH == h &&
                FDD[FCurrentIndex].ENC == enc;
    }
    if (!current) {
      std::lock_guard<std::recursive_mutex> guard(DecoderLock);
      std::lock_guard<std::recursive_mutex> tile(FTileLock);
      // Not for a stream that ended meanwhile: nothing would release the
      // entry until the next stream ends.
      if (FStreamEpoch.load() == epoch) SetDecoderDisplay(width, h, enc);
    }
  }
  std::lock_guard<std::recursive_mutex> tile(FTileLock);
  // The stream ended since the read (and its window was cleared), or there
  // is no entry to decode with.
  if (FStreamEpoch.load() != epoch || FCurrentIndex < 0) return r;
  try {
    DecodeAndShow(FBuffer.data(), length);
    FShownTimeStamp.store(timestamp);
    if (TShownFrameObserver* observer = FShownObserver.load())
      observer->FrameShown(timestamp, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  } catch (const std::exception& e) {
    tessel::TraceLog("DecodeAndShow " + OSDString() + ": " + e.what(), 1);
  } catch (...) {
    tessel::TraceLog("DecodeAndShow " + OSDString() + ": unknown error", 1);
  }
  return r;
}

void TZRDecoderDisplay::ReleaseEntry(TZRDD& entry) {
  if (entry.Decoder) ZR_Media_VideoDeocderRelease(entry.Decoder);
  entry.Decoder = nullptr;
  if (entry.Display) entry.Display->Close();
  entry.Display.reset();
}

void TZRDecoderDisplay::DropEntry(TZRDD& entry) {
  if (entry.Decoder) ZR_Media_VideoDeocderRelease(entry.Decoder);
  entry.Decoder = nullptr;
  entry.Display.reset();
}

std::uint64_t TZRDecoderDisplay::Attach() {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  FAttachment = g_attachments.fetch_add(1) + 1;
  return FAttachment;
}

bool TZRDecoderDisplay::EndStream(std::uint64_t attachment) {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  // Another worker feeds the tile now: its frames stay.
  if (attachment != FAttachment) return false;
  std::lock_guard<std::recursive_mutex> tile(FTileLock);
  ResetMediaBuffer(FMediaBuf);
  // Raised after the ring is emptied: a read that still found a frame of
  // the stream took the epoch before this, and drops the frame.
  FStreamEpoch.fetch_add(1);
  for (TZRDD& entry : FDD) DropEntry(entry);
  FDD.clear();
  FCurrentIndex = -1;
  if (FHandle) FHandle->Clear();
  return true;
}

bool TZRDecoderDisplay::EndStreamOf(TZRDecoderDisplay* dd, std::uint64_t attachment) {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return g_liveDisplays.count(dd) != 0 && dd->EndStream(attachment);
}

void TZRDecoderDisplay::SetDecoderDisplay(int w, int h, const std::string& enc) {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  std::lock_guard<std::recursive_mutex> tile(FTileLock);
  FCurrentIndex = -1;
  for (std::size_t i = 0; i < FDD.size(); ++i) {
    if (FDD[i].VW == w && FDD[i].VH == h && FDD[i].ENC == enc) {
      // Back to an earlier entry: every entry made after it goes.
      for (std::size_t j = i + 1; j < FDD.size(); ++j) ReleaseEntry(FDD[j]);
      FDD.resize(i + 1);
      FCurrentIndex = static_cast<int>(i);
      return;
    }
  }
  // Room for the new entry: the oldest ones go, unseen (the window shows the
  // current entry's pictures, which the new one replaces).
  while (FDD.size() >= MaxEntries) {
    DropEntry(FDD.front());
    FDD.erase(FDD.begin());
  }
  TZRDD entry;
  entry.Decoder = ZR_Media_CreateVideoDecoder();
  // A decoder that does not open yields no picture; the surface then keeps
  // what it shows.
  ZR_Media_VideoDecoderInit(entry.Decoder, CodecIdOf(enc), w, h);
  entry.Display = std::make_unique<TWin32Display>();
  if (!entry.Display->Init(w, h, FHandle))
    tessel::TraceLog("Init display " + std::to_string(w) + "x" + std::to_string(h) + " fail", 0);
  entry.VW = w;
  entry.VH = h;
  entry.ENC = enc;
  FDD.push_back(std::move(entry));
  FCurrentIndex = static_cast<int>(FDD.size()) - 1;
}

void TZRDecoderDisplay::DecodeAndShow(const std::uint8_t* data, int length) {
  TZRDD& entry = FDD[FCurrentIndex];
  TWin32Display& display = *entry.Display;
  void* buffer = nullptr;
  int size = 0;
  const QSize tile = display.TileSize();
  if (!tile.isEmpty()) {
    // A tile smaller than the picture: the picture stays in the decoder and
    // is written once, straight at the tile's size, into the tile picture.
    std::int32_t decoderResult = 0;
    const bool got =
        ZR_Media_VideoDecoderDecode(entry.Decoder, data, length, nullptr, &decoderResult, 0, ZR_MEDIA_OUT_NONE) == 0;
    if (got && display.GetTileBuffer(tile, buffer, size)) {
      bool written = false;
      try {
        written = WriteTilePicture(entry, static_cast<std::uint8_t*>(buffer), size, tile);
      } catch (...) {
        display.UnLockTile(false);
        throw;
      }
      display.UnLockTile(written);
    }
  } else if (display.GetDisplayBuffer(buffer, size, true)) {
    // The decoder converts straight into the picture the window will show;
    // when no picture comes out, the surface keeps the one it has.
    std::int32_t decoderResult = size;
    bool written = false;
    try {
      written = ZR_Media_VideoDecoderDecode(entry.Decoder, data, length, static_cast<std::uint8_t*>(buffer),
                                            &decoderResult, display.DDS().lPitch, ZR_MEDIA_OUT_BGRA) == 0;
    } catch (...) {
      display.UnLockDDS(false);
      throw;
    }
    display.UnLockDDS(written);
  }
  std::string title;
  bool selected;
  {
    std::lock_guard<std::mutex> osd(FOSDLock);
    title = FOSDString;
    selected = FSelected;
  }
  display.SetSelected(selected);
  if (display.Title() != title) display.SetTitle(title);
  const bool osd = DisplayOSD();
  if (display.ShowTitle() != osd) display.SetShowTitle(osd);
  // Shown whether or not a new picture came out.
  if (tile.isEmpty())
    display.Flipbuffer(std::chrono::system_clock::now());
  else
    display.FlipTile();
}

bool TZRDecoderDisplay::WriteTilePicture(const TZRDD& entry, std::uint8_t* buffer, int pitch, QSize tile) {
  const int w = tile.width();
  const int h = tile.height();
  if (entry.VW > entry.VH)
    return ZR_Media_VideoDecoderPicture(entry.Decoder, 0, 0, entry.VW, entry.VH, buffer, pitch, ZR_MEDIA_OUT_BGRA, w,
                                        h) == 0;
  // Two pictures stacked: the upper one over the whole tile, the lower one
  // into the inset (its first row on the chroma grid).
  const int half = entry.VH / 2 / 2 * 2;
  const TRect inset = TWin32Display::InsetRect(w, h);
  if (ZR_Media_VideoDecoderPicture(entry.Decoder, 0, 0, entry.VW, half, buffer, pitch, ZR_MEDIA_OUT_BGRA, w, h) != 0)
    return false;
  if (inset.IsEmpty()) return true;
  // A failed inset leaves the upper picture's pixels there: still a whole
  // picture.
  ZR_Media_VideoDecoderPicture(entry.Decoder, 0, half, entry.VW, entry.VH - half,
                               buffer + static_cast<std::ptrdiff_t>(inset.top) * pitch + inset.left * 4, pitch,
                               ZR_MEDIA_OUT_BGRA, inset.Width(), inset.Height());
  return true;
}

std::string TZRDecoderDisplay::SaveSnapshot(const std::function<std::string()>& MakeFileName) {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  std::lock_guard<std::recursive_mutex> tile(FTileLock);
  TWin32Display* display = Display();
  if (!display || !display->Surface()) return std::string();
  // The picture surface holds the last picture at its full size only while
  // the tile is not smaller: write it there again from the decoder, with
  // the overlays the tile shows.
  const TZRDD& entry = FDD[FCurrentIndex];
  void* buffer = nullptr;
  int size = 0;
  if (display->GetDisplayBuffer(buffer, size, true)) {
    const bool written =
        ZR_Media_VideoDecoderPicture(entry.Decoder, 0, 0, entry.VW, entry.VH, static_cast<std::uint8_t*>(buffer),
                                     display->DDS().lPitch, ZR_MEDIA_OUT_BGRA, entry.VW, entry.VH) == 0;
    display->UnLockDDS(written);
    if (written) display->DrawSurfaceOverlays();
  }
  std::string fn = MakeFileName();
  if (fn.empty() || !display->SaveBmp(fn)) return std::string();
  return fn;
}

void TZRDecoderDisplay::SetOSD(const std::string& title, bool selected) {
  std::lock_guard<std::mutex> guard(FOSDLock);
  FOSDString = title;
  FSelected = selected;
}

TWindowHandle TZRDecoderDisplay::Handle() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FHandle;
}

void TZRDecoderDisplay::SetHandle(const TWindowHandle& handle) {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  FHandle = handle;
}

std::string TZRDecoderDisplay::OSDString() const {
  std::lock_guard<std::mutex> guard(FOSDLock);
  return FOSDString;
}

void TZRDecoderDisplay::SetOSDString(const std::string& v) {
  std::lock_guard<std::mutex> guard(FOSDLock);
  FOSDString = v;
}

bool TZRDecoderDisplay::Selected() const {
  std::lock_guard<std::mutex> guard(FOSDLock);
  return FSelected;
}

void TZRDecoderDisplay::SetSelected(bool v) {
  std::lock_guard<std::mutex> guard(FOSDLock);
  FSelected = v;
}

TWin32Display* TZRDecoderDisplay::Display() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FCurrentIndex < 0 ? nullptr : FDD[FCurrentIndex].Display.get();
}

MediaCodecHandle TZRDecoderDisplay::Decoder() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FCurrentIndex < 0 ? nullptr : FDD[FCurrentIndex].Decoder;
}

int TZRDecoderDisplay::VideoWidth() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FCurrentIndex < 0 ? 0 : FDD[FCurrentIndex].VW;
}

int TZRDecoderDisplay::VideoHeight() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FCurrentIndex < 0 ? 0 : FDD[FCurrentIndex].VH;
}

int TZRDecoderDisplay::CurrentIndex() const {
  std::lock_guard<std::recursive_mutex> guard(DecoderLock);
  return FCurrentIndex;
}
