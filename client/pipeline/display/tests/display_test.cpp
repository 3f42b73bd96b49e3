// Tests of the tile display layer: blit clipping, the tile display surface's
// overlays and layout, its life cycle, bitmap saving and the tile widget.
#include "DDUtil.h"
#include "nearestscale.h"
#include "tilewindow.h"
#include "unitWin32Display.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t Black = 0xFF000000u;
constexpr std::uint32_t White = 0xFFFFFFFFu;
constexpr std::uint32_t Red = 0xFFFF0000u;
constexpr std::uint32_t Upper = 0xFF204080u;
constexpr std::uint32_t Lower = 0xFF80C040u;

std::uint32_t Pixel(const QImage& image, int x, int y) {
  return reinterpret_cast<const std::uint32_t*>(image.constScanLine(y))[x] | Black;
}

// Writes a picture into the locked surface as the decoder would: the upper
// half in one colour, the lower half in another (all one colour when wide).
void Paint(TWin32Display& display, std::uint32_t upper, std::uint32_t lower) {
  void* buffer = nullptr;
  int size = 0;
  ASSERT_TRUE(display.GetDisplayBuffer(buffer, size));
  const int pitch = display.DDS().lPitch;
  const int h = static_cast<int>(display.DDS().dwHeight);
  ASSERT_EQ(size, pitch * h);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(static_cast<char*>(buffer) + y * pitch);
    std::fill(line, line + display.Width(), y < h / 2 ? upper : lower);
  }
  display.UnLockDDS();
}

const QImage& SurfaceImage(const TWin32Display& display) { return display.Surface()->GetDDrawSurface()->Image(); }

// The bounding box of the pixels of one colour.
TRect BoxOf(const QImage& image, std::uint32_t colour) {
  TRect box{image.width(), image.height(), -1, -1};
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (Pixel(image, x, y) == colour) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x + 1);
        box.bottom = std::max(box.bottom, y + 1);
      }
  return box;
}

// The picture the display handed to its window last.
QImage Presented(const TWindowHandle& window) {
  QImage shown;
  window->TakeFrame(shown);
  return shown;
}

TEST(ClipRect, MovesTheMatchingEdgeOfTheOtherRectangle) {
  struct Case {
    const char* what;
    TRect dst, src;
    TRect dstBounds, srcBounds;
    TRect wantDst, wantSrc;
  };
  const TRect screen{0, 0, 100, 80};
  const TRect surface{0, 0, 40, 30};
  const Case cases[] = {
      {"inside", {10, 10, 50, 40}, {0, 0, 40, 30}, screen, surface, {10, 10, 50, 40}, {0, 0, 40, 30}},
      {"off the left and top", {-5, -7, 35, 23}, {0, 0, 40, 30}, screen, surface, {0, 0, 35, 23}, {5, 7, 40, 30}},
      {"off the right and bottom",
       {70, 60, 110, 90},
       {0, 0, 40, 30},
       screen,
       surface,
       {70, 60, 100, 80},
       {0, 0, 30, 20}},
      {"source wider than the surface",
       {0, 0, 60, 30},
       {-10, 0, 50, 30},
       screen,
       surface,
       {10, 0, 50, 30},
       {0, 0, 40, 30}},
      {"source off the bottom", {20, 20, 60, 50}, {0, 10, 40, 40}, screen, surface, {20, 20, 60, 40}, {0, 10, 40, 30}},
      {"both clip one edge, the larger cut wins",
       {-3, 0, 37, 30},
       {-8, 0, 32, 30},
       screen,
       surface,
       {5, 0, 37, 30},
       {0, 0, 32, 30}},
      {"wholly outside", {120, 10, 160, 40}, {0, 0, 40, 30}, screen, surface, {120, 10, 100, 40}, {0, 0, -20, 30}},
  };
  for (const Case& c : cases) {
    TRect dst = c.dst, src = c.src;
    ClipRect(dst, src, c.dstBounds, c.srcBounds);
    EXPECT_EQ(dst, c.wantDst) << c.what;
    EXPECT_EQ(src, c.wantSrc) << c.what;
    EXPECT_EQ(dst.Width(), src.Width()) << c.what;
    EXPECT_EQ(dst.Height(), src.Height()) << c.what;
  }
}

TEST(RGBMode, FollowsThePixelFormat) {
  struct Case {
    TDDPixelFormat pf;
    TRGBMode want;
  };
  const Case cases[] = {
      {{16, 0xF800, 0x07E0, 0x001F}, rgbm565}, {{16, 0x7C00, 0x03E0, 0x001F}, rgbm555},
      {{16, 0x0F00, 0x00F0, 0x000F}, rgbm16},  {{24, 0xFF0000, 0xFF00, 0xFF}, rgbm24},
      {{32, 0xFF0000, 0xFF00, 0xFF}, rgbm32},  {{8, 0, 0, 0}, rgbmNone},
  };
  for (const Case& c : cases) EXPECT_EQ(RGBModeOf(c.pf), c.want) << c.pf.dwRGBBitCount;
}

TEST(Display, ClippedBlitLandsWhereTheRuleSays) {
  TDisplay display;
  ASSERT_EQ(display.CreateWindowedDisplay(nullptr, 8, 6), S_OK);
  std::unique_ptr<TSurface> surface;
  ASSERT_EQ(display.CreateSurface(&surface, 4, 4), S_OK);
  EXPECT_EQ(surface->RGBMode(), rgbm32);
  QImage& pixels = surface->GetDDrawSurface()->Image();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) reinterpret_cast<std::uint32_t*>(pixels.scanLine(y))[x] = Black | (y * 16 + x + 1);
  ASSERT_EQ(display.Clear(0), S_OK);
  // Off the left and the bottom: source columns 1..3 and rows 0..1 land at
  // columns 0..2 and rows 4..5.
  ASSERT_EQ(display.Blt(-1, 4, surface.get()), S_OK);
  const QImage& back = display.GetBackBuffer()->Image();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool covered = x <= 2 && y >= 4;
      const std::uint32_t want = covered ? (Black | ((y - 4) * 16 + (x + 1) + 1)) : Black;
      EXPECT_EQ(Pixel(back, x, y), want) << x << "," << y;
    }
  EXPECT_EQ(display.Blt(20, 0, surface.get()), DDERR_INVALIDRECT);
  EXPECT_EQ(display.Blt(0, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(display.Blt(nullptr, nullptr, nullptr), E_INVALIDARG);

  TDisplay empty;
  EXPECT_EQ(empty.Clear(0), E_POINTER);
  EXPECT_EQ(empty.Blt(0, 0, surface.get()), E_POINTER);
  EXPECT_EQ(empty.Blt(surface.get(), nullptr, nullptr), E_POINTER);
  EXPECT_EQ(empty.Flip(), E_POINTER);
  EXPECT_EQ(empty.CreateSurface(&surface, 4, 4), E_POINTER);
  EXPECT_EQ(display.CreateSurface(nullptr, 4, 4), E_INVALIDARG);
}

TEST(Win32Display, TitleAndInsetFollowThePictureShape) {
  struct Case {
    int w, h;
    bool stacked;
  };
  const Case cases[] = {{1920, 1080, false}, {1280, 1440, true}, {720, 720, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto window = std::make_shared<TVideoWindow>();
    TWin32Display display;
    ASSERT_TRUE(display.Init(c.w, c.h, window));
    Paint(display, Upper, c.stacked ? Lower : Upper);
    display.SetTitle("摄像机 Cam-01");
    display.SetShowTitle(true);
    ASSERT_TRUE(display.Flipbuffer(std::chrono::system_clock::now()));

    // The title's white box sits 2 pixels from the right edge, at the top of
    // a wide picture (clear of what cameras print at the bottom), and of two
    // stacked pictures in the upper one (the tile shows where).
    const TRect box = BoxOf(SurfaceImage(display), White);
    EXPECT_EQ(box.right, c.w - 2);
    if (!c.stacked) {
      EXPECT_EQ(box.top, 2);
    }
    EXPECT_LE(box.bottom, c.stacked ? c.h / 2 : c.h);
    EXPECT_GT(box.Width(), 40);
    EXPECT_GT(box.Height(), 10);
    EXPECT_LE(box.Height(), 25);
    int ink = 0;
    for (int y = box.top; y < box.bottom; ++y)
      for (int x = box.left; x < box.right; ++x) ink += Pixel(SurfaceImage(display), x, y) == Black;
    EXPECT_GT(ink, 50);  // the text itself, in the black text colour

    const QImage shown = Presented(window);
    ASSERT_EQ(shown.size(), QSize(c.w, c.h));
    if (!c.stacked) {
      EXPECT_EQ(shown, SurfaceImage(display).convertToFormat(shown.format()));
      continue;
    }
    // The upper picture covers the tile; the lower one fills the inset.
    const int left = c.w - static_cast<int>(0.45 * c.w), right = c.w - static_cast<int>(0.05 * c.w);
    const int top = static_cast<int>(0.05 * c.h), bottom = static_cast<int>(0.45 * c.h);
    const int midX = (left + right) / 2, midY = (top + bottom) / 2;
    EXPECT_EQ(Pixel(shown, midX, midY), Lower);
    EXPECT_EQ(Pixel(shown, left, midY), Lower);
    EXPECT_EQ(Pixel(shown, right - 1, midY), Lower);
    EXPECT_EQ(Pixel(shown, midX, top), Lower);
    EXPECT_EQ(Pixel(shown, midX, bottom - 1), Lower);
    EXPECT_EQ(Pixel(shown, left - 1, midY), Upper);
    EXPECT_EQ(Pixel(shown, right, midY), Upper);
    EXPECT_EQ(Pixel(shown, midX, top - 1), Upper);
    EXPECT_EQ(Pixel(shown, midX, bottom), Upper);
    EXPECT_EQ(Pixel(shown, c.w / 4, c.h * 3 / 4), Upper);
    // The title, stretched with the upper picture, shows whole at the tile's
    // right edge, just under the inset: none of it is covered.
    const TRect shownBox = BoxOf(shown, White);
    EXPECT_EQ(shownBox.right, c.w - 2);
    EXPECT_GE(shownBox.top, bottom);
    EXPECT_LE(shownBox.top, bottom + 8);
    auto whites = [](const QImage& image) {
      int n = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += Pixel(image, x, y) == White;
      return n;
    };
    EXPECT_EQ(whites(shown), 2 * whites(SurfaceImage(display)));
  }
}

TEST(Win32Display, TitleKeepsAReadableSizeOnTheTile) {
  struct Case {
    int w, h, tileW, tileH;
  };
  // A big picture on a small tile, a small one on a big tile, a stacked one.
  const Case cases[] = {{1920, 1080, 480, 270}, {640, 360, 1280, 720}, {1280, 1440, 480, 270}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(c.tileH));
    auto window = std::make_shared<TVideoWindow>();
    window->SetClientRect(TRect{0, 0, c.tileW, c.tileH});
    TWin32Display display;
    ASSERT_TRUE(display.Init(c.w, c.h, window));
    Paint(display, Upper, Upper);
    display.SetTitle("摄像机 Cam-01");
    display.SetShowTitle(true);
    ASSERT_TRUE(display.Flipbuffer({}));
    const TRect box = BoxOf(SurfaceImage(display), White);
    const int pictureHeight = c.w > c.h ? c.h : c.h / 2;
    // Shown on the tile, the title is a tenth of the tile high (27 pixels).
    const double onTile = box.Height() * static_cast<double>(c.tileH) / pictureHeight;
    EXPECT_GE(onTile, 20.0);
    EXPECT_LE(onTile, 28.0);
    EXPECT_EQ(box.right, c.w - 2);
  }
}

TEST(Win32Display, NoTitleWhenSwitchedOffOrEmpty) {
  auto window = std::make_shared<TVideoWindow>();
  TWin32Display display;
  ASSERT_TRUE(display.Init(160, 90, window));
  Paint(display, Upper, Upper);
  display.SetTitle("Cam");
  display.Flipbuffer({});
  EXPECT_TRUE(BoxOf(SurfaceImage(display), White).IsEmpty());
  display.SetShowTitle(true);
  display.SetTitle("");
  display.Flipbuffer({});
  EXPECT_TRUE(BoxOf(SurfaceImage(display), White).IsEmpty());
}

TEST(Win32Display, SelectionFrameRunsAlongTheOutermostPixels) {
  for (const QSize size : {QSize(64, 48), QSize(40, 60)}) {
    SCOPED_TRACE(size.width());
    auto window = std::make_shared<TVideoWindow>();
    TWin32Display display;
    ASSERT_TRUE(display.Init(size.width(), size.height(), window));
    Paint(display, Upper, Upper);
    display.SetSelected(true);
    display.Flipbuffer({});
    const QImage& image = SurfaceImage(display);
    const int w = size.width(), h = size.height();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        ASSERT_EQ(Pixel(image, x, y), edge ? Red : Upper) << x << "," << y;
      }
    // Not selected: the next picture stays clean.
    display.SetSelected(false);
    Paint(display, Upper, Upper);
    display.Flipbuffer({});
    EXPECT_TRUE(BoxOf(SurfaceImage(display), Red).IsEmpty());
  }
}

TEST(Win32Display, InitTwiceCloseAndLockAfterClose) {
  auto window = std::make_shared<TVideoWindow>();
  TWin32Display display;
  ASSERT_TRUE(display.Init(320, 180, window));
  TSurface* first = display.Surface();
  EXPECT_FALSE(display.Init(640, 360, window));
  EXPECT_EQ(display.Surface(), first);
  EXPECT_EQ(display.Width(), 320);
  EXPECT_EQ(SurfaceImage(display).size(), QSize(320, 180));

  Paint(display, Upper, Upper);
  display.SetShowTitle(false);
  display.Close();
  EXPECT_EQ(display.Surface(), nullptr);
  // The window was blanked once on the way out.
  const QImage last = Presented(window);
  ASSERT_EQ(last.size(), QSize(320, 180));
  EXPECT_TRUE(BoxOf(last, Black) == (TRect{0, 0, 320, 180}));

  void* buffer = nullptr;
  int size = 0;
  EXPECT_FALSE(display.GetDisplayBuffer(buffer, size));
  EXPECT_FALSE(display.Flipbuffer({}));
  display.Close();  // nothing to do
  EXPECT_TRUE(display.Init(640, 360, window));
  EXPECT_TRUE(display.GetDisplayBuffer(buffer, size));
  EXPECT_EQ(size, 640 * 4 * 360);
}

// Writes the whole picture in one colour through a discarding lock, as the
// decoder does; `written` false stands for a decode that gave no picture.
void Decode(TWin32Display& display, std::uint32_t colour, bool written = true) {
  void* buffer = nullptr;
  int size = 0;
  ASSERT_TRUE(display.GetDisplayBuffer(buffer, size, true));
  if (written) {
    auto* pixels = static_cast<std::uint32_t*>(buffer);
    std::fill(pixels, pixels + size / 4, colour);
  }
  display.UnLockDDS(written);
}

TEST(Win32Display, TheWindowShowsTheDecodedPictureItselfAndItIsNeverOverwritten) {
  auto window = std::make_shared<TVideoWindow>();
  TWin32Display display;
  ASSERT_TRUE(display.Init(64, 36, window));
  // No copy: the window gets the surface's own pixels.
  Decode(display, Upper);
  display.Flipbuffer({});
  QImage onScreen = Presented(window);
  EXPECT_EQ(onScreen.constBits(), SurfaceImage(display).constBits());
  // The next picture is written elsewhere while the first one is shown.
  Decode(display, Lower);
  EXPECT_EQ(Pixel(onScreen, 10, 10), Upper);
  display.Flipbuffer({});
  QImage next = Presented(window);
  EXPECT_EQ(Pixel(next, 10, 10), Lower);
  EXPECT_EQ(Pixel(onScreen, 10, 10), Upper);
  EXPECT_EQ(next.constBits(), SurfaceImage(display).constBits());
  // A decode that gives no picture keeps the current one, on the surface
  // and in the window.
  Decode(display, Red, false);
  display.Flipbuffer({});
  EXPECT_EQ(Pixel(SurfaceImage(display), 10, 10), Lower);
  EXPECT_EQ(Pixel(Presented(window), 10, 10), Lower);
  // A long run settles on a few pictures that take turns.
  for (int i = 0; i < 50; ++i) {
    Decode(display, i % 2 ? Upper : Lower);
    display.Flipbuffer({});
    if (i % 3 == 0) onScreen = Presented(window);  // a widget repainting now and then
    EXPECT_EQ(Pixel(SurfaceImage(display), 5, 5), i % 2 ? Upper : Lower);
  }
  EXPECT_LE(display.Surface()->GetDDrawSurface()->PictureCount(), 4);
}

TEST(Win32Display, InitRefusesUnusableSizes) {
  for (const QSize size : {QSize(0, 360), QSize(640, 0), QSize(-4, 4), QSize(MaxSurfaceSide + 1, 16)}) {
    TWin32Display display;
    EXPECT_FALSE(display.Init(size.width(), size.height(), nullptr)) << size.width() << "x" << size.height();
    EXPECT_EQ(display.Surface(), nullptr);
  }
}

TEST(Win32Display, SaveBmpWritesTheInitSizeWithTheOverlay) {
  for (const QSize size : {QSize(37, 21), QSize(16, 40)}) {
    SCOPED_TRACE(size.width());
    const std::string fn = ::testing::TempDir() + "tile_" + std::to_string(size.width()) + ".bmp";
    std::remove(fn.c_str());
    TWin32Display display;
    ASSERT_TRUE(display.Init(size.width(), size.height(), nullptr));
    Paint(display, Upper, Lower);
    display.SetSelected(true);
    display.Flipbuffer({});
    ASSERT_TRUE(display.SaveBmp(fn));

    std::ifstream in(fn, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](std::size_t at) {
      return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
             std::uint32_t(bytes[at + 3]) << 24;
    };
    const int w = size.width(), h = size.height();
    ASSERT_EQ(bytes.size(), 54u + std::size_t(w) * h * 4);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(u32(2), bytes.size());
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(18), std::uint32_t(w));
    EXPECT_EQ(u32(22), std::uint32_t(h));
    EXPECT_EQ(bytes[28], 32);
    // Rows are stored bottom-up: the file's last row is the picture's top.
    const auto at = [&](int x, int y) { return u32(54 + (std::size_t(h - 1 - y) * w + x) * 4) | Black; };
    EXPECT_EQ(at(0, 0), Red);
    EXPECT_EQ(at(w - 1, h - 1), Red);
    EXPECT_EQ(at(w / 2, 1), Upper);
    EXPECT_EQ(at(w / 2, h - 2), Lower);
    // Loading it into another display of the size shows the same picture.
    auto window = std::make_shared<TVideoWindow>();
    TWin32Display other;
    ASSERT_TRUE(other.Init(w, h, window));
    other.LoadBmp(fn);
    EXPECT_EQ(SurfaceImage(other), SurfaceImage(display));
    EXPECT_EQ(window->PresentCount(), 1u);
  }
  TWin32Display closed;
  EXPECT_FALSE(closed.SaveBmp(::testing::TempDir() + "never.bmp"));
  EXPECT_FALSE(std::ifstream(::testing::TempDir() + "never.bmp").good());
}

// The widget painted into an image of `format` (filled with `background`
// first) at `offset`, within `region` (empty: the whole widget), by the
// widget's own painter or through a painter of the image; returned as RGB32.
QImage Rendered(QWidget& widget, QImage::Format format, const QRegion& region = {}, QPoint offset = {},
                std::uint32_t background = White, bool throughPainter = false) {
  QImage image(widget.size() + QSize(offset.x(), offset.y()), format);
  image.fill(QColor::fromRgba(background));
  if (throughPainter) {
    QPainter painter(&image);
    widget.render(&painter, offset, region, QWidget::DrawChildren);
  } else {
    widget.render(&image, offset, region, QWidget::DrawChildren);
  }
  return image.convertToFormat(QImage::Format_RGB32);
}

TEST(TileWindow, ShowsTheFlippedPictureScaledAfterAQueuedRepaint) {
  TTileWindow tile;
  tile.resize(320, 180);
  tile.show();
  QApplication::processEvents();

  // The decoder thread flips; the widget is touched only on this thread.
  TWin32Display display;
  std::thread decoder([&] {
    ASSERT_TRUE(display.Init(64, 36, tile.Handle()));
    Paint(display, Upper, Upper);
    display.SetSelected(true);
    display.Flipbuffer({});
  });
  decoder.join();
  EXPECT_TRUE(tile.ShownFrame().isNull());
  for (int i = 0; i < 20 && tile.ShownFrame().isNull(); ++i) QApplication::processEvents();
  // The picture stays at the display's size; painting scales it.
  ASSERT_EQ(tile.ShownFrame().size(), QSize(64, 36));

  // Into a 32-bit image (scaled by the tile itself) and into a 24-bit one
  // (by Qt's drawing).
  for (const QImage& shown : {Rendered(tile, QImage::Format_RGB32), Rendered(tile, QImage::Format_RGB888)}) {
    ASSERT_EQ(shown.size(), QSize(320, 180));
    EXPECT_EQ(Pixel(shown, 160, 90), Upper);
    EXPECT_EQ(Pixel(shown, 4, 4), Red);  // the frame, stretched with the picture
    EXPECT_EQ(Pixel(shown, 319, 179), Red);
  }
  EXPECT_EQ(tile.Handle()->ClientRect().Width(), 320);
}

// A picture whose every pixel tells where it came from.
QImage Numbered(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) reinterpret_cast<std::uint32_t*>(image.scanLine(y))[x] = Black | (y << 12) | x;
  return image;
}

std::uint32_t Raw(const QImage& image, int x, int y) {
  return reinterpret_cast<const std::uint32_t*>(image.constScanLine(y))[x];
}

// The source pixel under the centre of pixel (x, y) of `target`.
std::uint32_t Nearest(const QImage& from, const QRect& target, int x, int y) {
  const int sx = static_cast<int>((2.0 * (x - target.left()) + 1) * from.width() / (2.0 * target.width()));
  const int sy = static_cast<int>((2.0 * (y - target.top()) + 1) * from.height() / (2.0 * target.height()));
  return Raw(from, sx, sy);
}

// Every way of writing the scale the processor runs, the default first.
std::vector<TNearestPath> Paths() {
  std::vector<TNearestPath> paths{TNearestPath::Fastest};
  for (const TNearestPath path : {TNearestPath::Plain, TNearestPath::Ssse3, TNearestPath::Avx2}) {
    if (NearestPathRuns(path))
      paths.push_back(path);
    else
      std::printf("scale path %d not run: the processor lacks it\n", static_cast<int>(path));
  }
  return paths;
}

TEST(ScaleNearest, TakesTheSourcePixelUnderEachTargetPixelsCentre) {
  const QImage from = Numbered(64, 36);
  // Up (whole and odd factors), down (to 3/4, about half, 3/8 and 1/8),
  // the same size, 1x1, one axis only, and a width just above the source's.
  const QSize sizes[] = {QSize(320, 180), QSize(100, 50), QSize(48, 27), QSize(33, 17),
                         QSize(24, 13),   QSize(8, 5),    QSize(64, 36), QSize(1, 1),
                         QSize(64, 200),  QSize(200, 36), QSize(67, 40), QSize(1919, 1081)};
  for (const TNearestPath path : Paths()) {
    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
    for (const QSize size : sizes) {
      QImage to(size, QImage::Format_RGB32);
      to.fill(White);
      ScaleNearest(from, to, to.rect(), to.rect(), path);
      for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
          ASSERT_EQ(Raw(to, x, y), Nearest(from, to.rect(), x, y))
              << size.width() << "x" << size.height() << " at " << x << "," << y;
    }
  }
}

TEST(ScaleNearest, EveryWidthOfAWideRowIsExact) {
  // Every reduction and enlargement of a wide row: each count of source
  // pixels a group of target pixels spans, groups cut short at the row's end
  // and every remainder after the last group.
  const QImage from = Numbered(640, 3);
  for (const TNearestPath path : Paths()) {
    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
    for (int width = 1; width <= 1000; ++width) {
      QImage to(width, 2, QImage::Format_RGB32);
      to.fill(White);
      ScaleNearest(from, to, to.rect(), to.rect(), path);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(Raw(to, x, y), Nearest(from, to.rect(), x, y)) << width << " wide, at " << x << "," << y;
    }
  }
}

TEST(ScaleNearest, WritesOnlyWhereTheTargetMeetsTheClipInsideTheImage) {
  struct Case {
    const char* what;
    QRect target, clip;
    QImage::Format format;
  };
  const QImage from = Numbered(24, 14);
  // The image is 90 x 60.
  const Case cases[] = {
      {"target inside, no further clip", {5, 3, 70, 41}, {0, 0, 90, 60}, QImage::Format_RGB32},
      {"clip inside the target", {5, 3, 70, 41}, {20, 10, 31, 9}, QImage::Format_ARGB32_Premultiplied},
      {"clip one pixel", {5, 3, 70, 41}, {40, 20, 1, 1}, QImage::Format_RGB32},
      {"clip across the target's edge", {5, 3, 70, 41}, {60, 30, 40, 40}, QImage::Format_RGB32},
      {"target off the top left", {-30, -20, 100, 70}, {0, 0, 90, 60}, QImage::Format_ARGB32},
      {"target past the bottom right, clip past it too", {40, 30, 80, 50}, {50, 35, 100, 100}, QImage::Format_RGB32},
      {"smaller than the source", {7, 9, 13, 11}, {8, 9, 40, 40}, QImage::Format_RGB32},
      {"clip outside the target", {5, 3, 20, 20}, {50, 40, 10, 10}, QImage::Format_RGB32},
  };
  for (const TNearestPath path : Paths()) {
    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QImage to(90, 60, c.format);
      to.fill(0x12345678u);
      const QImage before = to.copy();
      ScaleNearest(from, to, c.target, c.clip, path);
      const QRect area = c.target & c.clip & to.rect();
      for (int y = 0; y < to.height(); ++y)
        for (int x = 0; x < to.width(); ++x)
          ASSERT_EQ(Raw(to, x, y), area.contains(x, y) ? Nearest(from, c.target, x, y) : Raw(before, x, y))
              << x << "," << y;
    }
  }
}

TEST(VideoWindow, HandsOverThePicturesThemselvesNewestFirst) {
  auto window = std::make_shared<TVideoWindow>();
  QImage first = Numbered(64, 36);
  const uchar* bits = first.constBits();
  window->Present(first);
  EXPECT_TRUE(first.isNull());  // what the window held before: nothing
  EXPECT_EQ(Presented(window).constBits(), bits);
  EXPECT_FALSE(window->TakeFrame(first));  // nothing new since

  // Two presents before a repaint: the newest is shown, the older one goes
  // back to the display.
  QImage older(32, 18, QImage::Format_RGB32);
  older.fill(Upper);
  QImage newer(64, 36, QImage::Format_RGB32);
  newer.fill(Lower);
  window->Present(older);
  window->Present(newer);
  EXPECT_EQ(Pixel(newer, 5, 5), Upper);
  const QImage shown = Presented(window);
  EXPECT_EQ(shown.size(), QSize(64, 36));
  EXPECT_EQ(Pixel(shown, 5, 5), Lower);
  EXPECT_EQ(window->PresentCount(), 3u);
}

// The trigger wakes the UI thread, which takes the picture at once; the
// window's lock must be free by then, for either kind of present.
TEST(VideoWindow, TheRepaintTriggerRunsWithoutTheWindowsLock) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduced" : "as it is");
    auto window = std::make_shared<TVideoWindow>();
    if (reduce) window->SetShowSize(QSize(16, 9));
    // Kept outside the trigger, so that a lock held across the call fails
    // the test instead of hanging it.
    std::future<bool> take;
    bool takenDuringTrigger = false;
    window->SetNotify([&] {
      take = std::async(std::launch::async, [&] {
        QImage shown;
        return window->TakeFrame(shown);
      });
      // Generous: only a lock held across the call makes it run out.
      takenDuringTrigger = take.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    QImage frame = Numbered(64, 36);
    window->Present(frame);
    EXPECT_TRUE(takenDuringTrigger);
    ASSERT_TRUE(take.valid());
    EXPECT_TRUE(take.get());
    window->SetNotify({});
  }
}

// The widget removes its trigger when it goes; from then on no present may
// call it, even one running at that moment.
TEST(VideoWindow, ARemovedTriggerIsNeverCalledAgain) {
  // Polls pred for up to 10 s.
  const auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  for (int round = 0; round < 20; ++round) {
    auto window = std::make_shared<TVideoWindow>();
    std::atomic<bool> removed{false}, stop{false};
    std::atomic<int> calls{0}, late{0}, presentsAfter{0};
    window->SetNotify([&] {
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // widens the window for a late call
      if (removed) ++late;
    });
    std::thread presenter([&] {
      QImage frame = Numbered(8, 8);
      QImage shown;
      while (!stop) {
        if (frame.isNull()) frame = Numbered(8, 8);
        const bool after = removed;
        window->Present(frame);
        window->TakeFrame(shown);  // lets the next present trigger again
        if (after) ++presentsAfter;
      }
    });
    // Presents call the trigger; it is removed while they go on, and they
    // go on for a while after.
    const bool triggered = eventually([&] { return calls > 0; });
    window->SetNotify({});
    removed = true;
    const bool wentOn = eventually([&] { return presentsAfter >= 20; });
    stop = true;
    presenter.join();
    ASSERT_TRUE(triggered && wentOn) << "round " << round;
    ASSERT_EQ(late.load(), 0) << "round " << round;
  }
}

// A window shows whatever picture it is given, at its size; the widget
// scales it as it paints.
TEST(VideoWindow, PassesEveryPictureOnAsItIs) {
  auto window = std::make_shared<TVideoWindow>();
  window->SetShowSize(QSize(40, 20));
  EXPECT_EQ(window->ShowSize(), QSize(40, 20));
  for (const QSize size : {QSize(64, 36), QSize(40, 20), QSize(20, 36)}) {
    QImage picture = Numbered(size.width(), size.height());
    const uchar* bits = picture.constBits();
    window->Present(picture);
    EXPECT_EQ(Presented(window).constBits(), bits) << size.width() << "x" << size.height();
  }
}

// Which size a display writes its pictures at: the tile's when the tile
// shows fewer pixels than the picture (the upper one of a stacked pair)
// covers, else its own.
TEST(Win32Display, WritesPicturesAtTheTilesSizeOnlyWhenTheTileIsSmaller) {
  struct Case {
    const char* what;
    QSize picture, show, tile;
  };
  const Case cases[] = {
      {"smaller tile", {64, 36}, {32, 18}, {32, 18}},
      {"fewer pixels, one side longer", {64, 36}, {70, 10}, {70, 10}},
      {"tile of the picture's size", {64, 36}, {64, 36}, {}},
      {"larger tile", {64, 36}, {128, 72}, {}},
      {"size not known", {64, 36}, {}, {}},
      {"stacked, tile smaller than the upper picture", {64, 128}, {40, 40}, {40, 40}},
      {"stacked, tile between the upper and the whole picture", {64, 128}, {64, 80}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = std::make_shared<TVideoWindow>();
    window->SetShowSize(c.show);
    TWin32Display display;
    ASSERT_TRUE(display.Init(c.picture.width(), c.picture.height(), window));
    EXPECT_EQ(display.TileSize(), c.tile);
  }
}

// The tile picture: written whole at the tile's size, drawn on, shown; never
// written while the window may show it; kept when nothing was written.
TEST(Win32Display, TheTilePictureIsShownWithTheOverlaysAndNeverOverwritten) {
  auto window = std::make_shared<TVideoWindow>();
  window->SetShowSize(QSize(32, 18));
  TWin32Display display;
  ASSERT_TRUE(display.Init(64, 36, window));
  display.SetSelected(true);
  const auto write = [&](std::uint32_t colour, bool written) {
    void* buffer = nullptr;
    int pitch = 0;
    ASSERT_TRUE(display.GetTileBuffer(display.TileSize(), buffer, pitch));
    for (int y = 0; y < 18 && written; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(static_cast<uchar*>(buffer) + y * pitch);
      std::fill(row, row + 32, colour);
    }
    display.UnLockTile(written);
    display.FlipTile();
  };
  write(Upper, true);
  QImage shown = Presented(window);
  ASSERT_EQ(shown.size(), QSize(32, 18));
  EXPECT_EQ(Pixel(shown, 5, 5), Upper);
  // The frame runs along the tile's outermost pixels.
  for (const QPoint p : {QPoint(0, 0), QPoint(31, 17), QPoint(0, 9), QPoint(16, 17)})
    EXPECT_EQ(Pixel(shown, p.x(), p.y()), Red) << p.x() << "," << p.y();
  // While the window holds it, the next pictures go elsewhere.
  const QImage onScreen = shown.copy();
  for (int i = 0; i < 5; ++i) {
    write(i % 2 ? Upper : Lower, true);
    EXPECT_EQ(shown, onScreen) << i;
  }
  EXPECT_EQ(Pixel(Presented(window), 5, 5), Lower);
  // Nothing written: the tile keeps showing the picture it had.
  write(White, false);
  EXPECT_EQ(Pixel(Presented(window), 5, 5), Lower);
  // The picture surface itself is not touched on the way.
  EXPECT_EQ(Pixel(display.Surface()->GetDDrawSurface()->Image(), 5, 5), Black);
  // Closed: the tile picture goes with the surface.
  display.Close();
  void* buffer = nullptr;
  int pitch = 0;
  EXPECT_FALSE(display.GetTileBuffer(QSize(32, 18), buffer, pitch));
}

// A painter on `device` that paints the picture over `target` with
// DrawScaledNearest; what it returned.
bool DrawWith(QPaintDevice& device, const QImage& picture, const QRect& target,
              const std::function<void(QPainter&)>& setUp) {
  QPainter painter(&device);
  setUp(painter);
  return DrawScaledNearest(painter, target, picture);
}

TEST(DrawScaledNearest, WritesIntoImagePaintersOnlyAndWithinTheirClip) {
  struct Case {
    const char* what;
    QImage::Format format;
    std::function<void(QPainter&)> setUp;
    bool drawn;
    QRect onDevice;  // where the target lands in device pixels
    QRegion clip;    // what the painter lets through, in device pixels
  };
  const QRect target(0, 0, 40, 30);
  const QRect everywhere(0, 0, 100, 80);
  const Case cases[] = {
      {"plain", QImage::Format_RGB32, [](QPainter&) {}, true, target, everywhere},
      {"translated",
       QImage::Format_ARGB32_Premultiplied,
       [](QPainter& p) { p.translate(13, 7); },
       true,
       {13, 7, 40, 30},
       everywhere},
      {"clipped",
       QImage::Format_RGB32,
       [](QPainter& p) {
         p.translate(5, 5);
         p.setClipRegion(QRegion(0, 0, 10, 10) + QRegion(30, 20, 30, 30));
       },
       true,
       {5, 5, 40, 30},
       QRegion(5, 5, 10, 10) + QRegion(35, 25, 30, 30)},
      {"scaled by two", QImage::Format_RGB32, [](QPainter& p) { p.scale(2, 2); }, true, {0, 0, 80, 60}, everywhere},
      {"scaled onto fractional pixels", QImage::Format_RGB32, [](QPainter& p) { p.scale(1.01, 1); }, false, {}, {}},
      {"rotated", QImage::Format_RGB32, [](QPainter& p) { p.rotate(10); }, false, {}, {}},
      {"half opaque", QImage::Format_RGB32, [](QPainter& p) { p.setOpacity(0.5); }, false, {}, {}},
      {"16-bit image", QImage::Format_RGB16, [](QPainter&) {}, false, {}, {}},
  };
  const QImage picture = Numbered(16, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QImage image(100, 80, c.format);
    image.fill(White);
    ASSERT_EQ(DrawWith(image, picture, target, c.setUp), c.drawn);
    const QImage got = image.convertToFormat(QImage::Format_RGB32);
    const QRegion written = c.drawn ? QRegion(c.onDevice) & c.clip : QRegion();
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x)
        ASSERT_EQ(Raw(got, x, y), written.contains(QPoint(x, y)) ? Nearest(picture, c.onDevice, x, y) : White)
            << x << "," << y;
  }
  // A pixmap paints into an image of its own here, so it is drawn into too.
  QPixmap pixmap(100, 80);
  pixmap.fill(Qt::white);
  EXPECT_TRUE(DrawWith(pixmap, picture, target, [](QPainter&) {}));
  const QImage fromPixmap = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(Raw(fromPixmap, 39, 29), Nearest(picture, target, 39, 29));
  EXPECT_EQ(Raw(fromPixmap, 40, 30), White);
  // Never a picture that is not opaque by its format.
  QImage image(100, 80, QImage::Format_RGB32);
  EXPECT_FALSE(DrawWith(image, picture.convertToFormat(QImage::Format_ARGB32_Premultiplied), target, [](QPainter&) {}));
}

// Flips one picture of `picture`'s content into the tile from a decoder
// thread and waits for the tile to take it.
void FlipInto(TTileWindow& tile, TWin32Display& display, const QImage& picture) {
  std::thread decoder([&] {
    void* buffer = nullptr;
    int size = 0;
    const QSize tileSize = display.TileSize();
    if (!tileSize.isEmpty()) {
      // As the decoder does for a smaller tile: the picture at the tile's size.
      ASSERT_TRUE(display.GetTileBuffer(tileSize, buffer, size));
      QImage target(static_cast<uchar*>(buffer), tileSize.width(), tileSize.height(), size, QImage::Format_RGB32);
      ScaleNearest(picture, target, target.rect(), target.rect());
      display.UnLockTile(true);
      display.FlipTile();
      return;
    }
    ASSERT_TRUE(display.GetDisplayBuffer(buffer, size, true));
    for (int y = 0; y < picture.height(); ++y)
      std::memcpy(static_cast<uchar*>(buffer) + y * display.DDS().lPitch, picture.constScanLine(y),
                  static_cast<std::size_t>(picture.width()) * 4);
    display.UnLockDDS();
    display.Flipbuffer({});
  });
  decoder.join();
  const qint64 key = tile.ShownFrame().cacheKey();
  for (int i = 0; i < 20 && tile.ShownFrame().cacheKey() == key; ++i) {
    QApplication::processEvents();
    tile.repaint();
  }
}

TEST(TileWindow, PaintsOnlyTheRegionItIsGivenAndNeverOverAWidgetAbove) {
  // A wall of one tile with an opaque widget over its lower right; that
  // widget's pixels are already on the screen and it paints nothing now.
  class TCover : public QWidget {
   public:
    explicit TCover(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

   protected:
    void paintEvent(QPaintEvent*) override {}
  };
  QWidget wall;
  wall.resize(300, 200);
  auto* tile = new TTileWindow(&wall);
  tile->setGeometry(0, 0, 300, 200);
  auto* cover = new TCover(&wall);
  cover->setGeometry(200, 120, 80, 60);
  wall.show();
  QApplication::processEvents();
  TWin32Display display;
  ASSERT_TRUE(display.Init(24, 14, tile->Handle()));
  const QImage picture = Numbered(24, 14);
  FlipInto(*tile, display, picture);
  ASSERT_EQ(tile->ShownFrame().size(), QSize(24, 14));

  struct Case {
    const char* what;
    QRegion region;  // what is repainted; empty: everything
    QPoint offset;   // where the region's top left lies in the image
  };
  const Case cases[] = {
      {"the whole wall", {}, {}},
      {"the whole wall, offset in the image", {}, {9, 4}},
      {"two strips", QRegion(0, 0, 300, 10) + QRegion(100, 50, 20, 150), {3, 0}},
      {"a rectangle under the widget above", QRegion(180, 100, 60, 50), {}},
  };
  const QRect tileRect(0, 0, 300, 200);
  constexpr std::uint32_t Before = 0xFF0000FFu;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Into the image itself, and through a painter of the image (as a
    // widget rendering this one would).
    for (const bool throughPainter : {false, true}) {
      for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        SCOPED_TRACE(::testing::Message() << "through a painter " << throughPainter << ", format " << format);
        const QImage got = Rendered(wall, format, c.region, c.offset, Before, throughPainter);
        const QRegion region = c.region.isEmpty() ? QRegion(tileRect) : c.region;
        const QRegion painted = region - cover->geometry();
        const QPoint shift = c.offset - region.boundingRect().topLeft();
        for (int y = 0; y < 200; ++y)
          for (int x = 0; x < 300; ++x) {
            if (!got.rect().contains(QPoint(x, y) + shift)) continue;
            ASSERT_EQ(Raw(got, x + shift.x(), y + shift.y()),
                      painted.contains(QPoint(x, y)) ? Nearest(picture, tileRect, x, y) : Before)
                << x << "," << y;
          }
      }
    }
  }
}

TEST(TileWindow, ShowsTheNewestPictureAtItsOwnSizeAfterAResize) {
  TTileWindow tile;
  tile.resize(40, 20);
  tile.show();
  QApplication::processEvents();
  TWin32Display display;
  ASSERT_TRUE(display.Init(64, 36, tile.Handle()));
  const QImage first = Numbered(64, 36);
  FlipInto(tile, display, first);
  // Smaller than the picture: written at the tile's size and copied.
  ASSERT_EQ(tile.ShownFrame().size(), QSize(40, 20));
  const QImage small = Rendered(tile, QImage::Format_RGB32);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(Raw(small, x, y), Nearest(first, tile.rect(), x, y)) << x << "," << y;

  // Grown past the picture: the one on screen is stretched over the new
  // size at once; the next comes at the display's size and is enlarged as
  // it is painted.
  tile.resize(500, 240);
  QApplication::processEvents();
  const QRect grown(0, 0, 500, 240);
  // (254, 123) lies inside the picture's pixel (32, 18) at either size, so
  // no rounding of either scale (nor Qt's) can move it.
  EXPECT_EQ(Pixel(Rendered(tile, QImage::Format_RGB32), 254, 123), Raw(first, 32, 18) | Black);
  const QImage next = Numbered(64, 36).mirrored(true, true);
  FlipInto(tile, display, next);
  ASSERT_EQ(tile.ShownFrame().size(), QSize(64, 36));
  const QImage painted = Rendered(tile, QImage::Format_RGB32);
  ASSERT_EQ(painted.size(), grown.size());
  for (const QPoint p : {QPoint(0, 0), QPoint(250, 10), QPoint(499, 239), QPoint(250, 119), QPoint(250, 120)})
    EXPECT_EQ(Raw(painted, p.x(), p.y()), Nearest(next, grown, p.x(), p.y())) << p.x() << "," << p.y();
  // Qt's own scaling, into a 24-bit image, shows the same picture.
  EXPECT_EQ(Pixel(Rendered(tile, QImage::Format_RGB888), 254, 123), Raw(next, 32, 18) | Black);
}

// A stream that ended leaves its window without a picture: the widget takes
// an empty one at its next repaint (and paints what it shows without one),
// and the clearing is no picture shown.
TEST(TileWindow, AClearedWindowDropsThePictureItShows) {
  TTileWindow tile;
  tile.resize(64, 36);
  tile.show();
  QApplication::processEvents();
  int repaints = 0;
  TWin32Display display;
  ASSERT_TRUE(display.Init(64, 36, tile.Handle()));
  FlipInto(tile, display, Numbered(64, 36));
  ASSERT_FALSE(tile.ShownFrame().isNull());
  const std::uint64_t presented = tile.Handle()->PresentCount();
  tile.Handle()->SetNotify([&] { ++repaints; });

  tile.Handle()->Clear();
  EXPECT_EQ(repaints, 1);
  EXPECT_EQ(tile.Handle()->PresentCount(), presented);
  const QImage painted = Rendered(tile, QImage::Format_RGB32);
  EXPECT_TRUE(tile.ShownFrame().isNull());
  EXPECT_EQ(Pixel(painted, 32, 18), Black);
  // Nothing new since: the next repaint keeps showing no picture.
  QImage none;
  EXPECT_FALSE(tile.Handle()->TakeFrame(none));
  tile.Handle()->SetNotify({});
}

TEST(TileWindow, DisplayOutlivingItsWidgetFlipsHarmlessly) {
  TWin32Display display;
  {
    TTileWindow tile;
    ASSERT_TRUE(display.Init(32, 18, tile.Handle()));
  }
  Paint(display, Upper, Upper);
  EXPECT_TRUE(display.Flipbuffer({}));
  QApplication::processEvents();
}

}  // namespace
