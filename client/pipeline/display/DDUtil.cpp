/*
 * Keeps 32-bit pictures in QImage memory and moves them between off-screen surfaces, a back buffer
 * and a window. A display makes a TDirectDraw, which makes its surfaces; drawing goes into the
 * back buffer or a separate surface, and Flip or Show passes the finished picture to the window
 * through the primary surface. That hand-over shares the QImage instead of copying it, so the
 * surface code asks whether a picture is still shared before writing and moves to a spare if it
 * is. CreateWindowedDisplay has to succeed before anything can be drawn or shown, and a locked
 * surface refuses fills and blits until it is unlocked.
 */
#include "DDUtil.h"

#include <algorithm>
#include <cstring>

namespace {

// Serves both as the start colour of new surfaces and as the bits ColorFill ORs into a colour:
// 0x00102030 becomes 0xFF102030.
constexpr std::uint32_t OpaqueBlack = 0xFF000000u;

// Spare pictures a surface keeps: one on the screen, one handed to the
// window and not yet shown, one being written, and one for a window slow to
// let go.
constexpr std::size_t MaxSpares = 3;

TRect WholeRect(int w, int h) { return TRect{0, 0, w, h}; }

}  // namespace

// The masks matter only at 16 bits, where the bit count alone cannot tell 5-6-5 from 5-5-5; a
// 16-bit format with other masks is reported as rgbm16.
TRGBMode RGBModeOf(const TDDPixelFormat& pf) {
  switch (pf.dwRGBBitCount) {
    case 16:
      if (pf.dwRBitMask == 0xF800 && pf.dwGBitMask == 0x07E0 && pf.dwBBitMask == 0x001F) return rgbm565;
      if (pf.dwRBitMask == 0x7C00 && pf.dwGBitMask == 0x03E0 && pf.dwBBitMask == 0x001F) return rgbm555;
      return rgbm16;
    case 24: return rgbm24;
    case 32: return rgbm32;
    default: return rgbmNone;
  }
}

// Two rectangles of equal size stay equal in size, because each shift is applied to both. With dst
// 0..100 moved to -10..90 and src 0..100, the left edges become 0 and 10, leaving 90 columns in
// each. Rectangles that miss the bounds come out inverted rather than empty: dst 700..800 against
// a width of 640 ends as 700..640 and src as 0..-60, which the caller has to reject.
void ClipRect(TRect& dst, TRect& src, const TRect& dstBounds, const TRect& srcBounds) {
  // Moves edge `edge` inwards to `limit` when it lies beyond it, and the
  // matching edge `other` of the other rectangle by the same amount.
  const auto raise = [](int& edge, int& other, int limit) {
    if (edge < limit) {
      // The distance is taken from the old edge, so this must come before the edge is overwritten.
      other += limit - edge;
      edge = limit;
    }
  };
  const auto lower = [](int& edge, int& other, int limit) {
    if (edge > limit) {
      other -= edge - limit;
      edge = limit;
    }
  };
  // Left and top edges first, then right and bottom.
  raise(dst.left, src.left, dstBounds.left);
  // This may push dst.left further in, but only inwards, so the bound applied to it just before
  // still holds.
  raise(src.left, dst.left, srcBounds.left);
  raise(dst.top, src.top, dstBounds.top);
  raise(src.top, dst.top, srcBounds.top);
  lower(dst.right, src.right, dstBounds.right);
  lower(src.right, dst.right, srcBounds.right);
  lower(dst.bottom, src.bottom, dstBounds.bottom);
  lower(src.bottom, dst.bottom, srcBounds.bottom);
}

// ---------------------------------------------------------------- surface

TDirectDrawSurface::TDirectDrawSurface(const TDDSurfaceDesc& desc, QImage image)
    : FDesc(desc), FImage(std::move(image)) {}

HRESULT TDirectDrawSurface::GetSurfaceDesc(TDDSurfaceDesc& desc) const {
  desc = FDesc;
  desc.dwFlags |= DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  // The primary surface has a null image and so reports no pitch. The address is left to Lock,
  // which adds it after this call.
  if (!FImage.isNull()) {
    desc.dwFlags |= DDSD_PITCH;
    desc.lPitch = static_cast<std::int32_t>(FImage.bytesPerLine());
  }
  return S_OK;
}

// A detached QImage has no other holder, so a spare still shared with the window is passed over
// and stays in the list for a later call. The result leaves FSpares and belongs to the caller; its
// pixels are either an older picture or, when newly allocated, uninitialised.
QImage TDirectDrawSurface::TakeSpare() {
  for (auto it = FSpares.begin(); it != FSpares.end(); ++it) {
    if (it->isDetached() && it->size() == FImage.size() && it->format() == FImage.format()) {
      QImage spare = std::move(*it);
      FSpares.erase(it);
      return spare;
    }
  }
  return QImage(FImage.size(), FImage.format());
}

// May replace FImage, so callers must fetch row pointers after it, not before. When it returns
// false, FImage is unchanged.
bool TDirectDrawSurface::MakeWritable(bool keep) {
  if (FImage.isDetached()) return true;
  QImage spare = TakeSpare();
  if (spare.isNull()) return false;
  // TakeSpare matches size and format, so both buffers have the same layout and one block copy
  // covers all rows.
  if (keep) std::memcpy(spare.bits(), FImage.constBits(), static_cast<std::size_t>(FImage.sizeInBytes()));
  // The shared picture is kept as a spare so that it can be reused once its other holder lets go.
  // Trimming starts at the front, with the picture put away longest ago, and drops just this
  // surface's reference to it.
  FSpares.push_back(std::move(FImage));
  FImage = std::move(spare);
  while (FSpares.size() > MaxSpares) FSpares.erase(FSpares.begin());
  return true;
}

HRESULT TDirectDrawSurface::Lock(TDDSurfaceDesc& desc, std::uint32_t flags) {
  if (IsPrimary()) return E_INVALIDARG;
  if (FImage.isNull()) return E_OUTOFMEMORY;
  if (FLocked) return DDERR_SURFACEBUSY;
  uchar* bits = nullptr;
  if ((flags & DDLOCK_DISCARDCONTENTS) && !FImage.isDetached()) {
    // The current picture is shared with the window: the new one goes to a
    // spare, and the current one stays until the writer says it wrote.
    FWriting = TakeSpare();
    if (FWriting.isNull()) return E_OUTOFMEMORY;
    bits = FWriting.bits();
  } else {
    // Without the discard flag, or when nobody shares the picture, the writer works on FImage
    // itself. A shared picture is first copied to a spare, since the writer may change just part
    // of it.
    if (!MakeWritable(true)) return E_OUTOFMEMORY;
    bits = FImage.bits();
  }
  // This overwrites the whole description, so the address is filled in afterwards. The pitch comes
  // from FImage but also fits FWriting, which has the same size and format.
  GetSurfaceDesc(desc);
  desc.dwFlags |= DDSD_LPSURFACE;
  desc.lpSurface = bits;
  FLocked = true;
  return S_OK;
}

HRESULT TDirectDrawSurface::Unlock(bool written) {
  if (!FLocked) return DDERR_NOTLOCKED;
  FLocked = false;
  // A non-null FWriting marks a discarding lock that went to a spare; for other locks `written`
  // has no effect. After the swap FWriting holds the previous picture, without it the unused
  // spare, and either one goes back to the spares.
  if (!FWriting.isNull()) {
    if (written) std::swap(FImage, FWriting);
    FSpares.push_back(std::move(FWriting));
    // Null again, so that the next Unlock does not take an ordinary lock for a discarding one.
    FWriting = QImage();
    while (FSpares.size() > MaxSpares) FSpares.erase(FSpares.begin());
  }
  return S_OK;
}

HRESULT TDirectDrawSurface::SetClipper(const TWindowHandle& window) {
  FWindow = window;
  return S_OK;
}

// Right and bottom are exclusive, so a rectangle ending exactly at Width() and Height() is inside.
bool TDirectDrawSurface::Inside(const TRect& rc) const {
  return !rc.IsEmpty() && rc.left >= 0 && rc.top >= 0 && rc.right <= Width() && rc.bottom <= Height();
}

HRESULT TDirectDrawSurface::ColorFill(const TRect* rc, std::uint32_t color) {
  if (IsPrimary()) return E_INVALIDARG;
  if (FImage.isNull()) return E_OUTOFMEMORY;
  if (FLocked) return DDERR_SURFACEBUSY;
  const TRect area = rc ? *rc : WholeRect(Width(), Height());
  if (!Inside(area)) return DDERR_INVALIDRECT;
  // A fill of the whole surface leaves nothing of the old picture, so the copy into a spare is
  // skipped; a partial fill needs the pixels around it.
  if (!MakeWritable(!(area == WholeRect(Width(), Height())))) return E_OUTOFMEMORY;
  // The unused top byte is set so the pixels count as opaque when shown.
  const std::uint32_t pixel = color | OpaqueBlack;
  for (int y = area.top; y < area.bottom; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(FImage.scanLine(y));
    std::fill(line + area.left, line + area.right, pixel);
  }
  return S_OK;
}

HRESULT TDirectDrawSurface::BltFast(int x, int y, TDirectDrawSurface& src, const TRect& srcRect) {
  if (IsPrimary() || src.IsPrimary()) return E_INVALIDARG;
  if (FImage.isNull() || src.FImage.isNull()) return E_OUTOFMEMORY;
  if (FLocked || src.FLocked) return DDERR_SURFACEBUSY;
  const TRect dstRect{x, y, x + srcRect.Width(), y + srcRect.Height()};
  if (!src.Inside(srcRect) || !Inside(dstRect)) return DDERR_INVALIDRECT;
  if (!MakeWritable(!(dstRect == WholeRect(Width(), Height())))) return E_OUTOFMEMORY;
  // Four bytes per pixel, as CreateSurface makes memory surfaces in Format_RGB32 only.
  const std::size_t bytes = static_cast<std::size_t>(srcRect.Width()) * 4;
  for (int row = 0; row < srcRect.Height(); ++row) {
    const uchar* from = src.FImage.constScanLine(srcRect.top + row) + srcRect.left * 4;
    uchar* to = FImage.scanLine(dstRect.top + row) + dstRect.left * 4;
    std::memmove(to, from, bytes);
  }
  return S_OK;
}

HRESULT TDirectDrawSurface::Blt(const TRect& dst, TDirectDrawSurface& src, const TRect& srcRect) {
  if (src.IsPrimary()) return E_INVALIDARG;
  if (src.FImage.isNull()) return E_OUTOFMEMORY;
  if (src.FLocked) return DDERR_SURFACEBUSY;
  if (!src.Inside(srcRect)) return DDERR_INVALIDRECT;

  // This path does not look at dst, so an empty window rectangle does not stop the picture from
  // being handed over.
  if (IsPrimary()) {
    // The window scales the picture to its own size when it paints, so the
    // whole source goes over; the clipper's window is the only target.
    if (!(srcRect == WholeRect(src.Width(), src.Height()))) return DDERR_INVALIDRECT;
    // With no window bound the blit counts as done, which lets a display without a window flip
    // without errors.
    if (!FWindow) return S_OK;
    // The window gets the source's pixels themselves; what it hands back
    // (the picture it held before) is let go here, which frees it for the
    // source's next picture.
    QImage frame = src.FImage;
    // As long as anyone else holds this picture, the source's image is not detached, and its next
    // write moves to a spare through MakeWritable or Lock.
    FWindow->Present(frame);
    return S_OK;
  }

  if (FImage.isNull()) return E_OUTOFMEMORY;
  if (FLocked) return DDERR_SURFACEBUSY;
  if (!Inside(dst)) return DDERR_INVALIDRECT;
  if (!MakeWritable(!(dst == WholeRect(Width(), Height())))) return E_OUTOFMEMORY;
  // Nearest-pixel stretch, sampling at the centre of each target pixel, in
  // 16.16 fixed point.
  const std::int64_t stepX = (static_cast<std::int64_t>(srcRect.Width()) << 16) / dst.Width();
  // Inside has refused an empty dst, so neither division is by zero. Shrinking 4 columns to 2
  // gives a step of 2.0 and a start of 1.0, which picks columns 1 and 3; stretching 2 to 4 gives
  // 0.5 and 0.25, which picks 0, 0, 1, 1.
  const std::int64_t stepY = (static_cast<std::int64_t>(srcRect.Height()) << 16) / dst.Height();
  std::int64_t fy = (static_cast<std::int64_t>(srcRect.top) << 16) + stepY / 2;
  for (int y = dst.top; y < dst.bottom; ++y, fy += stepY) {
    const int sy = std::min(static_cast<int>(fy >> 16), srcRect.bottom - 1);
    const auto* from = reinterpret_cast<const std::uint32_t*>(src.FImage.constScanLine(sy));
    auto* to = reinterpret_cast<std::uint32_t*>(FImage.scanLine(y));
    // Within the allowed surface sizes a step of exactly 1.0 means equal widths, so the row can be
    // copied whole; rows may still be repeated or skipped by stepY.
    if (stepX == (1 << 16)) {
      std::memmove(to + dst.left, from + srcRect.left, static_cast<std::size_t>(dst.Width()) * 4);
      continue;
    }
    std::int64_t fx = (static_cast<std::int64_t>(srcRect.left) << 16) + stepX / 2;
    for (int x = dst.left; x < dst.right; ++x, fx += stepX) {
      to[x] = from[std::min(static_cast<int>(fx >> 16), srcRect.right - 1)];
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------- DirectDraw

TDDPixelFormat TDirectDraw::DisplayFormat() { return TDDPixelFormat{32, 0x00FF0000, 0x0000FF00, 0x000000FF}; }

HRESULT TDirectDraw::SetCooperativeLevel(const TWindowHandle& window) {
  FWindow = window;
  return S_OK;
}

HRESULT TDirectDraw::CreateSurface(TDDSurfaceDesc& desc, IDirectDrawSurface7& out) {
  // Emptied first, so after any failure the caller holds no surface. GetBackBuffer relies on this
  // to try again on its next call.
  out.reset();
  if (!(desc.dwFlags & DDSD_CAPS)) return E_INVALIDARG;
  TDDSurfaceDesc made = desc;
  made.lPitch = 0;
  made.lpSurface = nullptr;
  if (desc.dwCaps & DDSCAPS_PRIMARYSURFACE) {
    // The primary surface has no size of its own, so its Width() and Height() are 0, whatever the
    // caller asked for.
    made.dwWidth = 0;
    made.dwHeight = 0;
    made.ddpfPixelFormat = DisplayFormat();
    out = std::make_shared<TDirectDrawSurface>(made, QImage());
    return S_OK;
  }
  if ((desc.dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT)) return E_INVALIDARG;
  if (desc.dwWidth < 1 || desc.dwHeight < 1 || desc.dwWidth > MaxSurfaceSide || desc.dwHeight > MaxSurfaceSide)
    return E_INVALIDARG;
  // Only the bit count decides here; the description that is stored gets DisplayFormat's masks in
  // any case.
  if ((desc.dwFlags & DDSD_PIXELFORMAT) && RGBModeOf(desc.ddpfPixelFormat) != rgbm32) return E_INVALIDARG;
  made.ddpfPixelFormat = DisplayFormat();
  QImage image(static_cast<int>(desc.dwWidth), static_cast<int>(desc.dwHeight), QImage::Format_RGB32);
  if (image.isNull()) return E_OUTOFMEMORY;
  // A new QImage holds uninitialised memory, which would show if the surface were displayed before
  // being drawn.
  image.fill(OpaqueBlack);
  out = std::make_shared<TDirectDrawSurface>(made, std::move(image));
  return S_OK;
}

// ---------------------------------------------------------------- TSurface

HRESULT TSurface::CreateSurface(TDirectDraw* pDD, TDDSurfaceDesc& pddsd) {
  if (!pDD) return E_POINTER;
  const HRESULT hr = pDD->CreateSurface(pddsd, m_pdds);
  if (hr != S_OK) return hr;
  // Read back from the surface, so the size, pitch and pixel format are those it really has, not
  // those requested.
  m_pdds->GetSurfaceDesc(m_ddsd);
  FWidth = static_cast<int>(m_ddsd.dwWidth);
  FHeight = static_cast<int>(m_ddsd.dwHeight);
  FRGBMode = RGBModeOf(m_ddsd.ddpfPixelFormat);
  return S_OK;
}

// ---------------------------------------------------------------- TDisplay

TDisplay::~TDisplay() { DestroyObjects(); }

HRESULT TDisplay::DestroyObjects() {
  m_pddsBackBufferLeft.reset();
  m_pddsBackBuffer.reset();
  m_pddsFrontBuffer.reset();
  if (m_pDD) m_pDD->SetCooperativeLevel(m_hWnd);
  m_pDD.reset();
  return S_OK;
}

HRESULT TDisplay::CreateWindowedDisplay(const TWindowHandle& h_Wnd, int dwWidth, int dwHeight) {
  // Also drops the old back buffer, which GetBackBuffer would otherwise go on returning at its
  // former size.
  DestroyObjects();
  m_pDD = std::make_shared<TDirectDraw>();
  if (m_pDD->SetCooperativeLevel(h_Wnd) != S_OK) return E_FAIL;

  TDDSurfaceDesc primary;
  primary.dwFlags = DDSD_CAPS;
  primary.dwCaps = DDSCAPS_PRIMARYSURFACE;
  if (m_pDD->CreateSurface(primary, m_pddsFrontBuffer) != S_OK) return E_FAIL;

  // The back buffer of the picture size is made when first needed; its
  // size must be one a surface can have.
  if (dwWidth < 1 || dwHeight < 1 || dwWidth > MaxSurfaceSide || dwHeight > MaxSurfaceSide) return E_FAIL;

  if (m_pddsFrontBuffer->SetClipper(h_Wnd) != S_OK) return E_FAIL;

  m_hWnd = h_Wnd;
  m_bWindowed = true;
  // Reads m_hWnd and m_bWindowed, so both must be set before this call.
  UpdateBounds();
  FWidth = dwWidth;
  FHeight = dwHeight;
  return S_OK;
}

IDirectDrawSurface7 TDisplay::GetBackBuffer() {
  if (!m_pddsBackBuffer && m_pDD && m_bWindowed) {
    TDDSurfaceDesc back;
    back.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    back.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_3DDEVICE;
    back.dwWidth = static_cast<std::uint32_t>(FWidth);
    back.dwHeight = static_cast<std::uint32_t>(FHeight);
    m_pDD->CreateSurface(back, m_pddsBackBuffer);
  }
  return m_pddsBackBuffer;
}

HRESULT TDisplay::CreateSurface(std::unique_ptr<TSurface>* ppSurface, int dwWidth, int dwHeight) {
  if (!m_pDD) return E_POINTER;
  if (!ppSurface) return E_INVALIDARG;
  TDDSurfaceDesc desc;
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  desc.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  // A negative size becomes 0, which TDirectDraw::CreateSurface refuses with E_INVALIDARG.
  desc.dwWidth = static_cast<std::uint32_t>(std::max(dwWidth, 0));
  desc.dwHeight = static_cast<std::uint32_t>(std::max(dwHeight, 0));
  auto surface = std::make_unique<TSurface>();
  const HRESULT hr = surface->CreateSurface(m_pDD.get(), desc);
  if (hr != S_OK) {
    ppSurface->reset();
    return hr;
  }
  *ppSurface = std::move(surface);
  return S_OK;
}

HRESULT TDisplay::UpdateBounds() {
  // This layer makes windowed displays only; a display without a window has
  // no place on the screen.
  m_rcWindow = (m_bWindowed && m_hWnd) ? m_hWnd->ClientRect() : TRect{};
  return S_OK;
}

HRESULT TDisplay::Clear(std::uint32_t dwColor) {
  // The call creates the back buffer if there is none yet, which is why m_pddsBackBuffer can be
  // used directly afterwards.
  if (!GetBackBuffer()) return E_POINTER;
  return m_pddsBackBuffer->ColorFill(nullptr, dwColor);
}

HRESULT TDisplay::Blt(int x, int y, TSurface* pSurface, const TRect* prc) {
  if (!pSurface || !pSurface->GetDDrawSurface()) return E_INVALIDARG;
  if (!GetBackBuffer()) return E_POINTER;
  TRect src = prc ? *prc : WholeRect(pSurface->Width(), pSurface->Height());
  TRect dst{x, y, x + src.Width(), y + src.Height()};
  // Parts beyond the back buffer or the surface are cut off rather than refused. If nothing is
  // left, BltFast finds an empty rectangle and returns DDERR_INVALIDRECT.
  ClipRect(dst, src, WholeRect(FWidth, FHeight), WholeRect(pSurface->Width(), pSurface->Height()));
  // Colour keys are never set on a surface here, so the copy is always plain.
  return m_pddsBackBuffer->BltFast(dst.left, dst.top, *pSurface->GetDDrawSurface(), src);
}

HRESULT TDisplay::Blt(TSurface* pSurface, const TRect* dst, const TRect* src) {
  if (!GetBackBuffer()) return E_POINTER;
  if (!pSurface || !pSurface->GetDDrawSurface()) return E_INVALIDARG;
  const TRect whole = WholeRect(pSurface->Width(), pSurface->Height());
  // A null dst means the surface's own size at the top left corner, not the full back buffer. A
  // surface larger than the back buffer therefore needs an explicit dst, or the blit fails with
  // DDERR_INVALIDRECT.
  return m_pddsBackBuffer->Blt(dst ? *dst : whole, *pSurface->GetDDrawSurface(), src ? *src : whole);
}

HRESULT TDisplay::Show(TSurface* pSurface) {
  if (!m_pddsFrontBuffer) return E_POINTER;
  if (!pSurface || !pSurface->GetDDrawSurface()) return E_INVALIDARG;
  TDirectDrawSurface& src = *pSurface->GetDDrawSurface();
  // The source is passed whole because the primary surface refuses a partial one.
  return m_pddsFrontBuffer->Blt(m_rcWindow, src, WholeRect(src.Width(), src.Height()));
}

HRESULT TDisplay::Flip() {
  if (!m_pddsFrontBuffer || !GetBackBuffer()) return E_POINTER;
  HRESULT hr;
  do {
    // The window may now share the back buffer's picture. Starting the next frame with a full-size
    // write such as Clear then takes a spare without copying, while a partial blit first copies
    // the whole old picture.
    hr = m_pddsFrontBuffer->Blt(m_rcWindow, *m_pddsBackBuffer,
                                WholeRect(m_pddsBackBuffer->Width(), m_pddsBackBuffer->Height()));
    if (hr == DDERR_SURFACELOST) {
      m_pddsFrontBuffer->Restore();
      m_pddsBackBuffer->Restore();
    }
  } while (hr == DDERR_WASSTILLDRAWING);
  return hr;
}
