// Tests of the tile's decoder and display thread: the table of decoders and
// surfaces, the height remaps, key frames switching entries, large frames,
// the overlays, the snapshot, and the thread itself with its wake-up.
#include "unitzrmedia.h"

#include "test_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using zr_media_test::Bytes;
using zr_media_test::EncodeVideo;

constexpr int KeyFrame = 1;
constexpr int OtherFrame = 2;

// Streams are made once per size and codec and reused across tests.
const std::vector<Bytes>& Stream(const std::string& encoder, int w, int h) {
  static std::map<std::string, std::vector<Bytes>> made;
  const std::string key = encoder + ":" + std::to_string(w) + "x" + std::to_string(h);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, EncodeVideo({encoder, w, h})).first;
  return it->second;
}

// Feeds a stream's packets as the worker writes them: the first a key frame,
// the others not, all labelled with the given size. Then drains the ring.
void Feed(TZRDecoderDisplay& dd, const std::vector<Bytes>& packets, const char* enc, int w, int h,
          std::size_t count = 0) {
  if (count == 0) count = packets.size();
  for (std::size_t i = 0; i < count && i < packets.size(); ++i) {
    dd.AddBuffer(packets[i].data(), static_cast<int>(packets[i].size()), enc, i == 0 ? KeyFrame : OtherFrame, w, h, 0,
                 1000 + 40 * i);
    ASSERT_EQ(dd.ReadAndShow(), MB_OK);
  }
  EXPECT_EQ(dd.ReadAndShow(), MB_NO_DATA);
}

// Runs `work` on a thread of its own and tells whether it finished before
// a generous deadline (which only guards against a hang; a thread that
// hangs is left behind).
bool FinishesInTime(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// The time stamps of the frames a tile showed, in the order shown.
class ShownLog : public TShownFrameObserver {
 public:
  void FrameShown(std::uint64_t timestamp, long long) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stamps_.push_back(timestamp);
    }
    changed_.notify_all();
  }
  // Waits (with a deadline against a hang) until `count` frames were shown.
  std::vector<std::uint64_t> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(60), [&] { return stamps_.size() >= count; });
    return stamps_;
  }
  // Waits (likewise) until the frame of that time stamp was shown.
  std::vector<std::uint64_t> WaitForStamp(std::uint64_t stamp) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(60),
                      [&] { return std::find(stamps_.begin(), stamps_.end(), stamp) != stamps_.end(); });
    return stamps_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> stamps_;
};

struct Rgb {
  int r, g, b;
};

Rgb SurfacePixel(const TZRDecoderDisplay& dd, int x, int y) {
  const QImage& image = dd.Display()->Surface()->GetDDrawSurface()->Image();
  const QRgb p = image.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}

bool Near(Rgb got, Rgb want) {
  return std::abs(got.r - want.r) < 48 && std::abs(got.g - want.g) < 48 && std::abs(got.b - want.b) < 48;
}

constexpr Rgb RedPixel{255, 0, 0};
constexpr Rgb BluePixel{0, 0, 255};

// The decoded test picture: red above, blue below.
void ExpectTestPicture(const TZRDecoderDisplay& dd) {
  const int w = dd.VideoWidth(), h = dd.VideoHeight();
  EXPECT_TRUE(Near(SurfacePixel(dd, w / 2, h / 4), RedPixel)) << w << "x" << h;
  EXPECT_TRUE(Near(SurfacePixel(dd, w / 2, h * 3 / 4), BluePixel)) << w << "x" << h;
}

class DecoderDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_shared<TVideoWindow>();
    dd.SetHandle(window);
    SetDisplayOSD(false);
  }
  TWindowHandle window;
  TZRDecoderDisplay dd{true};
};

TEST(DecoderHelpers, WaitForTheWriterOnlyWhenNoFrameCame) {
  const std::pair<int, bool> cases[] = {
      {MB_OK, false},           {MB_NO_DATA, true},         {MB_INVALID_HANDLE, true}, {MB_INVALID_READER, true},
      {MB_INVALID_FRAME, true}, {MB_BUFFER_TOO_SMALL, true}};
  for (const auto& [result, waits] : cases) EXPECT_EQ(WaitsForWriter(result), waits) << result;
  EXPECT_EQ(CodecIdOf("H264"), ZR_MEDIA_CODEC_H264);
  EXPECT_EQ(CodecIdOf("H265"), ZR_MEDIA_CODEC_H265);
  EXPECT_EQ(CodecIdOf("HEVC"), ZR_MEDIA_CODEC_H265);
}

TEST(WriteSignal, NoPostIsLostBetweenTheReadersLookAndItsSleep) {
  // The reader looks at a counter the way the tile's thread looks at its
  // ring; a post lost in between leaves it asleep with work left.
  constexpr int Writes = 20000;
  TWriteSignal signal;
  std::atomic<int> written{0};
  int seen = 0;
  std::thread writer([&] {
    for (int i = 0; i < Writes; ++i) {
      written.fetch_add(1);
      signal.Post();
      if (i % 64 == 0) std::this_thread::yield();  // now and then finds the reader asleep
    }
  });
  const bool ended = FinishesInTime([&] {
    for (;;) {
      signal.Arm();
      const int now = written.load();
      if (now == Writes) break;
      if (now == seen) signal.Wait();
      seen = now;
    }
  });
  writer.join();
  ASSERT_TRUE(ended) << "the reader slept through a post";
}

TEST_F(DecoderDisplay, HeightsAreRemappedBeforeTheEntryIsChosen) {
  const auto& stream = Stream("libx264", 64, 48);
  ASSERT_FALSE(stream.empty());
  const std::pair<int, int> cases[] = {{368, 360}, {1088, 1080}, {1620, 1624}, {720, 720}, {360, 360}};
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    Feed(dd, stream, "H264", 640, label);
    ASSERT_EQ(dd.VideoHeight(), want);
    EXPECT_EQ(dd.VideoWidth(), 640);
    EXPECT_EQ(dd.Display()->Surface()->Height(), want);
    ExpectTestPicture(dd);
  }
}

TEST_F(DecoderDisplay, ReturningToAnEarlierSizeDropsTheLaterOnes) {
  const auto& a = Stream("libx264", 64, 48);
  const auto& b = Stream("libx264", 96, 64);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Feed(dd, a, "H264", 64, 48);
  ASSERT_EQ(dd.DD().size(), 1u);
  const MediaCodecHandle first = dd.Decoder();
  ExpectTestPicture(dd);

  Feed(dd, b, "H264", 96, 64);
  ASSERT_EQ(dd.DD().size(), 2u);
  EXPECT_EQ(dd.CurrentIndex(), 1);
  EXPECT_EQ(dd.VideoWidth(), 96);
  ExpectTestPicture(dd);

  Feed(dd, a, "H264", 64, 48);
  ASSERT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(dd.CurrentIndex(), 0);
  EXPECT_EQ(dd.Decoder(), first);  // the earlier decoder is kept, not rebuilt
  EXPECT_EQ(dd.VideoWidth(), 64);
  ExpectTestPicture(dd);
}

// A stream that announces one picture size after another (a faulty device
// can): the tile keeps the size in use and the one met before it, releasing
// the older ones, and each new size still decodes and shows.
TEST_F(DecoderDisplay, ATileKeepsOnlyTheSizeInUseAndTheOneBeforeIt) {
  std::vector<QSize> sizes;
  for (int i = 0; i < 10; ++i) sizes.push_back({64 + 16 * i, 48 + 8 * (i % 3)});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const QSize size = sizes[i];
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    const auto& stream = Stream("libx264", size.width(), size.height());
    ASSERT_FALSE(stream.empty());
    const std::uint64_t presented = window->PresentCount();
    Feed(dd, stream, "H264", size.width(), size.height());
    ASSERT_EQ(dd.DD().size(), std::min<std::size_t>(i + 1, TZRDecoderDisplay::MaxEntries));
    EXPECT_EQ(dd.DD().back().VW, size.width());
    EXPECT_EQ(dd.VideoWidth(), size.width());
    EXPECT_EQ(dd.VideoHeight(), size.height());
    if (i > 0) {
      EXPECT_EQ(dd.DD().front().VW, sizes[i - 1].width());  // the one before stays
    }
    ExpectTestPicture(dd);
    EXPECT_EQ(window->PresentCount(), presented + stream.size());
  }
  // Back to the size met before: its decoder is still there, and the later
  // one goes.
  const QSize before = sizes[sizes.size() - 2];
  const MediaCodecHandle kept = dd.DD().front().Decoder;
  Feed(dd, Stream("libx264", before.width(), before.height()), "H264", before.width(), before.height());
  ASSERT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(dd.Decoder(), kept);
  ExpectTestPicture(dd);
}

TEST_F(DecoderDisplay, CodecChangeAtOneSizeMakesItsOwnEntry) {
  const auto& h264 = Stream("libx264", 128, 72);
  const auto& h265 = Stream("libx265", 128, 72);
  ASSERT_FALSE(h264.empty());
  if (h265.empty()) GTEST_SKIP() << "no H.265 encoder";
  Feed(dd, h264, "H264", 128, 72);
  ASSERT_EQ(dd.DD().size(), 1u);

  Feed(dd, h265, "H265", 128, 72);
  ASSERT_EQ(dd.DD().size(), 2u);
  EXPECT_EQ(dd.DD()[1].ENC, "H265");
  ExpectTestPicture(dd);

  Feed(dd, h264, "H264", 128, 72);
  ASSERT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(dd.DD()[0].ENC, "H264");
  ExpectTestPicture(dd);
}

TEST_F(DecoderDisplay, OnlyKeyFramesSwitchTheEntry) {
  const auto& a = Stream("libx264", 64, 48);
  ASSERT_FALSE(a.empty());
  Feed(dd, a, "H264", 64, 48, 1);
  const std::uint64_t shown = window->PresentCount();
  // The rest of the stream arrives labelled with a slightly different size,
  // as the device's own labels may be: the entry stays, and every frame shows.
  for (std::size_t i = 1; i < a.size(); ++i) {
    dd.AddBuffer(a[i].data(), static_cast<int>(a[i].size()), "H264", OtherFrame, 64, 52, 0, 0);
    ASSERT_EQ(dd.ReadAndShow(), MB_OK);
  }
  EXPECT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(dd.VideoHeight(), 48);
  EXPECT_EQ(window->PresentCount(), shown + a.size() - 1);
  ExpectTestPicture(dd);
}

TEST_F(DecoderDisplay, FramesWithoutAnEntryAreDropped) {
  const auto& a = Stream("libx264", 64, 48);
  ASSERT_FALSE(a.empty());
  struct Case {
    int type, w, h;
  };
  // Key frames without a size, and a non-key frame, open nothing (the ring
  // hands a new reader a key frame first).
  for (const Case c : {Case{KeyFrame, 0, 48}, Case{OtherFrame, 64, 48}, Case{KeyFrame, 64, 0}}) {
    dd.AddBuffer(a[0].data(), static_cast<int>(a[0].size()), "H264", c.type, c.w, c.h, 0, 0);
    ASSERT_EQ(dd.ReadAndShow(), MB_OK);
    EXPECT_TRUE(dd.DD().empty());
    EXPECT_EQ(dd.Display(), nullptr);
  }
  EXPECT_EQ(window->PresentCount(), 0u);
  EXPECT_EQ(dd.ShownTimeStamp(), 0u);
  // Once an entry exists, a key frame without a size uses it.
  Feed(dd, a, "H264", 64, 48, 1);
  EXPECT_EQ(dd.ShownTimeStamp(), 1000u);  // the shown frame's own time stamp
  dd.AddBuffer(a[0].data(), static_cast<int>(a[0].size()), "H264", KeyFrame, 0, 0, 0, 0);
  ASSERT_EQ(dd.ReadAndShow(), MB_OK);
  EXPECT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(window->PresentCount(), 2u);
}

// The worker closes the stream: the tile lets go of its decoders and
// surfaces, frames of the stream still in the ring are not shown, and the
// window holds no picture (not the stream's last one) until the next
// stream's first picture.
TEST_F(DecoderDisplay, AnEndedStreamLeavesNoPictureBehind) {
  const auto& a = Stream("libx264", 64, 48);
  const auto& b = Stream("libx264", 96, 64);
  ASSERT_GE(a.size(), 3u);
  ASSERT_FALSE(b.empty());
  Feed(dd, a, "H264", 64, 48, 1);
  Feed(dd, b, "H264", 96, 64, 1);
  ASSERT_EQ(dd.DD().size(), 2u);
  // Two frames of the stream are still unread when it ends.
  for (std::size_t i = 1; i < 3; ++i)
    dd.AddBuffer(b[i].data(), static_cast<int>(b[i].size()), "H264", OtherFrame, 96, 64, 0, 0);
  const std::uint64_t presented = window->PresentCount();

  dd.EndStream(dd.Attach());
  EXPECT_TRUE(dd.DD().empty());
  EXPECT_EQ(dd.Display(), nullptr);
  QImage shown;
  ASSERT_TRUE(window->TakeFrame(shown));
  EXPECT_TRUE(shown.isNull());
  EXPECT_EQ(dd.ReadAndShow(), MB_NO_DATA);
  EXPECT_EQ(window->PresentCount(), presented);  // nothing shown, not even a black picture
  EXPECT_EQ(dd.SaveSnapshot([] { return ::testing::TempDir() + "ended_snapshot_test.bmp"; }), "");

  // The next stream shows from its first key frame.
  Feed(dd, a, "H264", 64, 48);
  ASSERT_EQ(dd.DD().size(), 1u);
  ExpectTestPicture(dd);
  ASSERT_TRUE(window->TakeFrame(shown));
  EXPECT_EQ(shown.size(), QSize(64, 48));
}

// The tile is handed from one worker's stream to another's: the close of the
// stream before, arriving after the new one began, leaves the new stream's
// frames and picture alone; the new stream's own end still clears the tile.
TEST_F(DecoderDisplay, AStreamEndsOnlyWhileItsAttachmentHoldsTheTile) {
  const auto& a = Stream("libx264", 64, 48);
  const auto& b = Stream("libx264", 96, 64);
  ASSERT_GE(b.size(), 3u);
  const std::uint64_t before = dd.Attach();
  Feed(dd, a, "H264", 64, 48);
  const std::uint64_t now = dd.Attach();
  EXPECT_NE(now, before);
  Feed(dd, b, "H264", 96, 64, 1);
  // Two frames of the new stream are still unread when the old one's end comes.
  for (std::size_t i = 1; i < 3; ++i)
    dd.AddBuffer(b[i].data(), static_cast<int>(b[i].size()), "H264", OtherFrame, 96, 64, 0, 2000 + i);
  const std::uint64_t presented = window->PresentCount();

  EXPECT_FALSE(dd.EndStream(before));
  EXPECT_EQ(dd.VideoWidth(), 96);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(dd.ReadAndShow(), MB_OK);
  EXPECT_EQ(window->PresentCount(), presented + 2);
  EXPECT_EQ(dd.ShownTimeStamp(), 2002u);
  ExpectTestPicture(dd);

  EXPECT_TRUE(dd.EndStream(now));
  EXPECT_TRUE(dd.DD().empty());
  QImage shown;
  ASSERT_TRUE(window->TakeFrame(shown));
  EXPECT_TRUE(shown.isNull());
}

TEST_F(DecoderDisplay, KeyFrameLargerThanTheReadCapacityIsReadAndTheTileGoesOn) {
  const auto& a = Stream("libx264", 64, 48);
  ASSERT_FALSE(a.empty());
  // A key frame of 1.5 MiB: the start of a real one, padded with filler data.
  Bytes big(a[0]);
  big.resize(MediaReadCapacity + MediaReadCapacity / 2, 0);
  dd.AddBuffer(big.data(), static_cast<int>(big.size()), "H264", KeyFrame, 64, 48, 0, 0);
  ASSERT_EQ(dd.ReadAndShow(), MB_OK);
  EXPECT_EQ(dd.ReadAndShow(), MB_NO_DATA);
  EXPECT_EQ(dd.DD().size(), 1u);
  // The stream goes on after it.
  Feed(dd, a, "H264", 64, 48);
  ExpectTestPicture(dd);
}

TEST_F(DecoderDisplay, TitleFollowsTheDisplayOptionAndTheFrameFollowsSelected) {
  const auto& a = Stream("libx264", 96, 64);
  ASSERT_FALSE(a.empty());
  struct Case {
    bool osd, selected;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.osd) + std::to_string(c.selected));
    SetDisplayOSD(c.osd);
    dd.SetOSD("门口 Cam", c.selected);
    Feed(dd, a, "H264", 96, 64);
    const QImage& image = dd.Display()->Surface()->GetDDrawSurface()->Image();
    bool white = false;
    for (int y = 0; y < image.height() && !white; ++y)
      for (int x = 0; x < image.width() && !white; ++x) white = image.pixel(x, y) == qRgb(255, 255, 255);
    EXPECT_EQ(white, c.osd);
    EXPECT_EQ(dd.Display()->Title(), "门口 Cam");
    EXPECT_EQ(image.pixel(0, 0) == qRgb(255, 0, 0), c.selected);
    EXPECT_EQ(image.pixel(95, 63) == qRgb(255, 0, 0), c.selected);
  }
  SetDisplayOSD(false);
}

TEST_F(DecoderDisplay, SnapshotSavesTheCurrentSurfaceOnly) {
  const std::string fn = ::testing::TempDir() + "snapshot_test.bmp";
  std::remove(fn.c_str());
  bool asked = false;
  EXPECT_EQ(dd.SaveSnapshot([&] {
    asked = true;
    return fn;
  }),
            "");
  EXPECT_FALSE(asked);

  const auto& a = Stream("libx264", 96, 64);
  ASSERT_FALSE(a.empty());
  Feed(dd, a, "H264", 96, 64);
  ASSERT_EQ(dd.SaveSnapshot([&] { return fn; }), fn);
  const QImage saved(QString::fromStdString(fn));
  ASSERT_EQ(saved.size(), QSize(96, 64));
  EXPECT_TRUE(Near({qRed(saved.pixel(48, 10)), qGreen(saved.pixel(48, 10)), qBlue(saved.pixel(48, 10))}, RedPixel));
  EXPECT_TRUE(Near({qRed(saved.pixel(48, 50)), qGreen(saved.pixel(48, 50)), qBlue(saved.pixel(48, 50))}, BluePixel));
  // A file that cannot be written is reported as not saved.
  EXPECT_EQ(dd.SaveSnapshot([] { return std::string("/nonexistent-folder/x.bmp"); }), "");
}

// A tile smaller than the picture gets each picture written once at its own
// size, from the decoded picture: the whole picture, or the upper one of a
// stacked pair over the tile with the lower one in the inset; the selection
// frame on the tile's outermost pixels. The picture surface is left alone,
// and a snapshot still saves the full-size picture.
TEST_F(DecoderDisplay, ATileSmallerThanThePictureGetsItWrittenAtItsSize) {
  struct Case {
    const char* what;
    int w, h;  // the stream (top half red, bottom half blue)
    QSize tile;
    QPoint red, blue;  // a point of each colour on the tile
  };
  const Case cases[] = {
      {"wide", 96, 64, {41, 23}, {20, 5}, {20, 18}},
      {"stacked pair", 64, 128, {50, 40}, {10, 30}, {37, 10}},  // the blue lower picture in the inset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& stream = Stream("libx264", c.w, c.h);
    ASSERT_FALSE(stream.empty());
    auto tile = std::make_shared<TVideoWindow>();
    tile->SetShowSize(c.tile);
    TZRDecoderDisplay tileDD{true};
    tileDD.SetHandle(tile);
    tileDD.SetOSD("", true);
    Feed(tileDD, stream, "H264", c.w, c.h);
    QImage shown;
    ASSERT_TRUE(tile->TakeFrame(shown));
    ASSERT_EQ(shown.size(), c.tile);
    const auto at = [&](QPoint p) {
      const QRgb px = shown.pixel(p);
      return Rgb{qRed(px), qGreen(px), qBlue(px)};
    };
    EXPECT_TRUE(Near(at(c.red), RedPixel));
    EXPECT_TRUE(Near(at(c.blue), BluePixel));
    for (const QPoint corner : {QPoint(0, 0), QPoint(c.tile.width() - 1, c.tile.height() - 1)})
      EXPECT_EQ(shown.pixel(corner), qRgb(255, 0, 0)) << corner.x() << "," << corner.y();
    // Nothing was written into the full-size surface on the way...
    EXPECT_EQ(tileDD.Display()->Surface()->GetDDrawSurface()->Image().pixel(c.w / 2, c.h / 4), qRgb(0, 0, 0));
    // ...and a snapshot writes it from the decoder, overlays included.
    const std::string fn = ::testing::TempDir() + "tile_snapshot_test.bmp";
    ASSERT_EQ(tileDD.SaveSnapshot([&] { return fn; }), fn);
    const QImage saved(QString::fromStdString(fn));
    ASSERT_EQ(saved.size(), QSize(c.w, c.h));
    const QRgb top = saved.pixel(c.w / 2, c.h / 4), bottom = saved.pixel(c.w / 2, c.h * 3 / 4);
    EXPECT_TRUE(Near({qRed(top), qGreen(top), qBlue(top)}, RedPixel));
    EXPECT_TRUE(Near({qRed(bottom), qGreen(bottom), qBlue(bottom)}, BluePixel));
    EXPECT_EQ(saved.pixel(0, c.h - 1), qRgb(255, 0, 0));
    std::remove(fn.c_str());
  }
}

// On a stacked pair written at a small tile's size the inset takes the top
// right, so the title shows whole under it and never inside it.
TEST_F(DecoderDisplay, OnAStackedPairInASmallTileTheTitleShowsUnderTheInset) {
  const auto& stream = Stream("libx264", 64, 128);
  ASSERT_FALSE(stream.empty());
  const QSize size{60, 60};
  auto tile = std::make_shared<TVideoWindow>();
  tile->SetShowSize(size);
  TZRDecoderDisplay tileDD{true};
  tileDD.SetHandle(tile);
  tileDD.SetOSD("A", false);
  SetDisplayOSD(true);
  Feed(tileDD, stream, "H264", 64, 128);
  SetDisplayOSD(false);
  QImage shown;
  ASSERT_TRUE(tile->TakeFrame(shown));
  ASSERT_EQ(shown.size(), size);
  // The title's white box, the only white on the tile.
  int top = size.height(), bottom = -1, right = -1, whites = 0;
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      if (shown.pixel(x, y) == qRgb(255, 255, 255)) {
        ++whites;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        right = std::max(right, x);
      }
  ASSERT_GT(whites, 20);
  const TRect inset = TWin32Display::InsetRect(size.width(), size.height());
  EXPECT_GE(top, inset.bottom);
  EXPECT_LE(top, inset.bottom + 4);
  EXPECT_EQ(right, size.width() - 3);
  EXPECT_LT(bottom, size.height());
}

TEST(DecoderThread, DecodesWhatTheWorkerWritesAndEndsWhenDestroyed) {
  const auto& a = Stream("libx264", 96, 64);
  ASSERT_FALSE(a.empty());
  auto window = std::make_shared<TVideoWindow>();
  std::mutex lock;
  std::condition_variable shown;
  bool notified = false;
  // Called on the decoder thread like a widget's repaint trigger.
  window->SetNotify([&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      notified = true;
    }
    shown.notify_all();
  });
  {
    TZRDecoderDisplay dd;  // the thread runs from here on
    dd.SetHandle(window);
    for (std::size_t i = 0; i < a.size(); ++i)
      dd.AddBuffer(a[i].data(), static_cast<int>(a[i].size()), "H264", i == 0 ? KeyFrame : OtherFrame, 96, 64, 0,
                   1000 + 40 * i);
    // Take pictures as the repaints are asked for, until all were shown; the
    // deadline only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window->PresentCount() < a.size()) {
      {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(shown.wait_until(guard, deadline, [&] { return notified; }));
        notified = false;
      }
      QImage frame;
      window->TakeFrame(frame);
    }
    std::lock_guard<std::recursive_mutex> decoding(DecoderLock);
    ExpectTestPicture(dd);
  }
  // Destroyed: its surfaces were closed, which blanked the window.
  QImage last;
  window->TakeFrame(last);
  EXPECT_EQ(last.pixel(48, 32), qRgb(0, 0, 0));
}

TEST(DecoderThread, ShowsEveryFrameInTheOrderWritten) {
  const auto& a = Stream("libx264", 96, 64);
  ASSERT_GE(a.size(), 4u);
  // Paced: each write finds the thread asleep (or on its way there) and has
  // to wake it. In a burst: the writes land while it decodes.
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "burst");
    auto window = std::make_shared<TVideoWindow>();
    ShownLog shown;
    TZRDecoderDisplay dd;
    dd.SetHandle(window);
    dd.SetShownObserver(&shown);
    std::vector<std::uint64_t> written;
    for (std::size_t i = 0; i < a.size(); ++i) {
      written.push_back(1000 + 40 * i);
      dd.AddBuffer(a[i].data(), static_cast<int>(a[i].size()), "H264", i == 0 ? KeyFrame : OtherFrame, 96, 64, 0,
                   written.back());
      if (paced) {
        ASSERT_EQ(shown.WaitFor(i + 1).size(), i + 1);
      }
    }
    EXPECT_EQ(shown.WaitFor(a.size()), written);
    EXPECT_EQ(window->PresentCount(), a.size());
  }
}

TEST(DecoderThread, EndsWhileWaitingForTheWriter) {
  const auto& a = Stream("libx264", 96, 64);
  ASSERT_FALSE(a.empty());
  // Ended before anything was written, and after a frame, when the thread
  // sleeps again; many times, so that the end also meets the thread between
  // its look at the ring and its sleep.
  for (int round = 0; round < 50; ++round) {
    auto window = std::make_shared<TVideoWindow>();
    ShownLog shown;
    auto dd = std::make_unique<TZRDecoderDisplay>();
    dd->SetHandle(window);
    dd->SetShownObserver(&shown);
    if (round % 2 == 1) {
      dd->AddBuffer(a[0].data(), static_cast<int>(a[0].size()), "H264", KeyFrame, 96, 64, 0, 1000);
      ASSERT_EQ(shown.WaitFor(1).size(), 1u);
    }
    ASSERT_TRUE(FinishesInTime([&] { dd.reset(); })) << "round " << round;
  }
}

// The worker ends the stream between the tile's thread reading a key frame
// of a new size and opening a decoder and surface for it (the thread waits
// for the decoder lock, which another tile holds): the frame is not shown
// after the end, and it leaves no entry behind.
TEST(DecoderThread, AFrameReadBeforeTheStreamEndedIsNotShownAfterIt) {
  const auto& a = Stream("libx264", 64, 48);
  const auto& b = Stream("libx264", 96, 64);
  const auto& c = Stream("libx264", 128, 72);
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  auto window = std::make_shared<TVideoWindow>();
  ShownLog shown;
  TZRDecoderDisplay dd;
  dd.SetHandle(window);
  dd.SetShownObserver(&shown);
  dd.AddBuffer(a[0].data(), static_cast<int>(a[0].size()), "H264", KeyFrame, 64, 48, 0, 1000);
  ASSERT_EQ(shown.WaitFor(1).size(), 1u);
  {
    std::lock_guard<std::recursive_mutex> busy(DecoderLock);
    dd.AddBuffer(b[0].data(), static_cast<int>(b[0].size()), "H264", KeyFrame, 96, 64, 0, 2000);
    // The thread has the frame once the ring counts it read; it then waits
    // for the lock to open the new size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (GetReadCount(dd.MediaBuf(), dd.ReadIndex()) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(GetReadCount(dd.MediaBuf(), dd.ReadIndex()), 2);
    dd.EndStream(dd.Attach());
  }
  // The next stream's first frame: once it is shown, the thread is past the
  // frame of the stream that ended.
  dd.AddBuffer(c[0].data(), static_cast<int>(c[0].size()), "H264", KeyFrame, 128, 72, 0, 3000);
  EXPECT_EQ(shown.WaitForStamp(3000), (std::vector<std::uint64_t>{1000, 3000}));
  std::lock_guard<std::recursive_mutex> decoding(DecoderLock);
  ASSERT_EQ(dd.DD().size(), 1u);
  EXPECT_EQ(dd.VideoWidth(), 128);
}

TEST(DecoderThread, DecodesWhileAnotherThreadHoldsTheDecoderLock) {
  const auto& a = Stream("libx264", 96, 64);
  ASSERT_GE(a.size(), 4u);
  auto window = std::make_shared<TVideoWindow>();
  TZRDecoderDisplay dd;
  dd.SetHandle(window);
  const auto waitFor = [&](std::uint64_t presents) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window->PresentCount() < presents && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return window->PresentCount() >= presents;
  };
  // The key frame opens the decoder and surface (under the decoder lock).
  dd.AddBuffer(a[0].data(), static_cast<int>(a[0].size()), "H264", KeyFrame, 96, 64, 0, 1000);
  ASSERT_TRUE(waitFor(1));
  // The rest of the stream is decoded and shown while the lock is held
  // elsewhere (another tile choosing its decoder, a snapshot): decoding
  // does not wait for it.
  std::lock_guard<std::recursive_mutex> busy(DecoderLock);
  for (std::size_t i = 1; i < a.size(); ++i)
    dd.AddBuffer(a[i].data(), static_cast<int>(a[i].size()), "H264", OtherFrame, 96, 64, 0, 1000 + 40 * i);
  EXPECT_TRUE(waitFor(a.size()));
  EXPECT_EQ(dd.ShownTimeStamp(), 1000 + 40 * (a.size() - 1));
}

}  // namespace
