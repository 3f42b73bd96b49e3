// The cloud reply handler: each command word and status leads to the next
// step of the loading chain or to its message box.
#include <QComboBox>
#include <QStringListModel>
#include <QCompleter>
#include <QGroupBox>
#include <QLineEdit>
#include <QToolButton>
#include <QLabel>
#include <QTreeWidget>

#include <fstream>

#include "panel_fixture.h"

namespace tessel::testing {
namespace {

// The tests share one pattern: they hand a canned cloud reply to the handler, or call a step
// directly, and then check the message boxes, the messages caught in trap.posted and the panel's
// widgets. No cloud service runs here.
class Dispatch : public PanelFixture {};

TEST_F(Dispatch, FailuresShowTheirMessageAndGiveTheSignInBoxBack) {
  // The expected message depends on the body as well as the status: a usable error_description
  // replaces the default text, except for a LOGIN with status 500. An empty body, text that is not
  // JSON and JSON that is no object, such as [1,2], get the default.
  struct Case {
    const char* command;
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"LOGIN", 500, "", "用户名或密码错误"},
      {"LOGIN", 401, "", "链接失败"},
      {"LOGIN", 0, "", "链接失败"},
      // A wrong user or password is told in the interface's language; other
      // failures in the service's words when it gives them.
      {"LOGIN", 500, R"({"error_description":"wrong user or password"})", "用户名或密码错误"},
      {"LOGIN", 401, R"({"error_description":"account locked"})", "account locked"},
      {"GETDEVLISTV4", 502, "not json", "链接失败"},
      {"ADDGROUP", 400, "", "添加分组失败"},
      {"DELGROUP", 400, "", "删除分组失败"},
      {"DELDEV", 400, "", "删除设备失败"},
      {"DELDEV", 400, R"({"error_description":"busy"})", "busy"},
      {"ADDDEV", 400, "", "添加设备失败"},
      {"MODIFYCAMERA", 400, "", "修改摄像机失败"},
      // The device dialog waits for an edit and for an added device's cameras too.
      {"MODIDEV", 400, "", "链接失败"},
      {"GETCAMERAINFO", 404, "", "链接失败"},
      {"SETPRIVATEDATA", 400, "", "更新视频分组失败!"},
      {"GETDEVSTATUS", 404, "[1,2]", "链接失败"},
  };
  Make();
  auto& p = Panel();
  int overlaysHidden = 0;
  // Only calls with close == false are counted, so a handler that closed the dialog on a failure
  // would leave the total below 4.
  window->Dialogs.deviceRequestEnded = [&](uint64_t, bool close) { overlaysHidden += close ? 0 : 1; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.status));
    messages.clear();
    trap.posted.clear();
    // The waiting state is set up again before each reply: box disabled, indicator running, device
    // cover on. Without this the checks below would pass even if the handler reset nothing.
    p.grpLogin->setEnabled(false);
    p.AniIndicator1->show();
    p.SetDevLoading(true);
    Reply(c.command, c.status, c.body);
    // Comparing with a whole one-element list also catches a second box for the same failure.
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(p.grpLogin->isEnabled());
    EXPECT_TRUE(p.AniIndicator1->isHidden());
    EXPECT_TRUE(trap.posted.empty());
    if (std::string(c.command) == "DELDEV") {
      EXPECT_TRUE(p.rectdevLoading->isHidden());
    }
  }
  EXPECT_EQ(overlaysHidden, 4);  // ADDDEV, MODIFYCAMERA, MODIDEV and GETCAMERAINFO
}

TEST_F(Dispatch, SuccessfulRepliesStartTheNextStep) {
  // posted is the window message that starts the next step, and wParam is what it carries, which
  // is nonzero only for an added device's id. The id 4294967295 fills 32 unsigned bits and has to
  // arrive unchanged from a JSON string, while -1 is refused with a message.
  struct Case {
    const char* command;
    const char* body;
    int posted;  // 0: nothing
    qintptr wParam;
    const char* message;  // null: none
  };
  const Case cases[] = {
      {"LOGIN", "{}", WM_GETDEVLIST, 0, nullptr},
      {"BINDALARM", R"({"result":0})", WM_GETDEVSTATUS, 0, nullptr},
      {"GETDEVSTATUS", R"({"ack":"309"})", WM_DATALOADCOMPLETED, 0, nullptr},
      {"GETDEVSTATUS", R"({"ack":309})", WM_DATALOADCOMPLETED, 0, nullptr},
      {"GETDEVSTATUS", R"({"ack":"200","data":[]})", WM_DATALOADCOMPLETED, 0, nullptr},
      // A status reply that tells nothing: the wall comes up all the same.
      {"GETDEVSTATUS", R"({"ack":"500"})", WM_DATALOADCOMPLETED, 0, nullptr},
      {"GETDEVSTATUS", R"({"data":[]})", WM_DATALOADCOMPLETED, 0, nullptr},
      {"ADDDEV", R"({"device_id":77})", WM_GETCAMERAINFO, 77, nullptr},
      {"ADDDEV", R"({"device_id":"4294967295"})", WM_GETCAMERAINFO, static_cast<qintptr>(4294967295u), nullptr},
      {"ADDDEV", R"({"device_id":-1})", 0, 0, "添加设备失败"},
      {"ADDDEV", "{}", 0, 0, "添加设备失败"},
      {"GETDEVLISTV4", R"({"list":[]})", 0, 0, "链接失败"},
      {"GETDEVLISTV4", R"({"data":{"list":[]}})", WM_BINDALARM, 0, nullptr},
      {"NOSUCHCOMMAND", "{}", 0, 0, nullptr},
  };
  // A new window per row keeps one reply's device list or status from affecting the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    Make();
    int alarmConnects = 0;
    window->OnConnectAlarm = [&] { ++alarmConnects; };
    messages.clear();
    Reply(c.command, 200, c.body);
    Process();
    if (c.posted) {
      // The device list and the status pass end on threads of their own.
      ASSERT_TRUE(WaitFor([&] { return !trap.posted.empty(); }));
      // Waiting for the loaders and then processing events once more lets a late second message
      // arrive, so the size check proves that exactly one step was started.
      window->Model().WaitLoaders();
      Process();
      ASSERT_EQ(trap.posted.size(), 1u);
      EXPECT_EQ(trap.posted[0].msg, c.posted);
      EXPECT_EQ(trap.posted[0].wParam, c.wParam);
    } else {
      EXPECT_TRUE(trap.posted.empty());
    }
    EXPECT_EQ(messages.empty(), c.message == nullptr);
    // The check above does not stop the test when it fails, so this guard keeps messages[0] from
    // reading an empty list.
    if (c.message && !messages.empty()) {
      EXPECT_EQ(messages[0], c.message);
    }
    EXPECT_EQ(alarmConnects, std::string(c.command) == "BINDALARM" ? 1 : 0);
    // Only the row whose ack is "200" matches. Its progress box has to show the device status
    // step.
    if (std::string(c.command) == "GETDEVSTATUS" && std::string(c.body).find("\"200\"") != std::string::npos) {
      EXPECT_EQ(Panel().grpProgress->title().toStdString(), "正在更新设备状态");
    }
    window.reset();
    trap.posted.clear();
  }
}

TEST_F(Dispatch, SignInStoresTheUserAndAppliesTheLayoutSettings) {
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // Make runs.
  std::ofstream(folder.path() / "option.ini") << "[option]\ndefaultmode=2\nmaxscreen=4\n";
  Make();
  auto& p = Panel();
  p.edtUser->setEditText("dora");
  p.edtPwd->setText("pw");
  Reply("LOGIN", 200, "{}");
  EXPECT_EQ(window->Mode(), 2);
  EXPECT_EQ(window->MaxScreen(), 4);
  EXPECT_TRUE(p.btnScreen[2]->isChecked());
  EXPECT_TRUE(p.btnScreen[5]->isHidden());
  // A second OptionSettings reads the values back, so they must have been stored at sign-in and
  // not just kept in the edit boxes.
  const StartSettings s = OptionSettings(Config().settings).ReadAtStart();
  EXPECT_EQ(s.lastUser, "dora");
  EXPECT_EQ(s.lastPassword, "pw");
}

TEST_F(Dispatch, StatusStepAsksTheCloudOnlyFromThePreConnectLimitOn) {
  for (const int limit : {4, 3}) {
    SCOPED_TRACE(limit);
    std::ofstream(folder.path() / "option.ini") << "[option]\npreconnectmax=" << limit << "\n";
    Make();
    Reply("GETDEVLISTV4", 200,
          R"({"data":{"list":[{"orielid":"A","nickname":"a","channel_count":3,
              "cameralist":[{"camera_id":1},{"camera_id":2},{"camera_id":3}]}]}})");
    // WM_BINDALARM shows that the list is loaded and its three channels can be counted. It is then
    // cleared and the status step is called directly, which skips the alarm binding.
    ASSERT_TRUE(WaitFor([&] { return WasPosted(WM_BINDALARM); }));
    trap.posted.clear();
    window->WMGetDevStatus();
    Process();
    // Three channels: below a limit of 4 each has its own worker and the
    // wall is shown at once; at 3 the status service is asked instead.
    EXPECT_EQ(WasPosted(WM_DATALOADCOMPLETED), limit == 4);
    window.reset();
    trap.posted.clear();
  }
}

TEST_F(Dispatch, AccountFolderFromTheAccessToken) {
  // The folder is the last eight characters of the token, less a dash at their start.
  // "xyz-1234567" ends in "-1234567" and gives "1234567", while the dash at the end of "abcdefgh-"
  // stays. Shorter tokens are used whole apart from such a dash, and an empty one gives an empty
  // folder.
  const std::pair<const char*, const char*> cases[] = {
      {"0123456789abcdef", "89abcdef"},
      {"xyz-1234567", "1234567"},
      {"abcdefgh-", "bcdefgh-"},
      {"short", "short"},
      {"", ""},
      {"-abc", "abc"},
  };
  for (const auto& [token, folder] : cases) EXPECT_EQ(PrivateDataFolder(token), folder) << token;
}

TEST_F(Dispatch, GroupFileDownloadFallsBackToTheCloudGroupsOnFailureOnly) {
  Make();
  // The data starts without a grouplist, so finding one later shows that a file was taken over.
  window->PrivateData() = TJson{{"kept", 1}};
  struct Case {
    int code;
    std::string content;
    bool fallback;
    bool replaced;
  };
  // A file nested 50,000 levels deep would overflow the stack when the group
  // file is written back; it is refused like text that does not parse.
  std::string deep;
  // Each turn opens an object and an array, and the next loop closes both. The text is therefore
  // valid JSON, and only its depth can be the reason to refuse it.
  for (int i = 0; i < 50000; ++i) deep += R"({"grouplist":[)";
  for (int i = 0; i < 50000; ++i) deep += "]}";
  const Case cases[] = {{1, "", true, false},
                        {0, "{not json", false, false},
                        {0, "[1,2]", false, false},
                        {0, deep, false, false},
                        {0, R"({"grouplist":[{"groupid":5,"name":"Hall","cameralist":[]}]})", false, true}};
  // The order of the rows matters: nothing is reset between them, so the one good file has to come
  // last, or its grouplist and group row would fail the checks of the rows after it.
  for (const auto& c : cases) {
    // The cut keeps the huge nested text out of a failure report.
    SCOPED_TRACE(c.content.substr(0, 40));
    trap.posted.clear();
    window->OnGroupFileDownloaded(c.code, c.content);
    Process();
    EXPECT_EQ(WasPosted(WM_GETGROUPLIST), c.fallback);
    EXPECT_EQ(window->PrivateData().contains("grouplist"), c.replaced);
    // The group tree is built from the file that parsed.
    EXPECT_EQ(window->DevGroupList().size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(Panel().mvGroupRootItem->childCount(), c.replaced ? 1 : 0);
  }
  // The upload writes the group file under the account's folder.
  window->PrivateDataFile() = "k3y";
  window->WMSetPrivateData();
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers.back().key, "tessel/k3y/group3.json");
  EXPECT_FALSE(transfers.back().download);
  // Both sides are compared as parsed JSON, so spacing in the upload does not matter. The data is
  // what the last row above left behind.
  EXPECT_EQ(TJson::parse(transfers.back().content), window->PrivateData());
}

TEST_F(Dispatch, AddedDeviceBringsOneRowPerChannel) {
  Make();
  auto& p = Panel();
  std::string id = "D9";
  // id is captured by reference, so assigning it further down changes the device that the next
  // GETCAMERAINFO reply adds.
  window->Dialogs.deviceRequest = [&](uint64_t) { return TDeviceRequest{true, id, "Hall", "pw", 99u, 0u}; };
  Reply("GETCAMERAINFO", 200,
        R"({"list":[{"camera_id":1,"name":"East"},{"camera_id":2,"name":"West"},{"camera_id":3,"name":"North"}]})");
  ASSERT_EQ(p.mvRootItem->childCount(), 1);
  QTreeWidgetItem* nvr = p.mvRootItem->child(0);
  EXPECT_EQ(p.Row(nvr)->Style().toStdString(), "nvritem");
  EXPECT_EQ(p.Row(nvr)->Text("name").toStdString(), "Hall");
  ASSERT_EQ(nvr->childCount(), 3);
  EXPECT_EQ(p.Row(nvr->child(2))->Text("name").toStdString(), "North");
  ASSERT_EQ(window->IDList().size(), 3u);
  for (const auto& e : window->IDList()) EXPECT_EQ(e.key, "D9");
  // Channels are looked up from 1, in the order of the reply's list. The device id 99 comes from
  // the dialog's request, as the reply holds only camera ids.
  EXPECT_EQ(window->GetCamera("D9", 2)->CameraID, 2u);
  EXPECT_EQ(window->GetCamera("D9", 2)->Device_ID, 99u);
  // Takes the part after the last space, so a title such as "Home (0/3)" gives "(0/3)" whatever
  // the root is called.
  auto rootCount = [&] {
    const QString text = p.mvRootItem->text(0);
    return text.mid(text.lastIndexOf(' ')).trimmed().toStdString();
  };
  auto searchList = [&] {
    // The cast is unchecked: the search box's completer must keep a QStringListModel as its model,
    // or this helper has to change with it.
    return static_cast<QStringListModel*>(p.edtSearch->completer()->model())->stringList().join(',').toStdString();
  };
  EXPECT_EQ(rootCount(), "(0/3)");
  EXPECT_EQ(searchList(), "East,West,North");

  id = "S1";
  // With a single camera there is no recorder row. The one row takes the device's name from the
  // request, "Hall", and the camera's own name is not shown.
  Reply("GETCAMERAINFO", 200, R"({"list":[{"camera_id":7,"name":"ignored"}]})");
  ASSERT_EQ(p.mvRootItem->childCount(), 2);
  EXPECT_EQ(p.Row(p.mvRootItem->child(1))->Style().toStdString(), "alonecameraitem");
  EXPECT_EQ(p.Row(p.mvRootItem->child(1))->Text("name").toStdString(), "Hall");
  EXPECT_EQ(rootCount(), "(0/4)");

  // Deleting the recorder removes all of its channels.
  TZRCamera* east = window->GetCamera("D9", 1);
  // The reply names no device and the dialog's request still says S1, so it is the selected row
  // that decides what is removed.
  p.tvDevices->setCurrentItem(nvr);
  messages.clear();
  Reply("DELDEV", 200, "{}");
  EXPECT_EQ(messages, std::vector<std::string>{"删除设备成功"});
  ASSERT_EQ(window->IDList().size(), 1u);
  EXPECT_EQ(window->IDList()[0].key, "S1");
  EXPECT_EQ(p.mvRootItem->childCount(), 1);
  EXPECT_EQ(window->GetCamera("D9", 1), nullptr);
  // The camera object is still read after its device has left the list, so deleting a device has
  // to clear the link to the row without freeing the object.
  EXPECT_EQ(east->TreeItem, nullptr);
  EXPECT_EQ(rootCount(), "(0/1)");
  EXPECT_EQ(searchList(), "Hall");
}

TEST_F(Dispatch, RenamedCameraKeepsItsNameWhenRestyled) {
  Make();
  auto& p = Panel();
  window->Dialogs.deviceRequest = [](uint64_t) { return TDeviceRequest{true, "S1", "Old", "", 0u, 0u}; };
  Reply("GETCAMERAINFO", 200, R"({"list":[{"camera_id":7}]})");
  TZRCamera* cam = window->GetCamera("S1", 1);
  ASSERT_NE(cam, nullptr);
  p.tvDevices->setCurrentItem(cam->TreeItem);
  // The edit's reply is empty, so the new name can only come from this request.
  window->Dialogs.deviceRequest = [](uint64_t) { return TDeviceRequest{false, "S1", "New", "", 0u, 0u}; };
  Reply("MODIDEV", 200, "{}");
  EXPECT_EQ(cam->Caption, "New");
  // Restyling fills the row in again from the camera. If the edit changed the row's text but not
  // Caption, the old name would come back here.
  p.OnCameraRowStyle(cam->TreeItem);
  EXPECT_EQ(p.Row(cam->TreeItem)->Text("name").toStdString(), "New");
}

}  // namespace
}  // namespace tessel::testing
