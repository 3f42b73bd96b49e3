// devcontrolplayback.cpp - the control pane's playback: the calendar of
// recording days and the record search, pause, the 30-second steps on the
// time bar, recording the playback to a file, and playback from an alarm's
// picture.
#include "devcontrolplayback.h"

#include <QCalendarWidget>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QStyle>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "languagefile.h"
#include "timeutil.h"
#include "unitdevcontrol.h"
#include "unitnexa.h"
#include "unitpopupvideo.h"
#include "videoctrl.h"
#include "zrcamera.h"
#include "zrtimebar.h"

namespace tessel {

namespace {
constexpr int64_t kDaySeconds = 86400;
}  // namespace

std::optional<QDate> ParseRecordDay(const std::string& day) {
  // Year, month and day, the month and day with or without a leading zero.
  const QStringList parts = QString::fromStdString(day).split('-');
  if (parts.size() != 3) return std::nullopt;
  bool okY = false, okM = false, okD = false;
  const QDate d(parts[0].toInt(&okY), parts[1].toInt(&okM), parts[2].toInt(&okD));
  if (!okY || !okM || !okD || !d.isValid()) return std::nullopt;
  return d;
}

std::string RecordFileName(int64_t localSeconds) {
  const std::time_t at = static_cast<std::time_t>(localSeconds);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char name[40];
  std::snprintf(name, sizeof name, "%04d_%02d_%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return name;
}

TAlarmPlayback AlarmPlayback(int64_t alarmUtc, int64_t utcOffset) {
  const int64_t dayStartUtc = alarmUtc - LocalSecondsOfDay(alarmUtc, utcOffset);
  return {dayStartUtc, alarmUtc - 10, dayStartUtc + kDaySeconds - 1};
}

// ---- the pane ----

void TfrmDevControl::SetPauseIcon(bool pause) {
  FPauseIcon = pause;
  FPause->setIcon(pause ? QIcon(FPauseTmp->pixmap()) : style()->standardIcon(QStyle::SP_MediaPlay));
}

void TfrmDevControl::SetDownloadIcon(bool recording) {
  FDownload->setIcon(style()->standardIcon(recording ? QStyle::SP_MediaStop : QStyle::SP_DialogSaveButton));
}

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
    const auto d = ParseRecordDay(day);
    if (!d) continue;
    FCal->setDateTextFormat(*d, mark);
    FMarked.push_back(*d);
  }
}

void TfrmDevControl::SearchDay(TNexaCamera* w, uint32_t dayStartUtc) {
  // What played ends here: its frames that are still coming stay off the
  // tile, which says that nothing plays (and so does the marker).
  w->StopDecoder();
  if (w->IsPlayBack()) w->StopPlayback();
  w->GetRecordList(dayStartUtc, dayStartUtc + kDaySeconds - 1);
  FAniPlayback->show();
  FCal->setEnabled(false);
  if (w->IsOpenStream()) w->CloseStream();
  FPopupVideo->Pause(50);
  FPopupVideo->ShowPlaybackStopped();
  FPopupVideo->mvTimeBar()->show();
}

void TfrmDevControl::calPlaybackDaySelect(const QDate& date) {
  TNexaCamera* w = DecoderWorker();
  if (!w || !date.isValid()) return;
  // The time bar shows the local day, so the search covers that day from
  // its local midnight, in device time like every recording time.
  const LocalDay day(std::chrono::year(date.year()), std::chrono::month(static_cast<unsigned>(date.month())),
                     std::chrono::day(static_cast<unsigned>(date.day())));
  SearchDay(w, static_cast<uint32_t>(DeviceDayStart(day)));
}

void TfrmDevControl::btnPauseClick() {
  TNexaCamera* w = PopupWorker();
  if (!w) return;
  if (ControlTag(FPause) == 1) {
    const int64_t t = FPopupVideo->mvPlayTime;
    FPopupVideo->PlaybackStarting();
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
    TellRecordingSaved();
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
  FRecording = folder / RecordFileName(LocalNowSeconds());
  w->StartRecord(FRecording.string());
}

void TfrmDevControl::TellRecordingSaved() {
  if (FRecording.empty()) return;  // no recording of this pane's
  const std::filesystem::path base = std::move(FRecording);
  FRecording.clear();
  if (!FPopupVideo->Host().ShowMessage) return;
  // The recording's files ("<name>.<codec>" while it is written, then
  // "<name>.mp4") exist once a key frame of the playback opened them.
  const std::string prefix = base.filename().string() + ".";
  bool written = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) written = true;
  if (!written) {
    FPopupVideo->Host().ShowMessage(GetLangConst("RECORDNOTHING", QString::fromUtf8("没有录到视频，没有保存录像文件")));
    return;
  }
  std::filesystem::path mp4 = base;
  mp4 += ".mp4";
  FPopupVideo->Host().ShowMessage(FillPlaceholders(GetLangConst("RECORDSAVED", QString::fromUtf8("录像已保存到：%s")),
                                                   {{"%s", QString::fromStdString(mp4.string())}}));
}

void TfrmDevControl::btnFolderClick() {
  TZRCamera* c = PopupCamera();
  if (!c || !c->Device) return;
  // A device without recordings yet has its (empty) folder shown too.
  const auto folder = DownloadFolder(c->ID);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (FPopupVideo->Host().OpenFolder) FPopupVideo->Host().OpenFolder(folder);
}

void TfrmDevControl::imgSnapViewClick() {
  if (!FPopup->IsOpen()) return;
  FPopup->hide();
  const nlohmann::json* msg = RememberedMessage();
  if (!msg) return;
  TNexaCamera* w = DecoderWorker();
  if (!w) return;
  const auto t = ParseWholeNumber(MessageField(*msg, "dev_time"));
  if (!t) return;
  // The alarm's local day; device time like every playback time.
  const TAlarmPlayback play = AlarmPlayback(*t, GetUTCOffsetSeconds());
  SearchDay(w, static_cast<uint32_t>(play.dayStartUtc));
  FPopupVideo->PlaybackStarting();
  w->StartPlayback(play.startUtc, play.endUtc);
  SetControlTag(FPause, 0);
}

}  // namespace tessel
