// unitAddGroup.cpp - the add and edit group dialog.
#include "unitAddGroup.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

#include "languagefile.h"
#include "tracelog.h"
#include "unitgroupform.h"

namespace tessel {

namespace {
// Tries for an identifier no group of the file has yet.
constexpr int kGroupIdTries = 1000;
}  // namespace

// Lays the controls out at fixed positions and connects them to their handlers. FormCreate runs
// last because it translates the finished controls and keeps the finished title. The manager is
// stored as a plain pointer and used without a check by both Prepare methods and by saving, so it
// must not be null and must still exist whenever they run.
TfrmAddGroup::TfrmAddGroup(TfrmGroup* manager, QWidget* parent) : QDialog(parent), FManager(manager) {
  setObjectName(QStringLiteral("frmAddGroup"));
  SetupFixedDialog(this, 642, 458, QStringLiteral("添加视频分组"), true);

  auto list = [this](const char* name, int x) {
    auto* l = new QListWidget(this);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(x, 24, 264, 328);
    // Both lists sort by item text, so a moved item lands at its sorted place. Saving walks the
    // rows, so the stored camera list follows this order and not the order of picking.
    l->setSortingEnabled(true);
    return l;
  };
  lstCamera = list("lstCamera", 24);
  lstGroupCamera = list("lstGroupCamera", 355);
  btnAdd = new QPushButton(QStringLiteral(">"), this);
  btnAdd->setObjectName(QStringLiteral("btnAdd"));
  btnAdd->setGeometry(301, 137, 40, 41);
  btnDel = new QPushButton(QStringLiteral("<"), this);
  btnDel->setObjectName(QStringLiteral("btnDel"));
  btnDel->setGeometry(301, 186, 40, 41);
  lblGroupName = new QLabel(QStringLiteral("视频分组名称"), this);
  lblGroupName->setObjectName(QStringLiteral("lblGroupName"));
  lblGroupName->setGeometry(24, 363, 92, 28);
  edtGroupName = new QLineEdit(this);
  edtGroupName->setObjectName(QStringLiteral("edtGroupName"));
  edtGroupName->setGeometry(120, 363, 496, 28);
  btnSave = new QPushButton(QStringLiteral("保存"), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  // The buttons are placed from the right edge with a margin of 24: Cancel starts at 642 - 24 - 90
  // = 528 and Save at 428, which leaves a gap of 10 between them.
  btnSave->setGeometry(642 - 24 - 2 * 90 - 10, 408, 90, 30);
  btnCancel = new QPushButton(QStringLiteral("取消"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(642 - 24 - 90, 408, 90, 30);
  rectLoading = MakeLoadingCover(this, "aniSaving");

  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnDel, &QPushButton::clicked, this, [this] { btnDelClick(); });
  connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(lstCamera, &QListWidget::itemDoubleClicked, this, [this] { lstCameraDblClick(); });
  connect(lstGroupCamera, &QListWidget::itemDoubleClicked, this, [this] { lstGroupCameraDblClick(); });
  FormCreate();
}

void TfrmAddGroup::FormCreate() {
  LoadLanguage(this);
  // Read after LoadLanguage so that it holds the translated title. PrepareEdit replaces the window
  // title, and PrepareAdd puts this one back.
  FAddTitle = windowTitle();
}

QListWidgetItem* TfrmAddGroup::AddCameraItem(QListWidget* list, const QString& text, TZRCamera* cam) {
  auto* item = new QListWidgetItem(text);
  // The item holds the camera's address as a number and does not own the camera, so the address is
  // good only while the camera exists. A null camera is stored as 0 and comes back as null from
  // ItemCamera.
  item->setData(kCameraRole, QVariant::fromValue(reinterpret_cast<quintptr>(cam)));
  list->addItem(item);
  return item;
}

TZRCamera* TfrmAddGroup::ItemCamera(const QListWidgetItem* item) {
  return item ? reinterpret_cast<TZRCamera*>(item->data(kCameraRole).value<quintptr>()) : nullptr;
}

// Looks the object up through the manager on each call. A pointer kept from an earlier call could
// dangle once the JSON arrays that hold the groups change.
TDialogJson* TfrmAddGroup::mvGroup() const { return mvEdit ? FManager->GroupOfRow(FGroupRow) : nullptr; }

void TfrmAddGroup::PrepareAdd() {
  mvEdit = false;
  FGroupRow = nullptr;
  setWindowTitle(FAddTitle);
  edtGroupName->clear();
  lstCamera->clear();
  lstGroupCamera->clear();
  const auto& hooks = FManager->Hooks();
  if (hooks.IDList)
    for (TZRCamera* cam : hooks.IDList())
      if (cam) AddCameraItem(lstCamera, QString::fromStdString(cam->Caption), cam);
}

// Fills the group's list from the stored entries first, then offers the account's remaining
// cameras in the other list.
void TfrmAddGroup::PrepareEdit(QTreeWidgetItem* groupRow) {
  mvEdit = true;
  FGroupRow = groupRow;
  setWindowTitle(GetLangConst(QStringLiteral("AddGroupTitleEdit"), QStringLiteral("编辑视频分组")));
  lstCamera->clear();
  lstGroupCamera->clear();
  const auto& hooks = FManager->Hooks();
  // mvGroup reads mvEdit and FGroupRow, so both have to be set before this call.
  const TDialogJson* group = mvGroup();
  edtGroupName->clear();
  // The lists and the name are already cleared here, so nothing from an earlier showing remains
  // when the group is gone.
  if (!group) return;
  if (auto name = group->find("name"); name != group->end()) edtGroupName->setText(JsonValueText(*name));
  auto list = group->find("cameralist");
  if (list != group->end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      // The item shows the name stored with the group, which may differ from the camera's present
      // caption; saving writes the caption for a camera that was found.
      const QString text = entry.contains("name") ? JsonValueText(entry["name"]) : QString();
      const std::string id = entry.contains("orielid") ? JsonValueText(entry["orielid"]).toStdString() : "";
      const std::optional<int64_t> ch = entry.contains("channel") ? GroupIdValue(entry["channel"]) : std::nullopt;
      // The file counts channels one lower than TZRCamera does: a stored 2 is looked up as channel
      // 3, and btnSaveClick writes 3 back as 2. An entry without a usable channel gets no camera.
      TZRCamera* cam = hooks.GetCamera && ch ? hooks.GetCamera(id, *ch + 1) : nullptr;
      QListWidgetItem* item = AddCameraItem(lstGroupCamera, text, cam);
      // A camera that left the account keeps its stored entry, so that
      // saving the group does not drop it.
      if (!cam) item->setData(kEntryRole, QString::fromStdString(DumpJson(entry)));
    }
  }
  // Has to follow the loop above, because findcamera searches the list that loop fills. Without
  // the test a camera of the group would stand in both lists and could be added twice.
  if (hooks.IDList)
    for (TZRCamera* cam : hooks.IDList())
      if (cam && !findcamera(cam->ID, cam->Channel))
        AddCameraItem(lstCamera, QString::fromStdString(cam->Caption), cam);
}

// Compares the identifier and the channel together, since the channels of one recorder share an
// identifier. Items without a camera never match.
bool TfrmAddGroup::findcamera(const std::string& orielid, int channel) const {
  for (int i = 0; i < lstGroupCamera->count(); ++i) {
    const TZRCamera* cam = ItemCamera(lstGroupCamera->item(i));
    if (cam && cam->ID == orielid && cam->Channel == channel) return true;
  }
  return false;
}

void TfrmAddGroup::MoveSelected(QListWidget* from, QListWidget* to) {
  QListWidgetItem* item = from->currentItem();
  if (!item || !item->isSelected()) return;
  // takeItem removes the item without deleting it and addItem hands it to the other list, so its
  // camera and any stored entry move along with it.
  to->addItem(from->takeItem(from->row(item)));
}

void TfrmAddGroup::btnAddClick() { MoveSelected(lstCamera, lstGroupCamera); }

void TfrmAddGroup::btnDelClick() { MoveSelected(lstGroupCamera, lstCamera); }

void TfrmAddGroup::btnCancelClick() { close(); }

// Draws a random identifier and compares it with those of all groups in the data. Without data the
// first draw is returned. RandomGroupID is called unchecked, so that hook must be set. The limit
// on redraws keeps the loop from running forever.
int32_t TfrmAddGroup::NewGroupID() const {
  const auto& hooks = FManager->Hooks();
  const TDialogJson* data = hooks.PrivateData ? hooks.PrivateData() : nullptr;
  const std::vector<int64_t> used = data ? AllGroupIds(*data) : std::vector<int64_t>{};
  int32_t id = hooks.RandomGroupID();
  // Two groups with one identifier would be confused by the side panel and
  // by deleting: draw again while the identifier is taken.
  for (int i = 0; i < kGroupIdTries && std::find(used.begin(), used.end(), id) != used.end(); ++i)
    id = hooks.RandomGroupID();
  return id;
}

// Runs the checks on the input before it changes any data, and each of them leaves the dialog open
// for correction. After that it changes the group data, then the trees, and uploads last, so that
// the upload carries the change.
void TfrmAddGroup::btnSaveClick() {
  const auto& hooks = FManager->Hooks();
  const QString typed = edtGroupName->text();
  // The trimmed name serves only the checks; the group is stored and shown with the text as typed.
  const QString name = typed.trimmed();
  if (name.isEmpty()) {
    hooks.Ui.Message("MUSTINPUTGROUPNAME", "必须输入视频分组名称");
    return;
  }
  // Only an add is compared with the existing names, with both sides trimmed, so surrounding
  // spaces do not make a name different.
  if (!mvEdit && hooks.DevGroupNames) {
    for (const std::string& existing : hooks.DevGroupNames()) {
      if (QString::fromStdString(existing).trimmed() == name) {
        hooks.Ui.Message("GROUPNAMEDUP", "视频分组名称已经存在，请重新输入");
        edtGroupName->setFocus();
        return;
      }
    }
  }
  const int side = hooks.MaxScreen ? hooks.MaxScreen() : 6;
  // The limit is a full square of the largest screen layout: a side of 6 allows 36 cameras, so 36
  // pass and 37 are refused.
  const int most = side * side;
  if (lstGroupCamera->count() > most) {
    hooks.Ui.MessageText(FillPlaceholders(
        GetLangConst(QStringLiteral("GROUPCAMERAOUTOFCOUNT"), QStringLiteral("视频分组最多可以选择%d只摄像机")),
        {{QStringLiteral("%d"), QString::number(most)}}));
    return;
  }
  TDialogJson* data = hooks.PrivateData ? hooks.PrivateData() : nullptr;
  if (!data) return;

  TDialogJson cameras = TDialogJson::array();
  for (int i = 0; i < lstGroupCamera->count(); ++i) {
    const QListWidgetItem* item = lstGroupCamera->item(i);
    if (const TZRCamera* cam = ItemCamera(item)) {
      cameras.push_back({{"name", cam->Caption}, {"orielid", cam->ID}, {"channel", cam->Channel - 1}});
    } else {
      // Parsing with exceptions turned off gives a discarded value for bad text. That is not an
      // object, so such an entry is left out instead of stopping the save.
      TDialogJson entry = TDialogJson::parse(item->data(kEntryRole).toString().toStdString(), nullptr, false);
      if (entry.is_object()) cameras.push_back(std::move(entry));
    }
  }

  QTreeWidgetItem* selected = FManager->SelectedRow();
  if (mvEdit) {
    TDialogJson* group = mvGroup();
    if (!group) return;  // the group left the file meanwhile
    // Only the name and the camera list are replaced. The identifier, the subgroups and the
    // remaining fields of the group stay as they were.
    group->erase("name");
    (*group)["name"] = typed.toStdString();
    group->erase("cameralist");
    (*group)["cameralist"] = cameras;
    const std::optional<int64_t> id = GroupIdOf(*group);
    // The side panel has rows of its own, found by group identifier. Without an identifier or a
    // matching row only the manager's view is updated.
    QTreeWidgetItem* sideRow = id && hooks.GetGroupTreeItem ? hooks.GetGroupTreeItem(*id) : nullptr;
    if (sideRow && hooks.UpdateGroup) hooks.UpdateGroup(*group, sideRow);
    if (FGroupRow) FGroupRow->setText(0, typed);
    FManager->RefreshGrid();
  } else {
    TDialogJson group = TDialogJson::object();
    group["name"] = typed.toStdString();
    group["haveuser"] = false;
    group["groupid"] = NewGroupID();
    group["user"] = "";
    group["pwd"] = "";
    group["canmodify"] = false;
    group["cameralist"] = cameras;
    TDialogJson* parentObj = nullptr;
    QTreeWidgetItem* sideParent = nullptr;
    // With no row selected, or with the root row, the new group goes to the top level of the data
    // and its row under the manager's root. Otherwise it becomes a subgroup of the selected group.
    if (!selected || selected == FManager->mvRootItem) {
      parentObj = data;
      sideParent = hooks.GroupRootItem ? hooks.GroupRootItem() : nullptr;
      selected = FManager->mvRootItem;
    } else {
      parentObj = FManager->GroupOfRow(selected);
      if (!parentObj) return;
      const std::optional<int64_t> pid = GroupIdOf(*parentObj);
      sideParent = pid && hooks.GetGroupTreeItem ? hooks.GetGroupTreeItem(*pid) : nullptr;
    }
    TDialogJson& list = (*parentObj)["grouplist"];
    // Indexing a missing key creates a null value, so a parent without subgroups gets an empty
    // array here before the new group is appended.
    if (!list.is_array()) list = TDialogJson::array();
    list.push_back(group);
    if (hooks.AddPrivateGroup) hooks.AddPrivateGroup(group, sideParent);
    // The new group is the last element, so its index is the size less one: the third group of a
    // parent gets index 2.
    if (selected) FManager->AddGroupToTree(group, selected, static_cast<int>(list.size()) - 1);
    if (selected) selected->setExpanded(true);
  }
  FManager->TracePrivateData("privatedata=");
  // The upload may report back after the dialog has been deleted. The guarded pointer is null by
  // then, and the close is skipped.
  QPointer<TfrmAddGroup> self(this);
  FManager->UploadGroupFile(rectLoading, [self](int) {
    if (self) self->close();
  });
}

}  // namespace tessel
