// unitpopupvideo.cpp - the pop-up video window.
#include "unitpopupvideo.h"

#include <QBarCategoryAxis>
#include <QCalendarWidget>
#include <QProgressBar>
#include <QToolButton>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QDate>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QStackedWidget>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>

#include "clock.h"
#include "languagefile.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitdevcontrol.h"
#include "unitorielapi.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zrcamera.h"
#include "zrtimebar.h"

namespace tessel {

TfrmPopupVideo* frmPopupVideo = nullptr;

namespace {

constexpr unsigned kScMaximize = 0xF030;
constexpr unsigned kScRestore = 0xF120;

TZRRecordtype BlockType(uint32_t recordType) {
  switch (recordType) {
    case 2: return rtMD;
    case 4: return rtHuman;
    default: return rtTime;
  }
}

}  // namespace

TfrmPopupVideo::TfrmPopupVideo(TPopupHost host, QWidget* parent, bool decoderSuspended)
    : QDialog(parent), FHost(std::move(host)) {
  FormCreate(decoderSuspended);
}

TfrmPopupVideo::~TfrmPopupVideo() {
  // The worker goes first: it may still hand frames to the decoder.
  if (FSelfConnector) FSelfConnector->SetDD(nullptr);
  FSelfConnector.reset();
  FDD.reset();
  if (frmPopupVideo == this) frmPopupVideo = nullptr;
}

void TfrmPopupVideo::FormCreate(bool decoderSuspended) {
  setObjectName("frmPopupVideo");
  setWindowFlags(Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  // Shown modally, it blocks the main window only: an alarm notification
  // stays clickable and switches the window to its device.
  setWindowModality(Qt::WindowModal);
  resize(1088, 500);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0, 128, 192));
  setPalette(pal);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  FPTZ = new QWidget(this);
  FPTZ->setObjectName("fmxcPTZ");
  FPTZ->setFixedWidth(270);
  row->addWidget(FPTZ);
  FPages = new QStackedWidget(this);
  FPages->setObjectName("pgcDevice");
  row->addWidget(FPages, 1);
  FVideoPage = new QWidget(FPages);
  FVideoPage->setObjectName("tsVideo");
  FPages->addWidget(FVideoPage);
  auto* alarmPage = new QWidget(FPages);  // never shown
  alarmPage->setObjectName("tsAlarmImage");
  FPages->addWidget(alarmPage);
  FPages->setCurrentWidget(FVideoPage);

  // The people-count chart over the lower right.
  FChartPanel = new QFrame(this);
  FChartPanel->setObjectName("pnlChart");
  FChartPanel->setGeometry(264, 277, 822, 220);
  FChartPanel->setAutoFillBackground(true);
  FChart = new QChart();
  FChart->setTitle(QString::fromUtf8("7天人数据统计"));
  FChart->setMargins(QMargins(0, 8, 0, 0));
  FChart->legend()->hide();
  FSeries = new QBarSeries();
  FSeries->setObjectName("Series1");
  FSeries->setLabelsVisible(true);
  FChart->addSeries(FSeries);
  auto* axisX = new QBarCategoryAxis();
  auto* axisY = new QValueAxis();
  FChart->addAxis(axisX, Qt::AlignBottom);
  FChart->addAxis(axisY, Qt::AlignLeft);
  FSeries->attachAxis(axisX);
  FSeries->attachAxis(axisY);
  FChartView = new QChartView(FChart, FChartPanel);
  FChartView->setObjectName("chtFaceCount");
  auto* chartLayout = new QVBoxLayout(FChartPanel);
  chartLayout->setContentsMargins(0, 0, 0, 0);
  chartLayout->addWidget(FChartView);
  FCloseButton = new QPushButton(QString::fromUtf8("关闭"), FChartPanel);
  FCloseButton->setObjectName("btnClose");
  FCloseButton->setGeometry(8, 6, 75, 25);
  FCloseButton->raise();
  connect(FCloseButton, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  FChartPanel->hide();

  // 1. Language texts.
  LoadLanguage(this);

  // 2. The tile.
  FVideo = new TVideoCtrl(FVideoPage);
  auto* pageLayout = new QVBoxLayout(FVideoPage);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(0);
  pageLayout->addWidget(FVideo, 1);
  FVideo->OnClick = [this](TVideoCtrl*) { VideoClick(); };
  FVideo->OnDblClick = [this](TVideoCtrl*) { VideoDblClick(); };
  // Its retry button resumes the camera here, by the window's stream rule.
  FVideo->OnRetryDecoder = [this](TVideoCtrl*, TShowRetryButtonType) { return FDD.get(); };
  FVideo->OnRetryStream = [this](TVideoCtrl*) { return StreamNow(); };
  const auto logo = FHost.programFolder / "logo_bg.bmp";
  QImage idle;
  if (!FHost.programFolder.empty() && std::filesystem::exists(logo)) idle.load(QString::fromStdString(logo.string()));
  if (idle.isNull()) {
    idle = QImage(640, 360, QImage::Format_RGB32);
    idle.fill(Qt::black);
  }
  FVideo->Picture() = idle;
  FVideo->show();
  FVideo->InitCtrl();
  FVideo->SetColor(Qt::black);

  // 3. The time bar.
  FTimeBar = new TZRTimebar(FVideoPage);
  FTimeBar->setFixedHeight(100);
  pageLayout->addWidget(FTimeBar);
  FTimeBar->hide();
  FTimeBar->OnCurrentTimeChange = [this](TZRTimebar*, uint32_t t) { TimeBarCurrentTimeChange(t); };

  // 4. The decoder and display thread, drawing into the tile.
  FDD = std::make_unique<TZRDecoderDisplay>(decoderSuspended);
  FDD->SetHandle(FVideo->Handle());

  // 5. The own worker.
  FSelfConnector = std::make_unique<TNexaCamera>();
  FSelfConnector->OnOpenStream = [this](TNexaCamera* s) { OnCameraOpenStream(s); };
  // The relay's time limit: the same tip and retry as for a camera shown
  // through its own worker, which the side panel hands to the window.
  FSelfConnector->OnServerLimited = [this](TNexaCamera* s) {
    if (s->Camera() && FDD->Camera() == s->Camera()) ShowServerLimitTip(s->Camera());
  };
  // A battery camera that fell asleep while shown here: the sleep tip, whose
  // retry wakes it (as for a camera with a worker of its own).
  FSelfConnector->OnHibernate = [this](TNexaCamera* s) {
    if (s->IsOpenStream() && s->Camera() && FDD->Camera() == s->Camera()) ShowHibernateTip(s->Camera());
  };
  FSelfConnector->OnGetRecordCallback = [this](TNexaCamera* s, const std::vector<TRecordEntry>& a,
                                               const std::vector<TRecordEntry>& b,
                                               int e) { RecordListCallback(s, a, b, e); };
  FSelfConnector->OnPlaybackProgress = [this](TNexaCamera* s, int64_t t, int64_t all) { Playbackprogress(s, t, all); };
  FSelfConnector->OnSetFacefeature = [this](TNexaCamera* s, int r) { OnSetFaceFeature(s, r); };
  FSelfConnector->OnFaceCount = [this](TNexaCamera* s, const std::vector<int>& r) { OnGetFaceCount(s, r); };

  // The control pane in its container (fmxcPTZCreateFMXForm).
  FDevControl = new TfrmDevControl(this, FPTZ);
  auto* paneLayout = new QVBoxLayout(FPTZ);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  paneLayout->addWidget(FDevControl);
  frmDevControl = FDevControl;
  FChartPanel->raise();
}

void TfrmPopupVideo::Pause(int ms) const {
  if (FHost.Sleep) {
    FHost.Sleep(ms);
  } else {
    SleepMs(ms);
  }
}

TZRCamera* TfrmPopupVideo::ShownCamera() const {
  if (mvID.empty() || !FHost.GetCamera) return nullptr;
  return FHost.GetCamera(mvID, mvChannel);
}

void TfrmPopupVideo::SetOpenState(bool maximized) {
  // Without a window manager nothing maximises a window and its normal
  // geometry is what shows: a maximised opening gets the screen's
  // available area as its normal geometry as well.
  setWindowState(Qt::WindowNoState);
  const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
  if (maximized && screen) {
    move(screen->availableGeometry().topLeft());
    resize(screen->availableGeometry().size());
  } else {
    resize(1088, 500);
    const QRect around =
        parentWidget() ? parentWidget()->frameGeometry() : (screen ? screen->availableGeometry() : QRect());
    if (around.isValid()) move(around.center() - QPoint(width() / 2, height() / 2));
  }
  setWindowState(maximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

int TfrmPopupVideo::StreamNow() const { return isMaximized() ? 0 : 1; }

void TfrmPopupVideo::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FClosing = false;
  if (!event->spontaneous()) FormShow();
}

void TfrmPopupVideo::done(int r) {
  if (!FClosing) {
    FClosing = true;
    FormClose();
  }
  QDialog::done(r);
}

void TfrmPopupVideo::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || !isVisible()) return;
  auto* e = static_cast<QWindowStateChangeEvent*>(event);
  const bool was = e->oldState() & Qt::WindowMaximized;
  const bool now = windowState() & Qt::WindowMaximized;
  if (was == now) return;
  WMSysCommand(now ? kScMaximize : kScRestore);
}

void TfrmPopupVideo::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The chart keeps its distance to the right and bottom edges (2 and 3
  // pixels in the 1088 x 500 layout) and its size.
  FChartPanel->move(width() - 2 - FChartPanel->width(), height() - 3 - FChartPanel->height());
}

void TfrmPopupVideo::AttachCamera(TZRCamera* camera) {
  ClearPlaybackStopped();
  FDD->SetCamera(camera);
  if (camera->IsPreConnect && camera->Device) {
    TNexaCamera* w = camera->Device;
    w->SetDD(FDD.get());
    w->SetChannel(camera->Channel - 1);
    w->SetCamera(camera);
    // Asleep: opening the window for it wakes it, as its row's play button does.
    if (w->IsHibernate()) {
      FVideo->SetShowLoading(true);
      w->Connect();
    }
    w->OpenStream(StreamNow());
    return;
  }
  TNexaCamera* w = FSelfConnector.get();
  camera->Device = w;
  w->SetID(camera->ID);
  w->SetPassword(camera->Password);
  w->SetVerify(camera->Verify);
  w->SetChannel(camera->Channel - 1);
  // A battery camera that falls silent is taken to be asleep (not reconnected, which would wake it).
  w->SetIsBatteryIPC(camera->IsBatteryIPC);
  w->SetDD(FDD.get());
  w->SetCamera(camera);
  FVideo->SetShowLoading(true);
  w->Connect();
  w->OpenStream(StreamNow());
}

void TfrmPopupVideo::ForgetShownCamera() {
  ClearPlaybackStopped();
  FVideo->Invalidate();
  if (FVideo->ShowTips()) FVideo->SetShowTips(false);
  FDevControl->ClearMsg();
  FDevControl->rectLoading()->hide();
  FChartPanel->hide();
  FDevControl->btnShowChart()->hide();
  if (!FTimeBar->isHidden()) FTimeBar->hide();
  FDevControl->tbcFunc()->setCurrentWidget(FDevControl->tbitemPTZ());
  FDevControl->btnPause()->setEnabled(false);
}

void TfrmPopupVideo::RequestAlarmList() {
  FDevControl->FormShow();
  QComboBox* days = FDevControl->cbbSelectDay();
  {
    const QSignalBlocker block(days);
    days->clear();
    days->addItem(GetLangConst("TODAY", QString::fromUtf8("今天")));
    days->addItem(GetLangConst("YESTERDAY", QString::fromUtf8("昨天")));
    days->addItem(GetLangConst("PREVYESTERDAY", QString::fromUtf8("前天")));
    days->setCurrentIndex(0);
  }
  FDevControl->rectLoading()->show();
  if (FHost.GetMessageFirst) FHost.GetMessageFirst(mvID, FDevControl->SelectedDay());
}

void TfrmPopupVideo::FormShow() {
  // Also an opening that finds no camera to show keeps nothing of the one
  // shown before.
  ForgetShownCamera();
  if (mvID.empty()) return;
  TZRCamera* camera = ShownCamera();
  if (!camera) return;
  AttachCamera(camera);
  RequestAlarmList();
}

void TfrmPopupVideo::WMSysCommand(unsigned command) {
  if (mvID.empty()) return;
  TZRCamera* camera = ShownCamera();
  if (!camera) return;
  int stream;
  if (command == kScMaximize) {
    stream = 0;
  } else if (command == kScRestore) {
    stream = 1;
  } else {
    return;
  }
  if (!camera->Device) return;
  camera->Device->CloseStream();
  Pause(50);
  camera->Device->OpenStream(stream);
}

void TfrmPopupVideo::SwitchID(const std::string& orielid) {
  TZRCamera* old = ShownCamera();
  if (!old) return;
  // Release the camera shown, as closing the window would: its call ends and
  // a playback of it stops.
  FDevControl->btnHangupClick();
  if (old->IsPreConnect && old->Device) {
    if (old->Device->IsPlayBack() && !FTimeBar->isHidden()) {
      old->Device->StopPlayback();
    } else {
      old->Device->CloseStream();
    }
  } else {
    FSelfConnector->CloseStream();
    Pause(20);
    FSelfConnector->Disconnect();
    Pause(20);
    old->Device = nullptr;
  }
  FDD->SetCamera(nullptr);
  // Nothing of it stays in the window.
  ForgetShownCamera();
  const bool rotation = FHost.RotationRunning && FHost.RotationRunning();
  if (rotation && FHost.RotationGiveBack) FHost.RotationGiveBack(mvID, StreamNow());
  mvID = orielid;
  // The alarm's device shows its first channel, as when an alarm opens the
  // window (the channel shown before may be one the new device lacks).
  mvChannel = 1;
  TZRCamera* camera = ShownCamera();
  if (!camera) return;
  setWindowTitle(QString::fromStdString(camera->Caption));
  if (rotation && FHost.RotationTake) FHost.RotationTake(mvID);
  AttachCamera(camera);
  // The pane shows the alarms of the device now shown.
  RequestAlarmList();
}

void TfrmPopupVideo::FormClose() {
  FDevControl->btnHangupClick();
  // A camera whose stream stopped (relay time limit, sleep) is held by the
  // tile's tip instead of the decoder; the window still serves it.
  TZRCamera* shown = FDD->Camera();
  if (!shown && FVideo->ShowTips()) shown = FVideo->Camera();
  if (FVideo->ShowTips()) FVideo->SetShowTips(false);
  if (!shown) return;
  const bool preconnected = FHost.CheckIDIsPreconnect && FHost.CheckIDIsPreconnect(mvID);
  if (!preconnected) {
    FSelfConnector->Disconnect();
    FSelfConnector->SetID("");
    if (shown->Device == FSelfConnector.get()) shown->Device = nullptr;
  } else if (TNexaCamera* w = shown->Device) {
    if (w->IsPlayBack() && !FTimeBar->isHidden()) {
      w->StopPlayback();
    } else {
      w->CloseStream();
    }
  }
  if (!FTimeBar->isHidden()) {
    FTimeBar->hide();
    FDevControl->tbcFunc()->setCurrentWidget(FDevControl->tbitemPTZ());
  }
  ClearPlaybackStopped();
  FDD->SetCamera(nullptr);
  FVideo->SetShowLoading(false);
  if (FDevControl->ppMsg()->IsOpen()) FDevControl->ppMsg()->hide();
  Pause(50);
}

void TfrmPopupVideo::btnCloseClick() { FChartPanel->hide(); }

void TfrmPopupVideo::VideoClick() {
  if (FDevControl->ppMsg()->IsOpen()) FDevControl->ppMsg()->hide();
}

void TfrmPopupVideo::VideoDblClick() { reject(); }

void TfrmPopupVideo::OnCameraOpenStream(TNexaCamera*) { FVideo->SetShowLoading(false); }

void TfrmPopupVideo::ShowServerLimitTip(TZRCamera* camera) { ShowRetryTip(camera, sbServerLimited); }

void TfrmPopupVideo::ShowHibernateTip(TZRCamera* camera) { ShowRetryTip(camera, sbHibernate); }

void TfrmPopupVideo::ShowRetryTip(TZRCamera* camera, TShowRetryButtonType type) {
  FVideo->SetCamera(camera);
  FDD->SetCamera(nullptr);
  if (FVideo->ShowLoading()) FVideo->SetShowLoading(false);
  FVideo->SetShowTipsType(type);
  FVideo->SetShowTips(true);
}

void TfrmPopupVideo::RecordListCallback(TNexaCamera*, const std::vector<TRecordEntry>& startlst,
                                        const std::vector<TRecordEntry>& endlst, int error) {
  if (error != 0) {
    if (FHost.ShowMessage) FHost.ShowMessage(GetLangConst("SEARCHFAIL", QString::fromUtf8("检索设备列表失败")));
    return;
  }
  FDevControl->calPlayback()->setEnabled(true);
  FTimeBar->CleartimeBlock();
  for (size_t i = 0; i < startlst.size(); ++i) {
    // A start without its end is a malformed list: that entry is skipped.
    if (i >= endlst.size()) {
      TraceLog("record list: start without end at " + std::to_string(i), 1);
      break;
    }
    const int64_t st = ParseWholeNumber(startlst[i].Text).value_or(0);
    const int64_t et = ParseWholeNumber(endlst[i].Text).value_or(0);
    FTimeBar->AddTimeBlock(static_cast<uint32_t>(st), static_cast<uint32_t>(et), BlockType(startlst[i].Type));
  }
  FDevControl->aniPlayback()->hide();
  FTimeBar->update();
}

void TfrmPopupVideo::Playbackprogress(TNexaCamera*, int64_t playtime, int64_t) {
  // Still on its way from a playback that a day's search ended.
  if (FPlaybackStopped) return;
  if (FVideo->ShowLoading()) FVideo->SetShowLoading(false);
  FDevControl->btnPause()->setEnabled(true);
  FDevControl->SetPauseIcon(true);
  if (!ShownCamera()) return;
  // playtime is device time; the bar shows the local day.
  FTimeBar->SetCurrentTime(LocalSecondsOfDay(playtime));
  mvPlayTime = static_cast<uint32_t>(playtime);
  FTimeBar->update();
}

void TfrmPopupVideo::TimeBarCurrentTimeChange(uint32_t pTime) {
  TZRCamera* camera = ShownCamera();
  if (!camera) return;
  for (const auto& [key, block] : FTimeBar->TimeBlock()) {
    if (!camera->Device) break;
    if (!(block->StarTime() < pTime && pTime < block->EndTime())) continue;
    TNexaCamera* w = camera->Device;
    if (w->IsOpenStream()) {
      w->CloseStream();
      Pause(50);
    }
    if (w->IsPlayBack()) w->StopPlayback();
    Pause(100);
    PlaybackStarting();
    FVideo->SetShowLoading(true);
    const int64_t st = int64_t(pTime) + block->UTCStartTime() - block->StarTime();
    w->StartPlayback(st, st + 300);
    SetControlTag(FDevControl->btnPause(), 0);
  }
}

void TfrmPopupVideo::ShowPlaybackStopped() {
  FPlaybackStopped = true;
  FVideo->ShowNote(GetLangConst("PLAYBACKSTOPPED", QString::fromUtf8("已停止播放，请在时间轴上选择回放时间")));
  FTimeBar->SetMarkerNote(GetLangConst("MARKERSTOPPED", QString::fromUtf8("已停止")));
  FDevControl->btnPause()->setEnabled(false);
}

void TfrmPopupVideo::PlaybackStarting() { ClearPlaybackStopped(); }

void TfrmPopupVideo::ClearPlaybackStopped() {
  FPlaybackStopped = false;
  if (FVideo->ShowTips() && FVideo->ShowTipsType() == sbNote) FVideo->SetShowTips(false);
  if (!FTimeBar->MarkerNote().isEmpty()) FTimeBar->SetMarkerNote({});
}

void TfrmPopupVideo::OnSetFaceFeature(TNexaCamera*, int faceresult) {
  if (FHost.CloseFaceSetup) FHost.CloseFaceSetup();
  if (!FHost.ShowMessage) return;
  if (faceresult == 0) {
    FHost.ShowMessage(GetLangConst("SETFACESUCC", QString::fromUtf8("添加人脸标注成功")));
  } else {
    FHost.ShowMessage(GetLangConst("SETFACEFAIL", QString::fromUtf8("添加人脸标注失败")));
  }
}

void TfrmPopupVideo::OnGetFaceCount(TNexaCamera*, const std::vector<int>& pResult) {
  if (pResult.empty()) return;
  FChartPanel->show();
  FChartPanel->raise();
  FDevControl->btnShowChart()->show();
  FSeries->clear();
  auto* set = new QBarSet(QString());
  QStringList labels;
  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(CurrentClock().UnixSeconds() + GetUTCOffsetSeconds()))));
  const QDate today(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  const QString fmt = QLocale::system().dateFormat(QLocale::ShortFormat);
  for (size_t i = 0; i < pResult.size(); ++i) {
    set->append(std::max(pResult[i], 0));
    labels << today.addDays(-static_cast<qint64>(i)).toString(fmt);
  }
  FSeries->append(set);
  const auto axes = FChart->axes(Qt::Horizontal);
  if (!axes.isEmpty()) {
    if (auto* cat = qobject_cast<QBarCategoryAxis*>(axes.first())) {
      cat->clear();
      cat->append(labels);
    }
  }
  const auto yAxes = FChart->axes(Qt::Vertical);
  if (!yAxes.isEmpty()) {
    const int top = *std::max_element(pResult.begin(), pResult.end());
    yAxes.first()->setRange(0, std::max(top, 1));
  }
}

std::vector<TFaceCountBar> TfrmPopupVideo::FaceCountBars() const {
  std::vector<TFaceCountBar> out;
  if (FSeries->barSets().isEmpty()) return out;
  const QBarSet* set = FSeries->barSets().first();
  QStringList labels;
  const auto axes = FChart->axes(Qt::Horizontal);
  if (!axes.isEmpty()) {
    if (auto* cat = qobject_cast<QBarCategoryAxis*>(axes.first())) labels = cat->categories();
  }
  for (int i = 0; i < set->count(); ++i) out.push_back({i < labels.size() ? labels[i] : QString(), set->at(i)});
  return out;
}

}  // namespace tessel
