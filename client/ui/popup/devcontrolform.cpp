// devcontrolform.cpp - building the device control pane: its tab sets, their
// controls and the picture pop-up; the pane's show, resize and the speak
// picture's mouse.
#include "unitdevcontrol.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

#include "alarmrows.h"
#include "languagefile.h"
#include "unitpopupvideo.h"

namespace tessel {

namespace {

// A speed button; all start with Tag 6.
QToolButton* SpeedButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  SetControlTag(b, 6);
  return b;
}

}  // namespace

// ---- the picture pop-up ----

TPicturePopup::TPicturePopup(QWidget* parent) : QFrame(parent) {
  setObjectName("ppMsg");
  setFrameShape(QFrame::Box);
  setAutoFillBackground(true);
  FHeaderButton = new QPushButton(QString::fromUtf8("关闭"), this);
  FHeaderText = new QLabel(this);
  FFooterButton = new QPushButton(QString::fromUtf8("打开图片目录"), this);
  FSnap = new QLabel(this);
  FSnap->setObjectName("imgSnapView");
  // A label has no clicked signal, so the click is read from its mouse release in eventFilter.
  FSnap->setCursor(Qt::PointingHandCursor);
  FSnap->installEventFilter(this);
  hide();
}

// Sizes the frame around the picture, 40 wider and 60 higher. A 320 x 240 picture gives 360 x 300:
// the close button starts at x 280, the header text ends at 275, the picture covers y 30 to 270
// and the footer button starts at 272. There is no layout, so each new picture must come through
// here to move the controls.
void TPicturePopup::SetPicture(const QPixmap& pic) {
  FSnap->setPixmap(pic);
  const int w = pic.width() + 40;
  const int h = pic.height() + 60;
  resize(w, h);
  FHeaderButton->setGeometry(w - 80, 2, 75, 24);
  FHeaderText->setGeometry(5, 2, w - 90, 24);
  FSnap->setGeometry(35, 30, pic.width(), pic.height());
  FFooterButton->setGeometry(5, h - 28, w - 10, 24);
}

bool TPicturePopup::eventFilter(QObject* watched, QEvent* event) {
  // The handler is optional and may be unset. The event is then passed on, not swallowed.
  if (watched == FSnap && event->type() == QEvent::MouseButtonRelease && OnSnapClick) OnSnapClick();
  return QFrame::eventFilter(watched, event);
}

// ---- the pane ----

TfrmDevControl::TfrmDevControl(TfrmPopupVideo* popup, QWidget* parent) : QWidget(parent), FPopupVideo(popup) {
  // Builds all controls at once, so the resize and event handlers find their widgets from the
  // first event on.
  FormCreate();
}

TfrmDevControl::~TfrmDevControl() {
  // The global is cleared only if it still points here; a newer pane that has taken its place
  // stays registered.
  if (frmDevControl == this) frmDevControl = nullptr;
}

// The order matters: CreateFunctionTabs makes the three empty pages that the talk, PTZ and
// playback steps then fill, and the language step comes when the controls exist.
void TfrmDevControl::FormCreate() {
  setObjectName("frmDevControl");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  // Upper part: the alarm list; lower part: talk, PTZ, playback.
  col->addWidget(CreateAlarmTabs(), 1);
  col->addWidget(CreateFunctionTabs());
  CreateTalkTab();
  CreatePTZTab();
  CreatePlaybackTab();
  CreatePicturePopup();
  LoadLanguage(this);
  // Selecting a date in code does not emit clicked, so this loads no recordings.
  FCal->setSelectedDate(QDate::currentDate());
}

QTabWidget* TfrmDevControl::CreateAlarmTabs() {
  FList = new QTabWidget(this);
  FList->setObjectName("tbcList");
  auto* alarms = new QWidget(FList);
  alarms->setObjectName("tbItemAlarmList");
  FList->addTab(alarms, QString::fromUtf8("报警信息"));
  auto* cloud = new QWidget(FList);
  cloud->setObjectName("tbiItemCloudStorage");
  const int cloudIndex = FList->addTab(cloud, QString::fromUtf8("云存"));
  // The page is hidden rather than left out, so the tab and its index exist and it can be shown
  // later.
  FList->setTabVisible(cloudIndex, false);
  auto* alarmCol = new QVBoxLayout(alarms);
  FSelectDay = new QComboBox(alarms);
  FSelectDay->setObjectName("cbbSelectDay");
  FSelectDay->addItems({QString::fromUtf8("今天"), QString::fromUtf8("昨天"), QString::fromUtf8("前天")});
  FSelectDay->setCurrentIndex(0);
  // Connected after the items and the index are set: filling an empty combo box already selects
  // its first entry, which would otherwise run the day change while the list is not yet made.
  connect(FSelectDay, &QComboBox::currentIndexChanged, this, [this](int) { cbbSelectDayChange(); });
  alarmCol->addWidget(FSelectDay);
  FMessages = new QListWidget(alarms);
  FMessages->setObjectName("lvMessage");
  SetUpAlarmList(FMessages);
  // The signal names the item, while the handler works by row number, so the row is looked up at
  // the click.
  connect(FMessages, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { lvMessageItemClick(FMessages->row(item)); });
  alarmCol->addWidget(FMessages, 1);
  // Over the empty list of a day without alarms.
  FNoAlarm = new QLabel(FMessages->viewport());
  // The label is a child of the viewport, not part of a layout, so the viewport's resize has to
  // place it; the filter installed below does that.
  FNoAlarm->setObjectName("lblNoAlarm");
  FNoAlarm->setAlignment(Qt::AlignCenter);
  FNoAlarm->setWordWrap(true);
  FNoAlarm->hide();
  FMessages->viewport()->installEventFilter(this);
  FGetNext = new QPushButton(QString::fromUtf8("获取更多报警信息"), alarms);
  FGetNext->setObjectName("btnGetNext");
  connect(FGetNext, &QPushButton::clicked, this, [this] { btnGetNextClick(); });
  alarmCol->addWidget(FGetNext);
  FShowChart = new QPushButton(QString::fromUtf8("显示7天人流统计"), alarms);
  FShowChart->setObjectName("btnShowChart");
  connect(FShowChart, &QPushButton::clicked, this, [this] { btnShowChartClick(); });
  alarmCol->addWidget(FShowChart);
  FNull = new QLabel(alarms);
  FNull->setObjectName("imgnull");
  // A plain gray picture of thumbnail size. The hidden label merely keeps it at hand and takes no
  // space in the column.
  QPixmap placeholder(kAlarmThumbWidth, kAlarmThumbHeight);
  placeholder.fill(QColor(90, 90, 90));
  FNull->setPixmap(placeholder);
  FNull->hide();
  // Made after the pages, so that as the newest child of the tab widget it lies above them.
  CreateLoadingCover();
  return FList;
}

// Builds the cover shown while loading. It belongs to the tab widget but to no layout; resizeEvent
// stretches it over the whole widget.
void TfrmDevControl::CreateLoadingCover() {
  FLoadingCover = new QWidget(FList);
  FLoadingCover->setObjectName("rectLoading");
  FLoadingCover->setAutoFillBackground(true);
  QPalette pal = FLoadingCover->palette();
  // Alpha 96 of 255 is about 38 percent black, so the list stays visible beneath.
  pal.setColor(QPalette::Window, QColor(0, 0, 0, 96));
  FLoadingCover->setPalette(pal);
  auto* busy = new QProgressBar(FLoadingCover);
  busy->setObjectName("AniLoading");
  // An equal minimum and maximum of 0 make the bar run as a busy sign without a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  auto* l = new QVBoxLayout(FLoadingCover);
  l->addStretch();
  l->addWidget(busy);
  l->addStretch();
  FLoadingCover->hide();
}

QTabWidget* TfrmDevControl::CreateFunctionTabs() {
  FFunc = new QTabWidget(this);
  FFunc->setObjectName("tbcFunc");
  FFunc->setTabPosition(QTabWidget::South);
  FAudioTab = new QWidget(FFunc);
  FAudioTab->setObjectName("tbitemAudio");
  FPTZTab = new QWidget(FFunc);
  FPTZTab->setObjectName("tbitemPTZ");
  FPlaybackTab = new QWidget(FFunc);
  FPlaybackTab->setObjectName("tbitemPlayback");
  FFunc->addTab(FAudioTab, QString::fromUtf8("对讲"));
  FFunc->addTab(FPTZTab, QString::fromUtf8("云台控制"));
  FFunc->addTab(FPlaybackTab, QString::fromUtf8("回放"));
  // Connected after the pages are added: the first addTab makes its page current and emits
  // currentChanged, which would call the handler before the pages have any controls.
  connect(FFunc, &QTabWidget::currentChanged, this, [this](int) { tbcFuncChange(); });
  return FFunc;
}

void TfrmDevControl::CreateTalkTab() {
  auto* talk = new QGridLayout(FAudioTab);
  FCall = new QPushButton(QString::fromUtf8("呼叫"), FAudioTab);
  FCall->setObjectName("btnCall");
  FHangup = new QPushButton(QString::fromUtf8("挂断"), FAudioTab);
  FHangup->setObjectName("btnHangup");
  // There is nothing to hang up before a call.
  FHangup->setEnabled(false);
  FSpeek = new QLabel(FAudioTab);
  FSpeek->setObjectName("imgSpeek");
  FSpeek->setAlignment(Qt::AlignCenter);
  // Talking works by holding the picture down, which needs press and release separately;
  // eventFilter passes both on.
  FSpeek->installEventFilter(this);
  FTips = new QLabel(QString::fromUtf8("请点击呼叫"), FAudioTab);
  FTips->setObjectName("lblTips");
  FTips->setAlignment(Qt::AlignCenter);
  talk->addWidget(FCall, 0, 0);
  talk->addWidget(FHangup, 0, 1);
  talk->addWidget(FSpeek, 1, 0, 1, 2);
  talk->addWidget(FTips, 2, 0, 1, 2);
  connect(FCall, &QPushButton::clicked, this, [this] { btnCallClick(); });
  connect(FHangup, &QPushButton::clicked, this, [this] { btnHangupClick(); });
  // Gives the label its released state once it exists.
  SetSpeekPressed(false);
}

void TfrmDevControl::CreatePTZTab() {
  auto* ptz = new QGridLayout(FPTZTab);
  FPad = new TPtzPad(FPTZTab);
  // Only entering needs to know which spot it was; the exit, press and release handlers take no
  // argument, so the spot entered last has to be remembered elsewhere.
  FPad->OnHotSpotEnter = [this](int spot) { imgPTZHotSpotEnter(spot); };
  FPad->OnHotSpotExit = [this](int) { imgPTZHotSpotExit(); };
  FPad->OnPress = [this](int) { imgPTZMouseDown(); };
  FPad->OnRelease = [this](int) { imgPTZMouseUp(); };
  // The pad makes the zoom buttons and reports their presses, but they are children of the tab, so
  // the grid can place them below the pad.
  FZoomIn = FPad->MakeZoomButton(ptz::kZoomIn, QString::fromUtf8("放大"), FPTZTab);
  FZoomIn->setObjectName("btnZoomIn");
  FZoomOut = FPad->MakeZoomButton(ptz::kZoomOut, QString::fromUtf8("缩小"), FPTZTab);
  FZoomOut->setObjectName("btnZoomOut");
  // The pad reports a command and the handlers expect a button. Any command other than kZoomIn
  // maps to the zoom-out button, which holds as long as the pad makes just these two.
  FPad->OnZoomPress = [this](int command) { btnZoomMouseDown(command == ptz::kZoomIn ? FZoomIn : FZoomOut); };
  FPad->OnZoomRelease = [this](int command) { btnZoomMouseUp(command == ptz::kZoomIn ? FZoomIn : FZoomOut); };
  ptz->addWidget(FPad, 0, 0, 1, 2, Qt::AlignCenter);
  ptz->addWidget(FZoomIn, 1, 0);
  ptz->addWidget(FZoomOut, 1, 1);
}

void TfrmDevControl::CreatePlaybackTab() {
  auto* play = new QVBoxLayout(FPlaybackTab);
  FCal = new QCalendarWidget(FPlaybackTab);
  FCal->setObjectName("calPlayback");
  FCal->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  // Weekends look like any other day: red marks the days with recordings.
  for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
    FCal->setWeekdayTextFormat(day, FCal->weekdayTextFormat(Qt::Monday));
  // clicked comes only from the user's mouse, unlike selectionChanged, which would also fire for
  // dates set in code.
  connect(FCal, &QCalendarWidget::clicked, this, [this](const QDate& d) { calPlaybackDaySelect(d); });
  play->addWidget(FCal);
  FAniPlayback = new QProgressBar(FPlaybackTab);
  FAniPlayback->setObjectName("aniPlayback");
  FAniPlayback->setRange(0, 0);
  FAniPlayback->setTextVisible(false);
  FAniPlayback->setMaximumHeight(8);
  // Hidden until needed; a hidden widget takes no space in the column, so the buttons move down
  // when it appears.
  FAniPlayback->hide();
  play->addWidget(FAniPlayback);
  auto* buttons = new QHBoxLayout();
  FDownload = SpeedButton(FPlaybackTab, "btnDownload");
  FFolder = SpeedButton(FPlaybackTab, "btnFolder");
  FFolder->setToolTip(QString::fromUtf8("打开下载文件夹"));
  FFolder->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  FPause = SpeedButton(FPlaybackTab, "btnPause");
  FPause->setToolTip(QString::fromUtf8("暂停播放"));
  FPrev30 = SpeedButton(FPlaybackTab, "btnPrev30");
  FPrev30->setText("-30");
  FNext30 = SpeedButton(FPlaybackTab, "btnNext30");
  FNext30->setText("+30");
  // A hidden label that only stores the pause picture; it is not added to the button row.
  FPauseTmp = new QLabel(FPlaybackTab);
  FPauseTmp->setObjectName("imgPauseTmp");
  FPauseTmp->setPixmap(style()->standardIcon(QStyle::SP_MediaPause).pixmap(24, 24));
  FPauseTmp->hide();
  for (QToolButton* b : {FDownload, FFolder, FPause, FPrev30, FNext30}) buttons->addWidget(b);
  play->addLayout(buttons);
  connect(FDownload, &QToolButton::clicked, this, [this] { btnDownloadClick(); });
  connect(FFolder, &QToolButton::clicked, this, [this] { btnFolderClick(); });
  connect(FPause, &QToolButton::clicked, this, [this] { btnPauseClick(); });
  connect(FPrev30, &QToolButton::clicked, this, [this] { btnPrev30Click(); });
  connect(FNext30, &QToolButton::clicked, this, [this] { btnNext30Click(); });
  // The pause and download buttons were made without an icon, so their starting state is set here,
  // after both exist.
  SetPauseIcon(true);
  SetDownloadIcon(false);
}

// Qt clips a child to its parent, so the picture can lie over the video only as a child of the
// video window. Without that window the pane itself is the parent, and the picture stays inside
// it.
void TfrmDevControl::CreatePicturePopup() {
  // The picture pop-up sits beside the list, over the video.
  FPopup = new TPicturePopup(FPopupVideo ? static_cast<QWidget*>(FPopupVideo) : this);
  connect(FPopup->HeaderButton(), &QPushButton::clicked, this, [this] { ppMsgHeaderButtonClick(); });
  connect(FPopup->FooterButton(), &QPushButton::clicked, this, [this] { ppMsgFooterButtonClick(); });
  FPopup->OnSnapClick = [this] { imgSnapViewClick(); };
}

void TfrmDevControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The cover is a child of FList, so it takes the list's own rectangle, which starts at 0,0, not
  // its position in the pane.
  FLoadingCover->setGeometry(FList->rect());
}

bool TfrmDevControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FMessages->viewport() && event->type() == QEvent::Resize)
    FNoAlarm->setGeometry(FMessages->viewport()->rect());
  // An event filter sees mouse events even when the label is disabled, so the enabled state must
  // be tested here; otherwise a press could start talking before a call.
  if (watched == FSpeek && FSpeek->isEnabled()) {
    if (event->type() == QEvent::MouseButtonPress) imgSpeekMouseDown();
    if (event->type() == QEvent::MouseButtonRelease) imgSpeekMouseUp();
  }
  return QWidget::eventFilter(watched, event);
}

// Puts the pane into its state before a call: PTZ page in front, talk picture disabled. Changing
// the page emits currentChanged, so tbcFuncChange runs if another page was current, as the talk
// page is after building.
void TfrmDevControl::FormShow() {
  FFunc->setCurrentWidget(FPTZTab);
  FSpeek->setEnabled(false);
  FTips->setText(GetLangConst("PRESSCALL", QString::fromUtf8("请点击呼叫")));
}

}  // namespace tessel
