// unitAddGroup.h - the add and edit group dialog (TfrmAddGroup): names a
// group and picks its cameras.
//
// The group manager fills it before each showing (PrepareAdd, PrepareEdit,
// which also give it the title of adding or of editing) and shows it
// modally. Saving writes the group into mvPrivateData (a new group under the
// manager's selected row, or the edited group in place), mirrors it into the
// side panel's group tree, adds or refreshes the manager's rows and uploads
// the group file; the dialog closes when the upload reports back.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

#include "dialoghost.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTreeWidgetItem;

namespace tessel {

class TfrmGroup;

// List-item data roles: the item's TZRCamera (null for an entry whose camera
// is no longer in the account) and, for such an entry, its stored entry.
inline constexpr int kCameraRole = Qt::UserRole + 1;
inline constexpr int kEntryRole = Qt::UserRole + 2;

class TfrmAddGroup : public QDialog {
 public:
  TfrmAddGroup(TfrmGroup* manager, QWidget* parent = nullptr);

  // ---- filled by the manager
  bool mvEdit = false;  // an existing group is edited
  // The edited group's object in mvPrivateData (null when adding or when
  // the group is gone).
  TDialogJson* mvGroup() const;
  void PrepareAdd();
  void PrepareEdit(QTreeWidgetItem* groupRow);

  // ---- handlers
  void FormCreate();
  void btnAddClick();
  void btnDelClick();
  void btnSaveClick();
  void btnCancelClick();
  void lstCameraDblClick() { btnAddClick(); }
  void lstGroupCameraDblClick() { btnDelClick(); }
  bool findcamera(const std::string& orielid, int channel) const;

  // Appends a camera item (text, camera) to a list.
  static QListWidgetItem* AddCameraItem(QListWidget* list, const QString& text, TZRCamera* cam);
  static TZRCamera* ItemCamera(const QListWidgetItem* item);

  QListWidget* lstCamera;
  QListWidget* lstGroupCamera;
  QPushButton* btnAdd;
  QPushButton* btnDel;
  QLabel* lblGroupName;
  QLineEdit* edtGroupName;
  QPushButton* btnSave;
  QPushButton* btnCancel;
  QWidget* rectLoading;

 private:
  void MoveSelected(QListWidget* from, QListWidget* to);
  int32_t NewGroupID() const;

  TfrmGroup* FManager;
  QTreeWidgetItem* FGroupRow = nullptr;
  // The title for adding: the designed one or the language file's.
  QString FAddTitle;
};

}  // namespace tessel
