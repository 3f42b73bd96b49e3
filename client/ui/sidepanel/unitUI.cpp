// unitUI.cpp - TfrmUI: making the form (banner, left panel, tool bar,
// sign-in and progress boxes), laying it out and passing on its keys.
// The other concerns live beside it: unitUI_pictures.cpp (picture holders),
// unitUI_signin.cpp, unitUI_rows.cpp, unitUI_events.cpp (worker events)
// and unitUI_operations.cpp (buttons and camera operations).
#include "unitUI.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "inifile.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitUI_private.h"
#include "unitmain.h"

namespace tessel {

namespace {

// Layout sizes of the form.
constexpr int kBanner = 63;
// The left panel's width until the splitter is dragged.
constexpr int kLeft = 249;
constexpr int kSplitter = 8;
constexpr int kToolbar = 56;
// Neither the left panel nor the container is dragged narrower than this.
constexpr int kSplitterMinSize = 20;
// The snapshot pop-up with a one-line footer.
constexpr int kSnapPopupWidth = 261;
// Counts one footer line; FitSnapshotPopup adds the height of any further lines.
constexpr int kSnapPopupHeight = 214;

// The row widgets draw the rows; an item's caption is its data ("name:ID"),
// never drawn itself (a selected row would show it in the highlight colour).
class TRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base call copies the caption from the model into the option, so the clearing has to come
    // after it. The item keeps its data.
    QStyledItemDelegate::initStyleOption(option, index);
    option->text.clear();
  }
};

// Names a widget and fills it with one colour.
QWidget* NameAndFill(QWidget* widget, const char* name, const QColor& colour) {
  widget->setObjectName(name);
  // A child widget does not paint its palette's window colour unless this is set; without it the
  // colour chosen below would not show.
  widget->setAutoFillBackground(true);
  QPalette pal = widget->palette();
  pal.setColor(QPalette::Window, colour);
  widget->setPalette(pal);
  return widget;
}

// A plain panel filled with one colour.
QWidget* NewFilledPanel(const char* name, QWidget* parent, const QColor& colour) {
  return NameAndFill(new QWidget(parent), name, colour);
}

// The bar between the left panel and the container: dragging it sideways
// moves the border between them.
class TSplitterBar : public QWidget {
 public:
  // The bar knows nothing of the form: position gives the border's present place, and moveTo asks
  // for a new one, which the form may limit.
  TSplitterBar(QWidget* parent, std::function<int()> position, std::function<void(int)> moveTo)
      : QWidget(parent), FPosition(std::move(position)), FMoveTo(std::move(moveTo)) {
    setCursor(Qt::SplitHCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // Global coordinates, because the bar itself moves during the drag and positions relative to
    // it would shift with it.
    FPressX = e->globalPosition().toPoint().x();
    FStart = FPosition();
    FDragging = true;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // Measured from the press, not from the last move, so limited moves leave no error behind.
    // Pressed at x 300 with a width of 249, the mouse at 340 asks for 289, and back at 300 it asks
    // for 249 again.
    if (FDragging) FMoveTo(FStart + e->globalPosition().toPoint().x() - FPressX);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) FDragging = false;
  }

 private:
  std::function<int()> FPosition;
  std::function<void(int)> FMoveTo;
  bool FDragging = false;
  int FPressX = 0;
  int FStart = 0;
};

// A dimming overlay over a tab while its tree loads.
QLabel* NewLoadingOverlay(const char* name, QWidget* tab) {
  // The overlay belongs to the tab but not to its layout, so it can lie over the other widgets.
  // FormResize gives it the tab's whole rectangle.
  auto* overlay = new QLabel(QString::fromUtf8("…"), tab);
  overlay->setObjectName(name);
  overlay->setStyleSheet("background: rgba(0,0,0,120); color: white;");
  overlay->hide();
  return overlay;
}

}  // namespace

// FLeftWidth is the width asked for, and FLeftShown is what the form has room for. FormResize
// derives the second from the first.
TfrmUI::TfrmUI(TfrmMain& main, QWidget* parent) : QWidget(parent), FMain(main), FLeftWidth(kLeft), FLeftShown(kLeft) {
  FormCreate();
}

TfrmUI::~TfrmUI() = default;

// Keys are plain Latin-1, while the built-in defaults hold Chinese text and are read as UTF-8.
QString TfrmUI::LangText(const char* key, const char* def) const {
  return GetLangConst(QString::fromLatin1(key), QString::fromUtf8(def));
}

// The order matters: LoadLanguage sets texts by object name, so the widgets must exist and be
// named first. FormShow ends in FormResize, which dereferences the panels, boxes and overlays, so
// it comes last.
void TfrmUI::FormCreate() {
  setObjectName("frmUI");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x1f, 0x26, 0x33));
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  BuildPictures();
  BuildBanner();
  BuildLeft();
  BuildContainer();
  BuildBoxes();
  {
    // The look-up services' addresses may be set in option.ini's "option" section.
    const ini::Document doc = ini::ReadFile(FMain.Config().settings.folder / "option.ini");
    // The lookup borrows doc, which ends with this block, so it must not be called after
    // FromLookup returns.
    FBackend = std::make_unique<Backend>(
        BackendConfig::FromLookup([&doc](const std::string& key) { return doc.Get("option", key); }));
  }
  // Of the form's main areas only the banner is left showing. FormResize places hidden widgets
  // too, so these are in position when they are shown later.
  pnlLeft->hide();
  splmain->hide();
  pnlcContainer->hide();
  grpProgress->hide();
  LoadLanguage(this);
  FormShow();
}

// ---------------------------------------------------------------- banner

void TfrmUI::BuildBanner() {
  pnlBanner = NewFilledPanel("pnlBanner", this, QColor(0x0b, 0x3d, 0x73));
  imgLogo = new QLabel(pnlBanner);
  imgLogo->setObjectName("imgLogo");
  imgLogo->setGeometry(17, 5, 74, 55);
  imgLogo->setScaledContents(true);
  // A QLabel has no double-click signal; the form's eventFilter watches for it instead.
  imgLogo->installEventFilter(this);
  lblLogo = new QLabel(pnlBanner);
  lblLogo->setObjectName("lblLogo");
  QFont f = lblLogo->font();
  f.setPixelSize(20);
  lblLogo->setFont(f);
  lblLogo->setStyleSheet("color: white;");
  lblLogo->setGeometry(103, 0, 600, kBanner);
  mbOptions = new QMenuBar(pnlBanner);
  mbOptions->setObjectName("mbOptions");
  // Keeps the menu inside the banner; on macOS a native menu bar would move to the top of the
  // screen.
  mbOptions->setNativeMenuBar(false);
  // FormResize uses this width to set the menu against the banner's right edge.
  mbOptions->resize(90, 23);
  QMenu* options = mbOptions->addMenu(QString::fromUtf8("选项"));
  options->setObjectName("miOptions");
  const std::vector<std::pair<OptionItem, const char*>> items = {
      {OptionItem::BatteryIPCWakeup, "电池摄像机自动唤醒"},
      {OptionItem::PlayAlarmAudio, "播放报警声音"},
      {OptionItem::PopupAlarmMsg, "弹出报警消息"},
      {OptionItem::UpdateOSD, "同步摄像机标题"},
      {OptionItem::DisplayOSD, "显示摄像机标题"},
      {OptionItem::AutoLogin, "自动登录"},
      {OptionItem::FullHD, "四画面高清播放"},
  };
  // Read by the number of the OptionItem, so the order here must follow the enum's values. The
  // order seen in the menu is that of the items list above.
  const char* names[] = {"",
                         "miBatteryIPCWakeup",
                         "miPlayAlarmAudio",
                         "miPopupAlarmMsg",
                         "miUpdateOSD",
                         "miDisplayOSD",
                         "miAutoLogin",
                         "miFullHD"};
  for (const auto& [item, text] : items) {
    const int tag = static_cast<int>(item);
    QAction* a = options->addAction(QString::fromUtf8(text));
    a->setObjectName(names[tag]);
    a->setCheckable(true);
    a->setProperty("Tag", tag);
    miOptions[tag] = a;
    // triggered comes from a click or from trigger(), not from setChecked, so code can set a check
    // mark without running miOptionClick. The item is captured by value because the loop variable
    // is gone by then.
    QObject::connect(a, &QAction::triggered, this, [this, item] { miOptionClick(item); });
  }
  options->addSeparator();
  miCheckUpdate = options->addAction(QString::fromUtf8("检查更新"));
  miCheckUpdate->setObjectName("miCheckUpdate");
  QObject::connect(miCheckUpdate, &QAction::triggered, this, [this] { miCheckUpdateClick(); });
}

// ---------------------------------------------------------------- left panel

void TfrmUI::BuildLeft() {
  pnlLeft = new QWidget(this);
  pnlLeft->setObjectName("pnlLeft");
  // These rules find their widgets by object name; renaming pnlfunc or tbitemPTZ would silently
  // lose the black label text.
  pnlLeft->setStyleSheet(
      "QTabBar::tab { color: black; } QWidget#pnlfunc QLabel, QWidget#tbitemPTZ QLabel { color: black; }");
  auto* lay = new QVBoxLayout(pnlLeft);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  tbcTrees = new QTabWidget(pnlLeft);
  tbcTrees->setObjectName("tbcTrees");
  tbcTrees->setTabPosition(QTabWidget::South);
  // The trees take all the height left over by the function tabs, whose height is fixed.
  lay->addWidget(tbcTrees, 1);
  tbcTrees->addTab(BuildDevicesTab(), QString::fromUtf8("设备"));
  tbcTrees->addTab(BuildGroupsTab(), QString::fromUtf8("分组"));
  lay->addWidget(BuildFunctionTabs());

  // The bar is a child of the form, not of the left panel, and FormResize places it. It starts a
  // drag from FLeftShown, the border as seen, because FLeftWidth can be larger than a narrow form
  // has room for.
  splmain = NameAndFill(new TSplitterBar(
                            this, [this] { return FLeftShown; }, [this](int width) { SetLeftPanelWidth(width); }),
                        "splmain", QColor(0x1a, 0x20, 0x2a));

  // One menu serves both trees. Their handlers read pmDevices only when a menu is asked for, so it
  // can be made after them.
  BuildDevicesMenu();
}

QTreeWidget* TfrmUI::NewTree(const char* name) {
  // Made without a parent; the tab's layout takes it in when the caller adds it.
  auto* t = new QTreeWidget;
  t->setObjectName(name);
  t->setHeaderHidden(true);
  t->setColumnCount(1);
  t->setIndentation(14);
  t->setContextMenuPolicy(Qt::CustomContextMenu);
  t->setStyleSheet("QTreeWidget { background: #262e3d; color: white; border: none; }");
  // setItemDelegate does not take ownership, so the tree is made the delegate's parent and deletes
  // it.
  t->setItemDelegate(new TRowDelegate(t));
  // Item views report this position in viewport coordinates, so it is mapped through the viewport,
  // not the tree. pmDevicesPopup runs before the menu opens.
  QObject::connect(t, &QWidget::customContextMenuRequested, this, [this, t](const QPoint& pos) {
    pmDevicesPopup();
    pmDevices->popup(t->viewport()->mapToGlobal(pos));
  });
  return t;
}

QWidget* TfrmUI::BuildDevicesTab() {
  auto* devices = new QWidget;
  devices->setObjectName("tbitemDevices");
  auto* dl = new QVBoxLayout(devices);
  dl->setContentsMargins(0, 0, 0, 0);
  tvDevices = NewTree("tvDevices");
  dl->addWidget(tvDevices, 1);
  dl->addWidget(BuildSearch());
  dl->addWidget(BuildDeviceButtons());
  // Made after the tree, the search box and the buttons have joined the tab, so it stacks above
  // them.
  rectdevLoading = NewLoadingOverlay("rectdevLoading", devices);
  return devices;
}

QLineEdit* TfrmUI::BuildSearch() {
  edtSearch = new QLineEdit;
  edtSearch->setObjectName("edtSearch");
  edtSearch->setPlaceholderText(QString::fromUtf8("搜索设备"));
  FSearchCompleter = new QCompleter(new QStringListModel(this), this);
  // Matches anywhere in an entry and ignores case: typing "gate" finds "North Gate".
  FSearchCompleter->setFilterMode(Qt::MatchContains);
  FSearchCompleter->setCaseSensitivity(Qt::CaseInsensitive);
  FSearchCompleter->setMaxVisibleItems(20);
  edtSearch->setCompleter(FSearchCompleter);
  QObject::connect(FSearchCompleter, qOverload<const QString&>(&QCompleter::activated), this,
                   [this](const QString& text) {
                     // A copy, because the timer below runs after the signal's argument may be
                     // gone. The timer is tied to edtSearch, so it is dropped if the box is
                     // destroyed first.
                     QString value = text;
                     edtSearchLookupIndexSelect(value);
                     // The completer writes the picked text after this signal.
                     QTimer::singleShot(0, edtSearch, [this, value] { edtSearch->setText(value); });
                   });
  QObject::connect(edtSearch, &QLineEdit::returnPressed, this, [this] { edtSearchReturnPressed(); });
  return edtSearch;
}

QWidget* TfrmUI::BuildDeviceButtons() {
  auto* func = new QWidget;
  func->setObjectName("pnlfunc");
  func->setFixedHeight(129);
  auto* fl = new QVBoxLayout(func);
  auto* row1 = new QHBoxLayout;
  // Each call adds its button to the first row, so the order of the calls is the order on screen.
  auto pictureButton = [&](const char* name, const char* text) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    b->setFixedSize(39, 39);
    row1->addWidget(b);
    return b;
  };
  btnAddDev = pictureButton("btnAddDev", "+");
  btnEditDev = pictureButton("btnEditDev", "✎");
  btnDelDev = pictureButton("btnDelDev", "−");
  row1->addStretch(1);
  fl->addLayout(row1);
  auto* row2 = new QHBoxLayout;
  lblLoopTime = new QLabel(QString::fromUtf8("轮巡时间"));
  lblLoopTime->setObjectName("lblLoopTime");
  spnbxLoop = new QSpinBox;
  spnbxLoop->setObjectName("spnbxLoop");
  // Arrows and wheel move by 5, but any whole number of seconds from 10 to 180 can be typed;
  // setValue brings others to the nearer limit.
  spnbxLoop->setRange(10, 180);
  spnbxLoop->setSingleStep(5);
  spnbxLoop->setValue(30);
  lblSecond = new QLabel(QString::fromUtf8("秒"));
  lblSecond->setObjectName("lblSecond");
  row2->addWidget(lblLoopTime);
  row2->addWidget(spnbxLoop);
  row2->addWidget(lblSecond);
  fl->addLayout(row2);
  auto* row3 = new QHBoxLayout;
  btnLoop = new QPushButton(QString::fromUtf8("轮巡"));
  btnLoop->setObjectName("btnLoop");
  btnPrevPage = new QPushButton(QString::fromUtf8("上一页"));
  btnPrevPage->setObjectName("btnPrevPage");
  btnNextPage = new QPushButton(QString::fromUtf8("下一页"));
  btnNextPage->setObjectName("btnNextPage");
  // Page turning starts switched off.
  btnPrevPage->setEnabled(false);
  btnNextPage->setEnabled(false);
  row3->addWidget(btnLoop);
  row3->addWidget(btnPrevPage);
  row3->addWidget(btnNextPage);
  fl->addLayout(row3);
  QObject::connect(btnAddDev, &QToolButton::clicked, this, [this] { btnAddDevClick(); });
  QObject::connect(btnEditDev, &QToolButton::clicked, this, [this] { btnEditDevClick(); });
  QObject::connect(btnDelDev, &QToolButton::clicked, this, [this] { btnDelDevClick(); });
  QObject::connect(btnLoop, &QPushButton::clicked, this, [this] { btnLoopClick(); });
  QObject::connect(btnPrevPage, &QPushButton::clicked, this, [this] { btnPrevPageClick(); });
  QObject::connect(btnNextPage, &QPushButton::clicked, this, [this] { btnNextPageClick(); });
  return func;
}

QWidget* TfrmUI::BuildGroupsTab() {
  auto* groups = new QWidget;
  groups->setObjectName("tbitemGroup");
  auto* gl = new QVBoxLayout(groups);
  gl->setContentsMargins(0, 0, 0, 0);
  tvGroup = NewTree("tvGroup");
  gl->addWidget(tvGroup, 1);
  auto* gbar = new QHBoxLayout;
  btnGroupManager = new QPushButton(QString::fromUtf8("分组管理"));
  btnGroupManager->setObjectName("btnGroupManager");
  btnGroupLoop = new QPushButton(QString::fromUtf8("轮巡"));
  btnGroupLoop->setObjectName("btnGroupLoop");
  gbar->addWidget(btnGroupManager);
  gbar->addWidget(btnGroupLoop);
  gl->addLayout(gbar);
  rectLoading = NewLoadingOverlay("rectLoading", groups);
  QObject::connect(btnGroupManager, &QPushButton::clicked, this, [this] { btnGroupManagerClick(); });
  QObject::connect(btnGroupLoop, &QPushButton::clicked, this, [this] { btnGroupLoopClick(); });
  return groups;
}

QWidget* TfrmUI::BuildFunctionTabs() {
  auto* funcTabs = new QTabWidget;
  funcTabs->setObjectName("tbcFunc");
  funcTabs->setTabPosition(QTabWidget::South);
  funcTabs->setFixedHeight(215);
  funcTabs->addTab(BuildPTZTab(), QString::fromUtf8("云台控制"));
  return funcTabs;
}

QWidget* TfrmUI::BuildPTZTab() {
  auto* ptz = new QWidget;
  ptz->setObjectName("tbitemPTZ");
  // The tab is a plain widget with no resize handler of its own, so the form watches its events.
  ptz->installEventFilter(this);  // laid out again as the splitter moves
  imgPTZ = new TPtzPad(ptz);
  // The pad makes the zoom buttons and so must exist first, but their parent is the tab, in whose
  // coordinates LayOutPTZTab places them.
  btnZoomIn = imgPTZ->MakeZoomButton(ptz::kZoomIn, QString::fromUtf8("放大"), ptz);
  btnZoomIn->setObjectName("btnZoomIn");
  btnZoomOut = imgPTZ->MakeZoomButton(ptz::kZoomOut, QString::fromUtf8("缩小"), ptz);
  btnZoomOut->setObjectName("btnZoomOut");
  LayOutPTZTab();
  // A press on an arrow or a zoom button steers the selected tile's camera;
  // every release stops it.
  imgPTZ->OnHotSpotEnter = [](int id) {
    TraceLog(TPtzPad::HotSpotName(id).toStdString() + "----Enter----" + std::to_string(id), 0);
  };
  imgPTZ->OnHotSpotExit = [](int id) {
    TraceLog(TPtzPad::HotSpotName(id).toStdString() + "----Exit----" + std::to_string(id), 0);
  };
  // Arrows and zoom buttons share one path: the command goes to PTZDown on a press. The release
  // ignores its argument, as PTZUp needs no command.
  imgPTZ->OnPress = imgPTZ->OnZoomPress = [this](int command) { PTZDown(command); };
  imgPTZ->OnRelease = imgPTZ->OnZoomRelease = [this](int) { PTZUp(); };
  return ptz;
}

void TfrmUI::LayOutPTZTab() {
  // As designed on a 249-pixel panel: the pad at its own size centred under
  // the tab's top, a zoom button at either edge below it. A narrower panel
  // shrinks the pad and the buttons rather than cutting them off.
  constexpr int kMargin = 10, kPadTop = 8, kButtonTop = 156, kButtonWidth = 68, kButtonHeight = 32, kButtonGap = 4;
  QWidget* tab = imgPTZ->parentWidget();
  const int w = tab->width(), h = tab->height();
  // On a tab 180 high the buttons rise from 156 to 146, which leaves 2 pixels under them.
  const int buttonTop = std::max(0, std::min(kButtonTop, h - kButtonHeight - 2));
  // Both buttons, the gap and the two margins must fit: a tab 100 wide gives (100 - 20 - 4) / 2 =
  // 38 each, while one 249 wide has room for the full 68. The outer max keeps a tab not yet laid
  // out from giving a negative size.
  const int buttonWidth = std::max(0, std::min(kButtonWidth, (w - 2 * kMargin - kButtonGap) / 2));
  btnZoomIn->setGeometry(kMargin, buttonTop, buttonWidth, kButtonHeight);
  btnZoomOut->setGeometry(w - kMargin - buttonWidth, buttonTop, buttonWidth, kButtonHeight);
  // The pad stays square, so the tightest of its own size, the free width and the free height
  // decides. A tab 100 wide allows at most 80.
  const int side = std::max(0, std::min({TPtzPad::kPictureSide, w - 2 * kMargin, h - kPadTop - 2}));
  imgPTZ->setGeometry((w - side) / 2, kPadTop, side, side);
}

void TfrmUI::BuildDevicesMenu() {
  pmDevices = new QMenu(this);
  pmDevices->setObjectName("pmDevices");
  miRefresh = pmDevices->addAction(QString::fromUtf8("重新链接"));
  miRefresh->setObjectName("miRefresh");
  miAlarmMessage = pmDevices->addAction(QString::fromUtf8("报警信息"));
  miAlarmMessage->setObjectName("miAlarmMessage");
  QObject::connect(miRefresh, &QAction::triggered, this, [this] { miRefreshClick(); });
  QObject::connect(miAlarmMessage, &QAction::triggered, this, [this] { miAlarmMessageClick(); });
}

// ---------------------------------------------------------------- the wall's container and its tool bar

void TfrmUI::BuildContainer() {
  pnlcContainer = new QWidget(this);
  pnlcContainer->setObjectName("pnlcContainer");
  // A change of the container's size reaches pnlcContainerResize through the form's eventFilter,
  // and from there the wall.
  pnlcContainer->installEventFilter(this);
  BuildToolbar();
  BuildSnapshotPopup();
}

void TfrmUI::BuildToolbar() {
  pnlToolbar = NewFilledPanel("pnlToolbar", pnlcContainer, QColor(0x2c, 0x35, 0x45));
  auto* lay = new QHBoxLayout(pnlToolbar);
  lay->setContentsMargins(8, 8, 8, 8);
  AddScreenButtons(lay);
  lay->addSpacing(16);
  auto tool = [&](const char* name, const char* text) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    // The height is fixed but the width has only a minimum, so a longer text from the language
    // file can widen the button.
    b->setFixedHeight(39);
    b->setMinimumWidth(39);
    lay->addWidget(b);
    return b;
  };
  btnSnap = tool("btnSnap", "抓图");
  btnAudioCtrl = tool("btnAudioCtrl", "");
  ShowListenPicture(false);
  btnFullscreen = tool("btnFullscreen", "全屏");
  btnBroadcast = tool("btnBroadcast", "广播");
  btnDisconnectAll = tool("btnDisconnectAll", "全部断开");
  btnSnap->setEnabled(false);
  btnAudioCtrl->setEnabled(false);
  lay->addStretch(1);
  QObject::connect(btnSnap, &QToolButton::clicked, this, [this] { btnSnapClick(); });
  QObject::connect(btnAudioCtrl, &QToolButton::clicked, this, [this] { btnAudioCtrlClick(); });
  QObject::connect(btnFullscreen, &QToolButton::clicked, this, [this] { btnFullscreenClick(); });
  QObject::connect(btnBroadcast, &QToolButton::clicked, this, [this] { btnBroadcastClick(); });
  QObject::connect(btnDisconnectAll, &QToolButton::clicked, this, [this] { btnDisconnectAllClick(); });
}

// The layout buttons btn2..btn8, one checked at a time.
void TfrmUI::AddScreenButtons(QHBoxLayout* lay) {
  auto* screens = new QButtonGroup(this);
  screens->setObjectName("screen");
  // Checking one button unchecks the one checked before.
  screens->setExclusive(true);
  FScreenButtons = screens;
  // Read by tag, so the first two places are unused. Each caption is the tag squared: btn2 shows 4
  // and btn8 shows 64.
  const char* captions[] = {"", "", "4", "9", "16", "25", "36", "49", "64"};
  for (int tag = 2; tag <= 8; ++tag) {
    auto* b = new QToolButton;
    b->setObjectName(QStringLiteral("btn%1").arg(tag));
    b->setText(QString::fromLatin1(captions[tag]));
    b->setFixedSize(39, 39);
    b->setCheckable(true);
    b->setProperty("Tag", tag);
    screens->addButton(b);
    btnScreen[tag] = b;
    lay->addWidget(b);
    // The tag is captured by value, so each button passes its own number.
    QObject::connect(b, &QToolButton::clicked, this, [this, tag] { btn1Click(tag); });
  }
  // Starts on the 9-tile button. Only clicked is connected, so setting the mark here does not call
  // btn1Click.
  btnScreen[3]->setChecked(true);
}

void TfrmUI::BuildSnapshotPopup() {
  // A child of the form rather than of the container, and in no layout, so its size is set by hand
  // here and in FitSnapshotPopup.
  ppMsg = new QFrame(this);
  ppMsg->setObjectName("ppMsg");
  ppMsg->setFrameStyle(QFrame::Box);
  ppMsg->setAutoFillBackground(true);
  ppMsg->resize(kSnapPopupWidth, kSnapPopupHeight);
  auto* pl = new QVBoxLayout(ppMsg);
  ppMsgHeader = new QPushButton(QString::fromUtf8("关闭"), ppMsg);
  ppMsgHeader->setObjectName("ppMsgHeader");
  imgSnapView = new QLabel(ppMsg);
  imgSnapView->setObjectName("imgSnapView");
  imgSnapView->setScaledContents(true);
  // A QLabel has no click signal; eventFilter turns a mouse release on the picture into
  // imgSnapViewClick.
  imgSnapView->installEventFilter(this);
  ppMsgFooter = new QLabel(ppMsg);
  ppMsgFooter->setObjectName("ppMsgFooter");
  // The file's whole path, over as many lines as it takes.
  ppMsgFooter->setWordWrap(true);
  pl->addWidget(ppMsgHeader);
  pl->addWidget(imgSnapView, 1);
  pl->addWidget(ppMsgFooter);
  ppMsg->hide();
  QObject::connect(ppMsgHeader, &QPushButton::clicked, this, [this] { ppMsgHeaderButtonClick(); });
}

// Call it once the footer has its text, since the size is worked out from that text. It starts
// from the fixed height each time, so a short path after a long one shrinks the pop-up again.
void TfrmUI::FitSnapshotPopup() {
  // The footer's lines beyond the first make the pop-up taller; the picture
  // keeps its room.
  const QMargins m = ppMsg->layout()->contentsMargins();
  const int textWidth = kSnapPopupWidth - m.left() - m.right();
  // Without a width limit the text takes its height unwrapped, so the difference is what wrapping
  // adds. If a line is 16 high and the path wraps to three, 48 - 16 = 32 is added and the pop-up
  // becomes 246 high.
  const int extra = std::max(0, ppMsgFooter->heightForWidth(textWidth) - ppMsgFooter->heightForWidth(QWIDGETSIZE_MAX));
  ppMsg->resize(kSnapPopupWidth, kSnapPopupHeight + extra);
}

// ---------------------------------------------------------------- boxes over the form

void TfrmUI::BuildBoxes() {
  // Both boxes are made after the panels, so as later children of the form they stack above them.
  BuildLoginBox();
  BuildProgressBox();
}

void TfrmUI::BuildLoginBox() {
  grpLogin = new QGroupBox(QString::fromUtf8("用户登录"), this);
  grpLogin->setObjectName("grpLogin");
  grpLogin->resize(347, 234);
  grpLogin->setAutoFillBackground(true);
  auto* gl = new QGridLayout(grpLogin);
  auto* lblUser = new QLabel(QString::fromUtf8("用户名称"));
  lblUser->setObjectName("lblUser");
  edtUser = new QComboBox;
  edtUser->setObjectName("edtUser");
  // A remembered user can be picked and a new name typed in the same box.
  edtUser->setEditable(true);
  auto* lblPwd = new QLabel(QString::fromUtf8("用户密码"));
  lblPwd->setObjectName("lblPwd");
  edtPwd = new QLineEdit;
  edtPwd->setObjectName("edtPwd");
  edtPwd->setEchoMode(QLineEdit::Password);
  chkAutoSave = new QCheckBox(QString::fromUtf8("保存用户名和密码"));
  chkAutoSave->setObjectName("chkAutoSave");
  chkAutoLogin = new QCheckBox(QString::fromUtf8("自动登录"));
  chkAutoLogin->setObjectName("chkAutoLogin");
  btnLogin = new QPushButton(QString::fromUtf8("登录"));
  btnLogin->setObjectName("btnLogin");
  btnLogin->setDefault(true);
  btnCancel = new QPushButton(QString::fromUtf8("取消"));
  btnCancel->setObjectName("btnCancel");
  AniIndicator1 = new QLabel(QString::fromUtf8("…"));
  AniIndicator1->setObjectName("AniIndicator1");
  AniIndicator1->hide();
  gl->addWidget(lblUser, 0, 0);
  gl->addWidget(edtUser, 0, 1, 1, 2);
  gl->addWidget(lblPwd, 1, 0);
  gl->addWidget(edtPwd, 1, 1, 1, 2);
  gl->addWidget(chkAutoSave, 2, 1, 1, 2);
  gl->addWidget(chkAutoLogin, 3, 1, 1, 2);
  gl->addWidget(AniIndicator1, 4, 0);
  gl->addWidget(btnLogin, 4, 1);
  gl->addWidget(btnCancel, 4, 2);
  grpLogin->hide();
  QObject::connect(btnLogin, &QPushButton::clicked, this, [this] { btnLoginClick(); });
  QObject::connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  // activated reports the user's choice of an entry; a change of the current entry by code does
  // not emit it.
  QObject::connect(edtUser, qOverload<int>(&QComboBox::activated), this, [this](int i) { edtUserChange(i); });
  // toggled also reports changes made by code, but only when the state really changes. The check
  // box and the menu item can therefore set each other without going round for ever.
  QObject::connect(chkAutoLogin, &QCheckBox::toggled, this, [this](bool on) { chkAutoLoginChange(on); });
}

void TfrmUI::BuildProgressBox() {
  grpProgress = new QGroupBox(QString::fromUtf8("正在加载数据"), this);
  grpProgress->setObjectName("grpProgress");
  grpProgress->resize(355, 64);
  grpProgress->setAutoFillBackground(true);
  auto* pl = new QVBoxLayout(grpProgress);
  pbData = new QProgressBar;
  pbData->setObjectName("pbData");
  pbData->setRange(0, 100);
  pbData->setValue(0);
  pl->addWidget(pbData);
}

// ---------------------------------------------------------------- showing and laying out

void TfrmUI::FormShow() {
  grpProgress->hide();
  mvRootItem = NewRootRow(tvDevices);
  mvGroupRootItem = NewRootRow(tvGroup);
  mvGroupRootItem->setExpanded(true);
  FormResize();
}

void TfrmUI::SetLeftPanelWidth(int width) {
  // Leaves room for the bar and the container's least width: a form 1000 wide allows 20 to 972.
  // The outer max keeps the upper limit from falling below the lower one on a tiny form, where
  // std::clamp would be undefined.
  const int most = std::max(kSplitterMinSize, this->width() - kSplitter - kSplitterMinSize);
  FLeftWidth = std::clamp(width, kSplitterMinSize, most);
  FormResize();
}

// Places everything by hand from the form's size. FLeftWidth is left alone, so the chosen width
// returns when there is room: with 400 chosen, a form 300 wide shows 272 and one 600 wide shows
// 400 again. FLeftWidth must never be below kSplitterMinSize, as it is the upper limit of the
// clamp.
void TfrmUI::FormResize() {
  const int w = width(), h = height();
  pnlBanner->setGeometry(0, 0, w, kBanner);
  mbOptions->move(w - mbOptions->width() - 10, (kBanner - mbOptions->height()) / 2);
  // A form too narrow for the chosen width gives the container its least.
  FLeftShown = std::clamp(w - kSplitter - kSplitterMinSize, kSplitterMinSize, FLeftWidth);
  pnlLeft->setGeometry(0, kBanner, FLeftShown, std::max(0, h - kBanner));
  splmain->setGeometry(FLeftShown, kBanner, kSplitter, std::max(0, h - kBanner));
  pnlcContainer->setGeometry(FLeftShown + kSplitter, kBanner, std::max(0, w - FLeftShown - kSplitter),
                             std::max(0, h - kBanner));
  // Uses the container's new size, so it has to follow the line that sets it. The bar lies along
  // the container's bottom edge.
  pnlToolbar->setGeometry(0, pnlcContainer->height() - kToolbar, pnlcContainer->width(), kToolbar);
  grpLogin->move((w - grpLogin->width()) / 2, (h - grpLogin->height()) / 2);
  grpProgress->move((w - grpProgress->width()) / 2, (h - grpProgress->height()) / 2);
  for (QWidget* overlay : {rectdevLoading, rectLoading})
    if (overlay->parentWidget()) overlay->setGeometry(overlay->parentWidget()->rect());
}

void TfrmUI::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

// Only watches: the base call returns false, so each widget still handles its own event. A resize
// event arrives after the new geometry is set, so the layout methods called here read the new
// size.
bool TfrmUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == imgLogo && event->type() == QEvent::MouseButtonDblClick) imgLogoDblClick();
  if (watched == imgSnapView && event->type() == QEvent::MouseButtonRelease) imgSnapViewClick();
  if (watched == pnlcContainer && event->type() == QEvent::Resize) pnlcContainerResize();
  // The filter is installed on the tab before the pad is made, hence the null test.
  if (imgPTZ && watched == imgPTZ->parentWidget() && event->type() == QEvent::Resize) LayOutPTZTab();
  return QWidget::eventFilter(watched, event);
}

// FormKeyDown and the main form take the codes VirtualKeyCode returns, not Qt's. The base handler
// is not called, so the event stays accepted and goes no further up.
void TfrmUI::keyPressEvent(QKeyEvent* event) { FormKeyDown(VirtualKeyCode(event->key())); }

void TfrmUI::FormKeyDown(int key) {
  TraceLog("UI key down ----- " + std::to_string(key), 1);
  FMain.FormKeyDown(key);
}

// The width as laid out, which can be less than the one chosen with the splitter.
double TfrmUI::LeftPanelWidth() const { return FLeftShown; }
double TfrmUI::SplitterWidth() const { return kSplitter; }
double TfrmUI::BannerHeight() const { return kBanner; }
double TfrmUI::ToolbarHeight() const { return kToolbar; }

void TfrmUI::pnlcContainerResize() {
  // The wall is placed only when it exists, is not hidden and the main form is not in full screen.
  // The null test must stay first, since the last test dereferences the same pointer.
  if (!FMain.pnlAll() || FMain.IsFullScreen() || FMain.pnlAll()->isHidden()) return;
  FMain.PlaceWall();
}

}  // namespace tessel
