// ptzpad.h - TPtzPad, the pan-tilt-zoom pad shared by the side panel and the
// pop-up window's control pane.
//
// A round pad with an arrow towards each edge, drawn in a 158 x 158 picture
// that is stretched over the widget. Each arrow sits in a triangular hot spot
// whose identifier is the camera worker's PTZ command (2 up, 3 down, 4 left,
// 5 right). The pad keeps the command of the hot spot under the mouse in its
// Tag (0 when none) and reports hovering, presses and releases; the zoom
// buttons it makes report theirs with the zoom commands (8 in, 9 out). What a
// press does with the camera is up to the window that hosts the pad.
//
// UI thread only.
#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

namespace tessel {

// The camera worker's PTZ commands (TNexaCamera::CtrlPTZ); 0 is none.
namespace ptz {
inline constexpr int kNone = 0;
inline constexpr int kUp = 2;
inline constexpr int kDown = 3;
inline constexpr int kLeft = 4;
inline constexpr int kRight = 5;
inline constexpr int kZoomIn = 8;
inline constexpr int kZoomOut = 9;
}  // namespace ptz

class TPtzPad : public QWidget {
 public:
  // The side of the square picture the hot spots are given in.
  static constexpr int kPictureSide = 158;

  // A pad of the picture's size, named "imgPTZ".
  explicit TPtzPad(QWidget* parent = nullptr);

  // The hot spot's command under a point of the picture; 0 none.
  static int HotSpotAt(const QPoint& picturePoint);
  // The hot spot's name ("Up", "down", "left", "Right"); empty for none.
  static QString HotSpotName(int id);
  // The hot spot's command under a point of the widget; 0 none.
  int CommandAt(const QPoint& widgetPoint) const;

  // The command of the hot spot under the mouse, 0 when none. The pad sets
  // it as the mouse enters and leaves hot spots, but keeps it on the pressed
  // hot spot until the button is released; a host may set it too.
  int Tag() const { return FTag; }
  void SetTag(int tag);

  // A button that reports its presses and releases through OnZoomPress and
  // OnZoomRelease with the command; it carries the command in its "Tag"
  // property. The host places it.
  QPushButton* MakeZoomButton(int command, const QString& caption, QWidget* parent);

  // The mouse entered / left a hot spot (the Tag is already set).
  std::function<void(int id)> OnHotSpotEnter, OnHotSpotExit;
  // Left button down on the pad over a hot spot: its command (never 0).
  std::function<void(int command)> OnPress;
  // Left button up on the pad: the Tag's command (the pressed one after a
  // press on a hot spot, wherever the mouse went), 0 when off the hot spots.
  std::function<void(int command)> OnRelease;
  // A zoom button went down / up.
  std::function<void(int command)> OnZoomPress, OnZoomRelease;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPoint ToPicture(const QPoint& p) const;
  // Moves the Tag to the hot spot under the mouse, reporting the change.
  void Hover(int id);
  int FTag = ptz::kNone;
  bool FHolding = false;  // a press on a hot spot, not yet released
};

}  // namespace tessel
