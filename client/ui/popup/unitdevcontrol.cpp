// unitdevcontrol.cpp - the device control pane of the pop-up video window.
#include "unitdevcontrol.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <ctime>

#include "clock.h"
#include "languagefile.h"
#include "talkaudio.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitnexa.h"
#include "unitorielapi.h"
#include "unitoss.h"
#include "unitpopupvideo.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zrcamera.h"
#include "zrtimebar.h"

namespace tessel {

TfrmDevControl* frmDevControl = nullptr;

namespace {

// Item roles of the alarm list besides kThumbPathRole.
constexpr int kTimeRole = Qt::UserRole + 2;
constexpr int kDetailRole = Qt::UserRole + 3;
constexpr int kDetailRedRole = Qt::UserRole + 4;

constexpr int kThumbW = 111;
constexpr int kThumbH = 65;

// Draws an alarm item: the picture on the left, the time above the alarm
// text on its right; the alarm text in red for face-list alarms.
class TMessageDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    opt.text.clear();
    opt.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, w);
    const QRect r = option.rect;
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect pic(r.left() + 4, r.top() + (r.height() - kThumbH) / 2, kThumbW, kThumbH);
    if (!icon.isNull()) icon.paint(p, pic);
    const QRect text(pic.right() + 6, r.top() + 4, r.right() - pic.right() - 8, r.height() - 8);
    p->save();
    p->drawText(text, Qt::AlignLeft | Qt::AlignTop, index.data(kTimeRole).toString());
    if (index.data(kDetailRedRole).toBool()) p->setPen(QColor(255, 0, 0));
    p->drawText(text, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, index.data(kDetailRole).toString());
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(75);
    return s;
  }
};

QPixmap SpeakPicture(bool pressed) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(pressed ? QColor(0, 160, 80) : QColor(150, 150, 150));
  p.setPen(Qt::NoPen);
  p.drawEllipse(4, 4, 56, 56);
  p.setBrush(Qt::white);
  p.drawRoundedRect(26, 14, 12, 24, 6, 6);  // the microphone
  p.drawRect(31, 40, 2, 8);
  p.drawRect(24, 48, 16, 2);
  return pm;
}

QToolButton* SpeedButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  SetControlTag(b, 6);
  return b;
}

// Seconds of "now" on the local wall clock, counted from 1970 without a zone.
int64_t LocalNow() { return CurrentClock().UnixSeconds() + GetUTCOffsetSeconds(); }

std::chrono::year_month_day DayOfLocalSeconds(int64_t local) {
  return std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local))));
}

// A message field that may come as text or as a number, as text.
std::string FieldText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return {};
}

}  // namespace

std::optional<int64_t> ParseWholeNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

int ControlTag(const QObject* control) { return control->property("Tag").toInt(); }
void SetControlTag(QObject* control, int tag) { control->setProperty("Tag", tag); }

QString FormatLocalSeconds(int64_t localSeconds) {
  return QString::fromStdString(FormatDateTime(localSeconds));
}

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
  FSnap->setCursor(Qt::PointingHandCursor);
  FSnap->installEventFilter(this);
  hide();
}

bool TPicturePopup::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FSnap && event->type() == QEvent::MouseButtonRelease && OnSnapClick) OnSnapClick();
  return QFrame::eventFilter(watched, event);
}

// ---- the pane ----

TfrmDevControl::TfrmDevControl(TfrmPopupVideo* popup, QWidget* parent) : QWidget(parent), FPopupVideo(popup) {
  FormCreate();
}

TfrmDevControl::~TfrmDevControl() {
  if (frmDevControl == this) frmDevControl = nullptr;
}

void TfrmDevControl::FormCreate() {
  setObjectName("frmDevControl");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);

  // Upper part: the alarm list.
  FList = new QTabWidget(this);
  FList->setObjectName("tbcList");
  auto* alarms = new QWidget(FList);
  alarms->setObjectName("tbItemAlarmList");
  FList->addTab(alarms, QString::fromUtf8("报警信息"));
  auto* cloud = new QWidget(FList);
  cloud->setObjectName("tbiItemCloudStorage");
  const int cloudIndex = FList->addTab(cloud, QString::fromUtf8("云存"));
  FList->setTabVisible(cloudIndex, false);
  auto* alarmCol = new QVBoxLayout(alarms);
  FSelectDay = new QComboBox(alarms);
  FSelectDay->setObjectName("cbbSelectDay");
  FSelectDay->addItems({QString::fromUtf8("今天"), QString::fromUtf8("昨天"), QString::fromUtf8("前天")});
  FSelectDay->setCurrentIndex(0);
  connect(FSelectDay, &QComboBox::currentIndexChanged, this, [this](int) { cbbSelectDayChange(); });
  alarmCol->addWidget(FSelectDay);
  FMessages = new QListWidget(alarms);
  FMessages->setObjectName("lvMessage");
  FMessages->setIconSize(QSize(kThumbW, kThumbH));
  FMessages->setItemDelegate(new TMessageDelegate(FMessages));
  connect(FMessages, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { lvMessageItemClick(FMessages->row(item)); });
  alarmCol->addWidget(FMessages, 1);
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
  {
    QPixmap placeholder(kThumbW, kThumbH);
    placeholder.fill(QColor(90, 90, 90));
    FNull->setPixmap(placeholder);
  }
  FNull->hide();
  FLoadingCover = new QWidget(FList);
  FLoadingCover->setObjectName("rectLoading");
  FLoadingCover->setAutoFillBackground(true);
  {
    QPalette pal = FLoadingCover->palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0, 96));
    FLoadingCover->setPalette(pal);
    auto* busy = new QProgressBar(FLoadingCover);
    busy->setObjectName("AniLoading");
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    auto* l = new QVBoxLayout(FLoadingCover);
    l->addStretch();
    l->addWidget(busy);
    l->addStretch();
  }
  FLoadingCover->hide();
  col->addWidget(FList, 1);

  // Lower part: talk, PTZ, playback.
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
  connect(FFunc, &QTabWidget::currentChanged, this, [this](int) { tbcFuncChange(); });
  col->addWidget(FFunc);

  auto* talk = new QGridLayout(FAudioTab);
  FCall = new QPushButton(QString::fromUtf8("呼叫"), FAudioTab);
  FCall->setObjectName("btnCall");
  FHangup = new QPushButton(QString::fromUtf8("挂断"), FAudioTab);
  FHangup->setObjectName("btnHangup");
  FHangup->setEnabled(false);
  FSpeek = new QLabel(FAudioTab);
  FSpeek->setObjectName("imgSpeek");
  FSpeek->setAlignment(Qt::AlignCenter);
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
  SetSpeekPressed(false);

  auto* ptz = new QGridLayout(FPTZTab);
  FPad = new TPtzPad(FPTZTab);
  FPad->OnHotSpotEnter = [this](int spot) { imgPTZHotSpotEnter(spot); };
  FPad->OnHotSpotExit = [this](int) { imgPTZHotSpotExit(); };
  FPad->OnPress = [this](int) { imgPTZMouseDown(); };
  FPad->OnRelease = [this](int) { imgPTZMouseUp(); };
  FZoomIn = FPad->MakeZoomButton(ptz::kZoomIn, QString::fromUtf8("放大"), FPTZTab);
  FZoomIn->setObjectName("btnZoomIn");
  FZoomOut = FPad->MakeZoomButton(ptz::kZoomOut, QString::fromUtf8("缩小"), FPTZTab);
  FZoomOut->setObjectName("btnZoomOut");
  FPad->OnZoomPress = [this](int command) { btnZoomMouseDown(command == ptz::kZoomIn ? FZoomIn : FZoomOut); };
  FPad->OnZoomRelease = [this](int command) { btnZoomMouseUp(command == ptz::kZoomIn ? FZoomIn : FZoomOut); };
  ptz->addWidget(FPad, 0, 0, 1, 2, Qt::AlignCenter);
  ptz->addWidget(FZoomIn, 1, 0);
  ptz->addWidget(FZoomOut, 1, 1);

  auto* play = new QVBoxLayout(FPlaybackTab);
  FCal = new QCalendarWidget(FPlaybackTab);
  FCal->setObjectName("calPlayback");
  FCal->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  // Weekends look like any other day: red marks the days with recordings.
  for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday}) FCal->setWeekdayTextFormat(day, FCal->weekdayTextFormat(Qt::Monday));
  connect(FCal, &QCalendarWidget::clicked, this, [this](const QDate& d) { calPlaybackDaySelect(d); });
  play->addWidget(FCal);
  FAniPlayback = new QProgressBar(FPlaybackTab);
  FAniPlayback->setObjectName("aniPlayback");
  FAniPlayback->setRange(0, 0);
  FAniPlayback->setTextVisible(false);
  FAniPlayback->setMaximumHeight(8);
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
  SetPauseIcon(true);
  SetDownloadIcon(false);

  // The picture pop-up sits beside the list, over the video.
  FPopup = new TPicturePopup(FPopupVideo ? static_cast<QWidget*>(FPopupVideo) : this);
  connect(FPopup->HeaderButton(), &QPushButton::clicked, this, [this] { ppMsgHeaderButtonClick(); });
  connect(FPopup->FooterButton(), &QPushButton::clicked, this, [this] { ppMsgFooterButtonClick(); });
  FPopup->OnSnapClick = [this] { imgSnapViewClick(); };

  LoadLanguage(this);
  FCal->setSelectedDate(QDate::currentDate());
}

void TfrmDevControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FLoadingCover->setGeometry(FList->rect());
}

bool TfrmDevControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FSpeek && FSpeek->isEnabled()) {
    if (event->type() == QEvent::MouseButtonPress) imgSpeekMouseDown();
    if (event->type() == QEvent::MouseButtonRelease) imgSpeekMouseUp();
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmDevControl::FormShow() {
  FFunc->setCurrentWidget(FPTZTab);
  FSpeek->setEnabled(false);
  FTips->setText(GetLangConst("PRESSCALL", QString::fromUtf8("请点击呼叫")));
}

// ---- look-ups ----

TZRCamera* TfrmDevControl::PopupCamera() const { return FPopupVideo ? FPopupVideo->ShownCamera() : nullptr; }

TNexaCamera* TfrmDevControl::PopupWorker() const {
  TZRCamera* c = PopupCamera();
  return c ? c->Device : nullptr;
}

TNexaCamera* TfrmDevControl::DecoderWorker() const {
  if (!FPopupVideo) return nullptr;
  TZRCamera* c = FPopupVideo->mvDD()->Camera();
  return c ? c->Device : nullptr;
}

std::chrono::year_month_day TfrmDevControl::SelectedDay() const {
  const int back = std::max(FSelectDay->currentIndex(), 0);
  return DayOfLocalSeconds(LocalNow() - int64_t(back) * 86400);
}

std::filesystem::path TfrmDevControl::DownloadFolder(const std::string& id) const {
  const auto root = FPopupVideo ? FPopupVideo->Host().programFolder : std::filesystem::path();
  return root / "download" / TNexaCamera::SafeFolderName(id);
}

// ---- pictures ----

void TfrmDevControl::SetSpeekPressed(bool pressed) {
  FSpeekPressed = pressed;
  FSpeek->setPixmap(SpeakPicture(pressed));
}

void TfrmDevControl::SetPauseIcon(bool pause) {
  FPauseIcon = pause;
  FPause->setIcon(pause ? QIcon(FPauseTmp->pixmap()) : style()->standardIcon(QStyle::SP_MediaPlay));
}

void TfrmDevControl::SetDownloadIcon(bool recording) {
  FDownload->setIcon(style()->standardIcon(recording ? QStyle::SP_MediaStop : QStyle::SP_DialogSaveButton));
}

// ---- talk ----

void TfrmDevControl::btnCallClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  const auto& host = FPopupVideo->Host();
  if (host.UpdateAudio) host.UpdateAudio(1, c->ID);
  c->Device->Call();
  if (c->Device->GetIsTwoWayTalk()) {
    SetSpeekPressed(true);
    FTips->setText(TalkPrompt());
    if (host.SetSendAudio) host.SetSendAudio(true);
    m_bTwoWayTalk = true;
  } else {
    FTips->setText(GetLangConst("PRESSTALK", QString::fromUtf8("请按下喊话")));
    m_bTwoWayTalk = false;
  }
}

void TfrmDevControl::btnHangupClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  const auto& host = FPopupVideo->Host();
  if (host.UpdateAudio) host.UpdateAudio(3, c->ID);
  c->Device->hangup();
  const bool twoWay = c->Device->GetIsTwoWayTalk();
  // Push-to-talk ends with the call whichever way the device talks, so the
  // microphone never keeps sending after a hang-up.
  SetSpeekPressed(false);
  if (host.SetSendAudio) host.SetSendAudio(false);
  m_bTwoWayTalk = twoWay;
  FTips->setText(GetLangConst("PRESSCALL", QString::fromUtf8("请点击呼叫")));
}

void TfrmDevControl::imgSpeekMouseDown() {
  if (m_bTwoWayTalk) return;
  SetSpeekPressed(true);
  FTips->setText(TalkPrompt());
  if (FPopupVideo && FPopupVideo->Host().SetSendAudio) FPopupVideo->Host().SetSendAudio(true);
}

void TfrmDevControl::imgSpeekMouseUp() {
  if (m_bTwoWayTalk) return;
  SetSpeekPressed(false);
  FTips->setText(GetLangConst("PRESSTALK", QString::fromUtf8("请按下喊话")));
  if (FPopupVideo && FPopupVideo->Host().SetSendAudio) FPopupVideo->Host().SetSendAudio(false);
}

// ---- PTZ ----

void TfrmDevControl::imgPTZHotSpotEnter(int spot) { FPad->SetTag(spot); }

void TfrmDevControl::imgPTZHotSpotExit() { FPad->SetTag(ptz::kNone); }

void TfrmDevControl::imgPTZMouseDown() {
  TNexaCamera* w = PopupWorker();
  if (FPad->Tag() != 0 && w && w->IsOpenStream()) w->CtrlPTZ(FPad->Tag());
}

void TfrmDevControl::imgPTZMouseUp() {
  TNexaCamera* w = PopupWorker();
  if (FPad->Tag() != 0 && w && w->IsOpenStream()) w->StopPTZ();
}

void TfrmDevControl::btnZoomMouseDown(QAbstractButton* sender) {
  TNexaCamera* w = PopupWorker();
  if (w && ControlTag(sender) != 0 && w->IsOpenStream()) w->CtrlPTZ(ControlTag(sender));
}

void TfrmDevControl::btnZoomMouseUp(QAbstractButton* sender) {
  TNexaCamera* w = PopupWorker();
  if (w && ControlTag(sender) != 0 && w->IsOpenStream()) w->StopPTZ();
}

// ---- playback ----

void TfrmDevControl::tbcFuncChange() {
  if (FFunc->currentWidget() == FPlaybackTab) UpdatePlaybackCal();
}

void TfrmDevControl::UpdatePlaybackCal() {
  FCal->setDateTextFormat(QDate(), QTextCharFormat());
  FMarked.clear();
  TNexaCamera* w = DecoderWorker();
  if (!w) return;
  QTextCharFormat mark;
  mark.setForeground(QColor(0xFF, 0, 0));
  mark.setFontWeight(QFont::Bold);
  for (const std::string& day : w->DayList()) {
    // Year, month and day, the month and day with or without a leading zero.
    const QStringList parts = QString::fromStdString(day).split('-');
    if (parts.size() != 3) continue;
    bool okY = false, okM = false, okD = false;
    const QDate d(parts[0].toInt(&okY), parts[1].toInt(&okM), parts[2].toInt(&okD));
    if (!okY || !okM || !okD || !d.isValid()) continue;
    FCal->setDateTextFormat(d, mark);
    FMarked.push_back(d);
  }
}

void TfrmDevControl::SearchDay(TNexaCamera* w, uint32_t dayStartUtc) {
  if (w->IsPlayBack()) w->StopPlayback();
  w->GetRecordList(dayStartUtc, dayStartUtc + 86399);
  FAniPlayback->show();
  FCal->setEnabled(false);
  if (w->IsOpenStream()) w->CloseStream();
  FPopupVideo->Pause(50);
  FPopupVideo->mvVideo()->Invalidate();
  FPopupVideo->mvTimeBar()->show();
}

void TfrmDevControl::calPlaybackDaySelect(const QDate& date) {
  TNexaCamera* w = DecoderWorker();
  if (!w || !date.isValid()) return;
  // The time bar shows the local day, so the search covers that day from
  // its local midnight, in UTC like every recording time.
  const auto day = std::chrono::year_month_day(std::chrono::year(date.year()), std::chrono::month(date.month()),
                                               std::chrono::day(date.day()));
  SearchDay(w, static_cast<uint32_t>(LocalDayStartUtc(day, GetUTCOffsetSeconds())));
}

void TfrmDevControl::btnPauseClick() {
  TNexaCamera* w = PopupWorker();
  if (!w) return;
  if (ControlTag(FPause) == 1) {
    const int64_t t = FPopupVideo->mvPlayTime;
    w->StartPlayback(t, t + 300);
    SetControlTag(FPause, 0);
    SetPauseIcon(true);
  } else {
    w->StopPlayback();
    SetControlTag(FPause, 1);
    SetPauseIcon(false);
  }
}

void TfrmDevControl::StepPlayback(int seconds) {
  TZRTimebar* bar = FPopupVideo->mvTimeBar();
  const int t = std::clamp(bar->CurrentTime() + seconds, 0, TZRTimebar::kDaySeconds);
  bar->SetCurrentTime(t);
  if (bar->OnCurrentTimeChange) bar->OnCurrentTimeChange(bar, static_cast<uint32_t>(bar->CurrentTime()));
  bar->update();
  SetControlTag(FPause, 0);
}

void TfrmDevControl::btnPrev30Click() { StepPlayback(-30); }
void TfrmDevControl::btnNext30Click() { StepPlayback(30); }

void TfrmDevControl::btnDownloadClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  TNexaCamera* w = c->Device;
  // A recording can always be stopped, even when its playback ended first;
  // otherwise the calendar would stay disabled.
  if (ControlTag(FDownload) == 1) {
    FCal->setEnabled(true);
    SetControlTag(FDownload, 0);
    SetDownloadIcon(false);
    if (w->IsRecord()) w->StopRecord();
    return;
  }
  if (!w->IsPlayBack()) {
    if (FPopupVideo->Host().ShowMessage)
      FPopupVideo->Host().ShowMessage(GetLangConst("MUSTONPLAYBACK", QString::fromUtf8("必须在回放时才能录像")));
    return;
  }
  FCal->setEnabled(false);
  SetControlTag(FDownload, 1);
  SetDownloadIcon(true);
  const auto folder = DownloadFolder(c->ID);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::time_t now = static_cast<std::time_t>(LocalNow());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char name[40];
  std::snprintf(name, sizeof name, "%04d_%02d_%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  w->StartRecord((folder / name).string());
}

void TfrmDevControl::btnFolderClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  if (FPopupVideo->Host().OpenFolder) FPopupVideo->Host().OpenFolder(DownloadFolder(c->ID));
}

// ---- alarm list ----

void TfrmDevControl::ClearMsg() {
  FMessages->clear();
  mvMsgList = nlohmann::json::array();
  FMsgIndex = -1;
}

void TfrmDevControl::RequestPage(bool first) {
  if (!FPopupVideo) return;
  const auto& host = FPopupVideo->Host();
  FLoadingCover->setGeometry(FList->rect());
  FLoadingCover->show();
  FLoadingCover->raise();
  if (first) {
    ClearMsg();
    if (host.GetMessageFirst) host.GetMessageFirst(FPopupVideo->mvID, SelectedDay());
  } else {
    if (host.GetMessageNext) host.GetMessageNext(FPopupVideo->mvID, SelectedDay(), mvLastTime);
    FGetNext->setEnabled(false);
  }
}

void TfrmDevControl::cbbSelectDayChange() { RequestPage(true); }

void TfrmDevControl::btnGetNextClick() {
  if (mvLastTime == 0) return;
  RequestPage(false);
}

void TfrmDevControl::UpdateMessage(const nlohmann::json& pJSON) {
  FGetNext->setEnabled(true);
  if (isVisible()) {
    FLoadingCover->hide();
    if (!pJSON.is_object() || !pJSON.contains("data") || !pJSON["data"].is_object()) return;
    const nlohmann::json& data = pJSON["data"];
    const std::string count = FieldText(data, "count");
    if (count == "0") return;
    mvMsgCount = static_cast<int>(ParseWholeNumber(count).value_or(0));
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& token = data.contains("readToken") && data["readToken"].is_object() ? data["readToken"] : kEmpty;
    const std::string id = FPopupVideo->mvID;
    const auto& root = FPopupVideo->Host().programFolder;
    const int64_t offset = GetUTCOffsetSeconds();
    const int k = static_cast<int>(mvMsgList.size());
    int i = 0;
    std::optional<int64_t> lastTime;
    if (data.contains("list") && data["list"].is_array()) {
      for (const nlohmann::json& msg : data["list"]) {
        if (!msg.is_object()) {
          TraceLog("alarm list: an entry that is no message was skipped", 1);
          continue;
        }
        const std::string devTime = FieldText(msg, "dev_time");
        const std::string type = FieldText(msg, "type");
        auto* item = new QListWidgetItem(FMessages);
        const QString when = FormatLocalSeconds(ParseWholeNumber(devTime).value_or(0) + offset);
        QString detail = GetAlarmTypeText(type, GetLangConst);
        const bool faceList = type == "fd_gray_list" || type == "fd_white_list" || type == "fd_black_list";
        if (faceList) {
          std::string name;
          if (msg.contains("extraParam")) name = FieldText(msg["extraParam"], "description");
          detail = FillPlaceholders(detail, {{"%s", QString::fromStdString(name)}});
        }
        item->setData(kTimeRole, when);
        item->setData(kDetailRole, detail);
        item->setData(kDetailRedRole, faceList);
        item->setText(when + "\n" + detail);
        item->setSizeHint(QSize(0, 75));
        mvMsgList.push_back(msg);
        if (msg.contains("endpoint")) {
          const auto folder = AlarmImageFolder(root, id);
          const auto file = AlarmImageFile(root, id, devTime);
          if (folder && file) {
            std::error_code ec;
            std::filesystem::create_directories(*folder, ec);
            const QString path = QString::fromStdString(file->string());
            item->setData(kThumbPathRole, path);
            QPixmap saved;
            if (std::filesystem::exists(*file) && saved.load(path)) {
              item->setIcon(QIcon(saved));
            } else {
              item->setIcon(QIcon(FNull->pixmap()));
              const std::string url = GetOSSSignedURL(
                  FieldText(msg, "bucket"), FieldText(msg, "endpoint"), FieldText(msg, "project_name"),
                  FieldText(token, "appReadId"), FieldText(token, "appReadSecret"), FieldText(token, "appReadToken"),
                  "GET");
              if (const auto& start = FPopupVideo->Host().StartThumbDownload) {
                start(url, *file, FMessages, k + i);
              } else {
                TZRMessageThumbDownloader::CreateThread(url, *file, FMessages, k + i);
              }
            }
          } else {
            TraceLog("alarm picture skipped: no safe file name for it", 1);
          }
        }
        if (auto t = ParseWholeNumber(FieldText(msg, "time"))) lastTime = *t;
        ++i;
      }
    }
    if (lastTime) mvLastTime = static_cast<uint32_t>(*lastTime);
  }
  // The people count of a camera that counts faces.
  if (FPopupVideo && FPopupVideo->Host().GetCamera) {
    TZRCamera* c1 = FPopupVideo->Host().GetCamera(FPopupVideo->mvID, 1);
    if (c1 && c1->Device && c1->Device->Model() == "IPC-740") c1->Device->GetFaceCount();
  }
}

void TfrmDevControl::lvMessageItemClick(int index) {
  FMsgIndex = index;
  if (FPopup->IsOpen()) FPopup->hide();
  if (index < 0 || index >= static_cast<int>(mvMsgList.size())) return;
  const nlohmann::json& msg = mvMsgList[static_cast<size_t>(index)];
  const auto file = AlarmImageFile(FPopupVideo->Host().programFolder, FPopupVideo->mvID, FieldText(msg, "dev_time"));
  if (!file || !std::filesystem::exists(*file)) return;
  QPixmap pic;
  if (!pic.load(QString::fromStdString(file->string()))) return;
  FPopup->imgSnapView()->setPixmap(pic);
  FPopup->HeaderButton()->setText(GetLangConst("CLOSETIPS", QString::fromUtf8("关闭")));
  FPopup->HeaderText()->setText(FMessages->item(index)->data(kTimeRole).toString());
  if (FieldText(msg, "type") == "fd") {
    FPopup->SetTag(1);
    FPopup->FooterButton()->setText(GetLangConst("FACEMEMO", QString::fromUtf8("人脸标注")));
  } else {
    FPopup->SetTag(0);
    FPopup->FooterButton()->setText(GetLangConst("OPENFOLDER", QString::fromUtf8("打开图片目录")));
  }
  const int w = pic.width() + 40;
  const int h = pic.height() + 60;
  FPopup->resize(w, h);
  FPopup->HeaderButton()->setGeometry(w - 80, 2, 75, 24);
  FPopup->HeaderText()->setGeometry(5, 2, w - 90, 24);
  FPopup->imgSnapView()->setGeometry(35, 30, pic.width(), pic.height());
  FPopup->FooterButton()->setGeometry(5, h - 28, w - 10, 24);
  QWidget* host = FPopup->parentWidget();
  const QPoint at = FMessages->mapTo(host, QPoint(FMessages->width(), 0));
  FPopup->move(at);
  FPopup->show();
  FPopup->raise();
}

void TfrmDevControl::ppMsgHeaderButtonClick() { FPopup->hide(); }

void TfrmDevControl::ppMsgFooterButtonClick() {
  const auto& host = FPopupVideo->Host();
  if (FPopup->Tag() == 0) {
    if (auto folder = AlarmImageFolder(host.programFolder, FPopupVideo->mvID); folder && host.OpenFolder)
      host.OpenFolder(*folder);
    return;
  }
  if (FMsgIndex < 0 || FMsgIndex >= static_cast<int>(mvMsgList.size())) return;
  const nlohmann::json& msg = mvMsgList[static_cast<size_t>(FMsgIndex)];
  FPopup->hide();
  const auto file = AlarmImageFile(host.programFolder, FPopupVideo->mvID, FieldText(msg, "dev_time"));
  if (file && host.ShowFaceSetup) host.ShowFaceSetup(msg, *file);
}

void TfrmDevControl::imgSnapViewClick() {
  if (!FPopup->IsOpen()) return;
  FPopup->hide();
  if (FMsgIndex < 0 || FMsgIndex >= static_cast<int>(mvMsgList.size())) return;
  TNexaCamera* w = DecoderWorker();
  if (!w) return;
  const auto t = ParseWholeNumber(FieldText(mvMsgList[static_cast<size_t>(FMsgIndex)], "dev_time"));
  if (!t) return;
  // The alarm's local day, searched from its local midnight in UTC; the
  // playback starts 10 s before the alarm (UTC like every playback time).
  const int64_t offset = GetUTCOffsetSeconds();
  const int64_t local = *t + offset;
  const int64_t dayStartUtc = local - (((local % 86400) + 86400) % 86400) - offset;
  SearchDay(w, static_cast<uint32_t>(dayStartUtc));
  w->StartPlayback(*t - 10, dayStartUtc + 86399);
  SetControlTag(FPause, 0);
}

void TfrmDevControl::btnShowChartClick() {
  if (!FPopupVideo) return;
  FPopupVideo->pnlChart()->show();
  FPopupVideo->pnlChart()->raise();
}

}  // namespace tessel
