// The loading chain end to end against the fake cloud services: sign-in,
// device list, alarm binding, device status, and the wall laid out beside
// the side panel with the tree filled.
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <fstream>

#include "fakecloud_fixture.h"
#include "panel_fixture.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

json Scenario() {
  return json{{"app_bundle", "TSLTEST0A1B2C3D4E5F6G7H8"},
              {"api_code", "APICODE0123456789"},
              {"status_app_id", "STAT0123456789abcdefghij"},
              {"expire_in", 7200},
              {"accounts", {{{"user", "alice"}, {"password", "plain"}, {"devices", {"D1", "N2"}}}}},
              {"devices",
               {{{"orielid", "D1"}, {"device_id", 101}, {"nick", "Gate"}, {"password", "p1"}, {"online", true}},
                {{"orielid", "N2"}, {"device_id", 102}, {"nick", "Rec"}, {"password", "p2"}, {"online", false}}}}};
}

// The device list with its cameras, as the account's list carries them.
json DeviceListBody() {
  return json::parse(R"({"code":0,"data":{"list":[
    {"orielid":"D1","nickname":"Gate","device_id":101,"channel_count":1,
     "cameralist":[{"camera_id":1010,"name":"CH1"}]},
    {"orielid":"N2","nickname":"Rec","device_id":102,"channel_count":2,
     "cameralist":[{"camera_id":1020,"name":"Hall"},{"camera_id":1021,"name":"Yard"}]}]}})");
}

class Chain : public PanelFixture {
 protected:
  TfrmMain& SignIn(const std::string& options) {
    std::ofstream(folder.path() / "option.ini") << "[option]\nroot=Home\n" << options;
    EXPECT_TRUE(fake.Start(Scenario()));
    fake.SetFaults({{"rest:/NewAppApi/DeviceApi/getBriefDeviceList", {{"status", 200}, {"body", DeviceListBody()}}}});
    TMainWindowConfig c = Cloud();
    trap.pass = true;
    // The group file is not in storage yet.
    groupFileAnswer = [](bool, std::function<void(int, const std::string&)>& done) { done(1, ""); };
    TfrmMain& w = Make(c);
    Panel().edtUser->setEditText("alice");
    Panel().edtPwd->setText("plain");
    Panel().btnLoginClick();
    return w;
  }
  // A configuration against the fake services; the built-in bundle and API
  // code are the scenario's.
  TMainWindowConfig Cloud() {
    TMainWindowConfig c = Config();
    c.oriel = fake.Config();
    c.settings.appBundle = c.oriel.appBundle;
    c.settings.apiCode = c.oriel.apiCode;
    return c;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& e : fake.Log()) out.push_back(e.value("path", ""));
    return out;
  }
  bool Requested(const std::string& path) {
    const auto p = Paths();
    return std::find(p.begin(), p.end(), path) != p.end();
  }

  test::FakeCloud fake;
};

TEST_F(Chain, SignInToALaidOutWall) {
  TfrmMain& w = SignIn("defaultmode=3\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden() && WasPosted(WM_GETGROUPLIST); }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(p.grpLogin->isHidden());
  EXPECT_TRUE(p.grpProgress->isHidden());
  EXPECT_FALSE(p.pnlLeft->isHidden());
  EXPECT_FALSE(p.pnlcContainer->isHidden());
  // The wall beside the left panel and splitter, under the banner, above the tool bar.
  EXPECT_EQ(w.pnlAll()->geometry(),
            QRect(249 + 8, 63, w.centralWidget()->width() - 257, w.centralWidget()->height() - 63 - 56));
  EXPECT_EQ(w.Mode(), 3);
  EXPECT_FALSE(w.Video(8)->isHidden());
  EXPECT_TRUE(w.Video(9)->isHidden());
  // The tree: one single camera and one recorder with two channels.
  ASSERT_EQ(p.mvRootItem->childCount(), 2);
  EXPECT_EQ(p.mvRootItem->child(1)->childCount(), 2);
  EXPECT_TRUE(p.mvRootItem->isExpanded());
  EXPECT_EQ(p.mvRootItem->text(0).toStdString(), "Home (0/3)");
  EXPECT_EQ(w.IDList().size(), 3u);
  // The chain asked for the list, bound the alarms, and read the group
  // file's account folder from the token; the cloud's groups are the fallback.
  EXPECT_TRUE(Requested("/NewAppApi/ThirdChannelApi/bindThirdChannel"));
  ASSERT_FALSE(transfers.empty());
  EXPECT_TRUE(transfers[0].download);
  EXPECT_EQ(transfers[0].key, "tessel/" + PrivateDataFolder(w.Oriel().Token()) + "/group3.json");
  // The private store and the group list both go out through the cloud
  // client's single request slot: the group list waits for the private
  // store's reply, so neither replaces the other.
  ASSERT_TRUE(WaitFor([&] { return Requested("/user/privateStore") && Requested("/device/group"); }))
      << "requests: " << fake.Log().dump();
  const auto paths = Paths();
  EXPECT_LT(std::find(paths.begin(), paths.end(), "/user/privateStore") - paths.begin(),
            std::find(paths.begin(), paths.end(), "/device/group") - paths.begin());
  // The groups built from the cloud's list become the account's new group file.
  ASSERT_TRUE(WaitFor([&] { return transfers.size() >= 2; }));
  EXPECT_FALSE(transfers[1].download);
  EXPECT_EQ(transfers[1].key, transfers[0].key);
  EXPECT_EQ(TJson::parse(transfers[1].content), TJson::parse(R"({"grouplist":[]})"));
}

TEST_F(Chain, AChainRequestLostInTheClientsSlotGoesAgain) {
  TfrmMain& w = SignIn("");
  ASSERT_TRUE(WaitFor([&] { return Requested("/device/group") && transfers.size() >= 2; }));
  // The cloud thread is busy with a held request; a group-list request waits
  // in the single slot and a newer request (the pop-up window's alarm list)
  // replaces it.
  fake.SetFaults({{"rest:/user/privateStore", {{"hold", true}}}});
  fake.ClearLog();
  w.Oriel().GetPrivateData();
  ASSERT_TRUE(fake.WaitHeld(1));
  w.Oriel().GetGroupList();
  w.Oriel().GetMessageV6_First(
      "D1", std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())));
  fake.Release();
  // The replaced group-list request goes once the slot is free again.
  ASSERT_TRUE(WaitFor([&] { return Requested("/device/group"); })) << fake.Log().dump();
  const auto paths = Paths();
  const auto at = [&](const char* path) { return std::find(paths.begin(), paths.end(), path) - paths.begin(); };
  EXPECT_LT(at("/user/privateStore"), at("/WarningAppApi/getMessageList"));
  EXPECT_LT(at("/WarningAppApi/getMessageList"), at("/device/group"));
  EXPECT_TRUE(messages.empty());
}

TEST_F(Chain, FromThePreConnectLimitOnTheStatusServiceMarksTheCameras) {
  TfrmMain& w = SignIn("preconnectmax=2\n");
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !w.pnlAll()->isHidden(); }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(w.GetCamera("D1", 1)->IsConnected, true);
  EXPECT_EQ(w.GetCamera("N2", 2)->IsConnected, false);
  EXPECT_EQ(p.Row(w.GetCamera("D1", 1)->TreeItem)->Picture("image").toStdString(), "imgcameraonline");
  EXPECT_EQ(p.mvRootItem->text(0).toStdString(), "Home (1/3)");
}

TEST_F(Chain, WrongPasswordEndsTheChainWithItsMessage) {
  std::ofstream(folder.path() / "option.ini") << "[option]\n";
  ASSERT_TRUE(fake.Start(Scenario()));
  TMainWindowConfig c = Cloud();
  trap.pass = true;
  TfrmMain& w = Make(c);
  Panel().edtUser->setEditText("alice");
  Panel().edtPwd->setText("nope");
  Panel().btnLoginClick();
  ASSERT_TRUE(WaitFor([&] { return !messages.empty(); }));
  // In the interface's language (the service describes it in its own words).
  EXPECT_EQ(messages[0], "用户名或密码错误");
  EXPECT_TRUE(Panel().grpLogin->isEnabled());
  EXPECT_FALSE(Panel().grpLogin->isHidden());
  EXPECT_TRUE(w.pnlAll()->isHidden());
}

}  // namespace
}  // namespace tessel::testing
