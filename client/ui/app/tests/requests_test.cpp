// Requests the operator starts and the loading chain, end to end through the
// program as BuildProgram puts it together, against the fake cloud services
// and the device simulator: every device request (add, edit, rename a
// channel, delete) ends visibly whether the cloud answers it, refuses it or
// a newer request takes its place in the cloud client's single slot before
// it was sent; a deletion removes the device asked about; the pop-up
// window's alarm list replaced in the slot still arrives; and a loading step
// after the device list that fails brings the wall up all the same, with
// the states it could not learn shown as unknown.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>

#include <algorithm>
#include <optional>
#include <ostream>

#include "program_fixture.h"
#include "treerow.h"
#include "unitAddDevice.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"

namespace tessel::testing {
namespace {

// ---- device requests

enum class Outcome { Answered, Refused, Replaced };

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Answered: return "answered";
    case Outcome::Refused: return "refused";
    case Outcome::Replaced: return "replaced";
  }
  return "";
}

class OperatorRequests : public ProgramTest {
 protected:
  // Devices of the account that only the cloud knows: the ones deleted.
  void SetUp() override {
    ProgramTest::SetUp();
    for (int k = 0; k < 3; ++k) {
      const std::string id = "OLD" + std::to_string(k);
      extraDevices.push_back({{"orielid", id},
                              {"device_id", 201 + k},
                              {"nickname", "Old " + std::to_string(k)},
                              {"device_password", "pw"},
                              {"channel_count", 1},
                              {"cameralist", {{{"camera_id", 2010 + k}, {"name", "CH1"}}}}});
    }
  }

  // The cloud thread is busy with the alarm list the pop-up window asked
  // for (its node look-up is held): a request placed now waits in the slot
  // until the look-up's answer sends the alarm list's next step.
  void HoldTheAlarmList() {
    cloud.SetFaults({{"rest:/device/device", {{"hold", true}, {"times", 1}}}});
    execModal = [](QDialog* d) {
      d->show();
      d->reject();
      return 0;
    };
    Panel().tvDevices->setCurrentItem(Cam("EXCL01")->TreeItem);
    Panel().miAlarmMessageClick();
    ASSERT_TRUE(cloud.WaitHeld(1));
  }

  // The device dialog as the operator fills and confirms it; meanwhile runs
  // once it is confirmed. Whether it closed.
  bool RunDeviceDialog(const std::function<void()>& open, const std::function<void(TfrmAddDevice&)>& fill,
                       const std::function<void()>& meanwhile) {
    bool closed = false;
    execModal = [&](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmAddDevice*>(d);
      if (!dialog) return 0;
      dialog->show();
      fill(*dialog);
      dialog->imgAddClick();
      EXPECT_TRUE(dialog->rectLoading->isVisible());
      meanwhile();
      // The busy cover goes, as the operator sees it.
      EXPECT_TRUE(WaitFor([&] { return !dialog->rectLoading->isVisible(); }));
      closed = !dialog->isVisible();
      if (!closed) dialog->imgReturnClick();
      return 0;
    };
    open();
    execModal = nullptr;
    return closed;
  }

  // How often the cloud received a device or camera request of this method.
  int Received(const std::string& path, const std::string& method) {
    int n = 0;
    for (const auto& e : cloud.Log()) {
      if (e.value("path", "") != path || e.value("method", "") != "GET") continue;
      for (const auto& q : e["query"])
        if (q[0] == "method" && q[1] == method) ++n;
    }
    return n;
  }

  // The paths of the requests the cloud received, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& e : cloud.Log()) out.push_back(e.value("path", ""));
    return out;
  }
};

// Each device request of the operator, answered, refused by the cloud, and
// replaced in the slot by the alarm list's next step: the busy cover goes
// every time; an answered or replaced request is carried out (a replaced
// one after the request that replaced it) and a refused one says so.
TEST_F(OperatorRequests, EveryRequestEndsVisibly) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return !window->pnlAll()->isHidden() && window->IDList().size() == 8; }));
  confirmAnswer = true;

  struct Operation {
    const char* cmd;
    const char* path;    // the cloud's path of the request
    const char* method;  // its query's method
    const char* refusal;
    // Asks for the change with values of its own for case k; whether the
    // change shows in the tree afterwards.
    std::function<void(int k, const std::function<void()>& meanwhile)> run;
    std::function<bool(int k)> shows;
    const char* success = nullptr;  // the message of an answered request
  };
  // Whether the device dialog closed (its operations only).
  std::optional<bool> closed;
  const Operation ops[] = {
      {"ADDDEV", "/device/device", "add", "添加设备失败",
       [&](int k, const std::function<void()>& meanwhile) {
         closed = RunDeviceDialog([&] { p.btnAddDevClick(); },
                                  [&](TfrmAddDevice& d) {
                                    d.edtID->setText(QString::fromStdString("NEW" + std::to_string(k)));
                                    d.edtDesc->setText(QString::fromStdString("New " + std::to_string(k)));
                                    d.edtPwd->setText("pw");
                                  },
                                  meanwhile);
       },
       [&](int k) {
         TZRCamera* c = Cam("NEW" + std::to_string(k));
         return c && p.Row(c->TreeItem) && p.Row(c->TreeItem)->Text("name") == QString("New %1").arg(k);
       }},
      {"MODIDEV", "/device/device", "modify", "链接失败",
       [&](int k, const std::function<void()>& meanwhile) {
         p.tvDevices->setCurrentItem(Cam("CAM02")->TreeItem);
         closed = RunDeviceDialog([&] { p.btnEditDevClick(); },
                                  [&](TfrmAddDevice& d) { d.edtDesc->setText(QString("Yard %1").arg(k)); }, meanwhile);
       },
       [&](int k) { return p.Row(Cam("CAM02")->TreeItem)->Text("name") == QString("Yard %1").arg(k); }},
      {"MODIFYCAMERA", "/device/camera", "modify", "修改摄像机失败",
       [&](int k, const std::function<void()>& meanwhile) {
         p.tvDevices->setCurrentItem(Cam("NVR03", 2)->TreeItem);
         closed =
             RunDeviceDialog([&] { p.btnEditDevClick(); },
                             [&](TfrmAddDevice& d) { d.edtDesc->setText(QString("Stairs %1").arg(k)); }, meanwhile);
       },
       [&](int k) { return p.Row(Cam("NVR03", 2)->TreeItem)->Text("name") == QString("Stairs %1").arg(k); }},
      {"DELDEV", "/device/device", "delete", "删除设备失败",
       [&](int k, const std::function<void()>& meanwhile) {
         p.tvDevices->setCurrentItem(Cam("OLD" + std::to_string(k))->TreeItem);
         p.btnDelDevClick();
         EXPECT_TRUE(p.rectdevLoading->isVisible());
         meanwhile();
         EXPECT_TRUE(WaitFor([&] { return !p.rectdevLoading->isVisible(); }));
       },
       [&](int k) { return Cam("OLD" + std::to_string(k)) == nullptr; }, "删除设备成功"},
  };

  for (const Operation& op : ops) {
    int k = 0;
    for (const Outcome outcome : {Outcome::Answered, Outcome::Refused, Outcome::Replaced}) {
      SCOPED_TRACE(std::string(op.cmd) + " " + OutcomeName(outcome));
      messages.clear();
      closed.reset();
      cloud.SetFaults(json::object());
      cloud.ClearLog();
      std::function<void()> meanwhile = [] {};
      if (outcome == Outcome::Refused) {
        cloud.SetFaults({{std::string("rest:") + op.path, {{"status", 500}, {"times", 1}}}});
      } else if (outcome == Outcome::Replaced) {
        HoldTheAlarmList();
        meanwhile = [&] { cloud.Release(); };
      }
      op.run(k, meanwhile);
      const bool carriedOut = outcome != Outcome::Refused;
      EXPECT_EQ(op.shows(k), carriedOut);
      std::vector<std::string> expected;
      if (!carriedOut) expected = {op.refusal};
      if (carriedOut && op.success) expected = {op.success};
      EXPECT_EQ(messages, expected);
      // A dialog closes once its request is carried out and stays open for
      // another try when it is refused.
      if (closed) {
        EXPECT_EQ(*closed, carriedOut);
      }
      // Sent once; a replaced request after the alarm list that replaced it.
      EXPECT_EQ(Received(op.path, op.method), 1);
      if (outcome == Outcome::Replaced) {
        const auto paths = Paths();
        const auto list = std::find(paths.begin(), paths.end(), "/WarningAppApi/getMessageList");
        ASSERT_NE(list, paths.end());
        EXPECT_NE(std::find(list, paths.end(), op.path), paths.end());
      }
      ++k;
    }
  }
}

// While a deletion waits for the cloud, a click on a tile selects that
// tile's camera in the device tree; the deletion still removes the device
// the operator asked about, and only that one.
TEST_F(OperatorRequests, ADeletionRemovesTheDeviceAskedAboutWhateverIsSelectedMeanwhile) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->IDList().size() == 8 && Cam("CAM02")->Device->IsConnected(); }));
  TZRCamera* yard = Cam("CAM02");
  yard->OnVideoPlayClick();
  ASSERT_TRUE(WaitFor([&] { return Showing(0, yard); }));
  cloud.SetFaults({{"rest:/device/device", {{"hold", true}, {"times", 1}}}});
  confirmAnswer = true;
  p.tvDevices->setCurrentItem(Cam("OLD0")->TreeItem);
  p.btnDelDevClick();
  ASSERT_TRUE(cloud.WaitHeld(1));
  window->pnlVideo1Click(window->Video(0));
  ASSERT_EQ(p.SelectedDeviceTag(), yard);
  cloud.Release();
  ASSERT_TRUE(WaitFor([&] { return !p.rectdevLoading->isVisible(); }));
  EXPECT_EQ(messages, std::vector<std::string>{"删除设备成功"});
  EXPECT_EQ(Cam("OLD0"), nullptr);
  ASSERT_EQ(Cam("CAM02"), yard);
  EXPECT_NE(yard->TreeItem, nullptr);
  EXPECT_TRUE(Showing(0, yard));
}

// The pop-up window's alarm list waits in the slot while the cloud thread is
// busy with a request (the private store), and another request replaces it
// there: the list still arrives and the pane's busy cover goes.
TEST_F(OperatorRequests, AnAlarmListReplacedInTheSlotStillArrives) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return window->IDList().size() == 8 && Cam("EXCL01")->Device->IsConnected(); }));
  // (Answered as an empty store: the devices it names are in already.)
  cloud.SetFaults({{"rest:/user/privateStore", {{"hold", true}, {"status", 200}, {"body", json::object()}}}});
  messages.clear();
  window->Oriel().GetPrivateData();
  ASSERT_TRUE(cloud.WaitHeld(1));
  int popups = 0;
  execModal = [&](QDialog* d) {
    auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
    if (!popup) return 0;
    ++popups;
    popup->show();
    TfrmDevControl* pane = popup->DevControl();
    EXPECT_TRUE(pane->rectLoading()->isVisible());
    window->Oriel().GetPrivateData();
    cloud.Release();
    EXPECT_TRUE(WaitFor([&] { return !pane->rectLoading()->isVisible(); }));
    EXPECT_EQ(pane->lvMessage()->count(), 1);
    popup->reject();
    return 0;
  };
  Panel().tvDevices->setCurrentItem(Cam("EXCL01")->TreeItem);
  Panel().miAlarmMessageClick();
  EXPECT_EQ(popups, 1);
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_EQ(window->IDList().size(), 8u);
}

// ---- the loading chain after the device list

struct ChainFailure {
  const char* name;
  json faults;                      // what the cloud does wrong
  std::function<void(json&)> edit;  // the account, when it differs
  std::vector<std::string> messages;
  // The device rows of a single camera and of the recorder: the states the
  // status service told, or unknown.
  const char* camera;
  const char* recorder;
};

void PrintTo(const ChainFailure& c, std::ostream* os) { *os << c.name; }

class LoadingChain : public ProgramTest, public ::testing::WithParamInterface<ChainFailure> {};

// No camera has a worker of its own (preconnectmax=0), so the chain asks the
// status service. A step that fails lets the wall come up all the same, the
// devices reached by address join it, and the rows show what is known.
TEST_P(LoadingChain, AFailedStepStillBringsUpTheWall) {
  const ChainFailure& c = GetParam();
  editScenario = c.edit;
  SignIn(true, "preconnectmax=0\n", c.faults);
  auto& p = Panel();
  // As the operator sees it: the wall and the tree, not the progress box.
  ASSERT_TRUE(WaitFor([&] { return window->pnlAll()->isVisible() && Cam(IPCameraID()) != nullptr; }))
      << "messages: " << (messages.empty() ? "" : messages[0]);
  EXPECT_FALSE(p.grpProgress->isVisible());
  EXPECT_TRUE(p.tvDevices->isVisible());
  EXPECT_EQ(messages, c.messages);
  if (c.camera) {
    EXPECT_EQ(p.Row(Cam("CAM02")->TreeItem)->Picture("image").toStdString(), c.camera);
    EXPECT_EQ(p.Row(Cam("NVR03")->TreeItem->parent())->Picture("image").toStdString(), c.recorder);
  }
  // Nobody knows the state of the camera reached by address either.
  EXPECT_EQ(p.Row(Cam(IPCameraID())->TreeItem)->Picture("image").toStdString(), "imgcameraunknown");
}

const char kStatusPath[] = "status:/NewAppApi/OpenPlatform/getDevicesOnlineStatus";

INSTANTIATE_TEST_SUITE_P(
    Steps, LoadingChain,
    ::testing::Values(ChainFailure{"StatusRefused",
                                   {{kStatusPath, {{"status", 500}}}},
                                   nullptr,
                                   {"链接失败"},
                                   "imgcameraunknown",
                                   "imgnvrunknown"},
                      ChainFailure{"StatusAckNeither200Nor309",
                                   {{kStatusPath, {{"status", 200}, {"body", {{"ack", "500"}, {"msg", "busy"}}}}}},
                                   nullptr,
                                   {},
                                   "imgcameraunknown",
                                   "imgnvrunknown"},
                      ChainFailure{"StatusWithoutAck",
                                   {{kStatusPath, {{"status", 200}, {"body", json::object()}}}},
                                   nullptr,
                                   {},
                                   "imgcameraunknown",
                                   "imgnvrunknown"},
                      ChainFailure{"AlarmBindingRefused",
                                   {{"rest:/NewAppApi/ThirdChannelApi/bindThirdChannel", {{"status", 500}}}},
                                   nullptr,
                                   {"链接失败"},
                                   "imgcameraonline",
                                   "imgnvrconnected"},
                      // No device in the cloud: no status to ask for.
                      ChainFailure{"NoCloudDevice",
                                   json(),
                                   [](json& s) { s["accounts"][0]["devices"] = json::array(); },
                                   {},
                                   nullptr,
                                   nullptr}),
    [](const ::testing::TestParamInfo<ChainFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
