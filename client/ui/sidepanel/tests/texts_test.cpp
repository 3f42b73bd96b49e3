// The texts the program shows: each window takes only its own section of
// language.dat, and the group dialogs' texts (sub-account button, channel
// numbers, the add and edit titles).
#include <QAction>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>

#include "panel_fixture.h"
#include "unitAddGroup.h"
#include "unitgroupform.h"

namespace tessel::testing {
namespace {

class Texts : public PanelFixture {
 protected:
  void WriteLanguage(const std::string& text) { std::ofstream(folder.path() / "language.dat") << text; }

  // The account (a camera and a recorder of two channels) and a group file:
  // a group of the recorder's channels and the camera (channels stored from
  // 0), and a group with a sub-account.
  void Load() {
    MakeWithCameraAndRecorder();
    window->PrivateDataFile() = "abcd1234";
    window->PrivateData() = TJson::parse(R"({"grouplist":[
      {"groupid":1,"name":"Recorder","haveuser":false,"user":"","pwd":"","canmodify":false,
       "cameralist":[{"orielid":"N3","channel":1,"name":"Yard"},{"orielid":"N3","channel":0,"name":"Hall"},
                     {"orielid":"A1","channel":0,"name":"Gate"}]},
      {"groupid":2,"name":"Shared","haveuser":true,"user":"guard","pwd":"pw","canmodify":false,
       "cameralist":[]}]})");
  }

  // Opens the group manager from the side panel; what runs inside it is
  // given per dialog.
  void OpenGroupManager(const std::function<void(TfrmGroup&)>& inManager,
                        const std::function<void(TfrmAddGroup&)>& inAddGroup = {}) {
    execModal = [&](QDialog* d) {
      d->show();
      if (auto* manager = dynamic_cast<TfrmGroup*>(d)) inManager(*manager);
      if (auto* add = dynamic_cast<TfrmAddGroup*>(d); add && inAddGroup) inAddGroup(*add);
      d->hide();
      return 0;
    };
    Panel().btnGroupManager->click();
    execModal = nullptr;
  }
};

TEST_F(Texts, EachWindowTakesOnlyItsOwnSection) {
  // The main window's section names controls that the side panel also has;
  // only the main window's own menu item takes its text from it.
  WriteLanguage(
      "[frmMain]\nbtnLogin=main login\nbtnZoomIn=main zoom\ntbitemPTZ=main tab\nmiFullscreen=Whole screen\n"
      "[frmUI]\nbtnCancel=Panel cancel\n");
  Make();
  TfrmUI& p = Panel();
  EXPECT_EQ(p.btnLogin->text().toStdString(), "登录");
  EXPECT_EQ(p.btnZoomIn->text().toStdString(), "放大");
  QTabWidget* functions = p.findChild<QTabWidget*>("tbcFunc");
  ASSERT_NE(functions, nullptr);
  EXPECT_EQ(functions->tabText(0).toStdString(), "云台控制");
  EXPECT_EQ(p.btnCancel->text().toStdString(), "Panel cancel");
  EXPECT_EQ(window->miFullscreen()->text().toStdString(), "Whole screen");
}

TEST_F(Texts, TheGroupManagerCountsChannelsAsTheTreesDo) {
  Load();
  std::vector<std::string> shown;
  OpenGroupManager([&](TfrmGroup& m) {
    m.tvGroup->setCurrentItem(m.mvRootItem->child(0));
    ASSERT_EQ(m.grdDevices->rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
      const std::string name = m.grdDevices->item(r, 1)->text().toStdString();
      const std::string id = m.grdDevices->item(r, 2)->text().toStdString();
      const std::string channel = m.grdDevices->item(r, 3)->text().toStdString();
      shown.push_back(name + " " + channel);
      // The number shown is the one under which the account lists the camera.
      TZRCamera* cam = window->GetCamera(id, std::stoi(channel));
      ASSERT_NE(cam, nullptr) << name << " " << channel;
      EXPECT_EQ(cam->Caption, name);
    }
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"Yard 2", "Hall 1", "Gate 1"}));
}

TEST_F(Texts, TheSubAccountButtonFollowsItsCheckBox) {
  struct Case {
    const char* language;            // language.dat, or null for none
    int group;                       // row under the root: 0 without a sub-account, 1 with one
    std::vector<std::string> texts;  // as shown, then after each click on the check box
  };
  const Case cases[] = {
      {nullptr, 0, {"添加子账户", "确认添加", "添加子账户"}},
      {nullptr, 1, {"同步信息", "更新信息", "同步信息"}},
      {"[const]\nADDUSER=Add user\nUPDATEUSER=Update user\n", 0, {"Add user", "Add user"}},
      {"[const]\nADDUSER=Add user\nUPDATEUSER=Update user\n", 1, {"Update user", "Update user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language ? c.language : "no language file") + " group " + std::to_string(c.group));
    std::filesystem::remove(folder.path() / "language.dat");
    if (c.language) WriteLanguage(c.language);
    Load();
    std::vector<std::string> texts;
    OpenGroupManager([&](TfrmGroup& m) {
      m.tvGroup->setCurrentItem(m.mvRootItem->child(c.group));
      texts.push_back(m.btnUpdate->text().toStdString());
      for (size_t i = 1; i < c.texts.size(); ++i) {
        m.chkHaveuser->click();
        texts.push_back(m.btnUpdate->text().toStdString());
      }
    });
    EXPECT_EQ(texts, c.texts);
    window.reset();
  }
}

TEST_F(Texts, TheGroupDialogIsTitledForAddingOrEditing) {
  struct Case {
    const char* language;
    const char* adding;
    const char* editing;
  };
  const Case cases[] = {
      {nullptr, "添加视频分组", "编辑视频分组"},
      {"[frmAddGroup]\nfrmAddGroup=New group\n[const]\nAddGroupTitleEdit=Change group\n", "New group", "Change group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "no language file");
    std::filesystem::remove(folder.path() / "language.dat");
    if (c.language) WriteLanguage(c.language);
    Load();
    std::vector<std::string> titles;
    OpenGroupManager(
        [&](TfrmGroup& m) {
          // Edit, add, then edit again: each showing has its own title.
          m.tvGroup->setCurrentItem(m.mvRootItem->child(0));
          m.btnEditGroup->click();
          m.btnAddGroup->click();
          m.btnEditGroup->click();
        },
        [&](TfrmAddGroup& d) { titles.push_back(d.windowTitle().toStdString()); });
    EXPECT_EQ(titles, (std::vector<std::string>{c.editing, c.adding, c.editing}));
    window.reset();
  }
}

}  // namespace
}  // namespace tessel::testing
