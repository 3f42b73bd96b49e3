// videoctrl.h - TVideoCtrl, one video tile of the wall (and of the pop-up
// window).
//
// The tile is the display layer's tile window: the tile's decoder and display
// thread presents each decoded picture to the tile's window handle, and the
// tile shows the newest one. Beneath the video the tile paints its idle
// picture, stretched to its size, and over everything a one-pixel red frame
// while it is the selected tile. On top it carries a centred tip text with a
// retry button (a camera that went to sleep or hit the relay time limit, or
// one without live video) and a loading animation while a stream is being
// opened.
//
// Invalidate() drops the picture the tile holds, so the idle picture shows
// again until the decoder presents a new one: that is what repainting a tile
// whose camera was taken away means.
//
// UI thread only, except the window handle, which the decoder thread uses.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <functional>

#include "tilewindow.h"

class QLabel;
class QPushButton;
class QTimer;
class TZRCamera;
class TZRDecoderDisplay;

// sbNoLive: the camera shown has no live video (its text is given with it).
// sbNote: a note of the tile's owner (its text given with it), no retry.
enum TShowRetryButtonType { sbServerLimited = 0, sbHibernate = 1, sbNoLive = 2, sbNote = 3 };

// The loading animation: a ring of dots turning while it is shown.
class TLoadingAnimation : public QWidget {
 public:
  explicit TLoadingAnimation(QWidget* parent);
  // Whether the animation runs (it runs exactly while shown).
  bool Playing() const;
  int Step() const { return FStep; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* FTimer;
  int FStep = 0;
};

class TVideoCtrl : public TTileWindow {
 public:
  using TTileEvent = std::function<void(TVideoCtrl* Sender)>;
  // Which decoder and display the retry button resumes the camera into.
  using TRetryDecoder = std::function<TZRDecoderDisplay*(TVideoCtrl* Sender, TShowRetryButtonType tip)>;
  // Which stream the retry button opens (0 main, 1 sub).
  using TRetryStream = std::function<int(TVideoCtrl* Sender)>;

  explicit TVideoCtrl(QWidget* parent = nullptr);
  ~TVideoCtrl() override;

  // Builds the retry button, the tip label and the loading animation; called
  // once by the owner after it made and placed the tile.
  void InitCtrl();

  // The idle picture.
  QImage& Picture() { return FBitmap; }
  QImage& Bitmap() { return FBitmap; }

  int Tag() const { return FTag; }
  void SetTag(int tag) { FTag = tag; }
  QColor Color() const { return FColor; }
  void SetColor(const QColor& color);

  bool Selected() const { return FSelected; }
  void SetSelected(bool v);
  bool ShowLoading() const { return FShowLoading; }
  void SetShowLoading(bool v);
  bool ShowTips() const { return FShowTips; }
  void SetShowTips(bool v);
  TShowRetryButtonType ShowTipsType() const { return FShowTipsType; }
  void SetShowTipsType(TShowRetryButtonType v);
  // The tip of a camera without live video: the held picture is dropped (the
  // idle picture shows), the loading animation goes, and the tip shows text,
  // with the retry button when retry is set (it reconnects the camera).
  void ShowNoLive(TZRCamera* camera, const QString& text, bool retry);
  // A note in place of the picture (the window that shows the tile says why
  // it shows none): the held picture is dropped, the loading animation goes
  // and the tip shows text, without the retry button, until SetShowTips(false).
  void ShowNote(const QString& text);
  TZRCamera* Camera() const { return FCamera; }
  void SetCamera(TZRCamera* camera) { FCamera = camera; }

  // Drops the held video picture and repaints (idle picture and overlays).
  void Invalidate();
  // Whether a video picture is held (drawn over the idle picture).
  bool HasVideo() const { return !FFrame.isNull(); }

  // Re-centres the tip and the retry button.
  void CtrlResize();
  // The retry button's action.
  void RetryClick();

  QLabel* Tips() const { return FTips; }
  QPushButton* RetryButton() const { return FRetry; }
  TLoadingAnimation* Loading() const { return FLoading; }

  TTileEvent OnClick;
  TTileEvent OnDblClick;
  TRetryDecoder OnRetryDecoder;
  // The sub stream when unset.
  TRetryStream OnRetryStream;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QImage FBitmap;
  bool FSelected = false;
  QLabel* FTips = nullptr;
  QPushButton* FRetry = nullptr;
  TShowRetryButtonType FShowTipsType = sbServerLimited;
  bool FShowTips = false;
  bool FRetryShown = true;  // the retry button comes with the tip
  bool FShowLoading = false;
  TLoadingAnimation* FLoading = nullptr;
  TZRCamera* FCamera = nullptr;
  int FTag = 0;
  QColor FColor = Qt::black;
  QImage FFrame;  // the newest video picture, until Invalidate drops it
};
