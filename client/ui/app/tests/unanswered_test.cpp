// Requests the cloud accepts and never answers, end to end through the
// program as BuildProgram puts it together, against the fake cloud services
// and the device simulator: the cloud client gives such a request up once
// nothing has come for its time (shortened here), the request fails as one
// without a reply does, the busy cover the operator waits behind goes with
// the failure's message, and the cloud client's single slot serves the next
// request.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>

#include "program_fixture.h"
#include "treerow.h"
#include "unitAddDevice.h"
#include "unitdevcontrol.h"
#include "unitpopupvideo.h"

namespace tessel::testing {
namespace {

class UnansweredRequests : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // Long enough for every answered request of a loaded machine.
    editProgram = [](TProgramConfig& pc) { pc.window.oriel.stallTimeoutS = 3; };
  }

  static json Held(const std::string& path) { return {{path, {{"hold", true}, {"times", 1}}}}; }
};

// The device list at sign-in: the sign-in box, disabled behind its busy
// indicator meanwhile, is usable again and a second sign-in loads the wall.
TEST_F(UnansweredRequests, TheDeviceListGivesTheSignInBoxBack) {
  SignIn(true, {}, Held("rest:/NewAppApi/DeviceApi/getBriefDeviceList"));
  auto& p = Panel();
  // The request goes out once the sign-in's reply has been handled.
  ASSERT_TRUE(WaitFor([&] { return cloud.State().value("held", 0) == 1; }));
  EXPECT_TRUE(p.AniIndicator1->isVisible());
  EXPECT_FALSE(p.grpLogin->isEnabled());

  EXPECT_TRUE(WaitFor([&] { return p.AniIndicator1->isHidden() && p.grpLogin->isEnabled(); }));
  EXPECT_EQ(messages, std::vector<std::string>{"链接失败"});
  messages.clear();
  p.btnLoginClick();
  EXPECT_TRUE(WaitFor([&] { return window->pnlAll()->isVisible() && window->IDList().size() == 5; }));
  EXPECT_TRUE(messages.empty()) << messages[0];
}

// The operator's requests behind a busy cover: the device dialog's edit and
// rename, and the pop-up window's alarm list. Unanswered, the cover goes
// with the failure's message and nothing changes; asked again, the request
// is served.
TEST_F(UnansweredRequests, EveryCoverGoesAndTheNextRequestIsServed) {
  SignIn(true);
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return window->pnlAll()->isVisible() && window->IDList().size() == 5; }));

  struct Operation {
    const char* name;
    const char* held;  // the cloud's path that takes the request and keeps quiet
    const char* failure;
    // Asks as the operator does; whileWaiting runs while the operator's
    // window is up after the request went out.
    std::function<void(const std::function<void()>& whileWaiting)> ask;
    std::function<bool()> covered;
    std::function<bool()> served;  // what the operator sees of a served request, read while waiting
  };
  TfrmAddDevice* dialog = nullptr;
  TfrmDevControl* pane = nullptr;
  auto editDevice = [&](QTreeWidgetItem* row, const QString& desc) {
    return [&, row, desc](const std::function<void()>& whileWaiting) {
      execModal = [&](QDialog* d) {
        dialog = dynamic_cast<TfrmAddDevice*>(d);
        if (!dialog) return 0;
        dialog->show();
        dialog->edtDesc->setText(desc);
        dialog->imgAddClick();
        whileWaiting();
        if (dialog->isVisible()) dialog->imgReturnClick();
        return 0;
      };
      p.tvDevices->setCurrentItem(row);
      p.btnEditDevClick();
      execModal = nullptr;
    };
  };
  auto rowName = [&](TZRCamera* cam) { return p.Row(cam->TreeItem)->Text("name").toStdString(); };
  const Operation ops[] = {
      {"MODIDEV", "rest:/device/device", "链接失败", editDevice(Cam("CAM02")->TreeItem, "Garden"),
       [&] { return dialog->rectLoading->isVisible(); },
       [&] { return !dialog->isVisible() && rowName(Cam("CAM02")) == "Garden"; }},
      {"MODIFYCAMERA", "rest:/device/camera", "修改摄像机失败", editDevice(Cam("NVR03", 2)->TreeItem, "Steps"),
       [&] { return dialog->rectLoading->isVisible(); },
       [&] { return !dialog->isVisible() && rowName(Cam("NVR03", 2)) == "Steps"; }},
      {"PMNODE", "rest:/device/device", "链接失败",
       [&](const std::function<void()>& whileWaiting) {
         execModal = [&](QDialog* d) {
           auto* popup = dynamic_cast<TfrmPopupVideo*>(d);
           if (!popup) return 0;
           popup->show();
           pane = popup->DevControl();
           whileWaiting();
           popup->reject();
           return 0;
         };
         p.tvDevices->setCurrentItem(Cam("EXCL01")->TreeItem);
         p.miAlarmMessageClick();
         execModal = nullptr;
       },
       [&] { return pane->rectLoading()->isVisible(); }, [&] { return pane->lvMessage()->count() == 1; }},
  };

  for (const Operation& op : ops) {
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (answered ? " answered" : " unanswered"));
      messages.clear();
      cloud.SetFaults(answered ? json::object() : Held(op.held));
      bool served = false;
      op.ask([&] {
        if (!answered) {
          EXPECT_TRUE(cloud.WaitHeld(1));
          EXPECT_TRUE(op.covered());
        }
        EXPECT_TRUE(WaitFor([&] { return !op.covered(); }));
        served = op.served();
      });
      EXPECT_EQ(served, answered);
      EXPECT_EQ(messages, answered ? std::vector<std::string>{} : std::vector<std::string>{op.failure});
    }
  }
}

}  // namespace
}  // namespace tessel::testing
