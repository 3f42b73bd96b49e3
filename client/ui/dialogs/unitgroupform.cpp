// unitgroupform.cpp - the group manager dialog.
#include "unitgroupform.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <random>

#include "jsonguard.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitAddGroup.h"
#include "unitoss.h"

namespace tessel {

// ---- shared helpers

std::optional<int64_t> GroupIdValue(const TDialogJson& v) {
  // A number from the group file fits int64 or is no identifier (1e300 is
  // not converted).
  if (v.is_number()) return JsonNumberAs<int64_t>(v);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 19) return std::nullopt;
    // A leading minus is skipped before the digit check, so "-5" passes while a lone "-", "+5" and
    // "5a" give no identifier.
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::optional<int64_t> GroupIdOf(const TDialogJson& group) {
  if (!group.is_object()) return std::nullopt;
  auto it = group.find("groupid");
  if (it == group.end()) return std::nullopt;
  return GroupIdValue(*it);
}

// Null gives empty text, so a missing name does not show as "null"; other kinds, such as true or
// 1.5, appear as their JSON text.
QString JsonValueText(const TDialogJson& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_number_integer()) return QString::number(v.get<int64_t>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

// Depth 0 is the data object itself, so groups are collected at depths 1 to 64, the same 64 levels
// AddGroupRow shows. The limit also bounds the recursion on a deeply nested file.
static void CollectIds(const TDialogJson& node, std::vector<int64_t>& out, int depth) {
  if (depth > kGroupTreeDepth || !node.is_object()) return;
  if (auto id = GroupIdOf(node)) out.push_back(*id);
  auto it = node.find("grouplist");
  if (it == node.end() || !it->is_array()) return;
  for (const auto& g : *it) CollectIds(g, out, depth + 1);
}

std::vector<int64_t> AllGroupIds(const TDialogJson& data) {
  std::vector<int64_t> out;
  CollectIds(data, out, 0);
  return out;
}

bool IsSafeGroupFolder(const std::string& folder) {
  if (folder.empty() || folder == "." || folder == "..") return false;
  // The bytes are read as unsigned: with a signed char, the bytes of a UTF-8 name from 0x80 up
  // would be negative and count as control characters.
  for (unsigned char c : folder)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

// ---- TfrmGroup

TfrmGroup::TfrmGroup(TGroupHooks hooks, QWidget* parent) : QDialog(parent), FHooks(std::move(hooks)) {
  setObjectName(QStringLiteral("frmGroup"));
  SetupFixedDialog(this, 710, 520, QStringLiteral("视频分组设置"), true);
  // Filled in before any handler can run, so UploadGroupFile may call Upload without testing it.
  // Only the result code is passed on from the transfer.
  if (!FHooks.Upload) {
    FHooks.Upload = [](const std::string& key, const std::string& content, std::function<void(int)> done) {
      TZROSSFile::CreateThread(key, false, content, [done](TZROSSFile&, int code, const std::string&) { done(code); });
    };
  }
  if (!FHooks.RandomGroupID) {
    FHooks.RandomGroupID = [] {
      // Two clocks are mixed into the seed. The range is inclusive at both ends and says nothing
      // about identifiers already taken; AllGroupIds exists for that check.
      std::mt19937 gen(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                             std::chrono::system_clock::now().time_since_epoch().count()));
      return static_cast<int32_t>(std::uniform_int_distribution<int32_t>(0, 99999999)(gen));
    };
  }

  tvGroup = new QTreeWidget(this);
  tvGroup->setObjectName(QStringLiteral("tvGroup"));
  tvGroup->setGeometry(0, 0, 290, 520 - 52);
  tvGroup->setHeaderHidden(true);

  tbcGroup = new QTabWidget(this);
  tbcGroup->setObjectName(QStringLiteral("tbcGroup"));
  tbcGroup->setGeometry(290, 0, 710 - 290, 520 - 52);
  tbItemDevices = new QWidget;
  tbItemDevices->setObjectName(QStringLiteral("tbItemDevices"));
  tbItemOptions = new QWidget;
  tbItemOptions->setObjectName(QStringLiteral("tbItemOptions"));
  tbcGroup->addTab(tbItemDevices, QStringLiteral("视频分组设备管理"));
  tbcGroup->addTab(tbItemOptions, QStringLiteral("视频分组属性"));

  grdDevices = new QTableWidget(0, 4, tbItemDevices);
  grdDevices->setObjectName(QStringLiteral("grdDevices"));
  grdDevices->setGeometry(0, 0, 710 - 290 - 6, 520 - 52 - 30);
  grdDevices->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grdDevices->verticalHeader()->setDefaultSectionSize(32);
  grdDevices->verticalHeader()->hide();
  grdDevices->setHorizontalHeaderLabels(
      {QString(), QStringLiteral("设备名称"), QStringLiteral("设备ID"), QStringLiteral("设备通道号")});
  grdDevices->setProperty(kColumnNamesProperty,
                          QStringList{QStringLiteral("imgcolICON"), QStringLiteral("strcolName"),
                                      QStringLiteral("strcolID"), QStringLiteral("intcolChannel")});
  grdDevices->setColumnWidth(0, 32);
  grdDevices->setColumnWidth(1, 160);

  chkHaveuser = new QCheckBox(QStringLiteral("启用子账号"), tbItemOptions);
  chkHaveuser->setObjectName(QStringLiteral("chkHaveuser"));
  chkHaveuser->setGeometry(16, 16, 200, 24);
  edtUser = new QLineEdit(tbItemOptions);
  edtUser->setObjectName(QStringLiteral("edtUser"));
  edtUser->setGeometry(16, 48, 200, 24);
  edtPwd = new QLineEdit(tbItemOptions);
  edtPwd->setObjectName(QStringLiteral("edtPwd"));
  edtPwd->setGeometry(16, 80, 200, 24);
  edtPwd->setEchoMode(QLineEdit::Password);
  btnUpdate = new QPushButton(QStringLiteral("创建子账户"), tbItemOptions);
  btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
  btnUpdate->setGeometry(16, 112, 100, 26);
  btnSyncInfo = new QPushButton(QStringLiteral("同步信息"), tbItemOptions);
  btnSyncInfo->setObjectName(QStringLiteral("btnSyncInfo"));
  btnSyncInfo->setGeometry(124, 112, 100, 26);

  // The tool buttons sit in the 52-pixel strip below the tree and the tabs: y is 520 - 52 + 6 =
  // 474, so a button ends at 513 of the 520 pixels.
  auto tool = [this](const char* name, int x) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, 520 - 52 + 6, 39, 39);
    return b;
  };
  btnAddGroup = tool("btnAddGroup", 10);
  btnAddGroup->setText(QStringLiteral("+"));
  btnEditGroup = tool("btnEditGroup", 58);
  btnEditGroup->setText(QStringLiteral("✎"));
  btnDelGroup = tool("btnDelGroup", 106);
  btnDelGroup->setText(QStringLiteral("−"));

  imgICON = new QLabel(this);
  imgICON->setObjectName(QStringLiteral("imgICON"));
  imgICON->setPixmap(FHooks.Pictures.cameraIcon);
  imgICON->hide();
  rectLoading = MakeLoadingCover(this, "aniSaving");

  // Reacts to each change of the current row, by mouse, keyboard or code. That is why RebuildTree
  // has to block the tree's signals.
  connect(tvGroup, &QTreeWidget::currentItemChanged, this, [this] { tvGroupClick(); });
  connect(btnAddGroup, &QToolButton::clicked, this, [this] { btnAddGroupClick(); });
  connect(btnEditGroup, &QToolButton::clicked, this, [this] { btnEditGroupClick(); });
  connect(btnDelGroup, &QToolButton::clicked, this, [this] { btnDelGroupClick(); });
  // clicked fires for the user only, not for setChecked(), so RefreshGroupInfo has to call
  // chkHaveuserClick itself after setting the box.
  connect(chkHaveuser, &QCheckBox::clicked, this, [this] { chkHaveuserClick(); });
  FormCreate();
}

TfrmGroup::~TfrmGroup() = default;

void TfrmGroup::FormCreate() { LoadLanguage(this); }

// The dialog is made on first use and then reused, so callers prepare it with PrepareAdd or
// PrepareEdit before each run.
TfrmAddGroup* TfrmGroup::AddGroupDialog() {
  if (!FAddGroup) FAddGroup = new TfrmAddGroup(this, this);
  return FAddGroup;
}

void TfrmGroup::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!e->spontaneous()) {
    CentreOn(this, FHooks.Ui.MainWindow);
    FormShow();
  }
}

// Only the tab's visibility changes: the page and its fields stay in place, and RefreshGroupInfo
// can fill them while the tab is hidden.
void TfrmGroup::ShowOptionsPage(bool on) { tbcGroup->setTabVisible(tbcGroup->indexOf(tbItemOptions), on); }

void TfrmGroup::TracePrivateData(const char* what) const {
  const TDialogJson* data = FHooks.PrivateData ? FHooks.PrivateData() : nullptr;
  if (!data) return;
  TraceLog(std::string(what) + DumpJson(WithoutPasswords(*data)), 1);
}

void TfrmGroup::RebuildTree() {
  // Deleting rows moves the current item; without the blocker each move would run tvGroupClick
  // against a half-emptied tree. Callers therefore call tvGroupClick themselves once the rebuild
  // is done.
  const QSignalBlocker block(tvGroup);
  while (mvRootItem->childCount() > 0) delete mvRootItem->takeChild(0);
  // The selection returns to the root, the one row that survives. Row pointers taken before the
  // rebuild are dangling from here on.
  tvGroup->setCurrentItem(mvRootItem);
  const TDialogJson* data = FHooks.PrivateData ? FHooks.PrivateData() : nullptr;
  // A copy is enough for building, since rows store only indices and never pointers into it.
  // Missing or malformed data leaves an empty array and thus a bare root.
  TDialogJson list = TDialogJson::array();
  if (data && data->is_object()) {
    auto it = data->find("grouplist");
    if (it != data->end() && it->is_array()) list = *it;
  }
  TraceLog("grouplist=" + DumpJson(WithoutPasswords(list)), 1);
  // The index is the position in the array, not among the rows: in a list of group, number, group,
  // the number gets no row and the two rows keep indices 0 and 2. GroupOfRow depends on this.
  for (size_t i = 0; i < list.size(); ++i) AddGroupToTree(list[i], mvRootItem, static_cast<int>(i));
}

void TfrmGroup::FormShow() {
  // The root row is created at the first showing and kept, so its caption is read only once. It
  // must exist before RebuildTree, which uses it unchecked.
  if (!mvRootItem) {
    mvRootItem = new QTreeWidgetItem(tvGroup);
    mvRootItem->setText(0, FHooks.RootCaption ? FHooks.RootCaption() : QString());
    mvRootItem->setData(0, Qt::UserRole, QStringLiteral("homeitem"));
  }
  mvRootItem->setExpanded(true);
  RebuildTree();
  // RebuildTree ran with signals blocked, so the grid is brought in line with the root selection
  // here.
  tvGroupClick();
  ShowOptionsPage(false);
  tbcGroup->setCurrentWidget(tbItemDevices);
}

QTreeWidgetItem* TfrmGroup::AddGroupToTree(const TDialogJson& ljson, QTreeWidgetItem* pParent, int index) {
  // Counts the group rows from the parent up to the root: 0 for a parent that is the root, 1 for a
  // top-level group. A row added later thus obeys the same depth limit as one built from the file.
  int depth = 0;
  for (QTreeWidgetItem* p = pParent; p && p != mvRootItem; p = p->parent()) ++depth;
  return AddGroupRow(ljson, pParent, index, depth);
}

QTreeWidgetItem* TfrmGroup::AddGroupRow(const TDialogJson& ljson, QTreeWidgetItem* pParent, int index, int depth) {
  // Returns null without adding a row, so callers must be ready for no row at all.
  if (!ljson.is_object() || !pParent || depth >= kGroupTreeDepth) return nullptr;
  // Constructing the item with its parent appends it there, so sibling rows follow the order of
  // the array.
  auto* row = new QTreeWidgetItem(pParent);
  auto name = ljson.find("name");
  row->setText(0, name != ljson.end() ? JsonValueText(*name) : QString());
  row->setSizeHint(0, QSize(0, 40));
  row->setData(0, Qt::UserRole, QStringLiteral("groupitem"));
  row->setData(0, kGroupIndexRole, index);
  auto nested = ljson.find("grouplist");
  if (nested != ljson.end() && nested->is_array()) {
    row->setExpanded(true);
    for (size_t i = 0; i < nested->size(); ++i) AddGroupRow((*nested)[i], row, static_cast<int>(i), depth + 1);
  }
  return row;
}

TDialogJson* TfrmGroup::GroupOfRow(QTreeWidgetItem* row) const {
  if (!row || row == mvRootItem) return nullptr;
  // Indices are gathered from the row upwards and applied in reverse. For the second child of the
  // first top-level group the path is 1, 0; reading it backwards gives grouplist[0], then its
  // grouplist[1].
  std::vector<int> path;
  for (QTreeWidgetItem* r = row; r != mvRootItem; r = r->parent()) {
    if (!r) return nullptr;  // not a row of this tree
    path.push_back(r->data(0, kGroupIndexRole).toInt());
  }
  TDialogJson* cur = FHooks.PrivateData ? FHooks.PrivateData() : nullptr;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // Each step is checked again, because the data may have changed since the row was built. The
    // result points into the live data and holds only until an array on its path is changed.
    if (!cur || !cur->is_object()) return nullptr;
    auto list = cur->find("grouplist");
    if (list == cur->end() || !list->is_array() || *it < 0 || static_cast<size_t>(*it) >= list->size()) return nullptr;
    cur = &(*list)[static_cast<size_t>(*it)];
  }
  return cur && cur->is_object() ? cur : nullptr;
}

QTreeWidgetItem* TfrmGroup::SelectedRow() const { return tvGroup->currentItem(); }

void TfrmGroup::RefreshGrid() {
  // A root selection or a vanished group gives null here, which leaves the grid with zero rows.
  const TDialogJson* group = GroupOfRow(SelectedRow());
  FGridRows = 0;
  if (group) {
    auto list = group->find("cameralist");
    if (list != group->end() && list->is_array()) FGridRows = static_cast<int>(list->size());
  }
  // Repainting is held back until all cells are set, which avoids flicker on long camera lists.
  grdDevices->setUpdatesEnabled(false);
  grdDevices->clearContents();
  grdDevices->setRowCount(FGridRows);
  for (int r = 0; r < FGridRows; ++r) {
    // The picture goes in as decoration data; the text path used for the other columns would turn
    // it into an empty string.
    auto* icon = new QTableWidgetItem;
    icon->setData(Qt::DecorationRole, GridGetValue(0, r));
    grdDevices->setItem(r, 0, icon);
    for (int c = 1; c < 4; ++c) grdDevices->setItem(r, c, new QTableWidgetItem(GridGetValue(c, r).toString()));
  }
  grdDevices->setUpdatesEnabled(true);
}

// Finds the group anew for each cell instead of keeping a pointer, so it cannot read a stale one.
// An unknown row or column gives an empty value.
QVariant TfrmGroup::GridGetValue(int column, int row) const {
  const TDialogJson* group = GroupOfRow(SelectedRow());
  if (!group) return {};
  auto list = group->find("cameralist");
  if (list == group->end() || !list->is_array() || row < 0 || static_cast<size_t>(row) >= list->size()) return {};
  const TDialogJson& entry = (*list)[static_cast<size_t>(row)];
  auto member = [&](const char* key) -> QString {
    if (!entry.is_object()) return {};
    auto it = entry.find(key);
    return it == entry.end() ? QString() : JsonValueText(*it);
  };
  switch (column) {
    case 0: return FHooks.Pictures.cameraIcon;
    case 1: return member("name");
    case 2: return member("orielid");
    case 3: {
      // Stored from 0; shown from 1, as the trees and the camera list count.
      auto it = entry.is_object() ? entry.find("channel") : entry.end();
      if (it == entry.end()) return QString();
      // Accepts numbers and decimal text alike: 0 shows as "1" and "3" as "4". A negative or
      // non-numeric value is shown unchanged.
      const std::optional<int64_t> channel = GroupIdValue(*it);
      return channel && *channel >= 0 ? QString::number(*channel + 1) : JsonValueText(*it);
    }
    default: return {};
  }
}

void TfrmGroup::tvGroupClick() {
  QTreeWidgetItem* row = SelectedRow();
  if (!row) return;
  // The root is no group and has no cameras, so the grid is emptied and the sub-account page
  // hidden.
  if (row == mvRootItem) {
    FGridRows = 0;
    grdDevices->setRowCount(0);
    ShowOptionsPage(false);
    return;
  }
  tbcGroup->setCurrentWidget(tbItemDevices);
  RefreshGrid();
  if (const TDialogJson* group = GroupOfRow(row)) RefreshGroupInfo(*group);
}

void TfrmGroup::chkHaveuserClick() {
  // Compares the box with FHaveUser, the state of the group last loaded, so that must be set
  // beforehand. The fields can be edited only while the box is ticked.
  const bool on = chkHaveuser->isChecked();
  edtUser->setEnabled(on);
  edtPwd->setEnabled(on);
  // The button acts on the group's sub-account: it updates the one the group
  // has, or adds one; once the box differs from the group it confirms that.
  const bool changed = on != FHaveUser;
  if (FHaveUser) {
    btnUpdate->setText(
        GetLangConst(QStringLiteral("UPDATEUSER"), changed ? QStringLiteral("更新信息") : QStringLiteral("同步信息")));
  } else {
    btnUpdate->setText(
        GetLangConst(QStringLiteral("ADDUSER"), changed ? QStringLiteral("确认添加") : QStringLiteral("添加子账户")));
  }
}

void TfrmGroup::RefreshGroupInfo(const TDialogJson& ljson) {
  auto flag = ljson.find("haveuser");
  // Only a JSON true counts: the text "true" or the number 1 means no sub-account.
  FHaveUser = flag != ljson.end() && flag->is_boolean() && flag->get<bool>();
  chkHaveuser->setChecked(FHaveUser);
  auto user = ljson.find("user");
  edtUser->setText(user != ljson.end() ? JsonValueText(*user) : QString());
  edtPwd->clear();  // the sub-account password is carried along, never shown
  // Must come last: it derives the enabled fields and the button text from both FHaveUser and the
  // box set above.
  chkHaveuserClick();
}

void TfrmGroup::btnAddGroupClick() {
  // Unlike edit and delete, adding accepts the root row, under which a new group becomes
  // top-level.
  if (!SelectedRow()) {
    FHooks.Ui.Message("MUSTSELECTONEGROUP", "必须选择一个分组来添加子分组");
    return;
  }
  TfrmAddGroup* dlg = AddGroupDialog();
  dlg->PrepareAdd();
  FHooks.Ui.Exec(dlg);
}

void TfrmGroup::btnEditGroupClick() {
  QTreeWidgetItem* row = SelectedRow();
  // The last test also turns away a row whose element is no longer in the data.
  if (!row || row == mvRootItem || !GroupOfRow(row)) {
    FHooks.Ui.Message("MUSTSELECTONEGROUPTOEDIT", "必须选择一个分组来编辑");
    return;
  }
  TfrmAddGroup* dlg = AddGroupDialog();
  dlg->PrepareEdit(row);
  FHooks.Ui.Exec(dlg);
}

void TfrmGroup::btnDelGroupClick() {
  QTreeWidgetItem* row = SelectedRow();
  const TDialogJson* group = GroupOfRow(row);
  if (!row || row == mvRootItem || !group) {
    FHooks.Ui.Message("MUSTSELECTGROUP", "必须选择一个视频分组");
    return;
  }
  if (!FHooks.Ui.Ask("CONFIRMDELETEGROUP", "确认需要删除视频分组？")) return;
  // The identifier is copied out now, because group points into the array that the erase below
  // changes.
  const std::optional<int64_t> id = GroupIdOf(*group);
  const int index = row->data(0, kGroupIndexRole).toInt();
  // The array to change belongs to the parent: the private data itself for a top-level row,
  // otherwise the parent row's group.
  TDialogJson* owner =
      row->parent() == mvRootItem ? (FHooks.PrivateData ? FHooks.PrivateData() : nullptr) : GroupOfRow(row->parent());
  // The index and the identifier must both still match, so a changed list does not lose the wrong
  // group. Two absent identifiers compare equal, so a group without one can be deleted too.
  if (owner && owner->is_object()) {
    auto list = owner->find("grouplist");
    // The row's own element goes, not merely the first one with the same
    // identifier: the file may hold two groups with one identifier.
    if (list != owner->end() && list->is_array() && static_cast<size_t>(index) < list->size() &&
        GroupIdOf((*list)[static_cast<size_t>(index)]) == id) {
      list->erase(list->begin() + index);
      // The side panel finds groups by identifier, so there is nothing to tell it about a group
      // that has none.
      if (id && FHooks.DeleteGroup) FHooks.DeleteGroup(*id);
      // Erasing shifts the later siblings: with index 1 gone from four groups, old 2 and 3 become
      // 1 and 2. The rows still hold the old indices and would lead to the wrong groups, so the
      // tree is rebuilt; row is deleted by this.
      RebuildTree();
      tvGroupClick();
    }
  }
  // Sends the data as it now stands in memory; a failed upload shows a message but does not bring
  // the group back.
  UploadGroupFile(rectLoading, nullptr);
}

// The cover must have a parent widget, whose size it takes. It may belong to another dialog, which
// is why it is passed in.
void TfrmGroup::UploadGroupFile(QWidget* cover, std::function<void(int)> done) {
  cover->setGeometry(0, 0, cover->parentWidget()->width(), cover->parentWidget()->height());
  cover->show();
  cover->raise();
  // The result arrives later, when the cover may already have been destroyed with its dialog; the
  // guarded pointer is null then and hiding is skipped.
  QPointer<QWidget> guard(cover);
  auto report = [this, guard, done](int code) {
    // The cover goes before the message is shown, so the dialog is not left covered while the
    // operator reads it. done runs last, on success and failure alike.
    if (guard) guard->hide();
    if (code != 0) FHooks.Ui.Message("SAVEGROUPFAIL", "更新视频分组数据失败!");
    if (done) done(code);
  };
  const std::string folder = FHooks.PrivateDataFile ? FHooks.PrivateDataFile() : std::string();
  const TDialogJson* data = FHooks.PrivateData ? FHooks.PrivateData() : nullptr;
  if (!IsSafeGroupFolder(folder) || !data) {
    // The folder comes from the cloud: anything but one plain path
    // segment would put the file under another object's key.
    TraceLog("group file upload refused: unusable account folder", 1);
    // A refusal takes the same path as a finished transfer, so the cover is hidden and done still
    // runs.
    report(kOssFileError);
    return;
  }
  // Unlike the traces, this text keeps the passwords: the upload replaces the whole file, and
  // leaving them out would lose them from it.
  FHooks.Upload(GroupFileKey(folder), DumpJson(*data), report);
}

}  // namespace tessel
