// The picture end of a video tile: one off-screen surface of the video's
// size that the decoder writes into while it is locked, on which the camera's
// title and the tile's selection frame are drawn, and which is then shown in
// the tile's window, scaled to the window's size. A picture at least as tall
// as it is wide holds two pictures stacked; it is shown as the upper picture
// over the whole tile with the lower one as an inset at the top right.
//
// When the tile shows pictures smaller than the video's, the decoder writes
// each picture once, straight at the tile's size, into a second surface, the
// tile picture (GetTileBuffer, FlipTile): the overlays are drawn there and
// that picture is what the window shows. The picture surface then keeps
// its last full-size picture until a snapshot writes it again.
//
// No lock of its own: the users serialise the calls on one object (the
// decoder thread and the snapshot both hold the process-wide decoder lock).
#pragma once

#include "DDUtil.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>
#include <string>

class TWin32Display {
 public:
  TWin32Display();
  virtual ~TWin32Display();
  TWin32Display(const TWin32Display&) = delete;
  TWin32Display& operator=(const TWin32Display&) = delete;

  // Builds the display for the window and a w x h picture surface; false
  // when a surface already exists or a step fails.
  bool Init(int w, int h, const TWindowHandle& WinCtrl);
  // Locks the surface for writing: the pixel address and pitch x height.
  // With Discard the caller writes the whole picture (a decoder does): the
  // memory may hold an older picture, and the surface keeps showing its
  // current one until UnLockDDS says a new one was written.
  bool GetDisplayBuffer(void*& Buffer, int& OutSize, bool Discard = false);
  // Unlocks the surface; Written false after a discarding lock in which
  // nothing was written keeps the current picture.
  void UnLockDDS(bool Written = true);
  // Draws the overlays into the surface and shows it in the window.
  bool Flipbuffer(std::chrono::system_clock::time_point TimeStamp);

  // The size to write pictures at for the window: its show size when that
  // has fewer pixels than what a picture covers of the tile (the whole
  // picture, or the upper one of a stacked pair); empty when pictures are
  // written at their own size into the picture surface.
  QSize TileSize() const;
  // Locks the tile picture of that size for writing the whole of it (made
  // or remade at that size first); the surface keeps showing its current
  // picture until UnLockTile says a new one was written. False without a
  // picture surface or when memory is short.
  bool GetTileBuffer(QSize size, void*& Buffer, int& Pitch);
  void UnLockTile(bool Written);
  // Draws the overlays into the tile picture and shows it; without one, as
  // Flipbuffer.
  bool FlipTile();
  // Draws the overlays into the picture surface, as Flipbuffer does before
  // showing it (for a picture written there outside the frames' flow).
  void DrawSurfaceOverlays();
  // Where a tile of w x h shows the lower picture of a stacked pair: between
  // 55 % and 95 % of the width, 5 % and 45 % of the height.
  static TRect InsetRect(int w, int h);
  // Writes the surface as a 32-bit Windows bitmap of the Init size. False
  // without a surface or when the file cannot be written.
  bool SaveBmp(const std::string& fn);
  // Draws a bitmap file onto the surface and shows it.
  void LoadBmp(const std::string& fn);
  // Blanks the window and releases the surface and display objects; Init
  // may be called again afterwards.
  void Close();

  bool ShowTitle() const { return FShowTitle; }
  void SetShowTitle(bool v) { FShowTitle = v; }
  bool ShowTime() const { return FShowTime; }
  void SetShowTime(bool v) { FShowTime = v; }
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& v);
  QColor TextColor() const { return FTextColor; }
  void SetTextColor(const QColor& v) { FTextColor = v; }
  bool Selected() const { return FSelected; }
  void SetSelected(bool v) { FSelected = v; }
  TSurface* Surface() const { return FSurface.get(); }
  // The description of the last lock (pitch, height, address).
  const TDDSurfaceDesc& DDS() const { return fddsd; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

 private:
  const QImage& TitleImage();
  // Draws the title and selection frame into `image`, whose picture (the
  // upper one of a stacked pair) is pictureHeight rows high.
  void DrawOverlays(QImage& image, int pictureHeight);
  // The title's first row on the upper of two stacked pictures, pictureHeight
  // rows of which are shown over shownHeight rows: 2 rows under the inset.
  static int StackedTitleRow(int shownHeight, int pictureHeight);
  void ShowSurface();

  bool FShowTitle = false;
  bool FShowTime = false;
  std::string FTitle;
  QString FTitleText;
  // The title rendered for FTitleImageText in FTitleImageColor.
  QImage FTitleImage;
  QString FTitleImageText;
  QColor FTitleImageColor;
  int FTitleX = 10;
  int FTitleY = 10;
  QColor FTextColor = Qt::black;
  int FWidth = 0;
  int FHeight = 0;
  std::unique_ptr<TDisplay> FDisplay;
  std::unique_ptr<TSurface> FSurface;
  std::unique_ptr<TSurface> FTileSurface;  // the tile picture, null until needed
  IDirectDrawSurface7 pDDS;
  TDDSurfaceDesc fddsd;
  bool FLocked = false;
  QFont HFONT;
  int FTitleCell = 0;  // the cell height HFONT was made for, in picture pixels
  bool FCanDrawText = false;
  bool FSelected = false;
};
