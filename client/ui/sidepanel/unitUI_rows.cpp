// unitUI_rows.cpp - TfrmUI: the rows of the device and group trees, the
// online count on the device root, the search, the selection and the trees'
// pop-up menu.
#include <QAction>
#include <QCompleter>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <functional>
#include <utility>

#include "unitUI_private.h"
#include "unitgroup.h"
#include "unitmain.h"
#include "unitnexa.h"

namespace tessel {

namespace {

// Builds, finds, restyles and removes the rows of the device tree and the group tree. A row has
// two halves that must agree: the tree item, which holds the caption, a kind and a raw tag
// pointer, and the TTreeRow widget, which does the drawing. NewRow makes both halves, and Kind,
// CameraTag, GroupTag and Row lead back from an item to its parts. Cameras and groups point back
// at their items through TreeItem and GroupItem, so code that deletes rows has to clear those
// pointers first.
constexpr int kTagRole = Qt::UserRole + 1;
constexpr int kKindRole = Qt::UserRole + 2;

// Splits a row caption at ":", blanks before a part ignored.
QStringList CaptionParts(const QString& caption) {
  // "Door: A17" gives "Door" and "A17". A name with a colon of its own, such as "Gate:2:A17",
  // gives three parts, and OnCameraRowStyle then leaves the texts as they are.
  QStringList parts = caption.split(':');
  for (auto& p : parts) {
    int i = 0;
    while (i < p.size() && p[i] == ' ') ++i;
    p = p.mid(i);
  }
  return parts;
}

}  // namespace

// ---------------------------------------------------------------- device rows

TRowKind TfrmUI::Kind(const QTreeWidgetItem* item) {
  // A null item reads as Root, so a caller that needs a real row has to test the pointer itself.
  return item ? static_cast<TRowKind>(item->data(0, kKindRole).toInt()) : TRowKind::Root;
}

TZRCamera* TfrmUI::CameraTag(const QTreeWidgetItem* item) {
  if (!item) return nullptr;
  const TRowKind k = Kind(item);
  // The tag is an untyped pointer, and a group row keeps a TZRGroup in the same role. The kind is
  // therefore checked before the cast.
  if (k != TRowKind::NVR && k != TRowKind::AloneCamera && k != TRowKind::Camera && k != TRowKind::GroupCamera)
    return nullptr;
  // The cast is right only if the pointer was stored as a TZRCamera*, because a void* carries no
  // base class adjustment. AddNVRItem converts its NVR first for this reason.
  return static_cast<TZRCamera*>(item->data(0, kTagRole).value<void*>());
}

TTreeRow* TfrmUI::Row(const QTreeWidgetItem* item) const {
  // Row widgets belong to the tree, so an item that is not in a tree has none and callers get
  // null.
  if (!item || !item->treeWidget()) return nullptr;
  return static_cast<TTreeRow*>(item->treeWidget()->itemWidget(const_cast<QTreeWidgetItem*>(item), 0));
}

QTreeWidgetItem* TfrmUI::NewRootRow(QTreeWidget* tree) {
  auto* item = new QTreeWidgetItem(tree);
  item->setText(0, Q(FMain.RootCaption()));
  item->setForeground(0, QBrush(Qt::transparent));
  item->setData(0, kKindRole, static_cast<int>(TRowKind::Root));
  // The tree takes ownership of the row widget, so nothing here deletes it.
  tree->setItemWidget(item, 0, new TTreeRow(TRowKind::Root));
  tvDevicesApplyStyleLookup(item);
  return item;
}

QTreeWidgetItem* TfrmUI::NewRow(QTreeWidgetItem* parent, const QString& caption, TRowKind kind, void* tag) {
  auto* item = new QTreeWidgetItem;
  item->setText(0, caption);
  // The row widget draws the row; the caption stays the item's text.
  item->setForeground(0, QBrush(Qt::transparent));
  // The height alone is set: 33 for a camera in a group, 40 for other rows. A width of -1 leaves
  // the width open.
  item->setSizeHint(0, QSize(-1, kind == TRowKind::GroupCamera ? 33 : 40));
  item->setData(0, kKindRole, static_cast<int>(kind));
  item->setData(0, kTagRole, QVariant::fromValue(tag));
  // The item has to hang in the tree before its widget is set, because item->treeWidget() is null
  // until then. The parent must already be in a tree for the same reason.
  parent->addChild(item);
  auto* row = new TTreeRow(kind);
  item->treeWidget()->setItemWidget(item, 0, row);
  return item;
}

void TfrmUI::SetRowPicture(TTreeRow* row, const char* element, const QString& holder) {
  // The picture's name is stored along with the picture, so that the name can be read back from
  // one row and given to another, as CopyPictureToGroupRow does.
  row->SetPicture(element, holder, Picture(holder));
}

QTreeWidgetItem* TfrmUI::AddNVRItem(TZRNVR* nvr) {
  if (!nvr) return nullptr;
  const QString caption = Q(nvr->Caption + ":" + nvr->ID);
  // The tag is stored as the camera base, which is the type CameraTag reads back. AddCameraItem
  // casts it down to TZRNVR again, after checking the kind.
  QTreeWidgetItem* item = NewRow(mvRootItem, caption, TRowKind::NVR, static_cast<TZRCamera*>(nvr));
  TTreeRow* row = Row(item);
  row->SetText(kRowName, Q(nvr->Caption));
  row->SetText(kRowId, Q(nvr->ID));
  SetRowPicture(row, kRowImage, "imgnvrconnecting");
  SetRowPicture(row, kRowPlay, "imgPlay");
  item->setExpanded(false);
  return item;
}

void TfrmUI::AddCameraItem(TZRCamera* pcam, QTreeWidgetItem* pParent, bool isNVRCamera) {
  if (!pcam) return;
  // Without a parent the row goes directly under the device root.
  if (!pParent) pParent = mvRootItem;
  const QString caption = Q(pcam->Caption + ":" + pcam->ID);
  QTreeWidgetItem* item;
  if (isNVRCamera) {
    item = NewRow(pParent, caption, TRowKind::Camera, pcam);
    Row(item)->SetText(kRowName, Q(pcam->Caption));
    SetRowPicture(Row(item), kRowImage, "imgnvrcameraoffline");
    // Only an NVR row's tag may be cast down to TZRNVR. Under another kind of parent the row is
    // still made, but the camera is not added to an NVR.
    if (Kind(pParent) == TRowKind::NVR) {
      auto* nvr = static_cast<TZRNVR*>(CameraTag(pParent));
      nvr->AddCamera(pcam);
    }
    pcam->AddtoNVR = true;
    pcam->ConnectToNVR = true;
  } else {
    item = NewRow(pParent, caption, TRowKind::AloneCamera, pcam);
    TTreeRow* row = Row(item);
    const char* pic = pcam->IsBatteryIPC ? "imgbatteryipcconnecting" : "imgcameraconnecting";
    SetRowPicture(row, kRowImage, pic);
    row->SetText(kRowName, Q(pcam->Caption));
    row->SetText(kRowId, Q(pcam->ID));
  }
  TTreeRow* row = Row(item);
  SetRowPicture(row, kRowPlay, "imgPlay");
  // The lambda keeps the raw camera pointer, so the camera must live as long as the row's button.
  // The connection ends with the button, which goes with the row.
  if (auto* play = qobject_cast<QToolButton*>(row->Element(kRowPlay)))
    QObject::connect(play, &QToolButton::clicked, this, [this, pcam] { FMain.OnVideoPlayClick(*pcam); });
  pcam->TreeItem = item;
  // Channel rows skip this step, so their ID, status and network sign are not filled in from here.
  if (!isNVRCamera) OnCameraRowStyle(item);
}

void TfrmUI::OnCameraRowStyle(QTreeWidgetItem* item) {
  TTreeRow* row = Row(item);
  TZRCamera* cam = CameraTag(item);
  if (!row || !cam) return;
  const QStringList parts = CaptionParts(item->text(0));
  // Only a clean "name:ID" caption is taken apart. With any other number of parts the texts set
  // earlier stay.
  if (parts.size() == 2) {
    row->SetText(kRowName, parts[0]);
    item->setToolTip(0, parts[0]);
    row->setToolTip(parts[0]);
    row->SetText(kRowId, parts[1]);
  }
  row->SetVisible(kRowStatusGroup, cam->ShowStatus);
  row->SetText(kRowStatusText, Q(cam->StatusTxt));
  // The network sign is for cameras on 4G or Wi-Fi; other cameras have it hidden.
  row->SetVisible(kRowNet, cam->Is4GIPC || cam->IsWifiIPC);
}

void TfrmUI::tvDevicesApplyStyleLookup(QTreeWidgetItem* item) {
  TTreeRow* row = Row(item);
  if (!row) return;
  row->SetText(kRowText, item->text(0) == "home" ? QStringLiteral("OrielCloud") : item->text(0));
  SetRowPicture(row, kRowImage, "imgnvrconnected");
}

// ---------------------------------------------------------------- group rows

TZRGroup* TfrmUI::GroupTag(const QTreeWidgetItem* item) {
  if (!item || Kind(item) != TRowKind::Group) return nullptr;
  return static_cast<TZRGroup*>(item->data(0, kTagRole).value<void*>());
}

QTreeWidgetItem* TfrmUI::AddGroupItem(TZRGroup* group, QTreeWidgetItem* lparent) {
  if (!group) return nullptr;
  if (!lparent) lparent = mvGroupRootItem;
  QTreeWidgetItem* item = NewRow(lparent, Q(group->GroupName), TRowKind::Group, group);
  // The button calls the group through a raw pointer. DeleteGroup deletes the row, and this
  // connection with it, when the group goes.
  if (auto* play = qobject_cast<QToolButton*>(Row(item)->Element(kRowPlay)))
    QObject::connect(play, &QToolButton::clicked, this, [group] { group->OnVideoPlayClick(); });
  group->TreeItem = item;
  UpdateGroupItem(item);
  return item;
}

void TfrmUI::UpdateGroupItem(QTreeWidgetItem* groupitem) {
  TZRGroup* group = GroupTag(groupitem);
  TTreeRow* row = Row(groupitem);
  if (!group || !row) return;
  row->SetText(kRowName, Q(group->GroupName));
  SetRowPicture(row, kRowImage, "imgnvrconnected");
  // A group edited while on the wall still shows that it plays.
  SetRowPicture(row, kRowPlay, FMain.GroupOnWall(*group) ? "imgstopvideo" : "imgPlay");
  // A group without cameras has nothing to play, so its button is hidden.
  row->SetVisible(kRowPlay, !group->CameraList.empty());
  for (const auto& [key, cam] : group->CameraList) {
    if (!cam) continue;
    // This appends a row per camera and never looks for old ones. Camera rows left from before
    // must be gone by now, or they would show twice; UpdateGroup removes them first.
    QTreeWidgetItem* child = NewRow(groupitem, Q(cam->Caption), TRowKind::GroupCamera, cam);
    TTreeRow* c = Row(child);
    c->SetText(kRowName, Q(cam->Caption));
    c->SetText(kRowId, Q(cam->ID));
    // A camera without a device row has a null TreeItem, for which Row gives null; the new row
    // then gets no picture from here.
    if (TTreeRow* devRow = Row(cam->TreeItem)) {
      const QString holder = devRow->Picture(kRowImage);
      SetRowPicture(c, kRowImage, holder);
    }
    // One pointer cannot hold several rows: a camera in two groups ends up pointing at the row
    // made last. Removal code therefore compares before it clears.
    cam->GroupItem = child;
  }
}

void TfrmUI::UpdateGroup(const TJson& groupobj, QTreeWidgetItem* groupitem) {
  TZRGroup* group = GroupTag(groupitem);
  if (!group) return;
  // Camera rows go, from the last to the first; sub-group rows stay.
  for (int i = groupitem->childCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* child = groupitem->child(i);
    if (Kind(child) != TRowKind::GroupCamera) continue;
    // GroupItem may point at this camera's row in another group, which stays valid and must be
    // kept.
    if (TZRCamera* cam = CameraTag(child); cam && cam->GroupItem == child) cam->GroupItem = nullptr;
    delete child;
  }
  if (groupobj.contains("name") && groupobj["name"].is_string()) {
    // The edit lock is held for the name alone and is released before SetGroup runs.
    std::lock_guard lock(group->EditLock());
    group->GroupName = groupobj["name"].get<std::string>();
  }
  groupitem->setText(0, Q(group->GroupName));
  // SetGroup gets the new description and a look-up from device ID and channel to a camera. It has
  // to run before UpdateGroupItem, which builds the rows from the group's CameraList.
  group->SetGroup(groupobj,
                  [this](const std::string& id, int64_t ch) { return FMain.GetCamera(id, static_cast<int>(ch)); });
  UpdateGroupItem(groupitem);
}

void TfrmUI::DeleteGroup(int groupid) {
  auto& list = FMain.DevGroupList();
  auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.second && e.second->GroupID == groupid; });
  if (it == list.end()) return;
  // The pointer is copied out of the list because the erase calls at the end invalidate the
  // iterator.
  TZRGroup* group = it->second;
  // The group goes with every group nested in it (the file's element holds
  // them): their rows go with its row, so nothing may point at them after.
  std::vector<TZRGroup*> gone{group};
  std::vector<QTreeWidgetItem*> cameraRows;
  // The walk calls itself, which a plain auto lambda cannot do by name, hence std::function. For
  // group 5 holding group 6, gone becomes {5, 6} and cameraRows holds the camera rows of both.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* row) {
    for (int i = 0; i < row->childCount(); ++i) {
      QTreeWidgetItem* child = row->child(i);
      if (Kind(child) == TRowKind::GroupCamera) cameraRows.push_back(child);
      if (TZRGroup* nested = GroupTag(child)) {
        gone.push_back(nested);
        walk(child);
      }
    }
  };
  if (group->TreeItem) walk(group->TreeItem);
  // A group played alone ends its play first, as its own button would: its
  // button goes with its row. A tour started from the loop dialog loses the
  // groups at once, and ends with its last one as its stop button ends it.
  for (TZRGroup* g : gone)
    if (g->PlayGroup) FMain.GroupPlayClick(*g);
  // The tag is tested first, so the groups leave the rotation here only when it is 1. A result of
  // 0 means that no group is left to play.
  if (FGroupLoopTag == 1 && FMain.DropFromRotation(gone) == 0) btnGroupLoopClick();
  // This must come before the delete, since the tag is read from the row itself.
  for (QTreeWidgetItem* row : cameraRows)
    if (TZRCamera* cam = CameraTag(row); cam && cam->GroupItem == row) cam->GroupItem = nullptr;
  // Deleting the item deletes its whole subtree, so the rows gathered above are dangling from here
  // on. A null TreeItem is harmless to delete.
  delete group->TreeItem;
  for (TZRGroup* g : gone) {
    g->TreeItem = nullptr;
    // Entries are matched by pointer and taken out of the list; the group objects are not deleted
    // here.
    list.erase(std::remove_if(list.begin(), list.end(), [g](const auto& e) { return e.second == g; }), list.end());
  }
}

void TfrmUI::RemoveGroupRows() {
  // The groups and cameras keep pointing at their rows: clear those first.
  for (QTreeWidgetItemIterator it(tvGroup); *it; ++it) {
    if (TZRGroup* g = GroupTag(*it); g && g->TreeItem == *it) g->TreeItem = nullptr;
    if (Kind(*it) != TRowKind::GroupCamera) continue;
    if (TZRCamera* cam = CameraTag(*it); cam && cam->GroupItem == *it) cam->GroupItem = nullptr;
  }
  // The root item itself stays, so mvGroupRootItem remains valid for the groups added next.
  qDeleteAll(mvGroupRootItem->takeChildren());
}

void TfrmUI::FollowRebuiltGroups() {
  // A tour started from the loop dialog ends with its last group, as its
  // stop button ends it.
  if (FMain.FollowRebuiltGroups() == 0 && FGroupLoopTag == 1) btnGroupLoopClick();
}

QTreeWidgetItem* TfrmUI::GetGroupTreeItem(int groupid) const {
  // Null means either that the ID is unknown or that the group has no row at present.
  for (const auto& [name, g] : FMain.DevGroupList())
    if (g && g->GroupID == groupid) return g->TreeItem;
  return nullptr;
}

QTreeWidgetItem* TfrmUI::DeviceRowOf(TZRCamera* cam) const {
  // For a channel this is its NVR's row, for a standalone camera under the root it is the root
  // row.
  return cam && cam->TreeItem ? cam->TreeItem->parent() : nullptr;
}

void TfrmUI::CopyPictureToGroupRow(TZRCamera* cam) {
  if (!cam || !cam->TreeItem) return;
  TTreeRow* from = Row(cam->TreeItem);
  if (!from) return;
  // Every row of the camera in the group tree, not only its latest one: a
  // camera in several groups shows one state in all of them.
  const QString holder = from->Picture(kRowImage);
  for (QTreeWidgetItemIterator it(tvGroup); *it; ++it) {
    if (Kind(*it) != TRowKind::GroupCamera || CameraTag(*it) != cam) continue;
    if (TTreeRow* to = Row(*it)) SetRowPicture(to, kRowImage, holder);
  }
}

int TfrmUI::mvOnlineCount() const {
  int n = 0;
  for (const auto& e : FMain.IDList()) {
    const TZRCamera* c = e.camera;
    if (!c) continue;
    // A pre-connected camera counts only when its device link and the camera itself are both up. A
    // camera without a device object counts as offline.
    if (c->IsPreConnect) {
      if (c->Device && c->Device->IsConnected() && c->IsConnected) ++n;
    } else if (c->IsConnected) {
      ++n;
    }
  }
  return n;
}

void TfrmUI::UpdateRootText() {
  // With 3 of 8 online the text ends in "(3/8)". The online count is taken afresh, the total is
  // the one DataLoaded stored. Restyling then copies the text to the row widget, which is what the
  // user sees.
  mvRootItem->setText(
      0, Q(FMain.RootCaption()) + " (" + QString::number(mvOnlineCount()) + "/" + QString::number(mvDevCount) + ")");
  tvDevicesApplyStyleLookup(mvRootItem);
}

void TfrmUI::MakeSelected(TZRCamera* cam) {
  if (cam && cam->TreeItem) tvDevices->setCurrentItem(cam->TreeItem);
}

void TfrmUI::edtSearchLookupIndexSelect(QString& value) {
  for (const auto& e : FMain.IDList()) {
    // The name must match exactly, case included, and the first match wins. The value is cleared
    // on a match even if the camera has no row, and left alone otherwise.
    if (e.camera && Q(e.camera->Caption) == value) {
      if (e.camera->TreeItem) {
        tvDevices->setCurrentItem(e.camera->TreeItem);
        tvDevices->scrollToItem(e.camera->TreeItem);
      }
      value.clear();
      return;
    }
  }
}

void TfrmUI::edtSearchReturnPressed() {
  QString value = edtSearch->text().trimmed();
  if (value.isEmpty()) return;
  const auto& list = FMain.IDList();
  const auto named = [&](const TIDEntry& e) { return e.camera && Q(e.camera->Caption) == value; };
  // An exact name goes before a partial one: "Gate" selects the camera "Gate" even when "Back
  // Gate" is earlier in the list. Without an exact match the first name containing the text is
  // taken, in any case.
  if (std::none_of(list.begin(), list.end(), named)) {
    for (const auto& e : list) {
      if (e.camera && Q(e.camera->Caption).contains(value, Qt::CaseInsensitive)) {
        value = Q(e.camera->Caption);
        break;
      }
    }
  }
  edtSearchLookupIndexSelect(value);
  // After a hit the box is emptied; after a miss it shows the trimmed text again.
  edtSearch->setText(value);
}

TZRCamera* TfrmUI::SelectedDeviceTag() const { return CameraTag(tvDevices->currentItem()); }

void TfrmUI::RemoveSelectedDeviceRow() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item || item == mvRootItem) return;
  // The cameras keep pointing at their rows: clear those first.
  std::vector<QTreeWidgetItem*> rows = {item};
  // One level of children is enough, since channel rows are the deepest rows in the device tree.
  for (int i = 0; i < item->childCount(); ++i) rows.push_back(item->child(i));
  for (QTreeWidgetItem* r : rows)
    if (TZRCamera* c = CameraTag(r); c && c->TreeItem == r) c->TreeItem = nullptr;
  delete item;
}

void TfrmUI::SelectDeviceBeingDeleted() {
  // The remembered row is used once and forgotten, whether or not it is still there.
  QTreeWidgetItem* row = std::exchange(FDeletingRow, nullptr);
  // Device rows hang from the root; one that went meanwhile is not touched.
  if (row && mvRootItem->indexOfChild(row) >= 0) tvDevices->setCurrentItem(row);
}

TZRCamera* TfrmUI::RenameDeviceRow(const std::string& id, uint32_t cameraId, const std::string& name) {
  // Device rows hang from the root, channel rows from their device's row.
  auto find = [](QTreeWidgetItem* parent, const std::function<bool(TZRCamera*)>& is) -> QTreeWidgetItem* {
    for (int i = 0; i < parent->childCount(); ++i)
      if (TZRCamera* c = CameraTag(parent->child(i)); c && is(c)) return parent->child(i);
    return nullptr;
  };
  QTreeWidgetItem* item = find(mvRootItem, [&](TZRCamera* c) { return c->ID == id; });
  // Camera ID 0 stands for the device itself. With another ID the search goes on among that
  // device's channels, and an unknown channel gives null instead of falling back to the device.
  if (item && cameraId != 0) item = find(item, [&](TZRCamera* c) { return c->CameraID == cameraId; });
  TTreeRow* row = Row(item);
  if (!row) return nullptr;
  row->SetText(kRowName, Q(name));
  TZRCamera* cam = CameraTag(item);
  // The caption keeps "name:ID", so that restyling keeps the new name.
  if (Kind(item) == TRowKind::AloneCamera) {
    item->setText(0, Q(name + ":" + cam->ID));
    OnCameraRowStyle(item);
  }
  return cam;
}

std::string TfrmUI::SelectedGroupName() const {
  QTreeWidgetItem* item = tvGroup->currentItem();
  return item && item != mvGroupRootItem ? item->text(0).toStdString() : std::string();
}

void TfrmUI::RemoveSelectedGroupRow() {
  QTreeWidgetItem* item = tvGroup->currentItem();
  if (item && item != mvGroupRootItem) delete item;
}

int TfrmUI::SelectedLevel() const {
  int level = 0;
  // The count is 0 with nothing selected, 1 on the root, 2 on a device and 3 on a channel.
  for (QTreeWidgetItem* i = tvDevices->currentItem(); i; i = i->parent()) ++level;
  return level;
}

void TfrmUI::SetGroupPlayPicture(TZRGroup* group, bool playing) {
  if (!group) return;
  const char* pic = playing ? "imgstopvideo" : "imgPlay";
  if (TTreeRow* row = Row(group->TreeItem)) SetRowPicture(row, kRowPlay, pic);
}

void TfrmUI::SetCameraPlayPicture(TZRCamera* cam, bool playing) {
  if (!cam) return;
  const char* pic = playing ? "imgstopvideo" : "imgPlay";
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, pic);
}

// ---------------------------------------------------------------- pop-up menu

void TfrmUI::pmDevicesPopup() {
  miAlarmMessage->setText(LangText("ALARMMES", "报警信息"));
  QTreeWidgetItem* item = tvDevices->currentItem();
  miRefresh->setEnabled(item != nullptr);
  if (!item) return;
  if (item == mvRootItem) {
    miRefresh->setText(LangText("RECONNECTALL", "重新链接所有设备"));
    // The tag tells miRefreshClick what to do: 1 reconnects every offline device, 0 only the
    // selected one.
    miRefreshTag = 1;
    miAlarmMessage->setVisible(false);
    return;
  }
  const QString name = Row(item) ? Row(item)->Text(kRowName) : QString();
  miRefresh->setText(LangText("RECONNECT", "重新链接") + "\"" + name + "\"");
  TZRCamera* cam = CameraTag(item);
  if (cam && cam->IsPreConnect && cam->Device && Kind(item) != TRowKind::NVR) {
    miRefresh->setEnabled(!cam->Device->IsConnected());
    miRefreshTag = 0;
    // The two entries exclude each other: an offline camera offers the reconnect, a connected one
    // its alarm messages.
    miAlarmMessage->setVisible(!miRefresh->isEnabled());
  } else {
    miRefresh->setEnabled(false);
    miAlarmMessage->setVisible(true);
  }
}

void TfrmUI::miRefreshClick() {
  if (miRefreshTag == 1) {
    for (const auto& e : FMain.IDList()) {
      TZRCamera* c = e.camera;
      // The state is tested again at the click, because a device may have connected while the menu
      // was open.
      if (c && c->IsPreConnect && c->Device && !c->Device->IsConnected()) Reconnect(c);
    }
    return;
  }
  TZRCamera* c = SelectedDeviceTag();
  if (c && c->IsPreConnect && c->Device && !c->Device->IsConnected()) Reconnect(c);
}

void TfrmUI::Reconnect(TZRCamera* c) {
  // A camera that fell asleep on a tile is woken and plays there again, as
  // the tile's retry does; any other camera connects.
  const int tile = FMain.TileOf(c);
  TVideoCtrl* video = tile >= 0 ? FMain.Video(tile) : nullptr;
  if (video && video->ShowTips() && video->ShowTipsType() == sbHibernate && video->Camera() == c) {
    video->RetryClick();
    return;
  }
  c->Device->Connect();
}
}  // namespace tessel
