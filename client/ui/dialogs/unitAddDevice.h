// unitAddDevice.h - the add and edit device dialog (TfrmAddDevice).
//
// Adds a cloud device to the account, or renames a device or one channel of a
// multi-channel device and changes a device's password. The side panel sets
// mvAdd, mvDeviceID, mvCameraID and the three edits before showing it
// modally; confirming checks the fields, shows the busy cover and sends the
// request through the cloud client. The main window's reply handler reacts
// to the reply and closes the dialog (HideCover, close).
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

#include "dialoghost.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace tessel {

struct TAddDeviceHooks {
  // The main window's camera list holds a camera of this device identifier.
  std::function<bool(const std::string& id)> HasDevice;
  // The cloud client's AddDevice (ADDDEV, or MODIDEV when add is false) and
  // ModifyCamera (MODIFYCAMERA); false when the request was not placed.
  std::function<bool(const std::string& id, const std::string& desc, const std::string& pwd, bool add)> AddDevice;
  std::function<bool(int64_t cameraId, const std::string& desc)> ModifyCamera;
  // The side panel's "update camera OSD" option (miUpdateOSD) is checked.
  std::function<bool()> UpdateOSD;
  // The camera of the side panel's selected row; null when none.
  std::function<TZRCamera*()> SelectedCamera;
  TDialogUi Ui;
  TWorkerOps Workers;
};

class TfrmAddDevice : public QDialog {
 public:
  explicit TfrmAddDevice(TAddDeviceHooks hooks, QWidget* parent = nullptr);

  // ---- set by the side panel before showing
  bool mvAdd = true;        // add a device; false: edit
  uint32_t mvDeviceID = 0;  // the cloud number of the device edited
  uint32_t mvCameraID = 0;  // 0: the whole device; else the channel's cloud number

  void FormCreate();
  void FormShow();
  void imgAddClick();
  void imgReturnClick();

  void HideCover();
  bool CoverShown() const;

  // The identifier, description and password as confirming sends them
  // (trimmed); whoever keeps the device keeps these.
  std::string IDText() const;
  std::string DescText() const;
  std::string PwdText() const;

  QLabel* imgTitle;
  QLabel* lblTitle;
  QToolButton* imgAdd;
  QToolButton* imgReturn;
  QLabel* lblID;
  QLineEdit* edtID;
  QLabel* lblDesc;
  QLineEdit* edtDesc;
  QLabel* lblPwd;
  QLineEdit* edtPwd;
  QWidget* rectLoading;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void ShowCover();

  TAddDeviceHooks FHooks;
  TWorkerOps FWorkers;
};

}  // namespace tessel
