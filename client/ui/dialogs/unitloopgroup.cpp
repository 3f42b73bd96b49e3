// unitloopgroup.cpp - the group loop dialog.
#include "unitloopgroup.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>

#include <algorithm>

#include "languagefile.h"

namespace tessel {

namespace {
constexpr int kClientWidth = 628;
constexpr int kClientHeight = 407;
constexpr int kTabHeight = 80;
}  // namespace

bool TGroupPanel::Selected() const { return FCheck->isChecked(); }

TfrmLoopGroup::TfrmLoopGroup(TLoopGroupHooks hooks, QWidget* parent) : QDialog(parent), FHooks(std::move(hooks)) {
  setObjectName(QStringLiteral("frmLoopGroup"));
  // Titled for what it starts (the button that opens it and its one tab say
  // "轮巡"), not "广播", which names the broadcast dialog.
  SetupFixedDialog(this, kClientWidth, kClientHeight, QStringLiteral("轮巡"), true);

  const TTileDialogFrame frame = MakeTileDialogFrame(this, kTabHeight, 608, QStringLiteral("轮巡"), 12);
  scrollBox = frame.scrollBox;
  grdlaydevlist = frame.grid;
  tabControl = frame.tabs;
  btnSelectAll = frame.selectAll;
  btnSelectNone = frame.selectNone;
  QWidget* page = frame.page;
  lblLoopTime = new QLabel(QStringLiteral("轮巡时间"), page);
  lblLoopTime->setObjectName(QStringLiteral("lblLoopTime"));
  lblLoopTime->setGeometry(220, 12, 70, 22);
  spnbxLoop = new QSpinBox(page);
  spnbxLoop->setObjectName(QStringLiteral("spnbxLoop"));
  spnbxLoop->setGeometry(290, 12, 70, 22);
  // The limits of 10 and 180 bound what LoopTime returns. The step of 5 applies to the arrows
  // only, so a typed 42 is accepted as it is.
  spnbxLoop->setRange(10, 180);
  spnbxLoop->setSingleStep(5);
  spnbxLoop->setValue(30);
  lblSec = new QLabel(QStringLiteral("秒"), page);
  lblSec->setObjectName(QStringLiteral("lblSec"));
  lblSec->setGeometry(364, 12, 24, 22);
  btnLoop = MakeButton(page, "btnLoop", QStringLiteral("开始轮巡"), QRect(500, 12, 100, 22));
  imggroup = new QLabel(this);
  imggroup->setObjectName(QStringLiteral("imggroup"));
  imggroup->setPixmap(FHooks.Pictures.group);
  imggroup->hide();

  connect(btnSelectAll, &QPushButton::clicked, this, [this] { btnSelectAllClick(); });
  connect(btnSelectNone, &QPushButton::clicked, this, [this] { btnSelectNoneClick(); });
  connect(btnLoop, &QPushButton::clicked, this, [this] { btnLoopClick(); });
  // Comes last because LoadLanguage finds the controls by object name and FillTiles needs the
  // grid: all of them must exist and be named by now.
  FormCreate();
}

void TfrmLoopGroup::FormCreate() {
  LoadLanguage(this);
  FillTiles();
}

void TfrmLoopGroup::FormShow() {
  // The dialog lives for the run while groups are added, edited and
  // deleted: each showing offers the groups as they are then.
  FillTiles();
}

void TfrmLoopGroup::FillTiles() {
  // The ticks live only in the tiles' check boxes, so they are read before the tiles are deleted.
  // The pointers kept here are only compared with those of the new list, not followed.
  std::vector<TZRGroup*> ticked = SelectedGroups();
  for (TGroupPanel* tile : mvGroup) delete tile;
  mvGroup.clear();
  // Without a DevGroups hook the list is empty and the dialog shows no tiles.
  const std::vector<TLoopGroupEntry> groups = FHooks.DevGroups ? FHooks.DevGroups() : std::vector<TLoopGroupEntry>{};
  for (const TLoopGroupEntry& g : groups) {
    // A skipped group takes no place in the grid: with camera counts 2, 0 and 3, the tiles get the
    // indexes 0 and 1. The index is the size of mvGroup before the new tile is added.
    if (g.cameraCount == 0) continue;
    auto* tile = new TGroupPanel(grdlaydevlist, FHooks.Pictures);
    PlaceTile(tile, static_cast<int>(mvGroup.size()));
    mvGroup.push_back(tile);
    tile->FCheck->setText(QString::fromStdString(g.name));
    tile->FCheck->setChecked(std::find(ticked.begin(), ticked.end(), g.group) != ticked.end());
    tile->SetGroup(g.group);
    tile->show();
    SetPicture(tile->FImage, FHooks.Pictures.group, "imggroup");
  }
  grdlaydevlist->setFixedHeight(TileGridHeight(static_cast<int>(mvGroup.size())));
}

void TfrmLoopGroup::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A spontaneous show event comes from the window system, for instance when a minimised window is
  // restored. The dialog then keeps its place and its tiles.
  if (!e->spontaneous()) {
    CentreOn(this, FHooks.Ui.MainWindow);
    FormShow();
  }
}

// The first ticked tile is enough to close with result 1. The tiles stay until the next FillTiles,
// so the caller can still read the choice after the dialog closes. With nothing ticked, the dialog
// stays open behind the message.
void TfrmLoopGroup::btnLoopClick() {
  for (const TGroupPanel* tile : mvGroup) {
    if (tile->Selected()) {
      done(1);
      return;
    }
  }
  FHooks.Ui.Message("MUSTSELECTGROUP", "必须选择一个分组");
}

// A disabled tile keeps its tick as it is, here and in btnSelectNoneClick.
void TfrmLoopGroup::btnSelectAllClick() {
  for (TGroupPanel* tile : mvGroup)
    if (tile->isEnabled()) tile->FCheck->setChecked(true);
}

void TfrmLoopGroup::btnSelectNoneClick() {
  for (TGroupPanel* tile : mvGroup)
    if (tile->isEnabled()) tile->FCheck->setChecked(false);
}

std::vector<TZRGroup*> TfrmLoopGroup::SelectedGroups() const {
  std::vector<TZRGroup*> out;
  for (const TGroupPanel* tile : mvGroup)
    if (tile->Selected()) out.push_back(tile->Group());
  return out;
}

int TfrmLoopGroup::LoopTime() const { return spnbxLoop->value(); }

}  // namespace tessel
