// unitdevcontrol.h - TfrmDevControl, the device control pane at the left
// edge of the pop-up video window.
//
// Lower tab set (tbcFunc): talk, pan-tilt-zoom and playback of the device's
// recordings (a calendar of recording days, pause, 30-second steps and
// recording the playback to a file). Upper tab (tbcList): the camera's alarm
// messages of today, yesterday or the day before with thumbnails, a picture
// view, face labelling for face alarms and the button of the seven-day
// people count.
//
// The pane works on the pop-up window's camera (GetCamera(mvID, mvChannel))
// and its worker; playback and the calendar use the camera attached to the
// pop-up's decoder, face steps the camera of channel 1.
//
// The class is written in files by concern (client/ui/popup/README.md):
// unitdevcontrol.cpp look-ups, talk and PTZ; devcontrolform.cpp building the
// form; devcontrolmessages.cpp the alarm list (its data in alarmpage.h, its
// rows in alarmrows.h); devcontrolplayback.cpp record search, time bar,
// pause, steps and recording.
//
// UI thread only.
#pragma once

#include <QDate>
#include <QFrame>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "alarmpage.h"
#include "ptzpad.h"

class QAbstractButton;
class QCalendarWidget;
class QComboBox;

class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolButton;
class TNexaCamera;
class TZRCamera;

namespace tessel {

class TfrmPopupVideo;

// The picture pop-up of an alarm message.
class TPicturePopup : public QFrame {
 public:
  explicit TPicturePopup(QWidget* parent);
  QPushButton* HeaderButton() const { return FHeaderButton; }
  QLabel* HeaderText() const { return FHeaderText; }
  QPushButton* FooterButton() const { return FFooterButton; }
  QLabel* imgSnapView() const { return FSnap; }
  int Tag() const { return FTag; }
  void SetTag(int t) { FTag = t; }
  bool IsOpen() const { return !isHidden(); }
  // Shows pic in its own size at (35, 30), the pop-up sized to fit it with
  // its header and footer.
  void SetPicture(const QPixmap& pic);
  std::function<void()> OnSnapClick;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPushButton* FHeaderButton;
  QLabel* FHeaderText;
  QPushButton* FFooterButton;
  QLabel* FSnap;
  int FTag = 0;
};

class TfrmDevControl : public QWidget {
 public:
  TfrmDevControl(TfrmPopupVideo* popup, QWidget* parent);
  ~TfrmDevControl() override;

  // ---- interface
  void UpdateMessage(const nlohmann::json& pJSON);
  // The page asked for will not come (the device has no messages, or the
  // request failed): the list waits no longer; a device without messages
  // says so, a failure claims nothing.
  void MessageListEnded(bool noMessages);
  void ClearMsg();
  void UpdatePlaybackCal();
  void FormShow();

  // ---- control events
  void tbcFuncChange();
  void btnCallClick();
  void btnHangupClick();
  void imgSpeekMouseDown();
  void imgSpeekMouseUp();
  void imgPTZHotSpotEnter(int spot);
  void imgPTZHotSpotExit();
  void imgPTZMouseDown();
  void imgPTZMouseUp();
  void btnZoomMouseDown(QAbstractButton* sender);
  void btnZoomMouseUp(QAbstractButton* sender);
  void calPlaybackDaySelect(const QDate& date);
  void btnPauseClick();
  void btnPrev30Click();
  void btnNext30Click();
  void btnDownloadClick();
  void btnFolderClick();
  void cbbSelectDayChange();
  void btnGetNextClick();
  void lvMessageItemClick(int index);
  void ppMsgHeaderButtonClick();
  void ppMsgFooterButtonClick();
  void imgSnapViewClick();
  void btnShowChartClick();

  // ---- state
  bool m_bTwoWayTalk = false;
  nlohmann::json mvMsgList = nlohmann::json::array();
  uint32_t mvLastTime = 0;
  int mvMsgCount = 0;
  int SelectedMessage() const { return FMsgIndex; }
  // The local day the list shows (now minus the chosen item's days).
  std::chrono::year_month_day SelectedDay() const;

  // ---- controls
  QTabWidget* tbcFunc() const { return FFunc; }
  QWidget* tbitemAudio() const { return FAudioTab; }
  QWidget* tbitemPTZ() const { return FPTZTab; }
  QWidget* tbitemPlayback() const { return FPlaybackTab; }
  QPushButton* btnCall() const { return FCall; }
  QPushButton* btnHangup() const { return FHangup; }
  QLabel* imgSpeek() const { return FSpeek; }
  QLabel* lblTips() const { return FTips; }
  TPtzPad* imgPTZ() const { return FPad; }
  QPushButton* btnZoomIn() const { return FZoomIn; }
  QPushButton* btnZoomOut() const { return FZoomOut; }
  QCalendarWidget* calPlayback() const { return FCal; }
  QProgressBar* aniPlayback() const { return FAniPlayback; }
  QToolButton* btnDownload() const { return FDownload; }
  QToolButton* btnFolder() const { return FFolder; }
  QToolButton* btnPause() const { return FPause; }
  QToolButton* btnPrev30() const { return FPrev30; }
  QToolButton* btnNext30() const { return FNext30; }
  QTabWidget* tbcList() const { return FList; }
  QComboBox* cbbSelectDay() const { return FSelectDay; }
  QListWidget* lvMessage() const { return FMessages; }
  // Over the list when the day chosen has no alarms.
  QLabel* lblNoAlarm() const { return FNoAlarm; }
  QWidget* rectLoading() const { return FLoadingCover; }
  QPushButton* btnGetNext() const { return FGetNext; }
  QPushButton* btnShowChart() const { return FShowChart; }
  QLabel* imgnull() const { return FNull; }
  TPicturePopup* ppMsg() const { return FPopup; }
  // Whether the speak picture shows its pressed state.
  bool SpeekPressed() const { return FSpeekPressed; }
  // Which icon the pause button shows: true the pause icon, false the play icon.
  bool PauseIconShown() const { return FPauseIcon; }
  // Days marked on the calendar.
  std::vector<QDate> MarkedDays() const { return FMarked; }

  // Local files of the device.
  std::filesystem::path DownloadFolder(const std::string& id) const;

  // The speak picture: pressed (talking) or released.
  void SetSpeekPressed(bool pressed);
  // The pause button's icon: the pause picture (imgPauseTmp) or the play picture.
  void SetPauseIcon(bool pause);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // ---- building the form (devcontrolform.cpp)
  void FormCreate();
  QTabWidget* CreateAlarmTabs();     // tbcList with the alarm list
  void CreateLoadingCover();         // rectLoading over tbcList
  QTabWidget* CreateFunctionTabs();  // tbcFunc with its three tabs
  void CreateTalkTab();
  void CreatePTZTab();
  void CreatePlaybackTab();
  void CreatePicturePopup();

  // ---- look-ups (unitdevcontrol.cpp)
  // The pop-up window's camera and its worker (null when either is missing).
  TZRCamera* PopupCamera() const;
  TNexaCamera* PopupWorker() const;
  // The camera at the pop-up's decoder and its worker.
  TNexaCamera* DecoderWorker() const;

  // ---- the alarm list (devcontrolmessages.cpp)
  void RequestPage(bool first);
  void ShowNoAlarmNote(bool show);
  // Appends a parsed page's rows, their pictures and its page time.
  void ShowAlarmPage(const TAlarmPage& page);
  // The row's saved picture, or the placeholder and a download of it.
  void LoadRowPicture(QListWidgetItem* item, int index, const TAlarmRow& row, const TAlarmReadToken& token);
  void StartPictureDownload(const std::string& url, const std::filesystem::path& file, int index);
  // Asks a face-counting camera of channel 1 for its people count.
  void RequestPeopleCount();
  // The message of the item clicked last; null when there is none.
  const nlohmann::json* RememberedMessage() const;

  // ---- playback (devcontrolplayback.cpp)
  void SetDownloadIcon(bool recording);
  // Says where the recording this pane started and stopped was saved, or
  // that nothing was recorded.
  void TellRecordingSaved();
  // Searches a day's recordings and gets the time bar ready for them.
  void SearchDay(TNexaCamera* worker, uint32_t dayStartUtc);
  void StepPlayback(int seconds);

  TfrmPopupVideo* FPopupVideo;
  QTabWidget* FFunc = nullptr;
  QWidget* FAudioTab = nullptr;
  QWidget* FPTZTab = nullptr;
  QWidget* FPlaybackTab = nullptr;
  QPushButton* FCall = nullptr;
  QPushButton* FHangup = nullptr;
  QLabel* FSpeek = nullptr;
  QLabel* FTips = nullptr;
  TPtzPad* FPad = nullptr;
  QPushButton* FZoomIn = nullptr;
  QPushButton* FZoomOut = nullptr;
  QCalendarWidget* FCal = nullptr;
  QProgressBar* FAniPlayback = nullptr;
  QToolButton* FDownload = nullptr;
  QToolButton* FFolder = nullptr;
  QToolButton* FPause = nullptr;
  QToolButton* FPrev30 = nullptr;
  QToolButton* FNext30 = nullptr;
  QTabWidget* FList = nullptr;
  QComboBox* FSelectDay = nullptr;
  QListWidget* FMessages = nullptr;
  QLabel* FNoAlarm = nullptr;
  QWidget* FLoadingCover = nullptr;
  QPushButton* FGetNext = nullptr;
  QPushButton* FShowChart = nullptr;
  QLabel* FNull = nullptr;
  QLabel* FPauseTmp = nullptr;  // imgPauseTmp
  TPicturePopup* FPopup = nullptr;
  bool FSpeekPressed = false;
  bool FPauseIcon = true;
  int FMsgIndex = -1;
  std::vector<QDate> FMarked;
  // The recording this pane started: its file's path without extension.
  std::filesystem::path FRecording;
};

extern TfrmDevControl* frmDevControl;

// Tag of a control (the speed buttons' states), 0 when never set.
int ControlTag(const QObject* control);
void SetControlTag(QObject* control, int tag);

}  // namespace tessel
