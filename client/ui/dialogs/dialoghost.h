// dialoghost.h - what the modal dialogs need from the main window and the
// camera workers, and the small pieces the dialogs share.
//
// The dialogs know nothing of the main window or the side panel: every look-up
// (cameras, groups, rows of the side panel's trees), every message box and
// every request to a camera worker goes through the hooks below, which the
// main window fills when it creates a dialog. Unset worker hooks act on the
// camera's TNexaCamera (TZRCamera::Device); an unset message hook shows a
// modal message box.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "zrcamera.h"

class QCheckBox;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QWidget;

namespace tessel {

// The JSON type of the private group file (objects keep their key order).
using TDialogJson = nlohmann::ordered_json;

// The side panel's pictures the dialogs show.
struct TDialogPictures {
  QPixmap cameraConnecting;  // imgcameraconnecting
  QPixmap cameraOnline;      // imgcameraonline
  QPixmap cameraOffline;     // imgcameraoffline
  QPixmap speakUp;           // imgUp: press to speak
  QPixmap speakDown;         // imgDown: speaking
  QPixmap speakDisable;      // imgDisable: not available
  QPixmap group;             // the group tile picture
  QPixmap cameraIcon;        // the camera picture of the group manager's grid
};

// Message boxes and the window the dialogs centre on.
struct TDialogUi {
  // A modal message box with text (default: QMessageBox).
  std::function<void(const QString& text)> ShowMessage;
  // A Yes/No question, Yes the default; true for Yes (default: QMessageBox).
  std::function<bool(const QString& text)> Confirm;
  // Runs a dialog modally and returns its result (default: QDialog::exec).
  std::function<int(QDialog* dialog)> ExecModal;
  // The main window (the dialogs are centred on it); may be null.
  QWidget* MainWindow = nullptr;

  // The language text of key (def when the file lacks it) in a message box.
  void Message(const char* key, const char* def) const;
  void MessageText(const QString& text) const;
  bool Ask(const char* key, const char* def) const;
  int Exec(QDialog* dialog) const;
};

// Requests to the worker a camera is reached through.
struct TWorkerOps {
  std::function<bool(TZRCamera* cam)> HasWorker;
  std::function<bool(TZRCamera* cam)> WorkerConnected;
  std::function<void(TZRCamera* cam)> Call;
  std::function<void(TZRCamera* cam)> Hangup;
  std::function<void(TZRCamera* cam, const std::string& name, const std::string& feature, const std::string& type)>
      SetFaceFeature;
  std::function<std::string(TZRCamera* cam)> FirmwareVersion;
  std::function<void(TZRCamera* cam, const std::string& text)> SetOSDString;
  // Writes the worker's OSD text to the device (the worker's SetOSD).
  std::function<void(TZRCamera* cam)> SetOSD;

  // The same set with every unset hook acting on cam->Device.
  TWorkerOps WithDefaults() const;
};

// Shows pixmap on label and records which picture it is (property "picture"),
// so that tests and styles can tell the pictures apart.
void SetPicture(QLabel* label, const QPixmap& pixmap, const char* name);
QString PictureName(const QLabel* label);

// A translucent cover with a busy indicator over a whole dialog, hidden at
// first (rectLoading with its indicator named indicatorName).
QWidget* MakeLoadingCover(QWidget* dialog, const char* indicatorName);

// Fixed client size, fixed border, centred on the main window when shown.
void SetupFixedDialog(QDialog* dialog, int width, int height, const QString& caption, bool systemMenu);
void CentreOn(QWidget* dialog, QWidget* mainWindow);

// Tiles of a 120 x 80 grid, five to a row: where tile index goes.
inline constexpr int kTileWidth = 120;
inline constexpr int kTileHeight = 80;
inline constexpr int kTilesPerRow = 5;
void PlaceTile(QWidget* tile, int index);
// The grid's height for count tiles: (count div 5 + 1) rows of 80.
int TileGridHeight(int count);

// The JSON text of a value; text that is not valid UTF-8 is replaced, never
// thrown about.
std::string DumpJson(const TDialogJson& v);

// A push button with an object name, text and place.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, const QRect& geometry);

// The frame of the dialogs that show tiles: a scroll box over the upper part
// holding the tile grid grdlaydevlist (gridWidth wide), and a tab control of
// tabHeight at the bottom with one page holding the select-all and
// select-none buttons at height buttonsY.
struct TTileDialogFrame {
  QScrollArea* scrollBox;
  QWidget* grid;
  QTabWidget* tabs;
  QWidget* page;
  QPushButton* selectAll;
  QPushButton* selectNone;
};
TTileDialogFrame MakeTileDialogFrame(QDialog* dialog, int tabHeight, int gridWidth, const QString& tabText,
                                     int buttonsY);

// A grid tile with a picture (40 x 40 at 40,6, the connecting picture at
// first) and a check box (108 x 18 at 6,56, "Camera" until set).
class TTilePanel : public QFrame {
 public:
  TTilePanel(QWidget* parent, const TDialogPictures& pictures);
  ~TTilePanel() override;

  QLabel* FImage;
  QCheckBox* FCheck;
};

// A copy of a group-file value with every "pwd" member left out (for traces).
TDialogJson WithoutPasswords(const TDialogJson& v);

}  // namespace tessel
