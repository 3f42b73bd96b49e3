// Tours end to end: the program as BuildProgram puts it together against
// the device simulator, signed in with a group file of four top-level groups
// and a nested one, with the helpers the tours' tests share: starting the
// group loop through its dialog, the test clock's rounds, the wall as the
// operator sees it (live tiles, red frames) and the group manager.
#pragma once

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <set>

#include "groupvideo.h"
#include "program_fixture.h"
#include "treerow.h"
#include "unitAddGroup.h"
#include "unitgroupform.h"
#include "unitloopgroup.h"
#include "unitpopupvideo.h"

namespace tessel::testing {

inline const char* const kMustStopLoop = "正在轮巡视频，请先停止轮巡再播放视频分组";

inline json Entry(const std::string& id, int channel, const std::string& name) {
  return {{"orielid", id}, {"channel", channel}, {"name", name}};
}

class Tours : public ProgramTest {
 protected:
  // "Entrances" (Door, Lobby, Hall) and "Recorder" (Hall, Stairs, Yard,
  // Lobby) share two cameras at other tiles and differ in size; "Outer"
  // (Door) holds "Nested" (Hall, Yard); "Other" (Yard).
  std::string ToursFile() const {
    json entrances = {
        {"groupid", 21},
        {"name", "Entrances"},
        {"cameralist", {Entry("EXCL01", 0, "Door"), Entry(IPCameraID(), 0, "Lobby"), Entry("NVR03", 0, "Hall")}}};
    json recorder = {{"groupid", 22},
                     {"name", "Recorder"},
                     {"cameralist",
                      {Entry("NVR03", 0, "Hall"), Entry("NVR03", 1, "Stairs"), Entry("CAM02", 0, "Yard"),
                       Entry(IPCameraID(), 0, "Lobby")}}};
    json nested = {
        {"groupid", 24}, {"name", "Nested"}, {"cameralist", {Entry("NVR03", 0, "Hall"), Entry("CAM02", 0, "Yard")}}};
    json outer = {
        {"groupid", 23}, {"name", "Outer"}, {"cameralist", {Entry("EXCL01", 0, "Door")}}, {"grouplist", {nested}}};
    json other = {{"groupid", 25}, {"name", "Other"}, {"cameralist", {Entry("CAM02", 0, "Yard")}}};
    return json{{"grouplist", {entrances, recorder, outer, other}}}.dump();
  }

  // Signs in with the tours' group file and waits for the groups, the camera
  // by address and every own worker's connection.
  void SignInToTours(const std::string& options = {}) {
    // A test clock a second off the system's: the rotation, which sleeps
    // until a switch is due by the system's clock when the two agree, then
    // checks the test clock every 10 ms, so that moving it takes effect.
    clock.Shift(1);
    groupFileText = ToursFile();
    SignIn(true, options);
    ASSERT_TRUE(WaitFor([&] {
      return window->DevGroupList().size() == 5 && Cam(IPCameraID()) != nullptr && AllOwnWorkersConnected();
    }));
  }

  std::vector<TZRCamera*> EntrancesCams() { return {Cam("EXCL01"), Cam(IPCameraID()), Cam("NVR03", 1)}; }
  std::vector<TZRCamera*> RecorderCams() { return {Cam("NVR03", 1), Cam("NVR03", 2), Cam("CAM02"), Cam(IPCameraID())}; }

  // Tours run with the longest loop time, so that the test clock alone
  // makes the switches, however slow the machine.
  static constexpr int kLoop = 180;

  // Moves the test clock into the next group's pre-connection, lets it
  // happen while the group on the wall keeps playing, then on to the switch.
  void NextRound() {
    clock.Shift(kLoop - tessel::kPreConnectLead + 5);
    ASSERT_TRUE(RotationPassed());
  }
  void Switch() { clock.Shift(tessel::kPreConnectLead - 4); }

  // Starts the group loop through its dialog with the named groups.
  void StartTour(const std::set<std::string>& names) {
    execModal = [&, names](QDialog* d) {
      auto* dialog = dynamic_cast<TfrmLoopGroup*>(d);
      if (!dialog) return 0;
      d->setResult(0);
      d->show();
      for (TGroupPanel* tile : dialog->mvGroup)
        tile->FCheck->setChecked(names.count(tile->FCheck->text().toStdString()));
      dialog->spnbxLoop->setValue(kLoop);
      dialog->btnLoopClick();
      return d->result();
    };
    Panel().btnGroupLoopClick();
    execModal = nullptr;
  }

  // Tile i shows cams[i] live: its decoder has the camera, the camera's
  // worker has its stream open, and new pictures titled with the camera's
  // caption keep arriving. On failure says which tile is not.
  ::testing::AssertionResult WaitLive(const std::vector<TZRCamera*>& cams) {
    std::vector<uint64_t> base;
    for (size_t i = 0; i < cams.size(); ++i)
      base.push_back(window->Video(static_cast<int>(i))->Handle()->PresentCount());
    std::string fault;
    const bool live = WaitFor([&] {
      for (size_t i = 0; i < cams.size(); ++i) {
        const int t = static_cast<int>(i);
        TZRDecoderDisplay* dd = window->FDD(t);
        const std::string at = "tile " + std::to_string(t) + " (" + cams[i]->Caption + "): ";
        if (dd->Camera() != cams[i]) {
          fault = at + "shows " + (dd->Camera() ? dd->Camera()->Caption : "nothing");
        } else if (!cams[i]->Device || !cams[i]->Device->IsOpenStream()) {
          fault = at + "stream not open";
        } else if (dd->OSDString() != cams[i]->Caption) {
          fault = at + "pictures titled " + dd->OSDString();
        } else if (window->Video(t)->Handle()->PresentCount() < base[i] + 3) {
          fault = at + "no new pictures";
        } else {
          continue;
        }
        return false;
      }
      return true;
    });
    if (live) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault;
  }

  // The tiles that show the red frame: the tile's own, or a frame drawn into
  // the pictures of the tile's camera.
  std::vector<int> FramedTiles() {
    std::vector<int> out;
    for (int i = 0; i < kTileCount; ++i) {
      TZRCamera* cam = window->FDD(i)->Camera();
      const bool drawn = cam && cam->Device && cam->Device->IsOpenStream() && window->FDD(i)->Selected();
      if (window->Video(i)->Selected() || drawn) out.push_back(i);
    }
    return out;
  }

  // Whether the tile, as it paints now, shows a red frame: the tile's own,
  // one pixel inside its edge, or one drawn into its pictures along their
  // outermost pixels. (The camera's colour bars are red in one bar of eight
  // only, never along a whole edge.)
  static bool ShowsRedFrame(QWidget* tile) {
    const QImage img = tile->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int w = img.width();
    const int h = img.height();
    if (w < 8 || h < 8) return false;
    auto red = [&](int x, int y) {
      const QRgb p = img.pixel(x, y);
      return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80;
    };
    auto rowRed = [&](int y) {
      int n = 0;
      for (int x = 2; x < w - 2; ++x) n += red(x, y);
      return n * 10 >= (w - 4) * 9;
    };
    auto columnRed = [&](int x) {
      int n = 0;
      for (int y = 2; y < h - 2; ++y) n += red(x, y);
      return n * 10 >= (h - 4) * 9;
    };
    return (rowRed(0) || rowRed(1)) && rowRed(h - 1) && (columnRed(0) || columnRed(1)) && columnRed(w - 1);
  }
  // The tiles of the layout that show a red frame, as the operator sees them.
  std::vector<int> SeenFramed() {
    std::vector<int> out;
    for (int i = 0; i < kTileCount; ++i)
      if (!window->Video(i)->isHidden() && ShowsRedFrame(window->Video(i))) out.push_back(i);
    return out;
  }
  // The layout buttons shown pressed (their tiles per side).
  std::vector<int> PressedLayouts() {
    std::vector<int> out;
    for (int n = 2; n <= 8; ++n)
      if (Panel().btnScreen[n]->isChecked()) out.push_back(n);
    return out;
  }

  // The group manager, shown; act works in it.
  void InManager(const std::function<void(TfrmGroup&)>& act) {
    TfrmGroup& manager = program->MakeGroupManager();
    manager.show();
    act(manager);
    manager.hide();
  }
  static QTreeWidgetItem* ManagerRow(TfrmGroup& m, const std::string& name) {
    for (QTreeWidgetItemIterator it(m.tvGroup); *it; ++it)
      if ((*it)->text(0).toStdString() == name) return *it;
    return nullptr;
  }
  void DeleteInManager(const std::string& name) {
    InManager([&](TfrmGroup& m) {
      QTreeWidgetItem* row = ManagerRow(m, name);
      ASSERT_NE(row, nullptr) << name;
      m.tvGroup->setCurrentItem(row);
      m.btnDelGroupClick();
    });
  }

  // Every camera row of the group tree: its camera and its picture.
  std::vector<std::pair<TZRCamera*, std::string>> GroupCameraRows() {
    std::vector<std::pair<TZRCamera*, std::string>> out;
    for (QTreeWidgetItemIterator it(Panel().tvGroup); *it; ++it) {
      if (TfrmUI::Kind(*it) != TRowKind::GroupCamera) continue;
      TTreeRow* row = Panel().Row(*it);
      out.emplace_back(TfrmUI::CameraTag(*it), row ? row->Picture(kRowImage).toStdString() : std::string());
    }
    return out;
  }
  std::string DevicePicture(TZRCamera* cam) {
    TTreeRow* row = Panel().Row(cam->TreeItem);
    return row ? row->Picture(kRowImage).toStdString() : std::string();
  }
  // The group rows of cam, all with the picture of its device-tree row.
  bool GroupRowsAgree(TZRCamera* cam, const std::string& picture) {
    if (DevicePicture(cam) != picture) return false;
    int rows = 0;
    for (const auto& [c, pic] : GroupCameraRows()) {
      if (c != cam) continue;
      ++rows;
      if (pic != picture) return false;
    }
    return rows > 0;
  }

  // The streams the devices have open now.
  int OpenOnDevices() {
    int open = 0;
    for (const char* id : {"EXCL01", "CAM02", "NVR03", "IPCAM4"}) {
      const json streams = sim->stats(id).value("open_streams", json::array());
      open += static_cast<int>(streams.size());
    }
    return open;
  }

  // The device goes offline: it drops its links and refuses new ones, and
  // its workers give up after their three attempts. (Not a wrong password:
  // the device's connection remembers that for the rest of the process.)
  void TakeOffline(const std::string& id) {
    std::string error;
    ASSERT_TRUE(sim->setFault(id, "refuse", "on", error)) << error;
    ASSERT_TRUE(sim->setFault(id, "drop", "", error)) << error;
  }
};

}  // namespace tessel::testing
