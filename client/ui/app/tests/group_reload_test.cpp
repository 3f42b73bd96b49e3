// The account's groups built while something plays, end to end through the
// program as BuildProgram puts it together, against the device simulator,
// the fake cloud services and the fake object storage. The groups of the
// group file are built once the private store has answered (it names the
// devices reached by address); the cloud keeps that answer back until the
// operator has started a plain loop, or made a group in the group manager
// and toured it or played it alone. The groups then come from the file in
// storage, which holds the group made meanwhile, or, when storage does not
// serve the file, from the cloud's group list, which does not.
//
// What plays follows the new groups: the plain loop, whose groups are its
// own, goes on; a tour or a group played alone goes on with the new group
// of the same identifier, whose row's button stops it; one whose group is
// gone ends as its stop button ends it. The group tree lists each group
// once.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include "tours_fixture.h"

namespace tessel::testing {
namespace {

enum class Plays { PlainLoop, Tour, Alone };

struct Rebuild {
  const char* name;
  Plays plays;
  bool fileServed;  // else the groups come from the cloud's group list
  bool stays;
};
void PrintTo(const Rebuild& r, std::ostream* os) { *os << r.name; }

class GroupsBuiltWhilePlaying : public Tours, public ::testing::WithParamInterface<Rebuild> {
 protected:
  // The group rows named name.
  int RowsNamed(const std::string& name) {
    int n = 0;
    for (QTreeWidgetItemIterator it(Panel().tvGroup); *it; ++it)
      n += TfrmUI::Kind(*it) == TRowKind::Group && (*it)->text(0).toStdString() == name;
    return n;
  }

  // Makes a group of the door camera in the group manager.
  void MakeGroup(const std::string& name) {
    execModal = [&, name](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmAddGroup*>(d);
      if (!dialog) return 0;
      dialog->edtGroupName->setText(QString::fromStdString(name));
      const auto items = dialog->lstCamera->findItems("Door", Qt::MatchExactly);
      EXPECT_EQ(items.size(), 1);
      if (items.empty()) return 0;
      dialog->lstCamera->setCurrentItem(items[0]);
      dialog->btnAddClick();
      dialog->btnSaveClick();
      return 1;
    };
    InManager([&](TfrmGroup& m) {
      m.tvGroup->setCurrentItem(m.mvRootItem);
      m.btnAddGroupClick();
    });
    execModal = nullptr;
  }
};

TEST_P(GroupsBuiltWhilePlaying, WhatPlaysFollowsTheNewGroups) {
  const Rebuild& r = GetParam();
  clock.Shift(1);  // the rotation reads the test clock (see SignInToTours)
  groupFileText = ToursFile();
  const json holdStore = {{"rest:/user/privateStore", {{"hold", true}, {"times", 1}}}};
  SignIn(true, {}, holdStore, [&] {
    if (!r.fileServed) oss.SetFaults({{"oss:/tessel/ACCT0001/group3.json", {{"status", 404}, {"times", 1}}}});
  });
  auto& p = Panel();
  ASSERT_TRUE(WaitFor([&] { return cloud.State().value("held", 0) == 1; }));
  // The cloud's cameras are connected; the file, when served, has arrived.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : window->IDList())
      if (!e.camera->Device || !e.camera->Device->IsConnected()) return false;
    return window->IDList().size() == 4 && window->PrivateData().contains("grouplist") == r.fileServed;
  }));
  ASSERT_TRUE(window->DevGroupList().empty());

  std::vector<TZRCamera*> onWall;
  if (r.plays == Plays::PlainLoop) {
    p.btnLoopClick();
    ASSERT_TRUE(WaitFor([&] { return Showing(0, window->FDD(0)->Camera()); }));
    for (int i = 0; i < 4; ++i)
      if (TZRCamera* cam = window->FDD(i)->Camera()) onWall.push_back(cam);
  } else {
    MakeGroup("Mine");
    ASSERT_NE(Group("Mine"), nullptr);
    if (r.plays == Plays::Tour)
      StartTour({"Mine"});
    else
      Group("Mine")->OnVideoPlayClick();
    onWall = {Cam("EXCL01")};
  }
  ASSERT_TRUE(WaitLive(onWall));
  ASSERT_EQ(RowsNamed("Mine"), r.plays == Plays::PlainLoop ? 0 : 1);

  cloud.Release();
  const size_t groups = r.fileServed ? (r.plays == Plays::PlainLoop ? 5u : 6u) : 2u;
  ASSERT_TRUE(WaitFor([&] { return window->DevGroupList().size() == groups; }));
  EXPECT_EQ(RowsNamed("Mine"), r.fileServed && r.plays != Plays::PlainLoop ? 1 : 0);
  EXPECT_TRUE(messages.empty()) << messages[0];

  if (r.stays) {
    EXPECT_NE(window->GroupDisplay(), nullptr);
    EXPECT_TRUE(WaitLive(onWall));
    if (r.plays == Plays::PlainLoop) {
      EXPECT_EQ(p.btnLoop->text().toStdString(), "停止轮巡");
      p.btnLoopClick();
    } else {
      // The new group's row says it plays, and its button (or the tour's)
      // stops it.
      TZRGroup* mine = Group("Mine");
      ASSERT_NE(mine, nullptr);
      EXPECT_EQ(RowPicture(mine, kRowPlay), "imgstopvideo");
      if (r.plays == Plays::Tour) {
        EXPECT_EQ(p.btnGroupLoop->text().toStdString(), "停止轮巡");
        p.btnGroupLoopClick();
      } else {
        mine->OnVideoPlayClick();
      }
      EXPECT_TRUE(messages.empty()) << messages[0];
      EXPECT_TRUE(WaitFor([&] { return RowPicture(mine, kRowPlay) == "imgPlay"; }));
    }
  }
  // Ended, as its stop button ends it: the wall is empty, its streams are
  // closed on the devices, and every control is back.
  EXPECT_EQ(window->GroupDisplay(), nullptr);
  EXPECT_EQ(window->FDD(0)->Camera(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return OpenOnDevices() == 0; })) << OpenOnDevices();
  EXPECT_EQ(p.btnGroupLoop->text().toStdString(), "轮巡");
  EXPECT_EQ(p.btnLoop->text().toStdString(), "轮巡");
  EXPECT_TRUE(p.btnLoop->isEnabled());
  EXPECT_TRUE(p.btnGroupLoop->isEnabled());
  EXPECT_TRUE(p.btnDisconnectAll->isEnabled());
  EXPECT_TRUE(p.btnScreen[3]->isEnabled());
  // A camera placed now goes on the wall.
  Cam("CAM02")->OnVideoPlayClick();
  EXPECT_TRUE(messages.empty()) << messages[0];
  EXPECT_TRUE(TileStreams(0, Cam("CAM02")));
}

INSTANTIATE_TEST_SUITE_P(Playing, GroupsBuiltWhilePlaying,
                         ::testing::Values(Rebuild{"PlainLoop", Plays::PlainLoop, true, true},
                                           Rebuild{"TourOfAGroupTheFileHolds", Plays::Tour, true, true},
                                           Rebuild{"GroupTheFileHoldsPlayedAlone", Plays::Alone, true, true},
                                           Rebuild{"TourOfAGroupTheCloudLacks", Plays::Tour, false, false},
                                           Rebuild{"GroupTheCloudLacksPlayedAlone", Plays::Alone, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing
