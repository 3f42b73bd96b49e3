// The add and edit device dialog and the face labelling dialog: what each
// refuses (with which text) and what it asks the cloud or the worker for.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include "dialogs_fixture.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitAddDevice.h"
#include "unitfacesetup.h"

namespace tessel {
namespace {

using test::CameraSet;
using test::Messages;
using test::ScriptedWorkers;

// ---- add and edit device

struct CloudCall {
  // What id holds depends on cmd: the typed identifier for ADDDEV, the device number as decimal
  // text for MODIDEV, the camera number for MODIFYCAMERA. Renaming a channel carries no password,
  // so pwd stays empty there.
  std::string cmd, id, desc, pwd;
  // Compares the fields one by one, which lets EXPECT_EQ compare whole vectors of calls.
  bool operator==(const CloudCall&) const = default;
};

// The hooks capture this and read the members when called, so a test may change signedIn,
// updateOsd or selected after construction, but the rig must not be moved. dlg is declared last so
// that it is destroyed first, while everything its hooks refer to still exists.
struct AddDeviceRig {
  Messages msgs;
  ScriptedWorkers workers;
  std::vector<CloudCall> sent;
  std::set<std::string> existing{"A1"};
  bool signedIn = true;
  bool updateOsd = false;
  TZRCamera* selected = nullptr;
  std::unique_ptr<TfrmAddDevice> dlg;

  AddDeviceRig() {
    TAddDeviceHooks h;
    h.HasDevice = [this](const std::string& id) { return existing.count(id) > 0; };
    // Returning false stands for a request that was not taken, and nothing is recorded then. The
    // add flag alone tells a new device from a changed one.
    h.AddDevice = [this](const std::string& id, const std::string& d, const std::string& p, bool add, uint64_t) {
      if (!signedIn) return false;
      sent.push_back({add ? "ADDDEV" : "MODIDEV", id, d, p});
      return true;
    };
    h.ModifyCamera = [this](int64_t cam, const std::string& d, uint64_t) {
      if (!signedIn) return false;
      sent.push_back({"MODIFYCAMERA", std::to_string(cam), d, ""});
      return true;
    };
    h.UpdateOSD = [this] { return updateOsd; };
    h.SelectedCamera = [this] { return selected; };
    h.Ui = msgs.Ui();
    h.Workers = workers.Ops();
    dlg = std::make_unique<TfrmAddDevice>(std::move(h));
  }
  // The mode has to be set before show(), because showing prepares the title and fields from it.
  // In add mode that also empties the fields, so tests type their values after this call.
  void ShowForAdd() {
    dlg->mvAdd = true;
    dlg->show();
  }
  // The fields are filled before show() and keep their values in edit mode. The camera number
  // picks the request: 77 renames that channel through ModifyCamera, 0 changes the device itself
  // through AddDevice.
  void ShowForEdit(const std::string& id, uint32_t device, uint32_t camera, const std::string& desc,
                   const std::string& pwd) {
    dlg->mvAdd = false;
    dlg->mvDeviceID = device;
    dlg->mvCameraID = camera;
    dlg->edtID->setText(QString::fromStdString(id));
    dlg->edtDesc->setText(QString::fromStdString(desc));
    dlg->edtPwd->setText(QString::fromStdString(pwd));
    dlg->show();
  }
};

TEST(AddDeviceDialog, ConfirmingChecksTheFieldsAndSendsTheRequest) {
  struct Case {
    const char* name;
    bool add;
    uint32_t deviceId, cameraId;
    std::string id, desc, pwd;
    QString message;                  // empty: none
    std::vector<CloudCall> expected;  // what reaches the cloud client
  };
  // " A1 " is refused only if it is trimmed before HasDevice looks for "A1". The edit cases use
  // the listed "A1" as well and pass, so the duplicate check is for adding only. The number
  // 4000000000 is above the signed 32-bit maximum of 2147483647 and would come out negative if it
  // were narrowed to int.
  const std::vector<Case> cases = {
      {"no identifier", true, 0, 0, "", "Hall", "", QStringLiteral("必须输入设备ID"), {}},
      {"identifier of spaces", true, 0, 0, "   ", "Hall", "", QStringLiteral("必须输入设备ID"), {}},
      {"description of spaces", true, 0, 0, "B2", "  ", "", QStringLiteral("必须输入设备描述"), {}},
      {"listed device, spaces around", true, 0, 0, " A1 ", "Hall", "", QStringLiteral("设备已经存在"), {}},
      {"new device trimmed", true, 0, 0, "  B2 ", " Hall 1 ", " pw ", {}, {{"ADDDEV", "B2", "Hall 1", "pw"}}},
      // Query characters and quotes go to the cloud client as typed: it
      // encodes every value it puts into the query.
      {"query characters", true, 0, 0, "C3", "a&b=c?\"d\"", "p&w=#", {}, {{"ADDDEV", "C3", "a&b=c?\"d\"", "p&w=#"}}},
      {"edit device", false, 4000000000u, 0, "A1", " Door ", "x", {}, {{"MODIDEV", "4000000000", "Door", "x"}}},
      {"edit channel", false, 12, 77, "A1", "Ch 2", "secret", {}, {{"MODIFYCAMERA", "77", "Ch 2", ""}}},
      {"edit, description of spaces", false, 12, 0, "A1", "   ", "x", QStringLiteral("必须输入设备描述"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps messages, requests and the cover of one case out of the next.
    AddDeviceRig rig;
    if (c.add) {
      rig.ShowForAdd();
      rig.dlg->edtID->setText(QString::fromStdString(c.id));
      rig.dlg->edtDesc->setText(QString::fromStdString(c.desc));
      rig.dlg->edtPwd->setText(QString::fromStdString(c.pwd));
    } else {
      rig.ShowForEdit(c.id, c.deviceId, c.cameraId, c.desc, c.pwd);
    }
    rig.dlg->imgAdd->click();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(rig.msgs.shown.empty()) << rig.msgs.Last().toStdString();
    } else {
      // Exactly one message: the first failed check ends the confirmation. The ASSERT also guards
      // the comparison below, and a failure leaves the whole test, not just this case.
      ASSERT_EQ(rig.msgs.shown.size(), 1u);
      EXPECT_EQ(rig.msgs.Last(), c.message);
    }
    EXPECT_EQ(rig.sent, c.expected);
    // The cover goes up exactly when a request went out; a refused input must leave the dialog
    // usable.
    EXPECT_EQ(rig.dlg->CoverShown(), !c.expected.empty());
    EXPECT_TRUE(rig.dlg->isVisible());  // the reply handler closes it, not the dialog
  }
}

TEST(AddDeviceDialog, MessagesComeFromTheLanguageFile) {
  QTemporaryDir dir;
  QFile f(QDir(dir.path()).filePath(QStringLiteral("language.dat")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "[const]\nMUSTINPUTID=Enter the device ID\nAddDevTitle=New device\nAddDevTitleEdit=Edit device\n"
      "[frmAddDevice]\nlblID=Device ID\n");
  // Closing flushes the buffered text, so the dialog finds the complete file.
  f.close();
  // This must come before the rig is built, since the label text is already expected right after
  // construction.
  SetLanguageFolder(dir.path().toStdString());
  {
    AddDeviceRig rig;
    EXPECT_EQ(rig.dlg->lblID->text(), QStringLiteral("Device ID"));
    // The window's title too.
    rig.ShowForEdit("A1", 12, 0, "Dev", "pw");
    EXPECT_EQ(rig.dlg->windowTitle(), QStringLiteral("Edit device"));
    // Hiding first makes the next call a real new showing, which is when the title changes with
    // the mode.
    rig.dlg->hide();
    rig.ShowForAdd();
    EXPECT_EQ(rig.dlg->windowTitle(), QStringLiteral("New device"));
    rig.dlg->imgAdd->click();
    EXPECT_EQ(rig.msgs.Last(), QStringLiteral("Enter the device ID"));
  }
  // The language folder is global and outlives this test, while dir is deleted at its end.
  // Pointing it at a folder that no test here creates brings the built-in texts back for the tests
  // that follow.
  SetLanguageFolder(QDir::temp().filePath(QStringLiteral("tessel-no-language")).toStdString());
}

TEST(AddDeviceDialog, ARequestTheCloudClientDoesNotTakeLeavesNoCover) {
  AddDeviceRig rig;
  // The identifier and description below pass the checks, so the click does reach the hook, which
  // then returns false.
  rig.signedIn = false;
  rig.ShowForAdd();
  rig.dlg->edtID->setText(QStringLiteral("B2"));
  rig.dlg->edtDesc->setText(QStringLiteral("Hall"));
  rig.dlg->imgAdd->click();
  EXPECT_FALSE(rig.dlg->CoverShown());
}

// One dialog goes through three showings: channel edit, device edit, add. Each has to undo what
// the one before left behind, such as the hidden password or the read-only identifier.
TEST(AddDeviceDialog, ShowingSetsUpTheFieldsForAddingOrEditing) {
  AddDeviceRig rig;
  rig.ShowForEdit("A1", 12, 77, "Ch", "pw");
  EXPECT_TRUE(rig.dlg->edtID->isReadOnly());
  // isHidden() looks at the widget's own state, whether or not its window is showing.
  EXPECT_TRUE(rig.dlg->edtPwd->isHidden());
  EXPECT_TRUE(rig.dlg->lblPwd->isHidden());
  EXPECT_EQ(rig.dlg->lblTitle->text(), QStringLiteral("修改设备信息"));
  rig.dlg->hide();
  rig.ShowForEdit("A1", 12, 0, "Dev", "pw");
  EXPECT_FALSE(rig.dlg->edtPwd->isHidden());
  rig.dlg->imgAdd->click();
  ASSERT_TRUE(rig.dlg->CoverShown());
  rig.dlg->hide();  // closed without a reply
  rig.ShowForAdd();
  EXPECT_FALSE(rig.dlg->CoverShown());
  EXPECT_FALSE(rig.dlg->edtID->isReadOnly());
  EXPECT_FALSE(rig.dlg->edtPwd->isHidden());
  EXPECT_TRUE(rig.dlg->edtID->text().isEmpty());
  EXPECT_TRUE(rig.dlg->edtDesc->text().isEmpty());
  EXPECT_TRUE(rig.dlg->edtPwd->text().isEmpty());
  EXPECT_EQ(rig.dlg->lblTitle->text(), QStringLiteral("设备属性"));
  EXPECT_EQ(rig.dlg->windowTitle(), QStringLiteral("设备属性"));
}

TEST(AddDeviceDialog, RenamingWritesTheTitleOnTheCameraWhenTheOptionIsOn) {
  struct Case {
    const char* name;
    bool option, hasWorker, connected;
    std::vector<std::string> worker;
  };
  // The camera gets the text as typed, spaces included, while the cloud gets it trimmed. The
  // string is handed to any worker there is, but SetOSD follows only when that worker is
  // connected.
  const std::vector<Case> cases = {
      {"option off", false, true, true, {}},
      {"no worker", true, false, false, {}},
      {"not connected", true, true, false, {"osd Cam|  New name "}},
      {"connected", true, true, true, {"osd Cam|  New name ", "setosd Cam"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that the camera behind rig.selected outlives the dialog.
    CameraSet cams;
    AddDeviceRig rig;
    rig.selected = cams.Add("A1", 1, "Cam");
    rig.updateOsd = c.option;
    if (c.hasWorker) rig.workers.withWorker.insert(rig.selected);
    if (c.connected) rig.workers.connected.insert(rig.selected);
    TraceCapture trace;
    rig.ShowForEdit("A1", 12, 0, "  New name ", "pw");
    rig.dlg->imgAdd->click();
    EXPECT_EQ(rig.workers.log, c.worker);
    // The firmware version, which the scripted worker gives as V5.1.0, is traced only in the cases
    // where a title is written.
    EXPECT_EQ(trace.Contains("FirmwareVersion=V5.1.0"), !c.worker.empty());
    // The cloud request goes out in all four cases, whatever happens on the worker's side.
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].desc, "New name");
  }
}

// ---- face labelling

struct FaceRig {
  Messages msgs;
  ScriptedWorkers workers;
  CameraSet cams;
  TZRCamera* popupCam = nullptr;
  std::optional<TDialogJson> message;
  std::unique_ptr<TfrmFaceSetup> dlg;

  // Starts with all that saving needs: a camera, its worker and a message with a feature. A test
  // then takes away or replaces one of them, which works after construction because the hooks read
  // the members when called.
  FaceRig() {
    popupCam = cams.Add("F1", 1, "Gate");
    workers.withWorker.insert(popupCam);
    message = TDialogJson::parse(R"({"type":"fd_gray_list","extraParam":{"feature":"QUJD","description":""}})");
    TFaceSetupHooks h;
    h.PopupCamera = [this] { return popupCam; };
    h.SelectedMessage = [this] { return message; };
    h.Ui = msgs.Ui();
    h.Workers = workers.Ops();
    dlg = std::make_unique<TfrmFaceSetup>(std::move(h));
  }
};

TEST(FaceSetupDialog, SavingAsksTheCameraToStoreTheFace) {
  struct Case {
    const char* name;
    QString typed;
    int type;
    int setup;  // 0 normal, 1 no camera, 2 camera without worker, 3 no feature, 4 feature as JSON text
    QString message;
    std::vector<std::string> worker;
  };
  // A missing camera or worker ends the save silently, whereas a missing name or feature is
  // reported. The feature text is passed on unchanged, and the name is trimmed but not escaped.
  const std::vector<Case> cases = {
      {"empty name", "", 0, 0, QStringLiteral("必须输入人脸名称"), {}},
      {"name of spaces", "   ", 0, 0, QStringLiteral("必须输入人脸名称"), {}},
      {"normal", " Li Lei ", 0, 0, {}, {"face Gate|Li Lei|QUJD|Normal"}},
      {"white list", "Han", 1, 0, {}, {"face Gate|Han|QUJD|White"}},
      {"black list, quotes", "a\"b\\c", 2, 0, {}, {"face Gate|a\"b\\c|QUJD|Black"}},
      {"no camera", "Han", 0, 1, {}, {}},
      {"camera without worker", "Han", 0, 2, {}, {}},
      {"message without feature", "Han", 0, 3, QStringLiteral("这条报警没有人脸特征，无法保存人脸标注"), {}},
      {"extra parameters as text", "Han", 0, 4, {}, {"face Gate|Han|WFla|Normal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceRig rig;
    if (c.setup == 1) rig.popupCam = nullptr;
    if (c.setup == 2) rig.workers.withWorker.clear();
    if (c.setup == 3) rig.message = TDialogJson::parse(R"({"type":"fd_gray_list","extraParam":{}})");
    // Here extraParam is a string that itself contains JSON, so it has to be parsed a second time
    // to reach the feature.
    if (c.setup == 4) rig.message = TDialogJson::parse(R"({"extraParam":"{\"feature\":\"WFla\"}"})");
    rig.dlg->show();
    // Name and type are set after show(), which resets both.
    rig.dlg->edtName->setText(c.typed);
    rig.dlg->cbbType->setCurrentIndex(c.type);
    rig.dlg->btnSave->click();
    if (c.message.isEmpty())
      EXPECT_TRUE(rig.msgs.shown.empty());
    else
      EXPECT_EQ(rig.msgs.Last(), c.message);
    EXPECT_EQ(rig.workers.log, c.worker);
    EXPECT_EQ(rig.dlg->CoverShown(), !c.worker.empty());
  }
}

TEST(FaceSetupDialog, ShowingAgainStartsWithAnEmptyNameAndTheFirstType) {
  FaceRig rig;
  EXPECT_EQ(rig.dlg->cbbType->count(), 3);
  EXPECT_EQ(rig.dlg->cbbType->itemText(2), QStringLiteral("黑名单"));
  rig.dlg->show();
  rig.dlg->edtName->setText(QStringLiteral("Han"));
  rig.dlg->cbbType->setCurrentIndex(2);
  rig.dlg->btnSave->click();
  ASSERT_TRUE(rig.dlg->CoverShown());
  rig.dlg->hide();  // closed without a result
  rig.dlg->show();
  EXPECT_TRUE(rig.dlg->edtName->text().isEmpty());
  EXPECT_EQ(rig.dlg->cbbType->currentIndex(), 0);
  EXPECT_FALSE(rig.dlg->CoverShown());
}

TEST(FaceSetupDialog, ListTypesByIndex) {
  EXPECT_EQ(FaceListType(0), "Normal");
  EXPECT_EQ(FaceListType(1), "White");
  EXPECT_EQ(FaceListType(2), "Black");
  // An index outside 0 to 2 gives an empty text; -1 is what a combo box reports when nothing is
  // chosen.
  EXPECT_EQ(FaceListType(3), "");
  EXPECT_EQ(FaceListType(-1), "");
}

}  // namespace
}  // namespace tessel
