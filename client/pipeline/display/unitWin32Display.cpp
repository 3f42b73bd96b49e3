#include "unitWin32Display.h"

#include "tracelog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The title's font: a semi-bold CJK-capable face whose cell (ascent plus
// descent) is at most `cell` pixels high; 25 while the tile's size is not
// known.
constexpr int TitleCellHeight = 25;
constexpr std::uint32_t SelectionRed = 0xFFFF0000u;

QFont MakeTitleFont(int cell = TitleCellHeight) {
  QFont font;
  font.setFamilies({QStringLiteral("楷体_GB2312"), QStringLiteral("KaiTi"), QStringLiteral("AR PL UKai CN"),
                    QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC")});
  font.setWeight(QFont::DemiBold);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  int px = cell;
  font.setPixelSize(px);
  while (px > 6 && QFontMetrics(font).height() > cell) font.setPixelSize(--px);
  return font;
}

void PutLE16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void PutLE32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

TWin32Display::TWin32Display() : FDisplay(std::make_unique<TDisplay>()) {
  // Text needs the application's font database; without a GUI application
  // (a decoding-only process) the title is simply not drawn.
  FCanDrawText = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
  if (FCanDrawText) {
    HFONT = MakeTitleFont();
    FTitleCell = TitleCellHeight;
  }
}

TWin32Display::~TWin32Display() {
  pDDS.reset();
  FSurface.reset();
  FDisplay.reset();
}

void TWin32Display::SetTitle(const std::string& v) {
  FTitle = v;
  FTitleText = QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

bool TWin32Display::Init(int w, int h, const TWindowHandle& WinCtrl) {
  if (FSurface) return false;
  if (FDisplay->CreateWindowedDisplay(WinCtrl, w, h) != S_OK) {
    tessel::TraceLog("Create Windows Display Fail", 0);
    return false;
  }
  if (FDisplay->CreateSurface(&FSurface, w, h) != S_OK) {
    FSurface.reset();
    tessel::TraceLog("Create surface Fail", 0);
    return false;
  }
  pDDS = FSurface->GetDDrawSurface();
  FWidth = w;
  FHeight = h;
  return true;
}

bool TWin32Display::GetDisplayBuffer(void*& Buffer, int& OutSize, bool Discard) {
  if (!FSurface) return false;
  if (pDDS->Restore() != S_OK) return false;
  TDDSurfaceDesc desc;
  if (pDDS->Lock(desc, Discard ? DDLOCK_DISCARDCONTENTS : 0) != S_OK) return false;
  fddsd = desc;
  Buffer = fddsd.lpSurface;
  OutSize = fddsd.lPitch * static_cast<int>(fddsd.dwHeight);
  FLocked = true;
  return true;
}

void TWin32Display::UnLockDDS(bool Written) {
  if (FLocked && pDDS) pDDS->Unlock(Written);
}

const QImage& TWin32Display::TitleImage() {
  if (FTitleImageText != FTitleText || FTitleImageColor != FTextColor) {
    const QFontMetrics metrics(HFONT);
    FTitleImage = QImage(metrics.horizontalAdvance(FTitleText), metrics.height(), QImage::Format_RGB32);
    if (!FTitleImage.isNull()) {
      // Text colour on an opaque white background.
      FTitleImage.fill(Qt::white);
      QPainter dc(&FTitleImage);
      dc.setFont(HFONT);
      dc.setPen(FTextColor);
      dc.drawText(0, metrics.ascent(), FTitleText);
    }
    FTitleImageText = FTitleText;
    FTitleImageColor = FTextColor;
  }
  return FTitleImage;
}

void TWin32Display::DrawOverlays(QImage& image, int pictureHeight) {
  if (FShowTitle && FCanDrawText && !FTitleText.isEmpty()) {
    // The title keeps a readable size on the tile whatever the picture's
    // size: its cell is a tenth of the tile's height, 14 to 28 screen
    // pixels, in picture pixels (the picture, or the upper picture of a
    // stacked one, is stretched over the tile).
    const int tileHeight = FDisplay->WindowRect().Height();
    const int cell = tileHeight > 0 && pictureHeight > 0
                         ? std::max(8, std::clamp(tileHeight / 10, 14, 28) * pictureHeight / tileHeight)
                         : TitleCellHeight;
    if (cell != FTitleCell) {
      HFONT = MakeTitleFont(cell);
      FTitleCell = cell;
      FTitleImageText.clear();
    }
    // Rendered once per text and size and copied onto every picture: at the
    // top right, 2 pixels from both edges, clear of the time stamp and name
    // that cameras print at the bottom. On two stacked pictures the inset
    // takes the top right, so the title goes 2 pixels under it.
    const QImage& title = TitleImage();
    const int tw = title.width();
    const int th = title.height();
    const int x = image.width() - tw - 2;
    const int y = (FWidth > FHeight) ? 2 : StackedTitleRow(image.height(), pictureHeight);
    const int left = std::max(0, -x);
    const int right = std::min(tw, image.width() - x);
    // Within its picture: what spilled into the lower picture would show in the inset.
    const int bottom = std::min(image.height(), pictureHeight);
    for (int row = std::max(0, -y); row < th && y + row < bottom && left < right; ++row) {
      std::memcpy(image.scanLine(y + row) + (x + left) * 4, title.constScanLine(row) + left * 4,
                  static_cast<std::size_t>(right - left) * 4);
    }
  }
  if (FSelected) {
    // A one-pixel red frame along the outermost pixels, so it scales with
    // the picture.
    const int w = image.width();
    const int h = image.height();
    auto* top = reinterpret_cast<std::uint32_t*>(image.scanLine(0));
    auto* bottom = reinterpret_cast<std::uint32_t*>(image.scanLine(h - 1));
    std::fill(top, top + w, SelectionRed);
    std::fill(bottom, bottom + w, SelectionRed);
    for (int y = 1; y < h - 1; ++y) {
      auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
      line[0] = SelectionRed;
      line[w - 1] = SelectionRed;
    }
  }
}

int TWin32Display::StackedTitleRow(int shownHeight, int pictureHeight) {
  // The upper picture's pictureHeight rows are stretched over the shown
  // height: the first of its rows drawn wholly below the inset, and 2 more.
  const int insetBottom = InsetRect(0, shownHeight).bottom;
  const int row = shownHeight > 0 ? (insetBottom * pictureHeight + shownHeight - 1) / shownHeight : 0;
  return row + 2;
}

void TWin32Display::ShowSurface() {
  FDisplay->UpdateBounds();
  if (FWidth > FHeight) {
    // The picture as it is: the window shows the surface's own pixels.
    FDisplay->Show(FSurface.get());
    return;
  }
  // Two pictures stacked, composed in the back buffer (which the upper one
  // covers whole, so it is not cleared first): the upper one over the whole
  // tile, the lower one in the inset between 55 % and 95 % of the width, 5 %
  // and 45 % of the height.
  const TRect upper{0, 0, FWidth, FHeight / 2};
  const TRect lower{0, FHeight / 2, FWidth, FHeight};
  const TRect whole{0, 0, FWidth, FHeight};
  const TRect inset = InsetRect(FWidth, FHeight);
  FDisplay->Blt(FSurface.get(), &whole, &upper);
  FDisplay->Blt(FSurface.get(), &inset, &lower);
  FDisplay->Flip();
}

TRect TWin32Display::InsetRect(int w, int h) {
  return TRect{w - static_cast<int>(0.45 * w), static_cast<int>(0.05 * h), w - static_cast<int>(0.05 * w),
               static_cast<int>(0.45 * h)};
}

void TWin32Display::DrawSurfaceOverlays() {
  if (!FSurface) return;
  if (FLocked) pDDS->Unlock();
  DrawOverlays(pDDS->Image(), (FWidth > FHeight) ? FHeight : FHeight / 2);
}

bool TWin32Display::Flipbuffer(std::chrono::system_clock::time_point) {
  if (!FSurface) return false;
  // The time stamp would feed a time overlay, which is never switched on.
  DrawSurfaceOverlays();
  ShowSurface();
  return true;
}

QSize TWin32Display::TileSize() const {
  if (!FSurface) return QSize();
  const TWindowHandle& window = FDisplay->Window();
  const QSize show = window ? window->ShowSize() : QSize();
  if (show.isEmpty()) return QSize();
  const qint64 covered = static_cast<qint64>(FWidth) * (FWidth > FHeight ? FHeight : FHeight / 2);
  return static_cast<qint64>(show.width()) * show.height() < covered ? show : QSize();
}

bool TWin32Display::GetTileBuffer(QSize size, void*& Buffer, int& Pitch) {
  if (!FSurface || size.isEmpty()) return false;
  if (!FTileSurface || FTileSurface->Width() != size.width() || FTileSurface->Height() != size.height()) {
    FTileSurface.reset();
    if (FDisplay->CreateSurface(&FTileSurface, size.width(), size.height()) != S_OK) return false;
  }
  TDDSurfaceDesc desc;
  if (FTileSurface->GetDDrawSurface()->Lock(desc, DDLOCK_DISCARDCONTENTS) != S_OK) return false;
  Buffer = desc.lpSurface;
  Pitch = desc.lPitch;
  return true;
}

void TWin32Display::UnLockTile(bool Written) {
  if (FTileSurface) FTileSurface->GetDDrawSurface()->Unlock(Written);
}

bool TWin32Display::FlipTile() {
  if (!FTileSurface) return Flipbuffer(std::chrono::system_clock::now());
  QImage& image = FTileSurface->GetDDrawSurface()->Image();
  // The picture, or the upper one of a stacked pair, covers the whole tile.
  DrawOverlays(image, image.height());
  FDisplay->UpdateBounds();
  FDisplay->Show(FTileSurface.get());
  return true;
}

bool TWin32Display::SaveBmp(const std::string& fn) {
  if (!FSurface) return false;
  if (FLocked) pDDS->Unlock();
  const QImage& image = pDDS->Image();
  if (image.isNull()) return false;
  const std::uint32_t rowBytes = static_cast<std::uint32_t>(FWidth) * 4;
  const std::uint32_t imageBytes = rowBytes * static_cast<std::uint32_t>(FHeight);
  std::vector<unsigned char> header;
  header.reserve(54);
  // File header.
  header.push_back('B');
  header.push_back('M');
  PutLE32(header, 54 + imageBytes);
  PutLE32(header, 0);
  PutLE32(header, 54);
  // Info header: 32 bits per pixel, uncompressed, rows bottom-up.
  PutLE32(header, 40);
  PutLE32(header, static_cast<std::uint32_t>(FWidth));
  PutLE32(header, static_cast<std::uint32_t>(FHeight));
  PutLE16(header, 1);
  PutLE16(header, 32);
  PutLE32(header, 0);
  PutLE32(header, imageBytes);
  PutLE32(header, 0);
  PutLE32(header, 0);
  PutLE32(header, 0);
  PutLE32(header, 0);

  std::FILE* out = std::fopen(fn.c_str(), "wb");
  if (!out) return false;
  bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  for (int y = FHeight - 1; y >= 0 && written; --y)
    written = std::fwrite(image.constScanLine(y), 1, rowBytes, out) == rowBytes;
  // The result counts the close too: buffered bytes may fail only there.
  return std::fclose(out) == 0 && written;
}

void TWin32Display::LoadBmp(const std::string& fn) {
  if (!FSurface) return;
  if (FLocked) pDDS->Unlock();
  const QImage picture(QString::fromStdString(fn));
  if (!picture.isNull()) {
    QPainter dc(&pDDS->Image());
    dc.setCompositionMode(QPainter::CompositionMode_Source);
    dc.drawImage(QPoint(0, 0), picture);
  }
  FDisplay->UpdateBounds();
  FDisplay->Clear(0);
  FDisplay->Blt(0, 0, FSurface.get());
  FDisplay->Flip();
}

void TWin32Display::Close() {
  if (!FSurface) return;
  void* buffer = nullptr;
  int size = 0;
  if (GetDisplayBuffer(buffer, size)) {
    // Black, with the unused top byte set so the pixels count as opaque.
    auto* pixels = static_cast<std::uint32_t*>(buffer);
    std::fill(pixels, pixels + size / 4, 0xFF000000u);
    UnLockDDS();
  }
  Flipbuffer(std::chrono::system_clock::now());
  pDDS.reset();
  FSurface.reset();
  FTileSurface.reset();
  FDisplay->DestroyObjects();
  FLocked = false;
}
