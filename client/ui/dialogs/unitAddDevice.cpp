// unitAddDevice.cpp - the add and edit device dialog.
#include "unitAddDevice.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QStyle>
#include <QToolButton>

#include "languagefile.h"
#include "tracelog.h"

namespace tessel {

// A dialog that adds a device or edits a device or one of its cameras, passing each change to a
// hook as a tagged request. mvAdd, mvDeviceID and mvCameraID choose the case and must be set
// before the dialog is shown, because FormShow lays out the fields from them. A click on imgAdd
// checks the input, covers the dialog and records the request in FRequests. RequestEnded with the
// same tag drops that record and, if the current showing still waits for it, lifts the cover and
// may close the dialog.
TfrmAddDevice::TfrmAddDevice(TAddDeviceHooks hooks, QWidget* parent)
    : QDialog(parent), FHooks(std::move(hooks)), FWorkers(FHooks.Workers.WithDefaults()) {
  setObjectName(QStringLiteral("frmAddDevice"));
  SetupFixedDialog(this, 304, 168, QStringLiteral("设备属性"), false);

  imgTitle = new QLabel(this);
  imgTitle->setObjectName(QStringLiteral("imgTitle"));
  imgTitle->setGeometry(0, 0, 304, 49);
  imgTitle->setAttribute(Qt::WA_StyledBackground, true);
  imgTitle->setStyleSheet(QStringLiteral("background-color: #2d6cb5;"));
  lblTitle = new QLabel(QStringLiteral("设备属性"), this);
  lblTitle->setObjectName(QStringLiteral("lblTitle"));
  lblTitle->setGeometry(49, 0, 206, 49);
  lblTitle->setAlignment(Qt::AlignCenter);
  lblTitle->setStyleSheet(QStringLiteral("color: white; font-size: 24px;"));
  auto* shadow = new QGraphicsDropShadowEffect(lblTitle);
  shadow->setOffset(1, 1);
  lblTitle->setGraphicsEffect(shadow);
  imgAdd = new QToolButton(this);
  imgAdd->setObjectName(QStringLiteral("imgAdd"));
  imgAdd->setGeometry(304 - 49, 0, 49, 49);
  imgAdd->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
  imgAdd->setAutoRaise(true);
  imgReturn = new QToolButton(this);
  imgReturn->setObjectName(QStringLiteral("imgReturn"));
  imgReturn->setGeometry(0, 0, 49, 49);
  imgReturn->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
  imgReturn->setAutoRaise(true);
  auto* half = new QGraphicsOpacityEffect(imgReturn);
  half->setOpacity(0.5);
  imgReturn->setGraphicsEffect(half);

  // The label and edit pointers come by reference, so each call fills two members. Rows are 24
  // high and 36 apart: the last starts at 132 and ends at 156, inside the 168 of the dialog.
  auto row = [this](QLabel*& label, QLineEdit*& edit, const char* lname, const char* ename, const QString& text,
                    int y) {
    label = new QLabel(text, this);
    label->setObjectName(QString::fromLatin1(lname));
    label->setGeometry(16, y, 80, 24);
    edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(ename));
    edit->setGeometry(100, y, 188, 24);
  };
  row(lblID, edtID, "lblID", "edtID", QStringLiteral("设备 ID"), 60);
  row(lblDesc, edtDesc, "lblDesc", "edtDesc", QStringLiteral("设备描述"), 96);
  row(lblPwd, edtPwd, "lblPwd", "edtPwd", QStringLiteral("设备密码"), 132);
  edtPwd->setEchoMode(QLineEdit::Password);
  rectLoading = MakeLoadingCover(this, "AniLoading");

  connect(imgAdd, &QToolButton::clicked, this, [this] { imgAddClick(); });
  connect(imgReturn, &QToolButton::clicked, this, [this] { imgReturnClick(); });
  // Comes last so that all child widgets exist, with their object names, when the language is
  // loaded.
  FormCreate();
}

void TfrmAddDevice::FormCreate() { LoadLanguage(this); }

// Adding starts from empty fields. Editing leaves their text as it stands, so values filled in
// before the showing are kept.
void TfrmAddDevice::FormShow() {
  // A showing waits for no request until it sends one: the reply to one an
  // earlier showing sent neither uncovers nor closes this one.
  FAwaited = 0;
  HideCover();
  if (mvAdd) {
    lblTitle->setText(GetLangConst(QStringLiteral("AddDevTitle"), QStringLiteral("设备属性")));
    edtID->clear();
    edtDesc->clear();
    edtPwd->clear();
    edtID->setReadOnly(false);
    lblPwd->show();
    edtPwd->show();
    edtID->setFocus();
  } else {
    lblTitle->setText(GetLangConst(QStringLiteral("AddDevTitleEdit"), QStringLiteral("修改设备信息")));
    edtID->setReadOnly(true);
    edtDesc->setFocus();
    // A non-zero mvCameraID means a camera is edited, and ModifyCamera takes no password, so that
    // row is hidden.
    const bool channel = mvCameraID != 0;
    lblPwd->setVisible(!channel);
    edtPwd->setVisible(!channel);
  }
  // The window's title says what the dialog does, in the language file's words.
  setWindowTitle(lblTitle->text());
}

void TfrmAddDevice::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Spontaneous show events come from the window system, for example on restoring a minimised
  // window. Running FormShow then would wipe typed text and forget the awaited request.
  if (!e->spontaneous()) {
    CentreOn(this, FHooks.Ui.MainWindow);
    FormShow();
  }
}

void TfrmAddDevice::ShowCover() {
  // Sized at each showing to the dialog's present size, then raised above the sibling widgets.
  rectLoading->setGeometry(0, 0, width(), height());
  rectLoading->show();
  rectLoading->raise();
}

void TfrmAddDevice::HideCover() { rectLoading->hide(); }

// isHidden asks about the cover itself; isVisible would also be false whenever the dialog is not
// on screen.
bool TfrmAddDevice::CoverShown() const { return !rectLoading->isHidden(); }

std::string TfrmAddDevice::IDText() const { return edtID->text().trimmed().toStdString(); }
std::string TfrmAddDevice::DescText() const { return edtDesc->text().trimmed().toStdString(); }
std::string TfrmAddDevice::PwdText() const { return edtPwd->text().trimmed().toStdString(); }

// Hands out a copy, which stays valid after RequestEnded erases the entry.
std::optional<TDeviceRequest> TfrmAddDevice::Request(uint64_t tag) const {
  const auto it = FRequests.find(tag);
  if (it == FRequests.end()) return std::nullopt;
  return it->second;
}

void TfrmAddDevice::SetAddedDeviceID(uint64_t tag, uint32_t deviceId) {
  const auto it = FRequests.find(tag);
  if (it != FRequests.end()) it->second.deviceId = deviceId;
}

void TfrmAddDevice::RequestEnded(uint64_t tag, bool close) {
  FRequests.erase(tag);
  // FAwaited is 0 when nothing is awaited, so tag 0 must not count as a match. If tag 3 was sent
  // by an earlier showing and this one waits for 4, ending 3 only erases its entry; ending 4 also
  // uncovers.
  if (tag == 0 || tag != FAwaited) return;
  FAwaited = 0;
  HideCover();
  if (close) this->close();
}

void TfrmAddDevice::imgAddClick() {
  const std::string id = IDText();
  const std::string desc = DescText();
  const std::string pwd = PwdText();
  // The request goes under a tag of its own, remembered with what it asks
  // about; this showing waits for it.
  const uint64_t tag = ++FLastTag;
  // Called only after the input checks pass and before the hook, so a reply raised inside the hook
  // call already finds its entry and FAwaited.
  auto send = [&] {
    ShowCover();
    // An added device is stored with ID 0 until SetAddedDeviceID fills it in.
    FRequests[tag] = {mvAdd, id, desc, pwd, mvAdd ? 0u : mvDeviceID, mvAdd ? 0u : mvCameraID};
    FAwaited = tag;
  };
  bool placed = false;
  if (mvAdd) {
    if (id.empty()) {
      FHooks.Ui.Message("MUSTINPUTID", "必须输入设备ID");
      return;
    }
    if (desc.empty()) {
      FHooks.Ui.Message("MUSTINPUTDESC", "必须输入设备描述");
      return;
    }
    if (FHooks.HasDevice && FHooks.HasDevice(id)) {
      FHooks.Ui.Message("DEVICEREPEAT", "设备已经存在");
      return;
    }
    send();
    placed = FHooks.AddDevice && FHooks.AddDevice(id, desc, pwd, true, tag);
  } else {
    if (desc.empty()) {
      FHooks.Ui.Message("MUSTINPUTDESC", "必须输入设备描述");
      return;
    }
    send();
    // Camera ID 0 means the device itself is edited: it goes through AddDevice with false for the
    // add flag and its number as text, 42 becoming "42".
    if (mvCameraID != 0)
      placed = FHooks.ModifyCamera && FHooks.ModifyCamera(mvCameraID, desc, tag);
    else
      placed = FHooks.AddDevice && FHooks.AddDevice(std::to_string(mvDeviceID), desc, pwd, false, tag);
    TZRCamera* cam = FHooks.SelectedCamera ? FHooks.SelectedCamera() : nullptr;
    if (FHooks.UpdateOSD && FHooks.UpdateOSD() && cam && FWorkers.HasWorker(cam)) {
      TraceLog("FirmwareVersion=" + FWorkers.FirmwareVersion(cam), 1);
      FWorkers.SetOSDString(cam, edtDesc->text().toStdString());
      if (FWorkers.WorkerConnected(cam)) FWorkers.SetOSD(cam);
    }
  }
  // A request the cloud client did not take (not signed in) brings no
  // reply: the cover would stay up for good.
  if (!placed) RequestEnded(tag, false);
}

// A pending request keeps its entry in FRequests until RequestEnded.
void TfrmAddDevice::imgReturnClick() { close(); }

}  // namespace tessel
