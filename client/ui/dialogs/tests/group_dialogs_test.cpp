// The group manager, the add and edit group dialog and the loop dialog:
// editing the group tree, what is mirrored to the side panel and the group
// file that is uploaded.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <deque>

#include "dialogs_fixture.h"
#include "tracelog.h"
#include "unitAddGroup.h"
#include "unitgroupform.h"
#include "unitloopgroup.h"

namespace tessel {
namespace {

using test::CameraSet;
using test::Messages;

// Hall (11) holds Hall east (12), and two groups share the identifier 20, so an identifier alone
// does not name one element. Channels are stored from 0 while the cameras count from 1: "A" with
// channel 0 is the rig's camera A, channel 1. "GONE" matches no camera of the rig.
const char* kFile = R"({"grouplist":[
  {"groupid":11,"name":"Hall","haveuser":false,"user":"u1","pwd":"secretpw","canmodify":false,
   "cameralist":[{"orielid":"A","channel":0,"name":"Alpha"},{"orielid":"GONE","channel":3,"name":"Old"}],
   "grouplist":[{"groupid":12,"name":"Hall east","cameralist":[]}]},
  {"groupid":20,"name":"Yard","cameralist":[{"orielid":"N","channel":1,"name":"N-2"}]},
  {"groupid":20,"name":"Yard copy","cameralist":[]}
]})";

// The hooks capture this, so the rig must stay where it was built. mgr comes last in the member
// order and is therefore destroyed first, before the data, cameras and side tree that its hooks
// hand out.
struct GroupRig {
  CameraSet cams;
  Messages msgs;
  TDialogJson data;
  std::string folder = "abcd1234";
  int maxScreen = 6;
  std::vector<std::string> devGroupNames{"Hall", "Yard"};
  std::vector<std::pair<std::string, std::string>> uploads;  // key, content
  int uploadCode = 0;
  std::deque<int32_t> randomIds;
  std::vector<std::string> side;  // side-panel calls
  QTreeWidget sideTree;
  QTreeWidgetItem* sideRoot;
  std::map<int64_t, QTreeWidgetItem*> sideRows;
  std::function<void(TfrmAddGroup*)> drive;  // what the operator does in the add dialog
  std::unique_ptr<TfrmGroup> mgr;

  explicit GroupRig(const char* file = kFile) {
    data = TDialogJson::parse(file);
    sideRoot = new QTreeWidgetItem(&sideTree);
    // The side rows lie flat under the root, even for the nested group 12; only the mapping from
    // identifier to row matters. They exist whatever file the test passes.
    for (int64_t id : {11, 12, 20}) sideRows[id] = new QTreeWidgetItem(sideRoot);
    TGroupHooks h;
    // The manager gets a pointer to the rig's own data and edits it in place, which is why tests
    // can read the outcome from data.
    h.PrivateData = [this] { return &data; };
    h.PrivateDataFile = [this] { return folder; };
    h.RootCaption = [] { return QStringLiteral("My groups"); };
    h.MaxScreen = [this] { return maxScreen; };
    h.IDList = [this] {
      std::vector<TZRCamera*> out;
      for (auto& c : cams.owned) out.push_back(c.get());
      return out;
    };
    h.GetCamera = [this](const std::string& id, int64_t ch) -> TZRCamera* {
      for (auto& c : cams.owned)
        if (c->ID == id && c->Channel == ch) return c.get();
      return nullptr;
    };
    h.DevGroupNames = [this] { return devGroupNames; };
    h.GetGroupTreeItem = [this](int64_t id) -> QTreeWidgetItem* {
      auto it = sideRows.find(id);
      return it == sideRows.end() ? nullptr : it->second;
    };
    // A row that does not belong to the group's identifier adds " ?" to the entry, so the
    // comparison with the expected calls fails. value() throws if the group has no readable
    // identifier.
    h.UpdateGroup = [this](const TDialogJson& g, QTreeWidgetItem* row) {
      side.push_back("update " + g["name"].get<std::string>() + (row == sideRows[GroupIdOf(g).value()] ? "" : " ?"));
    };
    h.DeleteGroup = [this](int64_t id) { side.push_back("delete " + std::to_string(id)); };
    h.GroupRootItem = [this] { return sideRoot; };
    // Turns the parent row back into a name for the log: "root", the identifier of a known row
    // such as 11, or "?" for a row that is neither.
    h.AddPrivateGroup = [this](const TDialogJson& g, QTreeWidgetItem* parent) {
      std::string where = parent == sideRoot ? "root" : "?";
      for (auto& [id, row] : sideRows)
        if (row == parent) where = std::to_string(id);
      side.push_back("add " + g["name"].get<std::string>() + " under " + where);
    };
    h.Upload = [this](const std::string& key, const std::string& content, std::function<void(int)> done) {
      uploads.emplace_back(key, content);
      // The completion runs before Upload returns, so tests can check the outcome right after the
      // click. A code of 0 stands for success.
      done(uploadCode);
    };
    // Hands out the scripted numbers in order, then 4242 each time once they are used up.
    h.RandomGroupID = [this] {
      int32_t v = randomIds.empty() ? 4242 : randomIds.front();
      if (!randomIds.empty()) randomIds.pop_front();
      return v;
    };
    h.Ui = msgs.Ui();
    // Stands in for the modal loop, which would block the test. It has to be set after msgs.Ui(),
    // because that assignment replaces the whole set of callbacks.
    h.Ui.ExecModal = [this](QDialog* d) {
      d->show();
      // The cast presumes that the manager runs no other kind of dialog through ExecModal.
      if (drive) drive(static_cast<TfrmAddGroup*>(d));
      // Visibility is read before hide(): a dialog that drive left open counts as cancelled (0),
      // one that closed itself as accepted (1).
      const bool open = d->isVisible();
      d->hide();
      return open ? 0 : 1;
    };
    mgr = std::make_unique<TfrmGroup>(std::move(h));
    // Added out of alphabetical order on purpose for the tests that expect sorted camera lists.
    // The manager exists already, but it sees them because IDList builds its result on each call.
    cams.Add("C", 1, "Charlie");
    cams.Add("A", 1, "Alpha");
    cams.Add("N", 2, "N-2");
    cams.Add("B", 1, "Bravo");
    mgr->show();
  }
  // Follows child positions down from the root row, so {0, 1} is the second child of the first
  // group and an empty path is the root. child() gives null for a position that does not exist, so
  // a longer path must not run past one.
  QTreeWidgetItem* Row(std::initializer_list<int> path) {
    QTreeWidgetItem* r = mgr->mvRootItem;
    for (int i : path) r = r->child(i);
    return r;
  }
  void Select(QTreeWidgetItem* r) { mgr->tvGroup->setCurrentItem(r); }
  // The text must match exactly one entry. A failed ASSERT returns from this helper only, so the
  // calling test goes on with whatever was selected before.
  static void Pick(QListWidget* list, const QString& text) {
    auto found = list->findItems(text, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << text.toStdString();
    list->setCurrentItem(found[0]);
  }
};

TEST(GroupManager, ShowsTheTreeAndTheChosenGroupsCameras) {
  // Capturing starts before the rig is built, so that what is traced while the tree loads is seen
  // too.
  TraceCapture trace;
  GroupRig rig;
  EXPECT_EQ(rig.mgr->mvRootItem->text(0), QStringLiteral("My groups"));
  ASSERT_EQ(rig.mgr->mvRootItem->childCount(), 3);
  EXPECT_EQ(rig.Row({0})->text(0), QStringLiteral("Hall"));
  EXPECT_TRUE(rig.Row({0})->isExpanded());
  EXPECT_EQ(rig.Row({0, 0})->text(0), QStringLiteral("Hall east"));
  EXPECT_EQ(rig.mgr->tvGroup->currentItem(), rig.mgr->mvRootItem);
  EXPECT_FALSE(rig.mgr->tbcGroup->isTabVisible(rig.mgr->tbcGroup->indexOf(rig.mgr->tbItemOptions)));
  // The group is traced by name, but its password must not show up in the trace.
  EXPECT_FALSE(trace.Contains("secretpw"));
  EXPECT_TRUE(trace.Contains("Hall east"));

  rig.Select(rig.Row({0}));
  ASSERT_EQ(rig.mgr->grdDevices->rowCount(), 2);
  // GridGetValue takes the column first and then the row, the reverse of QTableWidget::item() used
  // below. The row for "Old" is filled from the file alone, since no such camera exists in the
  // rig.
  EXPECT_EQ(rig.mgr->GridGetValue(1, 1).toString(), QStringLiteral("Old"));
  EXPECT_EQ(rig.mgr->GridGetValue(2, 1).toString(), QStringLiteral("GONE"));
  EXPECT_EQ(rig.mgr->GridGetValue(3, 1).toString(), QStringLiteral("4"));  // stored from 0, shown from 1
  EXPECT_EQ(rig.mgr->grdDevices->item(0, 1)->text(), QStringLiteral("Alpha"));
  rig.Select(rig.mgr->mvRootItem);
  EXPECT_EQ(rig.mgr->grdDevices->rowCount(), 0);
}

// Adding fails only without a selection, as the root is a valid parent for a new group. Editing
// and deleting need a real group and refuse the root too.
TEST(GroupManager, ButtonsNeedASelectedGroup) {
  GroupRig rig;
  rig.mgr->tvGroup->setCurrentItem(nullptr);
  rig.mgr->btnAddGroup->click();
  EXPECT_EQ(rig.msgs.Last(), QStringLiteral("必须选择一个分组来添加子分组"));
  rig.Select(rig.mgr->mvRootItem);
  rig.mgr->btnEditGroup->click();
  EXPECT_EQ(rig.msgs.Last(), QStringLiteral("必须选择一个分组来编辑"));
  rig.mgr->btnDelGroup->click();
  EXPECT_EQ(rig.msgs.Last(), QStringLiteral("必须选择一个视频分组"));
  EXPECT_TRUE(rig.uploads.empty());
}

TEST(GroupManager, SavingANewGroupIsCheckedFirst) {
  struct Case {
    const char* name;
    QString typed;
    int cameras;  // how many cameras the group gets (from a list of 37)
    QString message;
  };
  // The limit is the square of MaxScreen: 6 x 6 = 36, so 36 cameras pass and 37 do not. " Yard "
  // collides with "Yard" because the name check ignores surrounding spaces.
  const std::vector<Case> cases = {
      {"empty name", "", 1, QStringLiteral("必须输入视频分组名称")},
      {"name of spaces", "   ", 1, QStringLiteral("必须输入视频分组名称")},
      {"taken name with spaces around", " Yard ", 1, QStringLiteral("视频分组名称已经存在，请重新输入")},
      {"37 cameras with 6 x 6 at most", "Big", 37, QStringLiteral("视频分组最多可以选择36只摄像机")},
      {"36 cameras", "Big", 36, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRig rig;
    // Together with the rig's own four cameras this makes 41, enough to move 37 of them.
    for (int i = 0; i < 37; ++i) rig.cams.Add("X" + std::to_string(100 + i), 1, "X" + std::to_string(100 + i));
    rig.drive = [&](TfrmAddGroup* d) {
      for (int i = 0; i < c.cameras; ++i) {
        // Each click takes the chosen camera out of the left list, so row 0 is another camera
        // every time.
        d->lstCamera->setCurrentRow(0);
        d->btnAdd->click();
      }
      d->edtGroupName->setText(c.typed);
      d->btnSave->click();
    };
    rig.Select(rig.mgr->mvRootItem);
    rig.mgr->btnAddGroup->click();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(rig.msgs.shown.empty());
      ASSERT_EQ(rig.uploads.size(), 1u);
      EXPECT_EQ(rig.data["grouplist"].back()["cameralist"].size(), 36u);
    } else {
      EXPECT_EQ(rig.msgs.Last(), c.message);
      EXPECT_TRUE(rig.uploads.empty());
      // A refused save must leave the data exactly as it was loaded.
      EXPECT_EQ(rig.data, TDialogJson::parse(kFile));
    }
  }
}

TEST(GroupManager, ANewTopLevelGroupIsWrittenMirroredAndUploaded) {
  GroupRig rig(R"({"other":1})");  // a file without "grouplist"
  rig.drive = [&](TfrmAddGroup* d) {
    EXPECT_FALSE(d->mvEdit);
    EXPECT_EQ(d->lstCamera->count(), 4);
    for (const char* name : {"Charlie", "Alpha", "N-2"}) {
      GroupRig::Pick(d->lstCamera, QString::fromUtf8(name));
      d->btnAdd->click();
    }
    // Moves N-2 back to the left, then adds it again by the double-click path, so the test covers
    // both ways and would notice a doubled entry.
    GroupRig::Pick(d->lstGroupCamera, QStringLiteral("N-2"));
    d->btnDel->click();  // and back again
    GroupRig::Pick(d->lstCamera, QStringLiteral("N-2"));
    d->lstCameraDblClick();
    d->edtGroupName->setText(QStringLiteral(" Lobby "));
    d->btnSave->click();
  };
  rig.Select(rig.mgr->mvRootItem);
  rig.mgr->btnAddGroup->click();

  // "grouplist" is created when the file has none, and the unrelated key "other" survives. The
  // name keeps its typed spaces, although the checks ignore them. Cameras are sorted by name, not
  // by the order of picking, and channels are written one lower: camera N, channel 2, becomes 1.
  const TDialogJson expected = TDialogJson::parse(R"({"other":1,"grouplist":[
      {"name":" Lobby ","haveuser":false,"groupid":4242,"user":"","pwd":"","canmodify":false,
       "cameralist":[{"name":"Alpha","orielid":"A","channel":0},{"name":"Charlie","orielid":"C","channel":0},
                     {"name":"N-2","orielid":"N","channel":1}]}]})");
  EXPECT_EQ(rig.data.dump(), expected.dump());  // key order as well
  ASSERT_EQ(rig.uploads.size(), 1u);
  EXPECT_EQ(rig.uploads[0].first, "tessel/abcd1234/group3.json");
  EXPECT_EQ(rig.uploads[0].second, expected.dump());
  // The double spaces come from the name itself, which the log entry puts between single ones.
  EXPECT_EQ(rig.side, (std::vector<std::string>{"add  Lobby  under root"}));
  ASSERT_EQ(rig.mgr->mvRootItem->childCount(), 1);
  EXPECT_EQ(rig.Row({0})->text(0), QStringLiteral(" Lobby "));
  EXPECT_TRUE(rig.msgs.shown.empty());
}

TEST(GroupManager, ANestedGroupGoesUnderTheSelectedGroupWithAFreshIdentifier) {
  GroupRig rig;
  // The identifier 12 belongs to a nested group, so the search for a free one must cover the whole
  // tree and not just the top level.
  rig.randomIds = {11, 20, 12, 777};  // taken, taken, taken, free
  rig.drive = [&](TfrmAddGroup* d) {
    d->edtGroupName->setText(QStringLiteral("Hall west"));
    d->btnSave->click();
  };
  rig.Select(rig.Row({0}));
  rig.mgr->btnAddGroup->click();
  const TDialogJson& nested = rig.data["grouplist"][0]["grouplist"];
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1]["name"], "Hall west");
  EXPECT_EQ(nested[1]["groupid"], 777);
  EXPECT_EQ(rig.side, (std::vector<std::string>{"add Hall west under 11"}));
  EXPECT_EQ(rig.Row({0, 1})->text(0), QStringLiteral("Hall west"));
  // The new row stands for the new element.
  EXPECT_EQ(rig.mgr->GroupOfRow(rig.Row({0, 1})), &rig.data["grouplist"][0]["grouplist"][1]);
}

TEST(GroupManager, EditingRenamesAndResetsTheCamerasInPlace) {
  GroupRig rig;
  rig.drive = [&](TfrmAddGroup* d) {
    EXPECT_TRUE(d->mvEdit);
    EXPECT_EQ(d->edtGroupName->text(), QStringLiteral("Hall"));
    // The group's Alpha is on the right (as is the entry whose camera
    // left the account), the other cameras on the left.
    EXPECT_EQ(d->lstGroupCamera->count(), 2);
    EXPECT_TRUE(d->findcamera("A", 1));
    // Charlie, N-2 and Bravo remain; Alpha is left out because it is already in the group.
    EXPECT_EQ(d->lstCamera->count(), 3);
    GroupRig::Pick(d->lstCamera, QStringLiteral("Bravo"));
    d->btnAdd->click();
    d->edtGroupName->setText(QStringLiteral("Yard "));  // another group's name: allowed when editing
    d->btnSave->click();
  };
  rig.Select(rig.Row({0}));
  rig.mgr->btnEditGroup->click();
  const TDialogJson& g = rig.data["grouplist"][0];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  // The name and the camera list are taken out and appended anew, so they end up last, while the
  // other keys keep their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"groupid", "haveuser", "user", "pwd", "canmodify", "grouplist", "name",
                                            "cameralist"}));
  EXPECT_EQ(g["name"], "Yard ");
  // Entries of known cameras are rebuilt, with the name first. The entry for "GONE" is carried
  // over with its own key order and channel 3, and takes its place in the sorting by name.
  EXPECT_EQ(g["cameralist"].dump(), TDialogJson::parse(R"([{"name":"Alpha","orielid":"A","channel":0},
        {"name":"Bravo","orielid":"B","channel":0},{"orielid":"GONE","channel":3,"name":"Old"}])")
                                        .dump());
  EXPECT_EQ(g["pwd"], "secretpw");  // carried along
  EXPECT_EQ(rig.side, (std::vector<std::string>{"update Yard "}));
  EXPECT_EQ(rig.mgr->grdDevices->rowCount(), 3);
  EXPECT_EQ(rig.Row({0})->text(0), QStringLiteral("Yard "));
  ASSERT_EQ(rig.uploads.size(), 1u);
}

TEST(GroupManager, DeletingRemovesTheChosenElementAndUploads) {
  GroupRig rig;
  // Makes the confirmation answer no, so that the first click must change nothing.
  rig.msgs.answer = false;
  rig.Select(rig.Row({2}));  // "Yard copy", whose identifier "Yard" shares
  rig.mgr->btnDelGroup->click();
  EXPECT_EQ(rig.msgs.Last(), QStringLiteral("确认需要删除视频分组？"));
  EXPECT_TRUE(rig.uploads.empty());
  EXPECT_EQ(rig.data["grouplist"].size(), 3u);

  rig.msgs.answer = true;
  rig.mgr->btnDelGroup->click();
  ASSERT_EQ(rig.data["grouplist"].size(), 2u);
  EXPECT_EQ(rig.data["grouplist"][1]["name"], "Yard");  // the one chosen went, not the first with its id
  EXPECT_EQ(rig.side, (std::vector<std::string>{"delete 20"}));
  // The deleted row is gone, so the selection falls back to the root.
  EXPECT_EQ(rig.mgr->tvGroup->currentItem(), rig.mgr->mvRootItem);
  EXPECT_EQ(rig.mgr->mvRootItem->childCount(), 2);
  ASSERT_EQ(rig.uploads.size(), 1u);
  EXPECT_EQ(rig.uploads[0].second, rig.data.dump());

  rig.Select(rig.Row({0, 0}));  // a nested group
  rig.mgr->btnDelGroup->click();
  EXPECT_TRUE(rig.data["grouplist"][0]["grouplist"].empty());
  EXPECT_EQ(rig.side.back(), "delete 12");
}

TEST(GroupManager, AFailedOrRefusedUploadIsReported) {
  struct Case {
    const char* name;
    std::string folder;
    int code;
    size_t uploads;
  };
  // A folder name that is refused never reaches the upload hook, hence 0 uploads. Those cases use
  // code 0, so their message can only come from the refusal itself.
  const std::vector<Case> cases = {
      {"storage failure", "abcd1234", -4, 1},
      {"folder with a separator", "ab/../x", 0, 0},
      {"empty folder", "", 0, 0},
      {"dot dot", "..", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRig rig;
    rig.folder = c.folder;
    rig.uploadCode = c.code;
    rig.Select(rig.Row({1}));
    rig.mgr->btnDelGroup->click();
    EXPECT_EQ(rig.uploads.size(), c.uploads);
    // The question about deleting is recorded as well, since msgs.answer is true by default and
    // the deletion goes on; the failure text is the last entry.
    EXPECT_EQ(rig.msgs.Last(), QStringLiteral("更新视频分组数据失败!"));
    EXPECT_TRUE(rig.mgr->rectLoading->isHidden());
    EXPECT_EQ(rig.data["grouplist"].size(), 2u);  // the change stays in memory
  }
}

// Whole numbers, digit strings and doubles without a fraction are accepted. Anything else, or a
// value that does not fit int64_t, gives no identifier instead of a rounded or cut one.
TEST(GroupManager, ChannelTextAndIdentifiersReadLeniently) {
  EXPECT_EQ(GroupIdValue(TDialogJson(12)), 12);
  EXPECT_EQ(GroupIdValue(TDialogJson("12")), 12);
  EXPECT_EQ(GroupIdValue(TDialogJson(12.0)), 12);
  EXPECT_EQ(GroupIdValue(TDialogJson("1x")), std::nullopt);
  EXPECT_EQ(GroupIdValue(TDialogJson(nullptr)), std::nullopt);
  EXPECT_EQ(GroupIdValue(TDialogJson("99999999999999999999")), std::nullopt);
  EXPECT_EQ(GroupIdValue(TDialogJson(1e300)), std::nullopt);
  // This is 2 to the power of 63, one more than the int64_t maximum. That maximum rounds to the
  // same double, so a plain "greater than" comparison would let it through.
  EXPECT_EQ(GroupIdValue(TDialogJson(9223372036854775808.0)), std::nullopt);
  // The largest unsigned value would turn into -1 if it were simply cast.
  EXPECT_EQ(GroupIdValue(TDialogJson(uint64_t{18446744073709551615u})), std::nullopt);
  EXPECT_EQ(GroupIdValue(TDialogJson(12.5)), std::nullopt);
  EXPECT_FALSE(IsSafeGroupFolder("a\nb"));
  EXPECT_TRUE(IsSafeGroupFolder("Zx9-_ab"));
}

// ---- loop dialog

TEST(LoopGroupDialog, TilesForGroupsWithCamerasAndTheChoice) {
  // The bytes only lend six distinct addresses. The test compares the resulting pointers and never
  // reads through them, so no real groups are needed.
  char objects[6];
  auto G = [&](int i) { return reinterpret_cast<TZRGroup*>(&objects[i]); };
  Messages msgs;
  TLoopGroupHooks h;
  h.DevGroups = [&] {
    return std::vector<TLoopGroupEntry>{{G(0), "One", 2},   {G(1), "Empty", 0}, {G(2), "Two", 1},
                                        {G(3), "Three", 4}, {G(4), "Four", 9},  {G(5), "Five", 1}};
  };
  h.Ui = msgs.Ui();
  TfrmLoopGroup dlg(std::move(h));
  // Six groups give five tiles, since "Empty" has no cameras. From there on tile and group numbers
  // differ by one: tile 1 is G(2).
  ASSERT_EQ(dlg.mvGroup.size(), 5u);
  EXPECT_EQ(dlg.grdlaydevlist->height(), 160);
  EXPECT_EQ(dlg.mvGroup[1]->FCheck->text(), QStringLiteral("Two"));
  EXPECT_EQ(dlg.mvGroup[1]->Group(), G(2));
  EXPECT_EQ(dlg.spnbxLoop->value(), 30);
  EXPECT_EQ(dlg.spnbxLoop->minimum(), 10);
  EXPECT_EQ(dlg.spnbxLoop->maximum(), 180);
  EXPECT_EQ(dlg.spnbxLoop->singleStep(), 5);

  dlg.show();
  // Without a ticked group the dialog reports it and stays open.
  dlg.btnLoop->click();
  EXPECT_EQ(msgs.Last(), QStringLiteral("必须选择一个分组"));
  EXPECT_TRUE(dlg.isVisible());

  dlg.btnSelectAll->click();
  EXPECT_EQ(dlg.SelectedGroups().size(), 5u);
  dlg.btnSelectNone->click();
  EXPECT_TRUE(dlg.SelectedGroups().empty());
  // Ticked in reverse on purpose: the result follows the order of the tiles. Tile 3 is G(4), so
  // G(0) and G(4) are expected.
  dlg.mvGroup[3]->FCheck->setChecked(true);
  dlg.mvGroup[0]->FCheck->setChecked(true);
  dlg.spnbxLoop->setValue(45);
  dlg.btnLoop->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), 1);
  EXPECT_EQ(dlg.SelectedGroups(), (std::vector<TZRGroup*>{G(0), G(4)}));
  EXPECT_EQ(dlg.LoopTime(), 45);
}

}  // namespace
}  // namespace tessel
