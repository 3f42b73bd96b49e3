// unitgroupform.h - the group manager dialog (TfrmGroup) and what the group
// dialogs share.
//
// The manager shows the private group tree (the main window's mvPrivateData)
// and the cameras of the chosen group, and offers add, edit and delete. Every
// change is made in mvPrivateData, mirrored into the side panel's group tree
// through the hooks, and the whole group file is uploaded.
//
// Each row of the manager's tree below the root stands for one element of a
// "grouplist" array: the row keeps the element's index in its parent's array
// (kGroupIndexRole), so the row's group is found again by walking the indices
// from the root. The tree is rebuilt whenever elements move (show, delete).
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialoghost.h"

class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tessel {

class TfrmAddGroup;

// Deepest nesting of groups the dialogs walk.
inline constexpr int kGroupTreeDepth = 64;
// The tree-row data role holding the group's index in its parent's array.
inline constexpr int kGroupIndexRole = Qt::UserRole + 1;

struct TGroupHooks {
  // The main window's mvPrivateData (never null once set).
  std::function<TDialogJson*()> PrivateData;
  // The account's folder in object storage (mvPrivateDataFile).
  std::function<std::string()> PrivateDataFile;
  // The text of the root row (mvRootCaption).
  std::function<QString()> RootCaption;
  // Tiles per side at most (setting maxscreen).
  std::function<int()> MaxScreen;
  // The main window's camera list (mvIDList), in order.
  std::function<std::vector<TZRCamera*>()> IDList;
  // The camera with this identifier and 1-based channel; null when none.
  std::function<TZRCamera*(const std::string& id, int64_t channel)> GetCamera;
  // The names (keys) of the account's play groups (mvDevGroupList).
  std::function<std::vector<std::string>()> DevGroupNames;
  // The side panel's group tree: the row of a group, renaming a group and
  // setting its cameras, removing a group, and the group root row.
  std::function<QTreeWidgetItem*(int64_t groupid)> GetGroupTreeItem;
  std::function<void(const TDialogJson& group, QTreeWidgetItem* row)> UpdateGroup;
  std::function<void(int64_t groupid)> DeleteGroup;
  std::function<QTreeWidgetItem*()> GroupRootItem;
  // The main window's AddPrivateGroup: a new group object under a side-panel row.
  std::function<void(const TDialogJson& group, QTreeWidgetItem* parentRow)> AddPrivateGroup;
  // Writes content to the object key; done(result code) runs once on the UI
  // thread, 0 for success (default: the object-storage transfer).
  std::function<void(const std::string& key, const std::string& content, std::function<void(int)> done)> Upload;
  // A random group identifier from 0 to 99999999 (default: a generator
  // seeded from the clock).
  std::function<int32_t()> RandomGroupID;
  TDialogUi Ui;
  TDialogPictures Pictures;
};

// A "groupid" (or any whole-number value) as an integer: a JSON integer or
// decimal text.
std::optional<int64_t> GroupIdValue(const TDialogJson& v);
std::optional<int64_t> GroupIdOf(const TDialogJson& group);
// A member shown as text: a string as it stands, a number in decimal.
QString JsonValueText(const TDialogJson& v);
// Every "groupid" in the tree under data (for picking an unused one).
std::vector<int64_t> AllGroupIds(const TDialogJson& data);
// The account folder is one plain path segment: not empty, no separators,
// no "." or "..", no control characters.
bool IsSafeGroupFolder(const std::string& folder);

class TfrmGroup : public QDialog {
 public:
  explicit TfrmGroup(TGroupHooks hooks, QWidget* parent = nullptr);
  ~TfrmGroup() override;

  const TGroupHooks& Hooks() const { return FHooks; }

  // ---- handlers
  void FormCreate();
  void FormShow();
  void tvGroupClick();
  void btnAddGroupClick();
  void btnEditGroupClick();
  void btnDelGroupClick();
  // A row for group object ljson (element index of its parent's array)
  // under pParent, and rows for its nested groups.
  QTreeWidgetItem* AddGroupToTree(const TDialogJson& ljson, QTreeWidgetItem* pParent, int index);
  QVariant GridGetValue(int column, int row) const;
  void chkHaveuserClick();
  void RefreshGroupInfo(const TDialogJson& ljson);
  void btnUpdateClick() {}

  // The group object a row stands for, inside mvPrivateData; null for the
  // root or when the row's element is gone.
  TDialogJson* GroupOfRow(QTreeWidgetItem* row) const;
  QTreeWidgetItem* SelectedRow() const;
  // Refills the grid from the selected row's group.
  void RefreshGrid();
  // Shows cover, uploads mvPrivateData as the group file, hides cover when
  // it reports back and shows SAVEGROUPFAIL on failure; then done(code).
  void UploadGroupFile(QWidget* cover, std::function<void(int)> done);
  // Traces mvPrivateData at level 1 without its passwords.
  void TracePrivateData(const char* what) const;
  TfrmAddGroup* AddGroupDialog();

  QTreeWidgetItem* mvRootItem = nullptr;

  QTreeWidget* tvGroup;
  QTabWidget* tbcGroup;
  QWidget* tbItemDevices;
  QWidget* tbItemOptions;
  QTableWidget* grdDevices;
  QToolButton* btnAddGroup;
  QToolButton* btnEditGroup;
  QToolButton* btnDelGroup;
  QWidget* rectLoading;
  QLabel* imgICON;
  QCheckBox* chkHaveuser;
  QLineEdit* edtUser;
  QLineEdit* edtPwd;
  QPushButton* btnUpdate;
  QPushButton* btnSyncInfo;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QTreeWidgetItem* AddGroupRow(const TDialogJson& ljson, QTreeWidgetItem* pParent, int index, int depth);
  void RebuildTree();
  void ShowOptionsPage(bool on);

  TGroupHooks FHooks;
  TfrmAddGroup* FAddGroup = nullptr;
  int FGridRows = 0;
  // The shown group has a sub-account (its "haveuser").
  bool FHaveUser = false;
};

}  // namespace tessel
