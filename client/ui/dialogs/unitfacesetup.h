// unitfacesetup.h - the face labelling dialog (TfrmFaceSetup): gives a face
// of a face alarm a name and a list type and stores it on the camera that
// raised the alarm.
//
// The device control pane loads the alarm picture (SetFacePicture) and shows
// the dialog modally. Saving asks the camera's worker to store the face and
// shows the busy cover; the pop-up window receives the worker's result, hides
// the cover (HideCover), closes the dialog and reports the outcome. A message
// without a face feature has nothing to store: saving says so instead.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "dialoghost.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tessel {

struct TFaceSetupHooks {
  // The main window's camera with the pop-up window's device identifier and
  // channel 1; null when there is none.
  std::function<TZRCamera*()> PopupCamera;
  // The device control pane's copy of the message of its selected list item
  // (mvMsgList at the selected index); empty when none is selected.
  std::function<std::optional<TDialogJson>()> SelectedMessage;
  TDialogUi Ui;
  TWorkerOps Workers;
};

// The list type sent to the camera for a type index (0 "Normal", 1 "White",
// 2 "Black"); empty for any other index.
std::string FaceListType(int index);
// The face feature of an alarm message: its "extraParam"'s "feature" (the
// extra parameters as an object or as the JSON text of one); empty when the
// message carries none (traced when it has extra parameters without one).
std::optional<std::string> FaceFeatureOf(const TDialogJson& message);

class TfrmFaceSetup : public QDialog {
 public:
  explicit TfrmFaceSetup(TFaceSetupHooks hooks, QWidget* parent = nullptr);

  void FormCreate();
  void FormShow();
  void btnSaveClick();

  void SetFacePicture(const QPixmap& picture);
  void HideCover();
  bool CoverShown() const;

  QLabel* imgFace;
  QLabel* lblName;
  QLineEdit* edtName;
  QLabel* lblType;
  QComboBox* cbbType;
  QPushButton* btnSave;
  QWidget* rectLoading;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  TFaceSetupHooks FHooks;
  TWorkerOps FWorkers;
};

}  // namespace tessel
