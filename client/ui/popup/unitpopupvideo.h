// unitpopupvideo.h - TfrmPopupVideo, the pop-up video window.
//
// One camera large, in a window of its own, with the device control pane
// (TfrmDevControl) at its left edge. The window has its own tile (mvVideo),
// its own decoder and display thread (mvDD) and its own camera worker
// (mvSelfConnector), which serves cameras without a worker of their own; a
// pre-connected camera is shown through its own worker, re-attached to mvDD.
// Under the video sits the day's time bar (mvTimeBar), hidden until a day is
// searched, and over the lower right the seven-day people-count chart
// (pnlChart).
//
// The window also handles the record-list, playback-progress, face-store and
// face-count events of the camera workers.
//
// Stream rule: a stream the window opens is the main stream (0) while the
// window is maximized and the sub stream (1) otherwise.
//
// UI thread only.
#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "popuphost.h"
#include "unitnexa.h"
#include "videoctrl.h"

class QChart;
class QChartView;
class QBarSeries;
class QFrame;
class QPushButton;
class QStackedWidget;
class QWidget;
class TVideoCtrl;
class TZRCamera;
class TZRDecoderDisplay;
class TZRTimebar;

namespace tessel {

class TfrmDevControl;

// One bar of the people-count chart.
struct TFaceCountBar {
  QString label;  // the day, in the system's short date format
  double value = 0;
};

class TfrmPopupVideo : public QDialog {
 public:
  // decoderSuspended: the decoder thread is made without starting (tests
  // that draw nothing).
  explicit TfrmPopupVideo(TPopupHost host, QWidget* parent = nullptr, bool decoderSuspended = false);
  ~TfrmPopupVideo() override;
  TfrmPopupVideo(const TfrmPopupVideo&) = delete;
  TfrmPopupVideo& operator=(const TfrmPopupVideo&) = delete;

  // ---- set by the opener before showing
  std::string mvID;
  int mvChannel = 1;
  // Unix seconds of the latest playback frame.
  uint32_t mvPlayTime = 0;
  // Maximised (from a tile) or at its designed size centred on its parent
  // (from an alarm); called by the opener while the window is hidden.
  void SetOpenState(bool maximized);

  // The window's events (FormShow runs from showEvent, FormClose from
  // closing; both may be called directly).
  void FormShow();
  void FormClose();
  void btnCloseClick();
  // The system command of a maximize (0xF030) or restore (0xF120) after the
  // window changed state.
  void WMSysCommand(unsigned command);
  // Shows another device (its channel 1) while the window is open.
  void SwitchID(const std::string& orielid);

  // Worker events.
  void RecordListCallback(TNexaCamera* Sender, const std::vector<TRecordEntry>& startlst,
                          const std::vector<TRecordEntry>& endlst, int error);
  void Playbackprogress(TNexaCamera* sender, int64_t playtime, int64_t AllTime);
  void OnSetFaceFeature(TNexaCamera* sender, int faceresult);
  void OnGetFaceCount(TNexaCamera* sender, const std::vector<int>& pResult);
  void OnCameraOpenStream(TNexaCamera* sender);
  // The relay's time limit ended the stream of the camera the window
  // showed, or the camera (on a battery) fell asleep: the tile holds the
  // camera and offers the retry, which resumes or wakes it here.
  void ShowServerLimitTip(TZRCamera* camera);
  void ShowHibernateTip(TZRCamera* camera);

  void VideoClick();
  void VideoDblClick();
  // The operator moved the time bar's marker to pTime (seconds of the day).
  void TimeBarCurrentTimeChange(uint32_t pTime);

  // ---- what plays, as the operator sees it
  // A day's search ended what the window played (a playback or the live
  // stream): the tile drops its picture and says so, and so does the time
  // bar's marker; there is nothing to pause. It stays so until a playback
  // starts: progress that was still on its way from the ended playback is
  // not shown.
  void ShowPlaybackStopped();
  // A playback is being started: what ShowPlaybackStopped says goes.
  void PlaybackStarting();
  bool PlaybackStoppedShown() const { return FPlaybackStopped; }

  // ---- parts
  TVideoCtrl* mvVideo() const { return FVideo; }
  TZRTimebar* mvTimeBar() const { return FTimeBar; }
  TZRDecoderDisplay* mvDD() const { return FDD.get(); }
  TNexaCamera* mvSelfConnector() const { return FSelfConnector.get(); }
  TfrmDevControl* DevControl() const { return FDevControl; }
  QWidget* fmxcPTZ() const { return FPTZ; }
  QFrame* pnlChart() const { return FChartPanel; }
  QChart* chtFaceCount() const { return FChart; }
  QBarSeries* Series1() const { return FSeries; }
  QPushButton* btnClose() const { return FCloseButton; }
  // The chart's bars, in order.
  std::vector<TFaceCountBar> FaceCountBars() const;
  // The stream the window opens now (0 maximized, 1 otherwise).
  int StreamNow() const;
  TPopupHost& Host() { return FHost; }
  void Pause(int ms) const;
  TZRCamera* ShownCamera() const;  // GetCamera(mvID, mvChannel)

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int r) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FormCreate(bool decoderSuspended);
  // Decoder, worker and stream for a camera (steps shared by show and switch).
  void AttachCamera(TZRCamera* camera);
  // Drops what the window shows of a camera: the tile's last picture and
  // tip, the alarm rows, the people count and the time bar.
  void ForgetShownCamera();
  // Prepares the control pane for the camera shown and asks for its
  // device's alarm messages of today.
  void RequestAlarmList();
  // Takes away what ShowPlaybackStopped put up.
  void ClearPlaybackStopped();
  void ShowRetryTip(TZRCamera* camera, TShowRetryButtonType type);

  TPopupHost FHost;
  QWidget* FPTZ = nullptr;
  QStackedWidget* FPages = nullptr;  // pgcDevice
  QWidget* FVideoPage = nullptr;     // tsVideo
  QFrame* FChartPanel = nullptr;
  QChartView* FChartView = nullptr;
  QChart* FChart = nullptr;
  QBarSeries* FSeries = nullptr;
  QPushButton* FCloseButton = nullptr;
  TVideoCtrl* FVideo = nullptr;
  TZRTimebar* FTimeBar = nullptr;
  std::unique_ptr<TZRDecoderDisplay> FDD;
  std::unique_ptr<TNexaCamera> FSelfConnector;
  TfrmDevControl* FDevControl = nullptr;
  bool FClosing = false;
  bool FPlaybackStopped = false;
};

// The global instances (null until CreatePopupVideo or a test makes them).
extern TfrmPopupVideo* frmPopupVideo;

}  // namespace tessel
