// The picture end of a video tile: one off-screen surface of the video's
// size that the decoder writes into while it is locked, on which the camera's
// title and the tile's selection frame are drawn, and which is then shown in
// the tile's window, scaled to the window's size. A picture at least as tall
// as it is wide holds two pictures stacked; it is shown as the upper picture
// over the whole tile with the lower one as an inset at the top right.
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
  // Where the lower of two stacked pictures is shown, in the back buffer.
  TRect InsetRect() const;
  // The first row of the upper stacked picture that shows at or below the
  // back buffer's row y.
  int UpperRowBelow(int y) const;
  void DrawOverlays();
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
  IDirectDrawSurface7 pDDS;
  TDDSurfaceDesc fddsd;
  bool FLocked = false;
  QFont HFONT;
  int FTitleCell = 0;  // the cell height HFONT was made for, in picture pixels
  bool FCanDrawText = false;
  bool FSelected = false;
};
