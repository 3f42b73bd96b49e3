/*
 * Checks the language file against real Qt widgets and small language.dat files written to
 * temporary folders. The window tests build a form with MakeForm, take its texts as a map with
 * TextsOf, apply the file and compare the whole map, so a text changed by mistake shows up as well
 * as one that was missed. The message tests look up keys with a default text, and one test follows
 * edits to the file through the process-wide functions. The placeholder test works on strings
 * alone.
 */
#include "languagefile.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBox>
#include <QToolButton>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inifile.h"
#include "temp_folder.h"

using tessel::LanguageFile;
using tessel::testing::TempFolder;
using tessel::testing::WriteText;

namespace {

// Widgets need a QApplication, and a process can have only one, so it is made once and kept until
// the process ends. QApplication keeps references to argc and argv, which is why they are static.
// The "offscreen" platform lets the tests run without a display, unless the environment names
// another one.
class Language : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessel_language_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
};

// A small window with one control of every kind the language file can set,
// plus one it cannot (a plain text editor).
std::unique_ptr<QWidget> MakeForm(const QString& formName) {
  auto form = std::make_unique<QWidget>();
  form->setObjectName(formName);
  form->setWindowTitle("设计标题");
  auto named = [](QObject* o, const char* name) { o->setObjectName(name); };
  named(new QLabel("标题", form.get()), "lblTitle");
  named(new QPushButton("登录", form.get()), "btnLogin");
  named(new QCheckBox("自动登录", form.get()), "chkAutoLogin");
  named(new QRadioButton("按天", form.get()), "rbDay");
  auto* tool = new QToolButton(form.get());
  tool->setText("刷新");
  named(tool, "sbRefresh");
  auto* group = new QGroupBox("用户登录", form.get());
  named(group, "grpLogin");
  // The label sits inside the group box, so its text changes only if the walk goes deeper than the
  // form's direct children.
  named(new QLabel("用户名", group), "lblUser");
  auto* combo = new QComboBox(form.get());
  combo->addItems({"a", "b", "c"});
  named(combo, "cbMode");
  auto* edit = new QLineEdit(form.get());
  edit->setPlaceholderText("搜索");
  named(edit, "edtSearch");
  // The tab widget and the tool box below get no object name, only their pages do. Their texts can
  // change only if containers are handled before unnamed objects are passed over.
  auto* tabs = new QTabWidget(form.get());
  auto* devices = new QWidget;
  named(devices, "tbItemDevices");
  auto* groups = new QWidget;
  named(groups, "tbItemGroups");
  tabs->addTab(devices, "设备");
  tabs->addTab(groups, "分组");
  auto* box = new QToolBox(form.get());
  auto* details = new QWidget;
  named(details, "expDetails");
  box->addItem(details, "详情");
  auto* menu = new QMenu("选项", form.get());
  named(menu, "mnuOptions");
  // The action must be a child of the form to be found by the walk: adding it to the menu does not
  // change its parent.
  auto* action = new QAction("高清", form.get());
  named(action, "miFullHD");
  menu->addAction(action);
  auto* grid = new QTableWidget(0, 2, form.get());
  grid->setHorizontalHeaderLabels({"名称", "时间"});
  // The names are in column order. They are the keys for the headers, which have no object names
  // of their own.
  grid->setProperty(tessel::kColumnNamesProperty, QStringList{"colName", "colTime"});
  named(grid, "grdFaces");
  auto* chart = new QChartView(form.get());
  chart->chart()->setTitle("人数");
  named(chart, "chtCount");
  named(new QPlainTextEdit("笔记", form.get()), "memNotes");
  return form;
}

using Texts = std::map<std::string, std::string>;

// Works only on a form from MakeForm, since the controls it looks up are used without a null
// check. The tab widget and the tool box are found by type because they have no name. The number
// of combo items is an entry of its own, so an added item shows up too.
Texts TextsOf(QWidget* form) {
  auto s = [](const QString& q) { return q.toStdString(); };
  auto find = [form](const char* name) { return form->findChild<QObject*>(name); };
  auto* combo = qobject_cast<QComboBox*>(find("cbMode"));
  auto* tabs = form->findChild<QTabWidget*>();
  auto* box = form->findChild<QToolBox*>();
  auto* grid = qobject_cast<QTableWidget*>(find("grdFaces"));
  return {
      {"title", s(form->windowTitle())},
      {"lblTitle", s(qobject_cast<QLabel*>(find("lblTitle"))->text())},
      {"btnLogin", s(qobject_cast<QAbstractButton*>(find("btnLogin"))->text())},
      {"chkAutoLogin", s(qobject_cast<QAbstractButton*>(find("chkAutoLogin"))->text())},
      {"rbDay", s(qobject_cast<QAbstractButton*>(find("rbDay"))->text())},
      {"sbRefresh", s(qobject_cast<QAbstractButton*>(find("sbRefresh"))->text())},
      {"grpLogin", s(qobject_cast<QGroupBox*>(find("grpLogin"))->title())},
      {"lblUser", s(qobject_cast<QLabel*>(find("lblUser"))->text())},
      {"cbMode", s(combo->itemText(0) + "|" + combo->itemText(1) + "|" + combo->itemText(2))},
      {"cbModeCount", std::to_string(combo->count())},
      {"edtSearch", s(qobject_cast<QLineEdit*>(find("edtSearch"))->placeholderText())},
      {"tbItemDevices", s(tabs->tabText(0))},
      {"tbItemGroups", s(tabs->tabText(1))},
      {"expDetails", s(box->itemText(0))},
      {"mnuOptions", s(qobject_cast<QMenu*>(find("mnuOptions"))->title())},
      {"miFullHD", s(qobject_cast<QAction*>(find("miFullHD"))->text())},
      {"colName", s(grid->horizontalHeaderItem(0)->text())},
      {"colTime", s(grid->horizontalHeaderItem(1)->text())},
      {"chtCount", s(qobject_cast<QChartView*>(find("chtCount"))->chart()->title())},
      {"memNotes", s(qobject_cast<QPlainTextEdit*>(find("memNotes"))->toPlainText())},
  };
}

// Three entries go beyond plain replacement. The combo count of 5 and the fourth item exceed the
// three items of the form, so "D" must not appear. There is no key for colName, so that header
// keeps its text. memNotes has a key, but a plain text editor is not a kind the file can set.
const std::string kEveryKind =
    "[frmTest]\n"
    "frmTest=Test Window\n"
    "lblTitle=Title\n"
    "btnLogin=Sign in\n"
    "chkAutoLogin=Auto sign-in\n"
    "rbDay=By day\n"
    "sbRefresh=Refresh\n"
    "grpLogin=User sign-in\n"
    "lblUser=User\n"
    "cbMode_count=5\n"
    "cbMode_item0=A\n"
    "cbMode_item1=B\n"
    "cbMode_item2=C\n"
    "cbMode_item3=D\n"
    "edtSearch=Search\n"
    "tbItemDevices=Devices\n"
    "tbItemGroups=Groups\n"
    "expDetails=Details\n"
    "mnuOptions=Options\n"
    "miFullHD=Full HD\n"
    "colTime=Time\n"
    "chtCount=People\n"
    "memNotes=Notes\n";

// An empty changes map means that the window must come out exactly as designed.
struct FormCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no language.dat
  QString formName;
  Texts changes;  // differences from the designed texts
};

TEST_F(Language, LoadLanguageSetsTheTextsOfAWindow) {
  // In the combo cases the form has the items a, b and c. The count "lots" is not a number, so the
  // item count 3 is used and item 2 becomes "C". The count -1 lets no item through, so "A" is not
  // applied. In the case without a section for the window, the same key in other sections must
  // have no effect.
  const std::vector<FormCase> cases = {
      {"no file", std::nullopt, "frmTest", {}},
      {"no section for the window", "[frmOther]\nlblTitle=X\n[const]\nlblTitle=Y\n", "frmTest", {}},
      {"every kind of control",
       kEveryKind,
       "frmTest",
       {{"title", "Test Window"},
        {"lblTitle", "Title"},
        {"btnLogin", "Sign in"},
        {"chkAutoLogin", "Auto sign-in"},
        {"rbDay", "By day"},
        {"sbRefresh", "Refresh"},
        {"grpLogin", "User sign-in"},
        {"lblUser", "User"},
        {"cbMode", "A|B|C"},
        {"edtSearch", "Search"},
        {"tbItemDevices", "Devices"},
        {"tbItemGroups", "Groups"},
        {"expDetails", "Details"},
        {"mnuOptions", "Options"},
        {"miFullHD", "Full HD"},
        {"colTime", "Time"},
        {"chtCount", "People"}}},
      {"combo count below the items",
       "[frmTest]\ncbMode_count=2\ncbMode_item0=A\n"
       "cbMode_item1=B\ncbMode_item2=C\n",
       "frmTest",
       {{"cbMode", "A|B|c"}}},
      {"combo count not a number", "[frmTest]\ncbMode_count=lots\ncbMode_item2=C\n", "frmTest", {{"cbMode", "a|b|C"}}},
      {"combo count negative", "[frmTest]\ncbMode_count=-1\ncbMode_item0=A\n", "frmTest", {}},
      {"names ignore case; BOM and CRLF", "\xEF\xBB\xBF[FRMTEST]\r\nLBLTITLE=T\r\n", "frmTest", {{"lblTitle", "T"}}},
      {"main window keeps its title", "[frmMain]\nfrmMain=X\nlblTitle=Y\n", "frmMain", {{"lblTitle", "Y"}}},
      {"side panel keeps its title", "[frmUI]\nfrmUI=X\n", "frmUI", {}},
      {"pop-up window takes its title",
       "[frmPopupVideo]\nfrmPopupVideo=Video\n",
       "frmPopupVideo",
       {{"title", "Video"}}},
  };
  for (const auto& c : cases) {
    // Each case has a TempFolder of its own, so a case without a file does not see the one written
    // for the case before.
    TempFolder dir;
    if (c.file) WriteText(dir / "language.dat", *c.file);
    auto form = MakeForm(c.formName);
    // The expected texts are read from the form itself before the file is applied, and then only
    // the listed changes are laid over them.
    Texts expected = TextsOf(form.get());
    for (const auto& [k, v] : c.changes) expected[k] = v;
    LanguageFile(dir.path()).LoadLanguage(form.get());
    EXPECT_EQ(TextsOf(form.get()), expected) << c.name;
  }
}

// One look-up in the "const" section; file is empty when there is to be no language.dat.
struct ConstCase {
  const char* name;
  std::optional<std::string> file;
  const char* key;
  const char* expected;  // with the default "默认"
};

TEST_F(Language, GetLangConstFallsBackToTheBuiltInText) {
  // A key with nothing after the equals sign counts as found and gives an empty text, not the
  // default. The placeholder case shows that the look-up returns "%s" and a lone "%" untouched,
  // leaving them to FillPlaceholders.
  const std::vector<ConstCase> cases = {
      {"no file", std::nullopt, "NOWINDOW", "默认"},
      {"no const section", "[frmUI]\nNOWINDOW=x\n", "NOWINDOW", "默认"},
      {"no such key", "[const]\nTITLE=x\n", "NOWINDOW", "默认"},
      {"key found", "[const]\nNOWINDOW=No free window\n", "NOWINDOW", "No free window"},
      {"key ignores case", "[Const]\nAddDevTitle=Add\n", "ADDDEVTITLE", "Add"},
      {"empty text is a text", "[const]\nTITLE=\n", "TITLE", ""},
      {"placeholders kept for the caller", "[const]\nGRAYFACE=%s seen, 100%\n", "GRAYFACE", "%s seen, 100%"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.file) WriteText(dir / "language.dat", *c.file);
    EXPECT_EQ(LanguageFile(dir.path()).GetLangConst(c.key, "默认").toStdString(), c.expected) << c.name;
  }
}

TEST_F(Language, EditsTakeEffectWithTheNextLookup) {
  TempFolder dir;
  // The folder is state of the whole process, so it is set back at the end of the test; otherwise
  // later look-ups in the same run would use this folder.
  tessel::SetLanguageFolder(dir.path());
  EXPECT_EQ(tessel::GetLangConst("CONNECTFAIL", "链接失败"), QString("链接失败"));
  WriteText(dir / "language.dat", "[const]\nCONNECTFAIL=Connection failed\n");
  EXPECT_EQ(tessel::GetLangConst("CONNECTFAIL", "链接失败"), QString("Connection failed"));
  WriteText(dir / "language.dat", "[const]\nCONNECTFAIL=Verbindung fehlgeschlagen\n");
  EXPECT_EQ(tessel::GetLangConstUtf8("CONNECTFAIL", "链接失败"), "Verbindung fehlgeschlagen");
  // With the file gone the built-in text must come back, which shows that no earlier text is
  // remembered.
  std::filesystem::remove(dir / "language.dat");
  EXPECT_EQ(tessel::GetLangConstUtf8("CONNECTFAIL", "链接失败"), "链接失败");

  WriteText(dir / "language.dat", "[frmTest]\nbtnLogin=Go\n");
  auto form = MakeForm("frmTest");
  tessel::LoadLanguage(form.get());
  EXPECT_EQ(TextsOf(form.get())["btnLogin"], "Go");
  // An empty path removes the override, and the file is again expected in the program's folder.
  tessel::SetLanguageFolder({});
  EXPECT_EQ(tessel::ProgramLanguage().File(), tessel::ini::ProgramFolder() / "language.dat");
}

// A plain TEST without the fixture, as strings need no QApplication.
TEST(FillPlaceholders, ReplacesOnlyTheNamedPlaceholders) {
  struct Case {
    QString text;
    std::vector<std::pair<QString, QString>> values;
    QString expected;
  };
  // "%%" is not shortened to "%", because the text is no printf format. Two pairs with the same
  // placeholder fill its occurrences in order, and an occurrence without a pair left stays as it
  // is. In the case with the value "%d%s", the 5 must go to the "%d" of the text and not to the
  // one inside the value.
  const std::vector<Case> cases = {
      {"识别到%s出现", {{"%s", "张三"}}, "识别到张三出现"},
      {"视频分组最多可以选择%d只摄像机", {{"%d", "36"}}, "视频分组最多可以选择36只摄像机"},
      {"100%% done %s %n %x", {{"%s", "now"}}, "100%% done now %n %x"},
      {"%s and %s", {{"%s", "a"}}, "a and %s"},
      {"%s/%s", {{"%s", "a"}, {"%s", "b"}}, "a/b"},
      {"%s %d", {{"%s", "%d%s"}, {"%d", "5"}}, "%d%s 5"},
      {"no placeholder", {{"%s", "x"}}, "no placeholder"},
      {"", {{"%s", "x"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessel::FillPlaceholders(c.text, c.values), c.expected) << c.text.toStdString();
  }
}

}  // namespace
