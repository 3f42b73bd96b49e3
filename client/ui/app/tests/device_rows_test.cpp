// The device dialog's requests act on the device the operator asked about,
// end to end through the program as BuildProgram puts it together, against
// the fake cloud services and the device simulator: the operator closes the
// dialog (Esc) before the cloud's answer and turns to another device (its
// row selected, the dialog opened on it and closed again); the answer then
// renames the row that was edited, or adds the device that was asked for,
// and leaves the other device as it was.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include "program_fixture.h"
#include "treerow.h"
#include "unitAddDevice.h"

namespace tessel::testing {
namespace {

class DeviceRows : public ProgramTest {
 protected:
  // Opens the device dialog as btn does for row, has fill fill it and
  // confirms it when fill is given, then leaves it with Esc.
  void InDialog(QTreeWidgetItem* row, void (TfrmUI::*btn)(), const std::function<void(TfrmAddDevice&)>& fill) {
    int shown = 0;
    execModal = [&](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmAddDevice*>(d);
      if (!dialog) return 0;
      ++shown;
      dialog->show();
      if (fill) {
        fill(*dialog);
        dialog->imgAddClick();
        EXPECT_TRUE(dialog->rectLoading->isVisible());
      }
      QTest::keyClick(dialog, Qt::Key_Escape);
      EXPECT_FALSE(dialog->isVisible());
      return 0;
    };
    if (row) Panel().tvDevices->setCurrentItem(row);
    (Panel().*btn)();
    execModal = nullptr;
    EXPECT_EQ(shown, 1);
  }

  std::string RowName(TZRCamera* cam) { return Panel().Row(cam->TreeItem)->Text("name").toStdString(); }
  int Entries(const std::string& id) {
    return static_cast<int>(
        std::count_if(window->IDList().begin(), window->IDList().end(), [&](const auto& e) { return e.key == id; }));
  }
};

TEST_F(DeviceRows, AnAnswerActsOnTheDeviceAskedAbout) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return window->pnlAll()->isVisible() && window->IDList().size() == 5; }));

  struct Request {
    const char* name;
    const char* held;  // the cloud's path, answered once the operator has turned away
    QTreeWidgetItem* row;
    void (TfrmUI::*btn)();
    std::function<void(TfrmAddDevice&)> fill;
    TZRCamera* other;  // the device the operator turns to meanwhile
    std::function<bool()> done;
    std::function<bool()> otherAsItWas;
  };
  TZRCamera* door = Cam("EXCL01");
  TZRCamera* yard = Cam("CAM02");
  TZRCamera* hall = Cam("NVR03", 1);
  TZRCamera* stairs = Cam("NVR03", 2);
  const Request requests[] = {
      {"MODIDEV", "rest:/device/device", yard->TreeItem, &TfrmUI::btnEditDevClick,
       [](TfrmAddDevice& d) { d.edtDesc->setText("Garden"); }, door,
       [&] { return RowName(yard) == "Garden" && yard->Caption == "Garden"; },
       [&] { return RowName(door) == "Door" && door->Caption == "Door"; }},
      {"MODIFYCAMERA", "rest:/device/camera", stairs->TreeItem, &TfrmUI::btnEditDevClick,
       [](TfrmAddDevice& d) { d.edtDesc->setText("Steps"); }, hall,
       [&] { return RowName(stairs) == "Steps" && stairs->Caption == "Steps"; },
       [&] { return RowName(hall) == "Hall" && hall->Caption == "Hall"; }},
      // The camera list the add asks for next adds the device asked for.
      {"ADDDEV", "rest:/device/device", nullptr, &TfrmUI::btnAddDevClick,
       [](TfrmAddDevice& d) {
         d.edtID->setText("PORCH5");
         d.edtDesc->setText("Porch");
         d.edtPwd->setText("pw0005");
       },
       yard,
       [&] {
         TZRCamera* porch = Cam("PORCH5");
         return porch && porch->Password == "pw0005" && porch->Device_ID != 0 && RowName(porch) == "Porch";
       },
       [&] { return Entries("CAM02") == 1 && Cam("CAM02") == yard; }},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    messages.clear();
    cloud.SetFaults({{r.held, {{"hold", true}, {"times", 1}}}});
    InDialog(r.row, r.btn, r.fill);
    ASSERT_TRUE(cloud.WaitHeld(1));
    InDialog(r.other->TreeItem, &TfrmUI::btnEditDevClick, nullptr);
    cloud.Release();
    EXPECT_TRUE(WaitFor(r.done));
    EXPECT_TRUE(r.otherAsItWas());
    EXPECT_TRUE(messages.empty()) << messages[0];
  }
}

}  // namespace
}  // namespace tessel::testing
