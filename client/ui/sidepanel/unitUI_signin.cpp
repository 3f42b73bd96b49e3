// unitUI_signin.cpp - TfrmUI: the start settings, the options menu, the
// sign-in box, the loading progress and the data area shown once loaded.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStringListModel>
#include <QTreeWidget>

#include <algorithm>

#include "tracelog.h"
#include "unitUI_private.h"
#include "unitmain.h"
#include "unitzrmedia.h"

namespace tessel {

// Drives the panel from start to loaded data: it fills the sign-in box and options from the stored
// settings, starts the sign-in, shows progress and at last uncovers the trees. Each option lives
// in two places under one tag, the menu item and an atomic-style slot in FOptions that
// OptionChecked reads, and the methods write both together. Auto login has a check box as well,
// which has to agree with them. A sign-in disables the box in btnLoginClick, and LoginFailed makes
// it usable again.
void TfrmUI::ApplyStartSettings(const StartSettings& s) {
  edtUser->clear();
  FUserNames = s.userNames;
  for (const auto& n : s.userNames) edtUser->addItem(Q(n));
  // Adding names to an empty combo box selects the first one. The selection is dropped so that the
  // box shows the last user, who need not be in the list.
  edtUser->setCurrentIndex(-1);
  edtUser->setEditText(Q(s.lastUser));
  edtPwd->setText(Q(s.lastPassword));
  chkAutoSave->setChecked(s.saveUser);
  {
    // With its signals blocked the box does not report the loaded value as if the user had clicked
    // it.
    const QSignalBlocker block(chkAutoLogin);
    chkAutoLogin->setChecked(s.autoLogin);
  }
  for (int tag = 1; tag <= 7; ++tag) {
    const auto item = OptionItemFromTag(tag);
    if (!item) continue;
    // Auto login has a field of its own in the settings; the other tags are read through Option.
    const bool on = tag == static_cast<int>(OptionItem::AutoLogin) ? s.autoLogin : s.Option(*item);
    FOptions[tag].store(on);
    miOptions[tag]->setChecked(on);
  }
  mvGroupRootItem->setText(0, Q(FMain.RootCaption()));
  mvRootItem->setText(0, Q(FMain.RootCaption()));
  tvDevicesApplyStyleLookup(mvRootItem);
  tvDevicesApplyStyleLookup(mvGroupRootItem);
}

bool TfrmUI::AutoLoginReady() const {
  return chkAutoLogin->isChecked() && !edtUser->currentText().isEmpty() && !edtPwd->text().isEmpty();
}

void TfrmUI::ShowLoginBox() {
  grpLogin->show();
  grpLogin->raise();
}

void TfrmUI::SetTitle(const QString& title) { lblLogo->setText(title); }

void TfrmUI::SetLogo(const QImage& logo) { imgLogo->setPixmap(QPixmap::fromImage(logo)); }

bool TfrmUI::OptionChecked(OptionItem item) const {
  const int tag = static_cast<int>(item);
  // The range test comes first, because the tag is used directly as an array index.
  return tag >= 1 && tag <= 7 && FOptions[tag].load();
}

void TfrmUI::miOptionClick(OptionItem item) {
  const int tag = static_cast<int>(item);
  const bool on = miOptions[tag]->isChecked();
  FOptions[tag].store(on);
  if (item == OptionItem::AutoLogin) {
    const QSignalBlocker block(chkAutoLogin);
    chkAutoLogin->setChecked(on);
  }
  if (item == OptionItem::DisplayOSD) SetDisplayOSD(on);
  std::string error;
  // A failed write is only logged. The option stays in force for this run.
  if (!FMain.Settings().WriteOption(item, on, &error)) TraceLog("option.ini: " + error, 1);
}

void TfrmUI::UncheckOptionForThisRun(OptionItem item) {
  const int tag = static_cast<int>(item);
  if (tag < 1 || tag > 7) return;
  miOptions[tag]->setChecked(false);
  // The settings file is not written here, so the stored choice comes back at the next start.
  FOptions[tag].store(false);
}

void TfrmUI::btnLoginClick() {
  const std::string user = edtUser->currentText().trimmed().toStdString();
  if (user.empty()) {
    FMain.ShowMessage(LangText("MUSTUSER", "必须输入用户名!"));
    return;
  }
  if (edtPwd->text().trimmed().isEmpty()) {
    FMain.ShowMessage(LangText("MUSTPWD", "必须输入用户密码!"));
    return;
  }
  // The password is sent as typed; only the check ignores blanks.
  const std::string pwd = edtPwd->text().toStdString();
  grpLogin->setEnabled(false);
  AniIndicator1->show();
  TraceLog("login user: " + user, 0);
  // A login hook, when set, takes the place of the service call.
  if (Hooks.login) {
    Hooks.login(user, pwd);
  } else {
    FMain.Oriel().Login(user, pwd);
  }
}

void TfrmUI::btnCancelClick() { FMain.close(); }

void TfrmUI::edtUserChange(int itemIndex) {
  if (itemIndex < 0) return;
  const std::string name = edtUser->itemText(itemIndex).toStdString();
  // An unknown name leaves the password box as it is.
  if (const RememberedUser* u = FindRememberedUser(FMain.UserList(), name)) edtPwd->setText(Q(u->password));
}

void TfrmUI::chkAutoLoginChange(bool checked) {
  const int tag = static_cast<int>(OptionItem::AutoLogin);
  miOptions[tag]->setChecked(checked);
  // This updates the menu and the stored flag in memory; the option file is not written from here.
  FOptions[tag].store(checked);
}

void TfrmUI::imgLogoDblClick() { FMain.SetExportData(true); }

SignInRecord TfrmUI::SignInBox() const {
  return {edtUser->currentText().toStdString(), edtPwd->text().toStdString(), chkAutoLogin->isChecked(),
          chkAutoSave->isChecked()};
}

void TfrmUI::LoginFailed() {
  AniIndicator1->hide();
  grpLogin->setEnabled(true);
}

void TfrmUI::ShowProgressBox() {
  grpLogin->hide();
  grpProgress->show();
  grpProgress->raise();
}

void TfrmUI::SetProgressTitle(const QString& title) { grpProgress->setTitle(title); }

// Values outside the bar are brought to its ends, so 130 shows as 100.
void TfrmUI::SetProgress(int percent) { pbData->setValue(std::clamp(percent, 0, 100)); }

void TfrmUI::SetDevLoading(bool shown) {
  // The cover is fitted to its parent at each call, so it follows a panel resized since the last
  // time.
  rectdevLoading->setGeometry(rectdevLoading->parentWidget()->rect());
  rectdevLoading->setVisible(shown);
  if (shown) rectdevLoading->raise();
}

void TfrmUI::SetGroupLoading(bool shown) {
  rectLoading->setGeometry(rectLoading->parentWidget()->rect());
  rectLoading->setVisible(shown);
  if (shown) rectLoading->raise();
}

void TfrmUI::ShowDataArea() {
  grpProgress->hide();
  pnlLeft->show();
  splmain->show();
  pnlcContainer->show();
}

void TfrmUI::DataLoaded(int devCount, const std::vector<std::string>& captions) {
  QStringList list;
  for (const auto& c : captions) list << Q(c);
  // The cast is unchecked: the completer must have been given a QStringListModel.
  static_cast<QStringListModel*>(FSearchCompleter->model())->setStringList(list);
  mvRootItem->setExpanded(true);
  // The total has to be stored before UpdateRootText, which prints it.
  mvDevCount = devCount;
  UpdateRootText();
}

void TfrmUI::FocusDeviceTree() { tvDevices->setFocus(); }
}  // namespace tessel
