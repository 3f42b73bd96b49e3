// unitloopgroup.h - the group loop dialog (TfrmLoopGroup): pick the play
// groups of a rotation and its loop time.
//
// One tile (TGroupPanel) per play group with at least one camera, made anew
// at every showing from the account's groups as they are then (the dialog
// lives for the rest of the run; a group still listed keeps its tick).
// "Start" closes the dialog with result 1 when a group is ticked; the caller
// then reads SelectedGroups and LoopTime.
#pragma once

#include <QDialog>
#include <QFrame>

#include <functional>
#include <string>
#include <vector>

#include "dialoghost.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTabWidget;
class TZRGroup;

namespace tessel {

// One group tile (120 x 80).
class TGroupPanel : public TTilePanel {
 public:
  using TTilePanel::TTilePanel;

  TZRGroup* Group() const { return FGroup; }
  void SetGroup(TZRGroup* g) { FGroup = g; }
  bool Selected() const;

 private:
  TZRGroup* FGroup = nullptr;
};

// One play group of the account as the dialog sees it.
struct TLoopGroupEntry {
  TZRGroup* group = nullptr;
  std::string name;  // GroupName
  size_t cameraCount = 0;
};

struct TLoopGroupHooks {
  // The account's play groups (mvDevGroupList), in list order.
  std::function<std::vector<TLoopGroupEntry>()> DevGroups;
  TDialogUi Ui;
  TDialogPictures Pictures;
};

class TfrmLoopGroup : public QDialog {
 public:
  explicit TfrmLoopGroup(TLoopGroupHooks hooks, QWidget* parent = nullptr);

  void FormCreate();
  void FormShow();
  void btnLoopClick();
  void btnSelectAllClick();
  void btnSelectNoneClick();

  // The groups of the ticked tiles, in tile order.
  std::vector<TZRGroup*> SelectedGroups() const;
  // The loop time in seconds (spnbxLoop).
  int LoopTime() const;

  std::vector<TGroupPanel*> mvGroup;
  QScrollArea* scrollBox;
  QWidget* grdlaydevlist;
  QTabWidget* tabControl;
  QPushButton* btnSelectAll;
  QPushButton* btnSelectNone;
  QLabel* lblLoopTime;
  QSpinBox* spnbxLoop;
  QLabel* lblSec;
  QPushButton* btnLoop;
  QLabel* imggroup;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  // The tiles from the account's groups, ticks kept for groups still there.
  void FillTiles();

  TLoopGroupHooks FHooks;
};

}  // namespace tessel
