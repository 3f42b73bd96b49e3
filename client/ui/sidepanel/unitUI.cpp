#include "unitUI.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QStringListModel>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "clock.h"
#include "inifile.h"
#include "languagefile.h"
#include "talkaudio.h"
#include "tracelog.h"
#include "unitBackendService.h"
#include "unitcheckupgrade.h"
#include "unitgroup.h"
#include "unitmain.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

namespace tessel {

namespace {

constexpr int kTagRole = Qt::UserRole + 1;
constexpr int kKindRole = Qt::UserRole + 2;

// Layout sizes of the form.
constexpr int kBanner = 63;
constexpr int kLeft = 249;
constexpr int kSplitter = 8;
constexpr int kToolbar = 56;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Splits a row caption at ":", blanks before a part ignored.
QStringList CaptionParts(const QString& caption) {
  QStringList parts = caption.split(':');
  for (auto& p : parts) {
    int i = 0;
    while (i < p.size() && p[i] == ' ') ++i;
    p = p.mid(i);
  }
  return parts;
}

// A small round status picture in one colour, or a play / stop mark.
QPixmap Dot(const QColor& c, const QString& mark = {}) {
  QPixmap pm(24, 24);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  if (mark == "play") {
    QPainterPath path;
    path.moveTo(7, 4);
    path.lineTo(20, 12);
    path.lineTo(7, 20);
    path.closeSubpath();
    p.drawPath(path);
  } else if (mark == "stop") {
    p.drawRect(6, 6, 12, 12);
  } else {
    p.drawEllipse(3, 3, 18, 18);
    if (!mark.isEmpty()) {
      p.setPen(Qt::white);
      QFont f;
      f.setPixelSize(9);
      f.setBold(true);
      p.setFont(f);
      p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, mark);
    }
  }
  return pm;
}

// The row widgets draw the rows; an item's caption is its data ("name:ID"),
// never drawn itself (a selected row would show it in the highlight colour).
class TRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->text.clear();
  }
};

}  // namespace

// ---------------------------------------------------------------- form

struct TfrmUI::Backend {
  explicit Backend(BackendConfig config) : service(std::move(config)) {}
  TZRCameraBackendService service;
};

TfrmUI::TfrmUI(TfrmMain& main, QWidget* parent) : QWidget(parent), FMain(main) { FormCreate(); }

TfrmUI::~TfrmUI() = default;

QString TfrmUI::LangText(const char* key, const char* def) const {
  return GetLangConst(QString::fromLatin1(key), QString::fromUtf8(def));
}

void TfrmUI::BuildPictures() {
  const std::vector<std::pair<const char*, QPixmap>> holders = {
      {"imgcameraconnecting", Dot(QColor(0xf0, 0xb4, 0x00))},
      {"imgcameraonline", Dot(QColor(0x2e, 0xb8, 0x5c))},
      {"imgcameraoffline", Dot(QColor(0x80, 0x80, 0x80))},
      {"imgbatteryipcconnecting", Dot(QColor(0xf0, 0xb4, 0x00), "B")},
      {"imgbatteryipconline", Dot(QColor(0x2e, 0xb8, 0x5c), "B")},
      {"imgbatteryipcoffline", Dot(QColor(0x80, 0x80, 0x80), "B")},
      {"imgbatteryipchibernate", Dot(QColor(0x3b, 0x6e, 0xc9), "Z")},
      {"imgnvrconnecting", Dot(QColor(0xf0, 0xb4, 0x00), "N")},
      {"imgnvrconnected", Dot(QColor(0x2e, 0xb8, 0x5c), "N")},
      {"imgnvrdisconnect", Dot(QColor(0x80, 0x80, 0x80), "N")},
      {"imgnvrcameraonline", Dot(QColor(0x2e, 0xb8, 0x5c), "C")},
      {"imgnvrcameraoffline", Dot(QColor(0x80, 0x80, 0x80), "C")},
      {"img4G_1", Dot(QColor(0x8e, 0x44, 0xad), "4G")},
      {"img4G_2", Dot(QColor(0xc0, 0x39, 0x2b), "4G")},
      {"imgWifi_1", Dot(QColor(0x29, 0x80, 0xb9), "W")},
      {"imgPlay", Dot(QColor(0xdd, 0xdd, 0xdd), "play")},
      {"imgstopvideo", Dot(QColor(0xe7, 0x4c, 0x3c), "stop")},
      {"imgAudio", Dot(QColor(0x2e, 0xb8, 0x5c), "on")},
      {"imgDisAudio", Dot(QColor(0x80, 0x80, 0x80), "off")},
      {"imgUp", Dot(QColor(0x2e, 0xb8, 0x5c), "T")},
      {"imgDown", Dot(QColor(0xe7, 0x4c, 0x3c), "T")},
      {"imgDisable", Dot(QColor(0x80, 0x80, 0x80), "T")},
      {"imgDownloadtemp", Dot(QColor(0x29, 0x80, 0xb9), "D")},
  };
  for (const auto& [name, pm] : holders) {
    FPictures[QString::fromLatin1(name)] = pm;
    auto* holder = new QLabel(this);
    holder->setObjectName(name);
    holder->setPixmap(pm);
    holder->hide();
  }
}

const QPixmap& TfrmUI::Picture(const QString& holder) const {
  static const QPixmap none;
  const auto it = FPictures.find(holder);
  return it == FPictures.end() ? none : it->second;
}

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
    FBackend = std::make_unique<Backend>(
        BackendConfig::FromLookup([&doc](const std::string& key) { return doc.Get("option", key); }));
  }
  pnlLeft->hide();
  splmain->hide();
  pnlcContainer->hide();
  grpProgress->hide();
  LoadLanguage(this);
  FormShow();
}

void TfrmUI::BuildBanner() {
  pnlBanner = new QWidget(this);
  pnlBanner->setObjectName("pnlBanner");
  pnlBanner->setAutoFillBackground(true);
  QPalette pal = pnlBanner->palette();
  pal.setColor(QPalette::Window, QColor(0x0b, 0x3d, 0x73));
  pnlBanner->setPalette(pal);
  imgLogo = new QLabel(pnlBanner);
  imgLogo->setObjectName("imgLogo");
  imgLogo->setGeometry(17, 5, 74, 55);
  imgLogo->setScaledContents(true);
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
  mbOptions->setNativeMenuBar(false);
  mbOptions->resize(90, 23);
  QMenu* options = mbOptions->addMenu(QString::fromUtf8("选项"));
  options->setObjectName("miOptions");
  const std::vector<std::pair<OptionItem, const char*>> items = {
      {OptionItem::BatteryIPCWakeup, "电池摄像机自动唤醒"}, {OptionItem::PlayAlarmAudio, "播放报警声音"},
      {OptionItem::PopupAlarmMsg, "弹出报警消息"},        {OptionItem::UpdateOSD, "同步摄像机标题"},
      {OptionItem::DisplayOSD, "显示摄像机标题"},          {OptionItem::AutoLogin, "自动登录"},
      {OptionItem::FullHD, "四画面高清播放"},
  };
  const char* names[] = {"", "miBatteryIPCWakeup", "miPlayAlarmAudio", "miPopupAlarmMsg", "miUpdateOSD",
                         "miDisplayOSD", "miAutoLogin", "miFullHD"};
  for (const auto& [item, text] : items) {
    const int tag = static_cast<int>(item);
    QAction* a = options->addAction(QString::fromUtf8(text));
    a->setObjectName(names[tag]);
    a->setCheckable(true);
    a->setProperty("Tag", tag);
    miOptions[tag] = a;
    QObject::connect(a, &QAction::triggered, this, [this, item] { miOptionClick(item); });
  }
  options->addSeparator();
  miCheckUpdate = options->addAction(QString::fromUtf8("检查更新"));
  miCheckUpdate->setObjectName("miCheckUpdate");
  QObject::connect(miCheckUpdate, &QAction::triggered, this, [this] { miCheckUpdateClick(); });
}

void TfrmUI::BuildLeft() {
  pnlLeft = new QWidget(this);
  pnlLeft->setObjectName("pnlLeft");
  pnlLeft->setStyleSheet(
      "QTabBar::tab { color: black; } QWidget#pnlfunc QLabel, QWidget#tbitemPTZ QLabel { color: black; }");
  auto* lay = new QVBoxLayout(pnlLeft);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  tbcTrees = new QTabWidget(pnlLeft);
  tbcTrees->setObjectName("tbcTrees");
  tbcTrees->setTabPosition(QTabWidget::South);
  lay->addWidget(tbcTrees, 1);

  // Devices tab.
  auto* devices = new QWidget;
  devices->setObjectName("tbitemDevices");
  auto* dl = new QVBoxLayout(devices);
  dl->setContentsMargins(0, 0, 0, 0);
  auto makeTree = [this](const char* name) {
    auto* t = new QTreeWidget;
    t->setObjectName(name);
    t->setHeaderHidden(true);
    t->setColumnCount(1);
    t->setIndentation(14);
    t->setContextMenuPolicy(Qt::CustomContextMenu);
    t->setStyleSheet("QTreeWidget { background: #262e3d; color: white; border: none; }");
    t->setItemDelegate(new TRowDelegate(t));
    QObject::connect(t, &QWidget::customContextMenuRequested, this, [this, t](const QPoint& pos) {
      pmDevicesPopup();
      pmDevices->popup(t->viewport()->mapToGlobal(pos));
    });
    return t;
  };
  tvDevices = makeTree("tvDevices");
  dl->addWidget(tvDevices, 1);
  edtSearch = new QLineEdit;
  edtSearch->setObjectName("edtSearch");
  edtSearch->setPlaceholderText(QString::fromUtf8("搜索设备"));
  FSearchCompleter = new QCompleter(new QStringListModel(this), this);
  FSearchCompleter->setFilterMode(Qt::MatchContains);
  FSearchCompleter->setCaseSensitivity(Qt::CaseInsensitive);
  FSearchCompleter->setMaxVisibleItems(20);
  edtSearch->setCompleter(FSearchCompleter);
  QObject::connect(FSearchCompleter, qOverload<const QString&>(&QCompleter::activated), this,
                   [this](const QString& text) {
                     QString value = text;
                     edtSearchLookupIndexSelect(value);
                     // The completer writes the picked text after this signal.
                     QTimer::singleShot(0, edtSearch, [this, value] { edtSearch->setText(value); });
                   });
  QObject::connect(edtSearch, &QLineEdit::returnPressed, this, [this] { edtSearchReturnPressed(); });
  dl->addWidget(edtSearch);
  auto* func = new QWidget;
  func->setObjectName("pnlfunc");
  func->setFixedHeight(129);
  auto* fl = new QVBoxLayout(func);
  auto* row1 = new QHBoxLayout;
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
  btnPrevPage->setEnabled(false);
  btnNextPage->setEnabled(false);
  row3->addWidget(btnLoop);
  row3->addWidget(btnPrevPage);
  row3->addWidget(btnNextPage);
  fl->addLayout(row3);
  dl->addWidget(func);
  rectdevLoading = new QLabel(QString::fromUtf8("…"), devices);
  rectdevLoading->setObjectName("rectdevLoading");
  rectdevLoading->setStyleSheet("background: rgba(0,0,0,120); color: white;");
  rectdevLoading->hide();
  tbcTrees->addTab(devices, QString::fromUtf8("设备"));

  // Groups tab.
  auto* groups = new QWidget;
  groups->setObjectName("tbitemGroup");
  auto* gl = new QVBoxLayout(groups);
  gl->setContentsMargins(0, 0, 0, 0);
  tvGroup = makeTree("tvGroup");
  gl->addWidget(tvGroup, 1);
  auto* gbar = new QHBoxLayout;
  btnGroupManager = new QPushButton(QString::fromUtf8("分组管理"));
  btnGroupManager->setObjectName("btnGroupManager");
  btnGroupLoop = new QPushButton(QString::fromUtf8("轮巡"));
  btnGroupLoop->setObjectName("btnGroupLoop");
  gbar->addWidget(btnGroupManager);
  gbar->addWidget(btnGroupLoop);
  gl->addLayout(gbar);
  rectLoading = new QLabel(QString::fromUtf8("…"), groups);
  rectLoading->setObjectName("rectLoading");
  rectLoading->setStyleSheet("background: rgba(0,0,0,120); color: white;");
  rectLoading->hide();
  tbcTrees->addTab(groups, QString::fromUtf8("分组"));

  // Camera functions: the PTZ pad.
  auto* funcTabs = new QTabWidget;
  funcTabs->setObjectName("tbcFunc");
  funcTabs->setTabPosition(QTabWidget::South);
  funcTabs->setFixedHeight(215);
  auto* ptz = new QWidget;
  ptz->setObjectName("tbitemPTZ");
  imgPTZ = new TPTZPad(ptz);
  imgPTZ->move(47, 8);
  btnZoomIn = new QPushButton(QString::fromUtf8("放大"), ptz);
  btnZoomIn->setObjectName("btnZoomIn");
  btnZoomIn->setGeometry(10, 156, 68, 32);
  btnZoomIn->setProperty("Tag", 8);
  btnZoomOut = new QPushButton(QString::fromUtf8("缩小"), ptz);
  btnZoomOut->setObjectName("btnZoomOut");
  btnZoomOut->setGeometry(173, 156, 68, 32);
  btnZoomOut->setProperty("Tag", 9);
  funcTabs->addTab(ptz, QString::fromUtf8("云台控制"));
  lay->addWidget(funcTabs);

  splmain = new QWidget(this);
  splmain->setObjectName("splmain");
  splmain->setAutoFillBackground(true);
  QPalette sp = splmain->palette();
  sp.setColor(QPalette::Window, QColor(0x1a, 0x20, 0x2a));
  splmain->setPalette(sp);

  imgPTZ->OnHotSpotEnter = [this](int id) {
    imgPTZ->SetTag(id);
    TraceLog(TPTZPad::HotSpotName(id).toStdString() + "----Enter----" + std::to_string(id), 0);
  };
  imgPTZ->OnHotSpotExit = [this](int id) {
    imgPTZ->SetTag(0);
    TraceLog(TPTZPad::HotSpotName(id).toStdString() + "----Exit----" + std::to_string(id), 0);
  };
  imgPTZ->OnDown = [this] {
    if (imgPTZ->Tag() != 0) PTZDown(imgPTZ->Tag());
  };
  imgPTZ->OnUp = [this] { PTZUp(); };
  for (QPushButton* zoom : {btnZoomIn, btnZoomOut}) {
    QObject::connect(zoom, &QPushButton::pressed, this, [this, zoom] { PTZDown(zoom->property("Tag").toInt()); });
    QObject::connect(zoom, &QPushButton::released, this, [this] { PTZUp(); });
  }
  QObject::connect(btnAddDev, &QToolButton::clicked, this, [this] { btnAddDevClick(); });
  QObject::connect(btnEditDev, &QToolButton::clicked, this, [this] { btnEditDevClick(); });
  QObject::connect(btnDelDev, &QToolButton::clicked, this, [this] { btnDelDevClick(); });
  QObject::connect(btnLoop, &QPushButton::clicked, this, [this] { btnLoopClick(); });
  QObject::connect(btnPrevPage, &QPushButton::clicked, this, [this] { btnPrevPageClick(); });
  QObject::connect(btnNextPage, &QPushButton::clicked, this, [this] { btnNextPageClick(); });
  QObject::connect(btnGroupManager, &QPushButton::clicked, this, [this] { btnGroupManagerClick(); });
  QObject::connect(btnGroupLoop, &QPushButton::clicked, this, [this] { btnGroupLoopClick(); });

  pmDevices = new QMenu(this);
  pmDevices->setObjectName("pmDevices");
  miRefresh = pmDevices->addAction(QString::fromUtf8("重新链接"));
  miRefresh->setObjectName("miRefresh");
  miAlarmMessage = pmDevices->addAction(QString::fromUtf8("报警信息"));
  miAlarmMessage->setObjectName("miAlarmMessage");
  QObject::connect(miRefresh, &QAction::triggered, this, [this] { miRefreshClick(); });
  QObject::connect(miAlarmMessage, &QAction::triggered, this, [this] { miAlarmMessageClick(); });
}

void TfrmUI::BuildContainer() {
  pnlcContainer = new QWidget(this);
  pnlcContainer->setObjectName("pnlcContainer");
  pnlcContainer->installEventFilter(this);
  pnlToolbar = new QWidget(pnlcContainer);
  pnlToolbar->setObjectName("pnlToolbar");
  pnlToolbar->setAutoFillBackground(true);
  QPalette pal = pnlToolbar->palette();
  pal.setColor(QPalette::Window, QColor(0x2c, 0x35, 0x45));
  pnlToolbar->setPalette(pal);
  auto* lay = new QHBoxLayout(pnlToolbar);
  lay->setContentsMargins(8, 8, 8, 8);
  auto* screens = new QButtonGroup(this);
  screens->setObjectName("screen");
  screens->setExclusive(true);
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
    QObject::connect(b, &QToolButton::clicked, this, [this, tag] { btn1Click(tag); });
  }
  btnScreen[3]->setChecked(true);
  lay->addSpacing(16);
  auto tool = [&](const char* name, const char* text) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    b->setFixedHeight(39);
    b->setMinimumWidth(39);
    lay->addWidget(b);
    return b;
  };
  btnSnap = tool("btnSnap", "抓图");
  btnAudioCtrl = tool("btnAudioCtrl", "");
  btnAudioCtrl->setIcon(QIcon(Picture("imgDisAudio")));
  btnAudioCtrl->setProperty("picture", "imgDisAudio");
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

  ppMsg = new QFrame(this);
  ppMsg->setObjectName("ppMsg");
  ppMsg->setFrameStyle(QFrame::Box);
  ppMsg->setAutoFillBackground(true);
  ppMsg->resize(261, 214);
  auto* pl = new QVBoxLayout(ppMsg);
  ppMsgHeader = new QPushButton(QString::fromUtf8("关闭"), ppMsg);
  ppMsgHeader->setObjectName("ppMsgHeader");
  imgSnapView = new QLabel(ppMsg);
  imgSnapView->setObjectName("imgSnapView");
  imgSnapView->setScaledContents(true);
  imgSnapView->installEventFilter(this);
  ppMsgFooter = new QLabel(ppMsg);
  ppMsgFooter->setObjectName("ppMsgFooter");
  pl->addWidget(ppMsgHeader);
  pl->addWidget(imgSnapView, 1);
  pl->addWidget(ppMsgFooter);
  ppMsg->hide();
  QObject::connect(ppMsgHeader, &QPushButton::clicked, this, [this] { ppMsgHeaderButtonClick(); });
}

void TfrmUI::BuildBoxes() {
  grpLogin = new QGroupBox(QString::fromUtf8("用户登录"), this);
  grpLogin->setObjectName("grpLogin");
  grpLogin->resize(347, 234);
  grpLogin->setAutoFillBackground(true);
  auto* gl = new QGridLayout(grpLogin);
  auto* lblUser = new QLabel(QString::fromUtf8("用户名称"));
  lblUser->setObjectName("lblUser");
  edtUser = new QComboBox;
  edtUser->setObjectName("edtUser");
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
  QObject::connect(edtUser, qOverload<int>(&QComboBox::activated), this, [this](int i) { edtUserChange(i); });
  QObject::connect(chkAutoLogin, &QCheckBox::toggled, this, [this](bool on) { chkAutoLoginChange(on); });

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

void TfrmUI::FormShow() {
  grpProgress->hide();
  const QString root = Q(FMain.RootCaption());
  auto makeRoot = [&](QTreeWidget* tree) {
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, root);
    item->setForeground(0, QBrush(Qt::transparent));
    item->setData(0, kKindRole, static_cast<int>(TRowKind::Root));
    auto* row = new TTreeRow(TRowKind::Root);
    tree->setItemWidget(item, 0, row);
    tvDevicesApplyStyleLookup(item);
    return item;
  };
  mvRootItem = makeRoot(tvDevices);
  mvGroupRootItem = makeRoot(tvGroup);
  mvGroupRootItem->setExpanded(true);
  FormResize();
}

void TfrmUI::FormResize() {
  const int w = width(), h = height();
  pnlBanner->setGeometry(0, 0, w, kBanner);
  mbOptions->move(w - mbOptions->width() - 10, (kBanner - mbOptions->height()) / 2);
  pnlLeft->setGeometry(0, kBanner, kLeft, std::max(0, h - kBanner));
  splmain->setGeometry(kLeft, kBanner, kSplitter, std::max(0, h - kBanner));
  pnlcContainer->setGeometry(kLeft + kSplitter, kBanner, std::max(0, w - kLeft - kSplitter), std::max(0, h - kBanner));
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

bool TfrmUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == imgLogo && event->type() == QEvent::MouseButtonDblClick) imgLogoDblClick();
  if (watched == imgSnapView && event->type() == QEvent::MouseButtonRelease) imgSnapViewClick();
  if (watched == pnlcContainer && event->type() == QEvent::Resize) pnlcContainerResize();
  return QWidget::eventFilter(watched, event);
}

void TfrmUI::keyPressEvent(QKeyEvent* event) { FormKeyDown(VirtualKeyCode(event->key())); }

void TfrmUI::FormKeyDown(int key) {
  TraceLog("UI key down ----- " + std::to_string(key), 1);
  FMain.FormKeyDown(key);
}

double TfrmUI::LeftPanelWidth() const { return kLeft; }
double TfrmUI::SplitterWidth() const { return kSplitter; }
double TfrmUI::BannerHeight() const { return kBanner; }
double TfrmUI::ToolbarHeight() const { return kToolbar; }

void TfrmUI::pnlcContainerResize() {
  if (!FMain.pnlAll() || FMain.IsFullScreen() || FMain.pnlAll()->isHidden()) return;
  FMain.PlaceWall();
}

// ---------------------------------------------------------------- start and sign-in

void TfrmUI::ApplyStartSettings(const StartSettings& s) {
  edtUser->clear();
  FUserNames = s.userNames;
  for (const auto& n : s.userNames) edtUser->addItem(Q(n));
  edtUser->setCurrentIndex(-1);
  edtUser->setEditText(Q(s.lastUser));
  edtPwd->setText(Q(s.lastPassword));
  chkAutoSave->setChecked(s.saveUser);
  {
    const QSignalBlocker block(chkAutoLogin);
    chkAutoLogin->setChecked(s.autoLogin);
  }
  for (int tag = 1; tag <= 7; ++tag) {
    const auto item = OptionItemFromTag(tag);
    if (!item) continue;
    const bool on = tag == static_cast<int>(OptionItem::AutoLogin) ? s.autoLogin : s.Option(*item);
    FOptions[tag].store(on);
    miOptions[tag]->setChecked(on);
  }
  mvGroupRootItem->setText(0, Q(FMain.RootCaption()));
  mvRootItem->setText(0, Q(FMain.RootCaption()));
  tvDevicesApplyStyleLookup(mvRootItem);
  tvDevicesApplyStyleLookup(mvGroupRootItem);
}

bool TfrmUI::AutoLoginReady() const {
  return chkAutoLogin->isChecked() && !edtUser->currentText().isEmpty() && !edtPwd->text().isEmpty();
}

void TfrmUI::ShowLoginBox() {
  grpLogin->show();
  grpLogin->raise();
}

void TfrmUI::SetTitle(const QString& title) { lblLogo->setText(title); }

void TfrmUI::SetLogo(const QImage& logo) { imgLogo->setPixmap(QPixmap::fromImage(logo)); }

bool TfrmUI::OptionChecked(OptionItem item) const {
  const int tag = static_cast<int>(item);
  return tag >= 1 && tag <= 7 && FOptions[tag].load();
}

void TfrmUI::miOptionClick(OptionItem item) {
  const int tag = static_cast<int>(item);
  const bool on = miOptions[tag]->isChecked();
  FOptions[tag].store(on);
  if (item == OptionItem::AutoLogin) {
    const QSignalBlocker block(chkAutoLogin);
    chkAutoLogin->setChecked(on);
  }
  if (item == OptionItem::DisplayOSD) SetDisplayOSD(on);
  std::string error;
  if (!FMain.Settings().WriteOption(item, on, &error)) TraceLog("option.ini: " + error, 1);
}

void TfrmUI::UncheckOptionForThisRun(OptionItem item) {
  const int tag = static_cast<int>(item);
  if (tag < 1 || tag > 7) return;
  miOptions[tag]->setChecked(false);
  FOptions[tag].store(false);
}

void TfrmUI::btnLoginClick() {
  const std::string user = edtUser->currentText().trimmed().toStdString();
  if (user.empty()) {
    FMain.ShowMessage(LangText("MUSTUSER", "必须输入用户名!"));
    return;
  }
  if (edtPwd->text().trimmed().isEmpty()) {
    FMain.ShowMessage(LangText("MUSTPWD", "必须输入用户密码!"));
    return;
  }
  // The password is sent as typed; only the check ignores blanks.
  const std::string pwd = edtPwd->text().toStdString();
  grpLogin->setEnabled(false);
  AniIndicator1->show();
  TraceLog("login user: " + user, 0);
  if (Hooks.login) {
    Hooks.login(user, pwd);
  } else {
    FMain.Oriel().Login(user, pwd);
  }
}

void TfrmUI::btnCancelClick() { FMain.close(); }

void TfrmUI::edtUserChange(int itemIndex) {
  if (itemIndex < 0) return;
  const std::string name = edtUser->itemText(itemIndex).toStdString();
  if (const RememberedUser* u = FindRememberedUser(FMain.UserList(), name)) edtPwd->setText(Q(u->password));
}

void TfrmUI::chkAutoLoginChange(bool checked) {
  const int tag = static_cast<int>(OptionItem::AutoLogin);
  miOptions[tag]->setChecked(checked);
  FOptions[tag].store(checked);
}

void TfrmUI::imgLogoDblClick() { FMain.SetExportData(true); }

SignInRecord TfrmUI::SignInBox() const {
  return {edtUser->currentText().toStdString(), edtPwd->text().toStdString(), chkAutoLogin->isChecked(),
          chkAutoSave->isChecked()};
}

void TfrmUI::LoginFailed() {
  AniIndicator1->hide();
  grpLogin->setEnabled(true);
}

void TfrmUI::ShowProgressBox() {
  grpLogin->hide();
  grpProgress->show();
  grpProgress->raise();
}

void TfrmUI::SetProgressTitle(const QString& title) { grpProgress->setTitle(title); }

void TfrmUI::SetProgress(int percent) { pbData->setValue(std::clamp(percent, 0, 100)); }

void TfrmUI::SetDevLoading(bool shown) {
  rectdevLoading->setGeometry(rectdevLoading->parentWidget()->rect());
  rectdevLoading->setVisible(shown);
  if (shown) rectdevLoading->raise();
}

void TfrmUI::SetGroupLoading(bool shown) {
  rectLoading->setGeometry(rectLoading->parentWidget()->rect());
  rectLoading->setVisible(shown);
  if (shown) rectLoading->raise();
}

void TfrmUI::ShowDataArea() {
  grpProgress->hide();
  pnlLeft->show();
  splmain->show();
  pnlcContainer->show();
}

void TfrmUI::DataLoaded(int devCount, const std::vector<std::string>& captions) {
  QStringList list;
  for (const auto& c : captions) list << Q(c);
  static_cast<QStringListModel*>(FSearchCompleter->model())->setStringList(list);
  mvRootItem->setExpanded(true);
  mvDevCount = devCount;
  UpdateRootText();
}

void TfrmUI::FocusDeviceTree() { tvDevices->setFocus(); }

// ---------------------------------------------------------------- rows

TRowKind TfrmUI::Kind(const QTreeWidgetItem* item) {
  return item ? static_cast<TRowKind>(item->data(0, kKindRole).toInt()) : TRowKind::Root;
}

TZRCamera* TfrmUI::CameraTag(const QTreeWidgetItem* item) {
  if (!item) return nullptr;
  const TRowKind k = Kind(item);
  if (k != TRowKind::NVR && k != TRowKind::AloneCamera && k != TRowKind::Camera && k != TRowKind::GroupCamera)
    return nullptr;
  return static_cast<TZRCamera*>(item->data(0, kTagRole).value<void*>());
}

TTreeRow* TfrmUI::Row(const QTreeWidgetItem* item) const {
  if (!item || !item->treeWidget()) return nullptr;
  return static_cast<TTreeRow*>(item->treeWidget()->itemWidget(const_cast<QTreeWidgetItem*>(item), 0));
}

QTreeWidgetItem* TfrmUI::NewRow(QTreeWidgetItem* parent, const QString& caption, TRowKind kind, void* tag) {
  auto* item = new QTreeWidgetItem;
  item->setText(0, caption);
  // The row widget draws the row; the caption stays the item's text.
  item->setForeground(0, QBrush(Qt::transparent));
  item->setSizeHint(0, QSize(-1, kind == TRowKind::GroupCamera ? 33 : 40));
  item->setData(0, kKindRole, static_cast<int>(kind));
  item->setData(0, kTagRole, QVariant::fromValue(tag));
  parent->addChild(item);
  auto* row = new TTreeRow(kind);
  item->treeWidget()->setItemWidget(item, 0, row);
  return item;
}

void TfrmUI::SetRowPicture(TTreeRow* row, const char* element, const QString& holder) {
  row->SetPicture(element, holder, Picture(holder));
}

QTreeWidgetItem* TfrmUI::AddNVRItem(TZRNVR* nvr) {
  if (!nvr) return nullptr;
  const QString caption = Q(nvr->Caption + ":" + nvr->ID);
  QTreeWidgetItem* item = NewRow(mvRootItem, caption, TRowKind::NVR, static_cast<TZRCamera*>(nvr));
  TTreeRow* row = Row(item);
  row->SetText(kRowName, Q(nvr->Caption));
  row->SetText(kRowId, Q(nvr->ID));
  SetRowPicture(row, kRowImage, "imgnvrconnecting");
  SetRowPicture(row, kRowPlay, "imgPlay");
  item->setExpanded(false);
  return item;
}

void TfrmUI::AddCameraItem(TZRCamera* pcam, QTreeWidgetItem* pParent, bool isNVRCamera) {
  if (!pcam) return;
  if (!pParent) pParent = mvRootItem;
  const QString caption = Q(pcam->Caption + ":" + pcam->ID);
  QTreeWidgetItem* item;
  if (isNVRCamera) {
    item = NewRow(pParent, caption, TRowKind::Camera, pcam);
    Row(item)->SetText(kRowName, Q(pcam->Caption));
    SetRowPicture(Row(item), kRowImage, "imgnvrcameraoffline");
    if (Kind(pParent) == TRowKind::NVR) {
      auto* nvr = static_cast<TZRNVR*>(CameraTag(pParent));
      nvr->AddCamera(pcam);
    }
    pcam->AddtoNVR = true;
    pcam->ConnectToNVR = true;
  } else {
    item = NewRow(pParent, caption, TRowKind::AloneCamera, pcam);
    TTreeRow* row = Row(item);
    const char* pic = pcam->IsBatteryIPC ? "imgbatteryipcconnecting" : "imgcameraconnecting";
    SetRowPicture(row, kRowImage, pic);
    row->SetText(kRowName, Q(pcam->Caption));
    row->SetText(kRowId, Q(pcam->ID));
  }
  TTreeRow* row = Row(item);
  SetRowPicture(row, kRowPlay, "imgPlay");
  if (auto* play = qobject_cast<QToolButton*>(row->Element(kRowPlay)))
    QObject::connect(play, &QToolButton::clicked, this, [this, pcam] { FMain.OnVideoPlayClick(*pcam); });
  pcam->TreeItem = item;
  if (!isNVRCamera) OnCameraRowStyle(item);
}

void TfrmUI::OnCameraRowStyle(QTreeWidgetItem* item) {
  TTreeRow* row = Row(item);
  TZRCamera* cam = CameraTag(item);
  if (!row || !cam) return;
  const QStringList parts = CaptionParts(item->text(0));
  if (parts.size() == 2) {
    row->SetText(kRowName, parts[0]);
    item->setToolTip(0, parts[0]);
    row->setToolTip(parts[0]);
    row->SetText(kRowId, parts[1]);
  }
  row->SetVisible(kRowStatusGroup, cam->ShowStatus);
  row->SetText(kRowStatusText, Q(cam->StatusTxt));
  row->SetVisible(kRowNet, cam->Is4GIPC || cam->IsWifiIPC);
}

void TfrmUI::tvDevicesApplyStyleLookup(QTreeWidgetItem* item) {
  TTreeRow* row = Row(item);
  if (!row) return;
  row->SetText(kRowText, item->text(0) == "home" ? QStringLiteral("OrielCloud") : item->text(0));
  SetRowPicture(row, kRowImage, "imgnvrconnected");
}

// ---------------------------------------------------------------- group rows

TZRGroup* TfrmUI::GroupTag(const QTreeWidgetItem* item) {
  if (!item || Kind(item) != TRowKind::Group) return nullptr;
  return static_cast<TZRGroup*>(item->data(0, kTagRole).value<void*>());
}

QTreeWidgetItem* TfrmUI::AddGroupItem(TZRGroup* group, QTreeWidgetItem* lparent) {
  if (!group) return nullptr;
  if (!lparent) lparent = mvGroupRootItem;
  QTreeWidgetItem* item = NewRow(lparent, Q(group->GroupName), TRowKind::Group, group);
  if (auto* play = qobject_cast<QToolButton*>(Row(item)->Element(kRowPlay)))
    QObject::connect(play, &QToolButton::clicked, this, [group] { group->OnVideoPlayClick(); });
  group->TreeItem = item;
  UpdateGroupItem(item);
  return item;
}

void TfrmUI::UpdateGroupItem(QTreeWidgetItem* groupitem) {
  TZRGroup* group = GroupTag(groupitem);
  TTreeRow* row = Row(groupitem);
  if (!group || !row) return;
  row->SetText(kRowName, Q(group->GroupName));
  SetRowPicture(row, kRowImage, "imgnvrconnected");
  SetRowPicture(row, kRowPlay, "imgPlay");
  row->SetVisible(kRowPlay, !group->CameraList.empty());
  for (const auto& [key, cam] : group->CameraList) {
    if (!cam) continue;
    QTreeWidgetItem* child = NewRow(groupitem, Q(cam->Caption), TRowKind::GroupCamera, cam);
    TTreeRow* c = Row(child);
    c->SetText(kRowName, Q(cam->Caption));
    c->SetText(kRowId, Q(cam->ID));
    if (TTreeRow* devRow = Row(cam->TreeItem)) {
      const QString holder = devRow->Picture(kRowImage);
      SetRowPicture(c, kRowImage, holder);
    }
    cam->GroupItem = child;
  }
}

void TfrmUI::UpdateGroup(const TJson& groupobj, QTreeWidgetItem* groupitem) {
  TZRGroup* group = GroupTag(groupitem);
  if (!group) return;
  // Camera rows go, from the last to the first; sub-group rows stay.
  for (int i = groupitem->childCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* child = groupitem->child(i);
    if (Kind(child) != TRowKind::GroupCamera) continue;
    if (TZRCamera* cam = CameraTag(child); cam && cam->GroupItem == child) cam->GroupItem = nullptr;
    delete child;
  }
  if (groupobj.contains("name") && groupobj["name"].is_string()) group->GroupName = groupobj["name"].get<std::string>();
  groupitem->setText(0, Q(group->GroupName));
  group->SetGroup(groupobj, [this](const std::string& id, int64_t ch) {
    return FMain.GetCamera(id, static_cast<int>(ch));
  });
  UpdateGroupItem(groupitem);
}

void TfrmUI::DeleteGroup(int groupid) {
  auto& list = FMain.DevGroupList();
  for (auto it = list.begin(); it != list.end(); ++it) {
    TZRGroup* g = it->second;
    if (!g || g->GroupID != groupid) continue;
    if (g->TreeItem) {
      for (int i = 0; i < g->TreeItem->childCount(); ++i)
        if (TZRCamera* cam = CameraTag(g->TreeItem->child(i)); cam && cam->GroupItem == g->TreeItem->child(i))
          cam->GroupItem = nullptr;
      delete g->TreeItem;
      g->TreeItem = nullptr;
    }
    list.erase(it);
    return;
  }
}

QTreeWidgetItem* TfrmUI::GetGroupTreeItem(int groupid) const {
  for (const auto& [name, g] : FMain.DevGroupList())
    if (g && g->GroupID == groupid) return g->TreeItem;
  return nullptr;
}

QTreeWidgetItem* TfrmUI::DeviceRowOf(TZRCamera* cam) const {
  return cam && cam->TreeItem ? cam->TreeItem->parent() : nullptr;
}

void TfrmUI::CopyPictureToGroupRow(TZRCamera* cam) {
  if (!cam || !cam->GroupItem || !cam->TreeItem) return;
  TTreeRow* from = Row(cam->TreeItem);
  TTreeRow* to = Row(cam->GroupItem);
  if (!from || !to) return;
  const QString holder = from->Picture(kRowImage);
  SetRowPicture(to, kRowImage, holder);
}

int TfrmUI::mvOnlineCount() const {
  int n = 0;
  for (const auto& e : FMain.IDList()) {
    const TZRCamera* c = e.camera;
    if (!c) continue;
    if (c->IsPreConnect) {
      if (c->Device && c->Device->IsConnected() && c->IsConnected) ++n;
    } else if (c->IsConnected) {
      ++n;
    }
  }
  return n;
}

void TfrmUI::UpdateRootText() {
  mvRootItem->setText(0, Q(FMain.RootCaption()) + " (" + QString::number(mvOnlineCount()) + "/" +
                             QString::number(mvDevCount) + ")");
  tvDevicesApplyStyleLookup(mvRootItem);
}

void TfrmUI::MakeSelected(TZRCamera* cam) {
  if (cam && cam->TreeItem) tvDevices->setCurrentItem(cam->TreeItem);
}

void TfrmUI::edtSearchLookupIndexSelect(QString& value) {
  for (const auto& e : FMain.IDList()) {
    if (e.camera && Q(e.camera->Caption) == value) {
      if (e.camera->TreeItem) {
        tvDevices->setCurrentItem(e.camera->TreeItem);
        tvDevices->scrollToItem(e.camera->TreeItem);
      }
      value.clear();
      return;
    }
  }
}

void TfrmUI::edtSearchReturnPressed() {
  QString value = edtSearch->text().trimmed();
  if (value.isEmpty()) return;
  const auto& list = FMain.IDList();
  const auto named = [&](const TIDEntry& e) { return e.camera && Q(e.camera->Caption) == value; };
  if (std::none_of(list.begin(), list.end(), named)) {
    for (const auto& e : list) {
      if (e.camera && Q(e.camera->Caption).contains(value, Qt::CaseInsensitive)) {
        value = Q(e.camera->Caption);
        break;
      }
    }
  }
  edtSearchLookupIndexSelect(value);
  edtSearch->setText(value);
}

TZRCamera* TfrmUI::SelectedDeviceTag() const { return CameraTag(tvDevices->currentItem()); }

void TfrmUI::RemoveSelectedDeviceRow() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item || item == mvRootItem) return;
  // The cameras keep pointing at their rows: clear those first.
  std::vector<QTreeWidgetItem*> rows = {item};
  for (int i = 0; i < item->childCount(); ++i) rows.push_back(item->child(i));
  for (QTreeWidgetItem* r : rows)
    if (TZRCamera* c = CameraTag(r); c && c->TreeItem == r) c->TreeItem = nullptr;
  delete item;
}

void TfrmUI::RenameSelectedDeviceRow(const std::string& name) {
  QTreeWidgetItem* item = tvDevices->currentItem();
  TTreeRow* row = Row(item);
  if (!row || item == mvRootItem) return;
  row->SetText(kRowName, Q(name));
  TZRCamera* cam = CameraTag(item);
  // The caption keeps "name:ID", so that restyling keeps the new name.
  if (cam && Kind(item) == TRowKind::AloneCamera) {
    item->setText(0, Q(name + ":" + cam->ID));
    OnCameraRowStyle(item);
  }
}

std::string TfrmUI::SelectedGroupName() const {
  QTreeWidgetItem* item = tvGroup->currentItem();
  return item && item != mvGroupRootItem ? item->text(0).toStdString() : std::string();
}

void TfrmUI::RemoveSelectedGroupRow() {
  QTreeWidgetItem* item = tvGroup->currentItem();
  if (item && item != mvGroupRootItem) delete item;
}

int TfrmUI::SelectedLevel() const {
  int level = 0;
  for (QTreeWidgetItem* i = tvDevices->currentItem(); i; i = i->parent()) ++level;
  return level;
}

// ---------------------------------------------------------------- pop-up menu

void TfrmUI::pmDevicesPopup() {
  miAlarmMessage->setText(LangText("ALARMMES", "报警信息"));
  QTreeWidgetItem* item = tvDevices->currentItem();
  miRefresh->setEnabled(item != nullptr);
  if (!item) return;
  if (item == mvRootItem) {
    miRefresh->setText(LangText("RECONNECTALL", "重新链接所有设备"));
    miRefreshTag = 1;
    miAlarmMessage->setVisible(false);
    return;
  }
  const QString name = Row(item) ? Row(item)->Text(kRowName) : QString();
  miRefresh->setText(LangText("RECONNECT", "重新链接") + "\"" + name + "\"");
  TZRCamera* cam = CameraTag(item);
  if (cam && cam->IsPreConnect && cam->Device && Kind(item) != TRowKind::NVR) {
    miRefresh->setEnabled(!cam->Device->IsConnected());
    miRefreshTag = 0;
    miAlarmMessage->setVisible(!miRefresh->isEnabled());
  } else {
    miRefresh->setEnabled(false);
    miAlarmMessage->setVisible(true);
  }
}

void TfrmUI::miRefreshClick() {
  if (miRefreshTag == 1) {
    for (const auto& e : FMain.IDList()) {
      TZRCamera* c = e.camera;
      if (c && c->IsPreConnect && c->Device && !c->Device->IsConnected()) c->Device->Connect();
    }
    return;
  }
  TZRCamera* c = SelectedDeviceTag();
  if (c && c->IsPreConnect && c->Device && !c->Device->IsConnected()) c->Device->Connect();
}

// ---------------------------------------------------------------- layout buttons

void TfrmUI::btn1Click(int tag) {
  if (OptionChecked(OptionItem::FullHD) && (foreMode == 2 || tag == 2)) {
    // Full-HD 2 x 2 uses the main streams: every tile is emptied so the
    // next placing opens the right stream.
    for (int i = 0; i < kTileCount; ++i) {
      TZRDecoderDisplay* dd = FMain.FDD(i);
      TZRCamera* cam = dd->Camera();
      if (!cam) continue;
      if (cam->Device) {
        cam->Device->CloseStream();
        TraceLog("CloseStream:" + cam->Device->OSDString(), 1);
      }
      dd->SetCamera(nullptr);
    }
  }
  FMain.SetScreen(tag);
  foreMode = tag;
}

void TfrmUI::SetMaxScreenButton(int lmode) {
  for (int i = 2; i <= 8; ++i) btnScreen[i]->setVisible(i <= lmode);
}

void TfrmUI::SetScreenMode(int lmode) {
  if (lmode >= 2 && lmode <= 8) btnScreen[lmode]->setChecked(true);
}

void TfrmUI::SetCtrlStatus(bool pEnabled) {
  for (int i = 2; i <= 8; ++i) btnScreen[i]->setEnabled(pEnabled);
  lblLoopTime->setEnabled(pEnabled);
  lblSecond->setEnabled(pEnabled);
  spnbxLoop->setEnabled(pEnabled);
  btnDisconnectAll->setEnabled(pEnabled);
}

void TfrmUI::SetLoopButtonsEnabled(bool enabled) {
  btnLoop->setEnabled(enabled);
  btnPrevPage->setEnabled(enabled);
  btnNextPage->setEnabled(enabled);
  btnDisconnectAll->setEnabled(enabled);
}

void TfrmUI::SetGroupPlayPicture(TZRGroup* group, bool playing) {
  if (!group) return;
  const char* pic = playing ? "imgstopvideo" : "imgPlay";
  if (TTreeRow* row = Row(group->TreeItem)) SetRowPicture(row, kRowPlay, pic);
}

void TfrmUI::SetCameraPlayPicture(TZRCamera* cam, bool playing) {
  if (!cam) return;
  const char* pic = playing ? "imgstopvideo" : "imgPlay";
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, pic);
}

void TfrmUI::SetSnapAudioEnabled(bool enabled) {
  btnSnap->setEnabled(enabled);
  btnAudioCtrl->setEnabled(enabled);
}

// ---------------------------------------------------------------- worker events

void TfrmUI::WireWorker(TNexaCamera* w) {
  if (!w) return;
  w->OnConnecting = [this](TNexaCamera* s) { OnCameraConnecting(s); };
  w->OnConnect = [this](TNexaCamera* s) { OnCameraConnect(s); };
  w->OnDisconnect = [this](TNexaCamera* s) { OnCameraDisconnect(s); };
  w->OnOpenStream = [this](TNexaCamera* s) { OnCameraOpenStream(s); };
  w->OnCloseStream = [this](TNexaCamera* s) { OnCameraCloseStream(s); };
  w->OnHibernate = [this](TNexaCamera* s) { OnCameraHibernate(s); };
  w->OnServerLimited = [this](TNexaCamera* s) { OnCameraServerLimited(s); };
  w->OnSaveSnapshot = [this](TNexaCamera* s, const std::string& fn) { OnCameraSaveSnapshot(s, fn); };
  w->OnPlaybackComplete = [this](TNexaCamera* s) { OnCameraPlaybackComplete(s); };
}

void TfrmUI::OnCameraConnecting(TNexaCamera* s) { CameraConnecting(s->Camera(), s->IsBatteryIPC()); }
void TfrmUI::OnCameraConnect(TNexaCamera* s) { CameraConnected(s->Camera(), s->IsBatteryIPC(), s->Model()); }
void TfrmUI::OnCameraDisconnect(TNexaCamera* s) {
  CameraDisconnected(s->Camera(), s->IsBatteryIPC(), s->ErrorPwd(), s->VideoIndex());
}
void TfrmUI::OnCameraOpenStream(TNexaCamera* s) { CameraOpenStream(s->Camera(), s->VideoIndex()); }
void TfrmUI::OnCameraCloseStream(TNexaCamera* s) { CameraCloseStream(s->Camera(), s->VideoIndex()); }
void TfrmUI::OnCameraHibernate(TNexaCamera* s) { CameraHibernate(s->Camera(), s->IsOpenStream(), s->VideoIndex()); }
void TfrmUI::OnCameraServerLimited(TNexaCamera* s) { CameraServerLimited(s->Camera(), s->VideoIndex()); }
void TfrmUI::OnCameraSaveSnapshot(TNexaCamera*, const std::string& fn) { SnapshotSaved(fn); }
void TfrmUI::OnCameraPlaybackComplete(TNexaCamera*) {
  // The record panel is never shown, so no side-panel playback or download
  // runs that this would stop.
}

void TfrmUI::CameraConnecting(TZRCamera* cam, bool battery) {
  FMain.LiveWatch().Connecting(cam);
  if (!cam || !cam->TreeItem) return;
  if (cam->IsNVRCamera) {
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) SetRowPicture(dev, kRowImage, "imgnvrconnecting");
    return;
  }
  TTreeRow* row = Row(cam->TreeItem);
  if (!row) return;
  row->SetVisible(kRowBusy, true);
  row->SetVisible(kRowPlay, false);
  const char* pic = battery ? "imgbatteryipcconnecting" : "imgcameraconnecting";
  SetRowPicture(row, kRowImage, pic);
  row->SetVisible(kRowStatusGroup, false);
  cam->ShowStatus = false;
}

void TfrmUI::CameraConnected(TZRCamera* cam, bool battery, const std::string& model) {
  if (!cam || !cam->TreeItem) return;
  cam->IsConnected = true;
  TTreeRow* row = Row(cam->TreeItem);
  if (cam->IsNVRCamera) {
    if (cam->AddtoNVR && cam->ConnectToNVR) {
      row->SetVisible(kRowPlay, true);
      SetRowPicture(row, kRowImage, "imgnvrcameraonline");
    } else {
      cam->IsConnected = false;
      SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
      TraceLog(std::string("AddtoNVR:") + (cam->AddtoNVR ? "-1" : "0") + " ConnectToNVR:" +
                   (cam->ConnectToNVR ? "-1" : "0"),
               1);
    }
    CopyPictureToGroupRow(cam);
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) {
      SetRowPicture(dev, kRowImage, "imgnvrconnected");
      dev->SetVisible(kRowBusy, false);
    }
  } else {
    row->SetVisible(kRowBusy, false);
    row->SetVisible(kRowPlay, true);
    const char* pic = battery ? "imgbatteryipconline" : "imgcameraonline";
    SetRowPicture(row, kRowImage, pic);
    if (model.find("-4G") != std::string::npos) {
      cam->Is4GIPC = true;
      SetRowPicture(row, kRowNet, "img4G_1");
    } else if (!model.empty() && (model[0] == 'C' || model[0] == 'B')) {
      cam->IsWifiIPC = true;
      SetRowPicture(row, kRowNet, "imgWifi_1");
    } else {
      cam->IsWifiIPC = false;
      cam->Is4GIPC = false;
    }
    OnCameraRowStyle(cam->TreeItem);
    CopyPictureToGroupRow(cam);
  }
  UpdateRootText();
}

void TfrmUI::ShowStatus(TZRCamera* cam, const QString& text) {
  cam->ShowStatus = true;
  cam->StatusTxt = text.toStdString();
  if (TTreeRow* row = Row(cam->TreeItem)) {
    row->SetVisible(kRowStatusGroup, true);
    row->SetText(kRowStatusText, text);
  }
}

void TfrmUI::HideStatus(TZRCamera* cam) {
  cam->ShowStatus = false;
  if (TTreeRow* row = Row(cam->TreeItem)) row->SetVisible(kRowStatusGroup, false);
}

void TfrmUI::HideTileOverlays(TZRCamera* cam, int videoIndex, bool tips) {
  // Only the tile that shows this camera: a worker that was never shown
  // still names tile 0, which may show another camera.
  if (videoIndex < 0 || videoIndex >= kTileCount) return;
  TVideoCtrl* tile = FMain.Video(videoIndex);
  if (FMain.FDD(videoIndex)->Camera() != cam && tile->Camera() != cam) return;
  if (tile->ShowLoading()) tile->SetShowLoading(false);
  if (tips && tile->ShowTips()) tile->SetShowTips(false);
}

void TfrmUI::CameraDisconnected(TZRCamera* cam, bool battery, bool errorPwd, int videoIndex) {
  if (!cam || !cam->TreeItem) return;
  cam->IsConnected = false;
  TTreeRow* row = Row(cam->TreeItem);
  if (cam->IsNVRCamera) {
    row->SetVisible(kRowPlay, false);
    SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
    CopyPictureToGroupRow(cam);
    QTreeWidgetItem* devItem = DeviceRowOf(cam);
    if (TTreeRow* dev = Row(devItem)) {
      SetRowPicture(dev, kRowImage, "imgnvrdisconnect");
      dev->SetVisible(kRowBusy, false);
    }
    TraceLog("NVR disconnect ......" + (devItem ? devItem->text(0).toStdString() : std::string()), 1);
  } else {
    row->SetVisible(kRowBusy, false);
    row->SetVisible(kRowPlay, false);
    const char* pic = battery ? "imgbatteryipcoffline" : "imgcameraoffline";
    SetRowPicture(row, kRowImage, pic);
    if (errorPwd) {
      ShowStatus(cam, LangText("ERRORPWD", "密码错误"));
    } else if (Hooks.check4GTraffic) {
      Hooks.check4GTraffic(cam->ID);
    } else {
      FBackend->service.Check4GTraffic(
          cam->ID, [this](const std::string& id, int inUse, const std::string& pdname, int pdtotal, int pduse,
                          int cardstatus, const std::string& iccid) {
            On4GTrafficResult(id, inUse, pdname, pdtotal, pduse, cardstatus, iccid);
          });
    }
    CopyPictureToGroupRow(cam);
  }
  HideTileOverlays(cam, videoIndex, true);
  FMain.LiveWatch().Disconnected(cam, errorPwd ? LangText("ERRORPWD", "密码错误")
                                               : LangText("DEVOFFLINE", "设备离线，请检查设备后重新连接"));
  UpdateRootText();
}

void TfrmUI::CameraOpenStream(TZRCamera* cam, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, "imgstopvideo");
  HideTileOverlays(cam, videoIndex, false);
}

void TfrmUI::CameraCloseStream(TZRCamera* cam, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) {
    SetRowPicture(row, kRowPlay, "imgPlay");
    if (Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
  }
  HideTileOverlays(cam, videoIndex, true);
}

void TfrmUI::CameraHibernate(TZRCamera* cam, bool streamOpen, int videoIndex) {
  if (!cam) return;
  if (streamOpen && videoIndex >= 0 && videoIndex < kTileCount) {
    TVideoCtrl* tile = FMain.Video(videoIndex);
    TZRDecoderDisplay* dd = FMain.FDD(videoIndex);
    tile->SetCamera(dd->Camera());
    dd->SetCamera(nullptr);
    tile->SetShowTipsType(sbHibernate);
    tile->SetShowTips(true);
  }
  if (TTreeRow* row = Row(cam->TreeItem)) {
    row->SetVisible(kRowPlay, false);
    SetRowPicture(row, kRowImage, "imgbatteryipchibernate");
  }
  CopyPictureToGroupRow(cam);
}

void TfrmUI::CameraServerLimited(TZRCamera* cam, int videoIndex) {
  if (!cam) return;
  if (TTreeRow* row = Row(cam->TreeItem)) SetRowPicture(row, kRowPlay, "imgPlay");
  TZRDecoderDisplay* popup = FMain.PopupDecoder ? FMain.PopupDecoder() : nullptr;
  if (popup) {
    // The pop-up window's own tile takes the tip; its owner shows it.
    if (FMain.OnPopupServerLimited) FMain.OnPopupServerLimited(popup->Camera());
    popup->SetCamera(nullptr);
    return;
  }
  if (videoIndex < 0 || videoIndex >= kTileCount) return;
  TVideoCtrl* tile = FMain.Video(videoIndex);
  TZRDecoderDisplay* dd = FMain.FDD(videoIndex);
  tile->SetCamera(dd->Camera());
  dd->SetCamera(nullptr);
  tile->SetShowTipsType(sbServerLimited);
  tile->SetShowTips(true);
}

void TfrmUI::SnapshotSaved(const std::string& fn) {
  QPixmap pm(Q(fn));
  imgSnapView->setPixmap(pm);
  ppMsgFooter->setText(Q(fn));
  // The wall lies over this form: the panel belongs to the window itself,
  // above the wall.
  QWidget* top = window();
  if (ppMsg->parentWidget() != top) ppMsg->setParent(top);
  const QPoint at = btnSnap->mapTo(top, QPoint(0, 0));
  ppMsg->move(std::max(0, at.x() - ppMsg->width() / 2 + btnSnap->width() / 2), std::max(0, at.y() - ppMsg->height()));
  ppMsg->show();
  ppMsg->raise();
}

void TfrmUI::UpdateItem(TZRCamera* cam) {
  if (!cam || !cam->TreeItem) return;
  if (cam->IsNVRCamera) {
    if (TTreeRow* dev = Row(DeviceRowOf(cam))) {
      dev->SetVisible(kRowBusy, false);
      if (cam->IsConnected) {
        dev->SetVisible(kRowPlay, true);
        SetRowPicture(dev, kRowImage, "imgnvrconnected");
      } else {
        SetRowPicture(dev, kRowImage, "imgnvrdisconnect");
      }
    }
  } else if (TTreeRow* row = Row(cam->TreeItem)) {
    row->SetVisible(kRowBusy, false);
    const bool battery = cam->IsBatteryIPC;
    if (cam->IsConnected) {
      row->SetVisible(kRowPlay, true);
      const char* pic = battery ? "imgbatteryipconline" : "imgcameraonline";
      SetRowPicture(row, kRowImage, pic);
    } else {
      const char* pic = battery ? "imgbatteryipcoffline" : "imgcameraoffline";
      SetRowPicture(row, kRowImage, pic);
    }
    OnCameraRowStyle(cam->TreeItem);
  }
  UpdateRootText();
}

void TfrmUI::ShowReconnecting(TZRCamera* cam, bool on) {
  if (!cam || !cam->TreeItem) return;
  // The play button stays: the camera is on the wall and may be taken off.
  TTreeRow* row = Row(cam->IsNVRCamera ? DeviceRowOf(cam) : cam->TreeItem);
  if (!row) return;
  const char* pic;
  if (cam->IsNVRCamera) {
    pic = on ? "imgnvrconnecting" : (cam->IsConnected ? "imgnvrconnected" : "imgnvrdisconnect");
  } else if (cam->IsBatteryIPC) {
    pic = on ? "imgbatteryipcconnecting" : (cam->IsConnected ? "imgbatteryipconline" : "imgbatteryipcoffline");
  } else {
    pic = on ? "imgcameraconnecting" : (cam->IsConnected ? "imgcameraonline" : "imgcameraoffline");
  }
  row->SetVisible(kRowBusy, on);
  SetRowPicture(row, kRowImage, pic);
  if (!cam->IsNVRCamera) CopyPictureToGroupRow(cam);
}

void TfrmUI::UpdateNVRStatus(TZRNVR* pNvr) {
  if (!pNvr) return;
  for (const auto& [key, cam] : pNvr->CameraList) {
    if (!cam) continue;
    TTreeRow* row = Row(cam->TreeItem);
    if (cam->ConnectToNVR && cam->AddtoNVR) {
      cam->IsConnected = true;
      if (row) {
        row->SetVisible(kRowPlay, true);
        SetRowPicture(row, kRowImage, "imgnvrcameraonline");
      }
    } else {
      cam->IsConnected = false;
      if (row) {
        row->SetVisible(kRowPlay, false);
        SetRowPicture(row, kRowImage, "imgnvrcameraoffline");
      }
      TraceLog(std::string("AddtoNVR:") + (cam->AddtoNVR ? "-1" : "0") + " ConnectToNVR:" +
                   (cam->ConnectToNVR ? "-1" : "0"),
               1);
    }
  }
  UpdateRootText();
}

void TfrmUI::UpdateDefaultCameraStatus() {
  for (const auto& e : FMain.IDList()) {
    if (e.camera && !e.camera->IsPreConnect) {
      e.camera->IsConnected = true;
      UpdateItem(e.camera);
    }
  }
}

void TfrmUI::On4GTrafficResult(const std::string& orielid, int inUse, const std::string&, int, int, int,
                               const std::string& iccid) {
  TZRCamera* cam = FMain.GetCamera(orielid, 1);
  if (!cam) return;
  TTreeRow* row = Row(cam->TreeItem);
  if (!iccid.empty()) {
    cam->Is4GIPC = true;
    if (row) SetRowPicture(row, kRowNet, "img4G_2");
  }
  switch (inUse) {
    case 1: ShowStatus(cam, LangText("SIMNOFLOW", "卡无流量")); break;
    case 2: ShowStatus(cam, LangText("SIMSTOP", "卡已停用")); break;
    case 3: ShowStatus(cam, LangText("SIMOUTDATE", "流量过期")); break;
    default:
      HideStatus(cam);
      if (cam->IsBatteryIPC) {
        if (Hooks.checkBattery) {
          Hooks.checkBattery(orielid);
        } else {
          FBackend->service.CheckBattery(
              orielid, [this](const std::string& id, int level) { OnBatteryResult(id, level); });
        }
      }
      break;
  }
  if (cam->TreeItem && Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
}

void TfrmUI::OnBatteryResult(const std::string& orielid, int lastBattery) {
  if (lastBattery < 0) return;
  TraceLog("battery " + orielid + ": " + std::to_string(lastBattery), 0);
  TZRCamera* cam = FMain.GetCamera(orielid, 1);
  if (!cam) return;
  if (lastBattery > 9) {
    HideStatus(cam);
  } else {
    ShowStatus(cam, LangText("LOWBATTERY", "已无电量"));
  }
  if (cam->TreeItem && Kind(cam->TreeItem) == TRowKind::AloneCamera) OnCameraRowStyle(cam->TreeItem);
}

// ---------------------------------------------------------------- camera operations

TNexaCamera* TfrmUI::SelectedTileWorker() const {
  TZRCamera* cam = FMain.FDD(FMain.Selected())->Camera();
  return cam ? cam->Device : nullptr;
}

void TfrmUI::PTZDown(int command) {
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsOpenStream()) w->CtrlPTZ(command);
}

void TfrmUI::PTZUp() {
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsOpenStream()) w->StopPTZ();
}

void TfrmUI::btnSnapClick() {
  ppMsgHeader->setText(LangText("CLOSETIPS", "关闭"));
  TNexaCamera* w = SelectedTileWorker();
  if (w && w->IsConnected()) w->SaveBmp();
}

void TfrmUI::imgSnapViewClick() {
  const std::string file = ppMsgFooter->text().toStdString();
  if (file.empty()) return;
  if (Hooks.openFile) {
    Hooks.openFile(file);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(file)));
  }
}

void TfrmUI::ppMsgHeaderButtonClick() { ppMsg->hide(); }

void TfrmUI::HideSnapshotPopup() { ppMsg->hide(); }

void TfrmUI::btnAudioCtrlClick() {
  const bool on = FAudioTag.load() == 0;
  if (on && !TalkDevicesOpen().speaker) {
    // Nothing could be heard: say so instead of listening silently.
    FMain.ShowMessage(LangText("NOSPEAKER", "没有可用的扬声器，无法收听"));
    return;
  }
  FAudioTag.store(on ? 1 : 0);
  const char* pic = on ? "imgAudio" : "imgDisAudio";
  btnAudioCtrl->setIcon(QIcon(Picture(pic)));
  btnAudioCtrl->setProperty("picture", pic);
}

void TfrmUI::btnFullscreenClick() { FMain.miFullscreenClick(); }

void TfrmUI::btnBroadcastClick() {
  if (Hooks.showBroadcast) Hooks.showBroadcast();
}

void TfrmUI::btnDisconnectAllClick() {
  if (FMain.GroupDisplay()) return;
  FMain.EmptyTiles(false, true);
  FMain.tmrRefreshVideo()->start();
}

void TfrmUI::btnLoopClick() {
  if (FLoopTag == 1) {
    FLoopTag = 0;
    btnLoop->setText(LangText("STARTLOOP", "轮巡"));
    if (Hooks.uninitLoop) Hooks.uninitLoop();
    SetSnapAudioEnabled(false);
    FAudioTag.store(0);
    btnAudioCtrl->setIcon(QIcon(Picture("imgDisAudio")));
    btnAudioCtrl->setProperty("picture", "imgDisAudio");
    btnPrevPage->setEnabled(false);
    btnNextPage->setEnabled(false);
  } else {
    FLoopTag = 1;
    btnLoop->setText(LangText("STOPLOOP", "停止轮巡"));
    FMain.EmptyTiles(true, false);
    const int groups = Hooks.initLoop ? Hooks.initLoop(FMain.Mode(), spnbxLoop->value()) : 0;
    btnPrevPage->setEnabled(groups > 1);
    btnNextPage->setEnabled(groups > 1);
    SetSnapAudioEnabled(FMain.FDD(FMain.Selected())->Camera() != nullptr);
  }
  SetCtrlStatus(FLoopTag == 0);
}

void TfrmUI::btnNextPageClick() {
  if (FMain.GroupDisplay() && Hooks.setNextPrev) Hooks.setNextPrev(false);
}

void TfrmUI::btnPrevPageClick() {
  if (FMain.GroupDisplay() && Hooks.setNextPrev) Hooks.setNextPrev(true);
}

void TfrmUI::btnGroupLoopClick() {
  if (FGroupLoopTag == 1) {
    if (Hooks.uninitLoop) Hooks.uninitLoop();
    FGroupLoopTag = 0;
    btnGroupLoop->setText(LangText("STARTLOOP", "轮巡"));
    btnLoop->setEnabled(true);
    btnPrevPage->setEnabled(true);
    btnNextPage->setEnabled(true);
    btnDisconnectAll->setEnabled(true);
  } else {
    if (FLoopTag == 1 || FMain.GroupDisplay()) {
      FMain.ShowMessage(LangText("MUSTSTOPLOOP", "正在轮巡视频，请先停止轮巡再播放视频分组"));
      return;
    }
    if (!Hooks.showLoopGroup) return;
    // The dialog empties the tiles, fills the play-group list and starts
    // the rotation when it closes with OK.
    if (!Hooks.showLoopGroup()) return;
    btnLoop->setEnabled(false);
    btnPrevPage->setEnabled(false);
    btnNextPage->setEnabled(false);
    btnDisconnectAll->setEnabled(false);
    FGroupLoopTag = 1;
    btnGroupLoop->setText(LangText("STOPLOOP", "停止轮巡"));
  }
  SetCtrlStatus(FGroupLoopTag == 0);
}

void TfrmUI::btnGroupManagerClick() {
  if (Hooks.showGroupManager) Hooks.showGroupManager();
}

void TfrmUI::btnAddDevClick() {
  if (Hooks.showDevice) Hooks.showDevice(TDeviceDialogRequest{});
}

void TfrmUI::btnEditDevClick() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item) {
    FMain.ShowMessage(LangText("MUSTSELECTDEVICE", "必须选择一个设备"));
    return;
  }
  const int level = SelectedLevel();
  TZRCamera* tag = CameraTag(item);
  if (level == 1 || !tag) {
    FMain.ShowMessage(LangText("MUSTSELECTIPCORNVR", "必须选择一个单品摄像机或NVR"));
    return;
  }
  TDeviceDialogRequest r;
  r.add = false;
  r.id = tag->ID;
  r.desc = Row(item) ? Row(item)->Text(kRowName).toStdString() : tag->Caption;
  r.pwd = tag->Password;
  r.deviceId = tag->Device_ID;
  r.cameraId = level == 3 ? tag->CameraID : 0;
  if (Hooks.showDevice) Hooks.showDevice(r);
}

void TfrmUI::btnDelDevClick() {
  QTreeWidgetItem* item = tvDevices->currentItem();
  if (!item) {
    FMain.ShowMessage(LangText("MUSTSELECTDEVICE", "必须选择一个设备"));
    return;
  }
  TZRCamera* tag = CameraTag(item);
  if (SelectedLevel() != 2 || !tag) {
    FMain.ShowMessage(LangText("MUSTSELECTIPCORNVR", "必须选择一个单品摄像机或NVR"));
    return;
  }
  bool viewing = false;
  if (Kind(item) == TRowKind::NVR) {
    for (int i = 0; i < item->childCount(); ++i) {
      TZRCamera* c = CameraTag(item->child(i));
      if (c && c->Device && c->Device->IsOpenStream()) viewing = true;
    }
  } else {
    viewing = tag->Device && tag->Device->IsOpenStream();
  }
  if (viewing) {
    FMain.ShowMessage(LangText("MUSTSTOPVIDEO", "必须先停止查看视频才能删除设备"));
    return;
  }
  if (!FMain.Confirm(LangText("CONFIRMDELETEDEV", "确认需要删除设备？"))) return;
  SetDevLoading(true);
  FMain.Oriel().DelDevice(std::to_string(tag->Device_ID));
}

void TfrmUI::miAlarmMessageClick() {
  TZRCamera* tag = SelectedDeviceTag();
  if (!tag) return;
  if (TNexaCamera* w = tag->Device; w && w->IsOpenStream()) {
    FMain.CloseStreamAndWait(w, 20);
    const int tile = w->VideoIndex();
    if (tile >= 0 && tile < kTileCount) FMain.FDD(tile)->SetCamera(nullptr);
  }
  if (Hooks.showPopupVideo) Hooks.showPopupVideo(tag->ID, tag->Channel, tag->Caption);
}

void TfrmUI::miCheckUpdateClick() {
  if (Hooks.checkUpdate) {
    Hooks.checkUpdate();
    return;
  }
  update::CheckUpgradeConfig config;
  config.baseUrl = FMain.CheckUpdateURL();
  config.appBundle = FMain.Oriel().AppBundle();
  update::CheckUpgradeHooks hooks;
  hooks.upgrade = [this](const std::string& v, const std::string& d, const std::string& f) { Upgrade(v, d, f); };
  hooks.showMessage = [this](const QString& text) { FMain.ShowMessage(text); };
  hooks.text = GetLangConst;
  update::TZRCheckUpgrade::CreateThread(std::move(config), std::move(hooks));
}

void TfrmUI::Upgrade(const std::string& version, const std::string& description, const std::string& fileName) {
  if (!FMain.Confirm(update::UpgradePromptText(version, description, GetLangConst))) return;
  const auto result = update::StartUpgrader(fileName);
  TraceLog("start upgrader for " + fileName + ": " + (result.started ? "started" : result.error), 1);
}

}  // namespace tessel
