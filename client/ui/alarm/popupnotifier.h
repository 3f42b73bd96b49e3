// popupnotifier.h - the alarm pop-up notification (mvPopup).
//
// A small frameless window that stays on top without taking the focus, at the
// right edge of the screen's available area, its lower edge StartY pixels
// above the area's bottom (the main window gives the height of the wall's
// tool bar, so a maximised window keeps its tool bar, its banner with the
// options menu and its title bar free). It
// shows a title, a text of one or more lines and a link line with the URL;
// clicking anywhere on it hides it and reports the URL through the click hook.
// It hides itself after the display time; each new message replaces the one
// shown and starts the display time again.
#pragma once

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;

namespace tessel {

class TPopupNotifier : public QWidget {
  Q_OBJECT
 public:
  explicit TPopupNotifier(QWidget* parent = nullptr);

  // Gradient colours of the background, top to bottom.
  void SetGradient(const QColor& first, const QColor& second);
  QColor GradientFirst() const { return first_; }
  QColor GradientSecond() const { return second_; }

  void SetStartY(int y) { startY_ = y; }
  int StartY() const { return startY_; }
  // How long a pop-up stays; 0 keeps it until it is clicked.
  void SetDisplayMs(int ms) { displayMs_ = ms; }

  void SetTitle(const QString& title);
  void SetText(const QString& text);
  void SetURL(const QString& url);
  QString Title() const { return title_; }
  QString Text() const { return text_; }
  QString URL() const { return url_; }

  // Shows the current title, text and URL.
  void ShowPopUp();
  // Number of times ShowPopUp ran (the pop-ups shown so far).
  int ShownCount() const { return shownCount_; }

  // OnURLClick.
  std::function<void(const QString& url)> OnURLClick;
  // What a click does: hide, then report the URL.
  void Click();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QColor first_{Qt::white};
  QColor second_;
  int startY_ = 0;
  int displayMs_ = 10000;
  QString title_, text_, url_;
  QLabel* lblTitle_;
  QLabel* lblText_;
  QLabel* lblURL_;
  QTimer hideTimer_;
  int shownCount_ = 0;
};

// A colour given as a Windows colour value (0x00BBGGRR).
QColor ColorFromBGR(unsigned value);

}  // namespace tessel
