// unitAddDevice.h - the add and edit device dialog (TfrmAddDevice).
//
// Adds a cloud device to the account, or renames a device or one channel of a
// multi-channel device and changes a device's password. The side panel sets
// mvAdd, mvDeviceID, mvCameraID and the three edits before showing it
// modally; confirming checks the fields, shows the busy cover and sends the
// request through the cloud client, tagged with a number of the dialog's own.
// The dialog keeps what each request it sent asked about (Request) until its
// outcome arrives: the main window's reply handler acts on that, not on the
// fields or the tree's selection as they are by then (the operator may have
// closed the dialog and turned to another device meanwhile), and ends the
// request (RequestEnded), which takes the cover down and closes the dialog
// only while the dialog still waits for that request.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "dialoghost.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace tessel {

// A request the device dialog sent: what the operator asked about, as sent.
struct TDeviceRequest {
  bool add = false;
  std::string id;         // the device identifier
  std::string desc, pwd;  // trimmed, as sent
  uint32_t deviceId = 0;  // the device's cloud number (an add: the one the cloud gave it)
  uint32_t cameraId = 0;  // an edit of one channel: the channel's cloud number; else 0
};

struct TAddDeviceHooks {
  // The main window's camera list holds a camera of this device identifier.
  std::function<bool(const std::string& id)> HasDevice;
  // The cloud client's AddDevice (ADDDEV, or MODIDEV when add is false) and
  // ModifyCamera (MODIFYCAMERA), tagged with tag; false when the request was
  // not placed.
  std::function<bool(const std::string& id, const std::string& desc, const std::string& pwd, bool add, uint64_t tag)>
      AddDevice;
  std::function<bool(int64_t cameraId, const std::string& desc, uint64_t tag)> ModifyCamera;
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

  // The request sent with this tag, while its outcome has not arrived.
  std::optional<TDeviceRequest> Request(uint64_t tag) const;
  // The cloud gave the device the request adds its number.
  void SetAddedDeviceID(uint64_t tag, uint32_t deviceId);
  // The request's outcome arrived: it is forgotten; when this showing of the
  // dialog waits for it, the cover goes and, with close, the dialog closes.
  void RequestEnded(uint64_t tag, bool close);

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
  // The requests sent whose outcome has not arrived, by tag.
  std::map<uint64_t, TDeviceRequest> FRequests;
  uint64_t FLastTag = 0;
  // The request this showing waits for (0: none).
  uint64_t FAwaited = 0;
};

}  // namespace tessel
