// A small display layer of our own: memory surfaces of 32-bit BGRA pixels, a
// display bound to a tile's window with an off-screen back buffer, and blits
// between them. The shape follows the classic off-screen surface model: a
// surface is locked for writing (address and pitch), unlocked, filled, copied
// 1:1 or stretched, and a display "flips" its back buffer to its window.
#pragma once

#include "ddresult.h"
#include "videowindow.h"

#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

// Pixel layout of a surface.
enum TRGBMode { rgbmNone, rgbm555, rgbm565, rgbm16, rgbm24, rgbm32 };

// Surface capabilities (bits of a plain flags word, as are the two sets below).
inline constexpr std::uint32_t DDSCAPS_OFFSCREENPLAIN = 0x00000040;
inline constexpr std::uint32_t DDSCAPS_PRIMARYSURFACE = 0x00000200;
inline constexpr std::uint32_t DDSCAPS_3DDEVICE = 0x00002000;

// Which fields of a surface description are set.
inline constexpr std::uint32_t DDSD_CAPS = 0x00000001;
inline constexpr std::uint32_t DDSD_HEIGHT = 0x00000002;
inline constexpr std::uint32_t DDSD_WIDTH = 0x00000004;
inline constexpr std::uint32_t DDSD_PITCH = 0x00000008;
inline constexpr std::uint32_t DDSD_PIXELFORMAT = 0x00001000;
inline constexpr std::uint32_t DDSD_LPSURFACE = 0x00000800;

struct TDDPixelFormat {
  std::uint32_t dwRGBBitCount = 0;
  std::uint32_t dwRBitMask = 0;
  std::uint32_t dwGBitMask = 0;
  std::uint32_t dwBBitMask = 0;
};

// Lock flags: the writer overwrites the whole surface, so what it held
// before need not be kept in the memory the lock hands out.
inline constexpr std::uint32_t DDLOCK_DISCARDCONTENTS = 0x00002000;

// A surface description: what a lock returns (address, pitch, size).
struct TDDSurfaceDesc {
  std::uint32_t dwFlags = 0;
  std::uint32_t dwWidth = 0;
  std::uint32_t dwHeight = 0;
  std::int32_t lPitch = 0;
  void* lpSurface = nullptr;
  std::uint32_t dwCaps = 0;
  TDDPixelFormat ddpfPixelFormat;
};

// The largest side a surface may have, the largest picture side the size
// parsers accept; larger sizes are refused rather than allocated, since they
// come from the devices' streams.
constexpr int MaxSurfaceSide = 8192;

// The pixel layout of a description's pixel format.
TRGBMode RGBModeOf(const TDDPixelFormat& pf);

// Clips a blit: dst against dstBounds and src against srcBounds; whenever an
// edge of one rectangle moves inwards, the same edge of the other moves by the
// same amount (left and top edges first, then right and bottom).
void ClipRect(TRect& dst, TRect& src, const TRect& dstBounds, const TRect& srcBounds);

class TDirectDraw;

// One surface: 32-bit BGRA memory (X8R8G8B8 in a little-endian word), or the
// primary surface, which has no memory of its own and stands for the window
// its clipper is bound to.
//
// A blit to the primary surface hands the window the source's pixels
// themselves (shared, not copied). The source keeps showing the same
// picture; the next write into it that replaces the whole picture goes to a
// spare picture of its own (one the window has let go of, or a new one), so
// the window's picture is never written while it may be on the screen and
// no picture is copied on the way.
class TDirectDrawSurface {
 public:
  TDirectDrawSurface(const TDDSurfaceDesc& desc, QImage image);

  HRESULT GetSurfaceDesc(TDDSurfaceDesc& desc) const;
  // Locks the whole surface for writing; fails while it is already locked.
  // With DDLOCK_DISCARDCONTENTS the writer promises to write every pixel:
  // the memory handed out may hold any older picture, and the surface goes
  // on showing its current picture until Unlock.
  HRESULT Lock(TDDSurfaceDesc& desc, std::uint32_t flags = 0);
  // Ends a lock. After a discarding lock, `written` tells whether the writer
  // wrote the new picture (it becomes the surface's) or wrote nothing (the
  // surface keeps the picture it had).
  HRESULT Unlock(bool written = true);
  bool IsLocked() const { return FLocked; }
  // Memory surfaces are never lost; kept so callers read as usual.
  HRESULT Restore() { return S_OK; }
  HRESULT IsLost() const { return S_OK; }

  // Binds the primary surface to a window.
  HRESULT SetClipper(const TWindowHandle& window);

  // Fills a rectangle (the whole surface when rc is null) with a colour.
  HRESULT ColorFill(const TRect* rc, std::uint32_t color);
  // Copies src's rectangle 1:1 to (x, y); the rectangles must lie inside.
  HRESULT BltFast(int x, int y, TDirectDrawSurface& src, const TRect& srcRect);
  // Stretches src's rectangle into dst. Onto the primary surface this hands
  // the whole source to the window, which scales it to its own size.
  HRESULT Blt(const TRect& dst, TDirectDrawSurface& src, const TRect& srcRect);

  bool IsPrimary() const { return (FDesc.dwCaps & DDSCAPS_PRIMARYSURFACE) != 0; }
  int Width() const { return static_cast<int>(FDesc.dwWidth); }
  int Height() const { return static_cast<int>(FDesc.dwHeight); }
  // The pixels, for drawing with QPainter and for saving. Not while locked.
  QImage& Image() { return FImage; }
  const QImage& Image() const { return FImage; }
  // How many pictures of its own the surface holds (its current one and its
  // spares).
  int PictureCount() const { return 1 + static_cast<int>(FSpares.size()); }

 private:
  bool Inside(const TRect& rc) const;
  // Makes the current picture one that no window shares, so it can be
  // written: in place when nobody shares it, else a spare (keeping the
  // content only when `keep`).
  bool MakeWritable(bool keep);
  // A picture of the surface's size that nobody else holds; null when
  // memory is short.
  QImage TakeSpare();

  TDDSurfaceDesc FDesc;
  QImage FImage;
  QImage FWriting;  // the picture a discarding lock writes, until Unlock
  std::vector<QImage> FSpares;
  bool FLocked = false;
  TWindowHandle FWindow;
};

using IDirectDrawSurface7 = std::shared_ptr<TDirectDrawSurface>;

// The object that makes surfaces; its pixel format is the display's.
class TDirectDraw {
 public:
  HRESULT SetCooperativeLevel(const TWindowHandle& window);
  HRESULT CreateSurface(TDDSurfaceDesc& desc, IDirectDrawSurface7& out);
  static TDDPixelFormat DisplayFormat();

 private:
  TWindowHandle FWindow;
};

using IDirectDraw7 = std::shared_ptr<TDirectDraw>;

// One off-screen surface with its description.
class TSurface {
 public:
  TSurface() = default;
  virtual ~TSurface() = default;
  TSurface(const TSurface&) = delete;
  TSurface& operator=(const TSurface&) = delete;

  HRESULT CreateSurface(TDirectDraw* pDD, TDDSurfaceDesc& pddsd);
  IDirectDrawSurface7 GetDDrawSurface() const { return m_pdds; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  TRGBMode RGBMode() const { return FRGBMode; }
  bool ColorKeyed() const { return m_bColorKeyed; }

 private:
  IDirectDrawSurface7 m_pdds;
  TDDSurfaceDesc m_ddsd;
  bool m_bColorKeyed = false;
  int FHeight = 0;
  int FWidth = 0;
  TRGBMode FRGBMode = rgbmNone;
};

// A display bound to one window: a primary surface clipped to the window and
// an off-screen back buffer of the picture size.
class TDisplay {
 public:
  TDisplay() = default;
  virtual ~TDisplay();
  TDisplay(const TDisplay&) = delete;
  TDisplay& operator=(const TDisplay&) = delete;

  virtual HRESULT DestroyObjects();

  // Builds the display for a window (a null window is allowed: flips then go
  // nowhere). 0, or E_FAIL.
  HRESULT CreateWindowedDisplay(const TWindowHandle& h_Wnd, int dwWidth, int dwHeight);
  // Makes an off-screen surface of w x h in the display's pixel format.
  HRESULT CreateSurface(std::unique_ptr<TSurface>* ppSurface, int dwWidth, int dwHeight);
  HRESULT UpdateBounds();
  HRESULT Clear(std::uint32_t dwColor = 0);
  // Copies a rectangle (all of the surface when prc is null) to (x, y), unscaled.
  HRESULT Blt(int x, int y, TSurface* pSurface, const TRect* prc = nullptr);
  // Stretches src of the surface into dst of the back buffer (null: the whole surface).
  HRESULT Blt(TSurface* pSurface, const TRect* dst, const TRect* src);
  // Shows the back buffer in the window. Afterwards the back buffer's content
  // is undefined: every caller redraws it whole before the next flip.
  HRESULT Flip();
  // Shows a surface of the display's size in the window as it is, without
  // the back buffer (and so without a copy).
  HRESULT Show(TSurface* pSurface);

  bool IsWindowed() const { return m_bWindowed; }
  const TRect& WindowRect() const { return m_rcWindow; }
  const TWindowHandle& Window() const { return m_hWnd; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  IDirectDraw7 GetDirectDraw() const { return m_pDD; }
  // The back buffer is made on first use: a display that only ever shows
  // its picture surface directly has none.
  IDirectDrawSurface7 GetBackBuffer();
  IDirectDrawSurface7 GetFrontBuffer() const { return m_pddsFrontBuffer; }

 private:
  bool m_bStereo = false;
  bool m_bWindowed = false;
  TWindowHandle m_hWnd;
  IDirectDraw7 m_pDD;
  IDirectDrawSurface7 m_pddsFrontBuffer;
  IDirectDrawSurface7 m_pddsBackBuffer;
  IDirectDrawSurface7 m_pddsBackBufferLeft;
  TRect m_rcWindow;
  int FHeight = 0;
  int FWidth = 0;
};
