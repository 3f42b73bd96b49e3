// unitnexa.h - the camera worker TNexaCamera.
//
// A worker is a thread that owns the connection work of one camera channel.
// The UI gives it the device identifier, password, channel and title,
// attaches the tile's decoder and display, and then only makes requests;
// the worker carries them out through its device's connector, watches the
// stream, and reports back through events raised on the UI thread (the
// worker, or the SDK thread that raised them, waits for the handler). Open
// and close requests are carried out in the order they were made.
//
// Frames do not pass through the worker thread: the connector hands them, on
// the SDK's threads, to the worker's client side (connectorclient.h):
// DoRecvFrame / DoRecvRecFrame write video into the attached display's ring
// buffer.
//
// The class is defined across files: unitnexa.cpp (properties, requests,
// events, the thread's waits), workerthread.cpp (the thread: start, end,
// connection cycle, inner pass; PTZ), remotesetup.cpp (record search and the
// set-up exchanges), recvframe.cpp (the client side: frames, recording,
// snapshots, the talk result, set-up replies). Only workerthread.cpp and
// remotesetup.cpp call the connector.
//
// Time (NowMs, every sleep, the watchdogs and the set-up reply wait) is read
// from tessel::CurrentClock(), so tests drive the 10 s, 30 s and 600 s rules
// with a clock of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectorclient.h"
#include "event.h"
#include "nexaclient.h"
#include "talksender.h"

class TNexaCamera;
class TNexaConnector;
class TZRCamera;
class TZRDecoderDisplay;
class TZRNVR;

using TNotifyEvent = std::function<void(TNexaCamera* Sender)>;
// One found recording: start (or end) as decimal Unix seconds, with its type.
struct TRecordEntry {
  std::string Text;
  uint32_t Type = 0;
};
using TRecordListCallback = std::function<void(TNexaCamera* Sender, const std::vector<TRecordEntry>& startlst,
                                               const std::vector<TRecordEntry>& endlst, int error)>;
using TOnSetFaceFeature = std::function<void(TNexaCamera* Sender, int error)>;
using TOnFaceCount = std::function<void(TNexaCamera* Sender, const std::vector<int>& facecount)>;
using TPlaybackProgress = std::function<void(TNexaCamera* Sender, int64_t playtime, int64_t AllTime)>;
using TOnSaveSnapshot = std::function<void(TNexaCamera* Sender, const std::string& fn)>;

// The worker's numbered events, in the numbers FireEvent stores and hands
// to SyncEvent (they never change: each picks one handler below).
enum class TNexaEvent : int {
  OnConnect = 1,
  OnDisconnect = 2,
  OnOpenStream = 3,
  OnCloseStream = 4,
  OnConnecting = 5,
  OnHibernate = 6,
  OnServerLimited = 7,
  OnSetFacefeature = 8,
  OnFaceCount = 9,
};

class TNexaCamera : public TNexaConnectorClient {
 public:
  TNexaCamera();
  // Terminates the thread and waits for it (Terminate). The attached DD is
  // not freed.
  virtual ~TNexaCamera();
  // Ends the thread and waits for it; the cycle in progress closes its
  // connector on the way out. A class made from this one calls it first in
  // its own destructor: the thread calls this object's virtual functions
  // until it has ended. Calling it again does nothing.
  void Terminate();
  TNexaCamera(const TNexaCamera&) = delete;
  TNexaCamera& operator=(const TNexaCamera&) = delete;

  // ---- times, in clock milliseconds
  // Silence after which the live watchdog of a mains camera, and the
  // playback watchdog, act.
  static constexpr int64_t kLiveSilenceMs = 10000;
  // Silence after which a battery camera is taken to be asleep.
  static constexpr int64_t kBatterySilenceMs = 30000;
  // A mains stream that falls silent more than 600 s and less than 630 s
  // after it was opened has met the relay's time limit: the stream is
  // closed (OnServerLimited; a new OpenStream resumes it) and the connection
  // stays; outside this window the silence ends the connection and the
  // worker connects again.
  static constexpr int64_t kRelayLimitFromMs = 600000;
  static constexpr int64_t kRelayLimitToMs = 630000;
  // The pause after each of the first failed connects or sign-ins in a
  // row (later pauses grow: RetryPauseMs, p2pconnect.h).
  static constexpr int64_t kFailedConnectPauseMs = 3000;
  // The connect stagger: each attempt waits one step more than the one
  // before, back to one step after the longest.
  static constexpr int kConnectStaggerStepMs = 50;
  static constexpr int kConnectStaggerMaxMs = 5000;
  // The longest a remote set-up waits for the device's answer.
  static constexpr int64_t kSetupReplyWaitMs = 15000;

  // ---- properties set by the UI
  std::string ID() const;
  void SetID(const std::string& v);
  std::string Password() const;
  void SetPassword(const std::string& v);
  std::string Verify() const;
  void SetVerify(const std::string& v);
  int Channel() const override { return FChannel.load(); }
  void SetChannel(int v) { FChannel.store(v); }
  std::string OSDString() const override;
  void SetOSDString(const std::string& v);
  bool IsBatteryIPC() const { return FIsBatteryIPC.load(); }
  void SetIsBatteryIPC(bool v) {
    FIsBatteryIPC.store(v);
    if (FHaveOpenStream.load() == 1) Wake();  // the live watchdog's deadline depends on it
  }
  bool ServerLimited() const { return FServerLimited.load(); }
  void SetServerLimited(bool v) { FServerLimited.store(v); }
  TZRCamera* Camera() const { return FCamera.load(); }
  void SetCamera(TZRCamera* v) { FCamera.store(v); }
  bool Selected() const { return FSelected.load(); }
  void SetSelected(bool v) { FSelected.store(v); }
  int VideoIndex() const { return FVideoIndex.load(); }
  void SetVideoIndex(int v) { FVideoIndex.store(v); }
  TZRDecoderDisplay* DD() const { return FDD.load(); }
  // Attaches (or, with null, detaches) the tile's decoder and display, under
  // DecoderLock. The tile is this worker's from now on, until another worker
  // attaches to it: a stream opened from here on feeds it, and closing that
  // stream ends it on the tile only while the tile is still this worker's.
  void SetDD(TZRDecoderDisplay* dd);

  // ---- read-only state
  bool IsConnected() const { return FIsConnected.load(); }
  bool IsOpenStream() const { return FHaveOpenStream.load() == 1; }
  // The stream is open or asked to open, and no close was asked for since:
  // what the requests made so far leave. IsOpenStream follows once the
  // worker has carried them out, a pass (or a busy spell) later.
  bool IsOpenStreamRequested() const;
  bool IsPlayBack() const { return FIsPlayback.load() != nullptr && FStartPlayBack.load() == 0; }
  bool IsRecord() const { return FIsRecord.load() == 1; }
  bool IsHibernate() const { return FIsHibernate.load(); }
  void SetIsHibernate(bool v) { FIsHibernate.store(v); }
  bool ErrorPwd() const { return FErrorPwd.load(); }
  std::vector<std::string> DayList() const;
  std::string FirmwareVersion() const;
  std::string Model() const;
  std::string Magic() const;
  bool GetIsTwoWayTalk() const { return FTwoWayTalk.load(); }
  int ThreadIndex() const override { return FThreadIndex; }
  bool CallStatus() const { return FCallStatus.load(); }
  int StreamOpened() const { return FStreamOpened.load(); }
  TNexaConnector* Connector() const { return FConnector.load(); }
  std::vector<int> FaceCount() const;
  int SetFaceFeatureResult() const { return FSetFaceFeatureResult.load(); }
  // Live audio frames received and dealt with: played, or left unplayed
  // when nobody listens to the camera or talks with it.
  uint64_t AudioFramesReceived() const { return FAudioFramesReceived.load(); }
  // Live frames of any kind received.
  uint64_t LiveFramesReceived() const { return FLiveFramesReceived.load(); }
  // Whole seconds of playback since its first frame / the frame's device
  // time (UTC Unix seconds, timeutil.h).
  int64_t PlayTime() const { return FPlayTime.load(); }
  int64_t TimeStamp() const { return FTimeStamp.load(); }
  std::string SnapshotFileName() const;

  // ---- requests (cheap, any thread)
  void Connect();
  void Disconnect();
  void OpenStream(int streamid);
  void CloseStream();
  void StopDecoder();
  void SaveBmp();
  void Call();
  void hangup();
  void SendAudio(const void* Data, int Size);
  void GetRecordList(uint32_t st, uint32_t et);
  void StartPlayback(int64_t st, int64_t et);
  void StopPlayback();
  // Records the playback into fn (".mp4" and the raw streams' extensions
  // are added): a plain file name, or a path naming a file directly in the
  // device's download folder; anything else is refused (traced, no recording).
  void StartRecord(const std::string& fn);
  // Ends the recording: its files are closed and copied into MP4 at once,
  // whatever the playback does next.
  void StopRecord();
  void SetFaceFeature(const std::string& pName, const std::string& pFeature, const std::string& pType);
  void GetFaceCount();

  // PTZ: the command is sent by the worker's thread, in the order asked, so
  // the caller (the UI) never waits for the device. Asked while the worker
  // is not connected, nothing is sent.
  void CtrlPTZ(int cmd);
  void StopPTZ();

  // ---- run at once in the caller's thread
  // The title set-up. On the worker's thread it waits up to 15 s for the
  // device's answer; from any other thread (the UI) it returns at once and
  // the exchange runs on a thread of its own.
  void SetOSD();

  // ---- events (raised on the UI thread)
  // OnDisconnect: the device refused the password (the worker stops trying),
  // or the third connect in a row failed: the device is offline, and the
  // worker goes on trying at growing pauses without raising OnConnecting,
  // until OnConnect says it is back. OnHibernate: a battery camera fell
  // silent and is taken to be asleep; raised while IsOpenStream still says
  // whether it was being watched, after which the worker idles until a
  // Connect wakes it. OnServerLimited: the relay's time limit closed the
  // stream; the connection stays.
  TNotifyEvent OnConnect, OnDisconnect, OnOpenStream, OnCloseStream, OnConnecting, OnHibernate, OnServerLimited,
      OnPlaybackComplete;
  TRecordListCallback OnGetRecordCallback;
  TOnSetFaceFeature OnSetFacefeature;
  TOnFaceCount OnFaceCount;
  TPlaybackProgress OnPlaybackProgress;
  TOnSaveSnapshot OnSaveSnapshot;

  // ---- the connector's client side (connectorclient.h), on the SDK's threads
  void DoRecvFrame(int frame_type, const void* frame, int frame_size, uint32_t channel, int64_t time_stamp, int width,
                   int height, int sample_rate, int sample_width, int sample_channels, const char* enc) override;
  void DoRecvRecFrame(int frame_type, const void* frame, int frame_size, uint32_t channel, int64_t time_stamp,
                      int width, int height, int sample_rate, int sample_width, int sample_channels, uint32_t gen_time,
                      const char* enc) override;
  void DoCallResult(int rt) override;
  void DoRemoteSetupResult(const char* data, int length) override;
  void SetIsConnectedFlag(bool v) override {
    FIsConnected.store(v);
    if (!v) Wake();  // a connected worker notices the loss at once
  }
  void CallbackEnter() override { FCallbackRefs.fetch_add(1); }
  // Makes the worker thread look at its request flags and state at once;
  // the request methods and setters call it themselves. A worker with
  // nothing to do blocks until then or until its next watchdog deadline.
  void Wake() override;
  void CallbackLeave() override { FCallbackRefs.fetch_sub(1); }

  // The folder snapshots and downloads go under (default: beside the
  // program); tests point it elsewhere.
  static void SetProgramFolder(const std::string& folder);
  static std::string ProgramFolder();
  // A device identifier as one safe folder name (no separators, never "." or "..").
  static std::string SafeFolderName(const std::string& id);
  // The device's download folder: "download/<safe id>" under the program folder.
  static std::string DownloadFolder(const std::string& id);
  // A recording's file name confined to folder: a plain name is placed in
  // it, a path is kept only when it names a file directly in it; "" for
  // anything else (other folders, "..", "." or an empty name, backslashes).
  static std::string RecordingFileName(const std::string& folder, const std::string& fn);

  // The set-up requests as sent (exposed for the tests).
  std::string RecordDayRequest(int64_t beginS, int64_t endS) const;
  std::string FaceCountRequest() const;
  std::string FaceFeatureRequest() const;
  std::string OSDRequest() const;
  // Whether a title set-up may be sent to this camera.
  bool OSDAllowed() const;
  // Apply a set-up reply that counts (each traces what it cannot read; text
  // from the device passes the JSON gate, jsonguard.h, first). The people
  // count is emptied unless the reply reads whole: false then.
  void ApplyRecordDayReply(std::string reply);
  bool ApplyFaceCountReply(const std::string& reply);
  void ApplyNVRChannelReply(TZRNVR* nvr, int cameras, const std::string& reply);
  void ApplyNVRStatusReply(TZRNVR* nvr, int cameras, const std::string& reply);

 private:
  // The pass interval while a request waits for a later pass.
  static constexpr int64_t kPassMs = 10;
  // The longest a worker with nothing to do blocks before it looks again.
  static constexpr int64_t kIdleWaitMs = 60000;

  void Execute();
  void ConnectionCycle(int& failCount);
  // The pause after a failed attempt; an explicit Connect, a Disconnect or
  // a new ID ends it early. False when the thread was told to end.
  bool RetryPause(int64_t ms);
  // Ends the cycle: what the worker started on the device's handle goes,
  // and the worker leaves the connector.
  void EndCycle(const std::string& idx);
  void QueuePtz(int cmd, int param1, int param2);
  void RunPtzCommands();
  void ClearPtzCommands();
  // One pass of the inner loop; false ends the cycle.
  bool InnerPass();
  void DoOpen(int streamid);
  void DoClose();
  // The stream being opened feeds the tile attached now; a stream opened
  // before for another attachment ends on its tile (EndStreamOnTile).
  void BindStreamToTile();
  // The open stream ended: it ends on the tile it was opened for, unless
  // another worker attached to that tile since (its pictures stay); without
  // one, on the tile attached now while it is still this worker's.
  void EndStreamOnTile();
  // The relay's time limit ended the stream: it is closed on the device
  // too, without OnCloseStream (the tile shows the limit's tip instead).
  void EndLimitedStream();
  bool StreamRequestPending();
  // Carries out the waiting open and close requests, oldest first.
  void RunStreamRequests();
  // The cycle ends, or the worker idles: the closes asked for before the
  // next open are carried out while the device's handle is still there;
  // without a connection nothing is open on the device any more.
  void FinishCloses();
  // After a reconnect: the stream that was open when the connection was
  // lost is opened again ahead of any request made since.
  void ReopenStream();
  void RecordSearch();
  void RecordDayQuery();
  void NVRStatusQuery();
  void RunFaceFeature();
  void RunFaceCount();
  // Sends a set-up and waits for its answer; true when the answer counts.
  bool Exchange(const std::string& request, std::string& reply);
  void StopSender();
  void TakeSnapshot();
  // Closes the raw recording files and copies them into MP4, on a thread of
  // its own (the caller does not wait for the tool).
  void StopRecording();
  void WriteVideoFrame(const void* frame, int size, int frame_type, int64_t time_stamp, int width, int height,
                       uint32_t channel, const char* enc);

  void FireEvent(TNexaEvent n);
  void SyncEvent(TNexaEvent n);
  void RaiseOnUi(const std::function<void()>& fn);
  // Sleeps on the clock; false when the thread was told to end.
  bool Sleep(int64_t ms);
  // Blocks until Wake, the end of the thread or the clock reaching
  // deadlineMs; false when the thread was told to end.
  bool WaitForWork(int64_t deadlineMs);
  // A request flag that the next inner pass would act on is set.
  bool WorkPending();
  // When the inner loop must look again although nothing woke it: the
  // earliest watchdog deadline, or a short pass while work is pending.
  int64_t NextPassDeadline(int64_t now);
  bool Terminated() const { return FTerminated.load(); }

  mutable std::mutex FPropLock;  // the strings and lists below
  std::string FID, FPassword, FVerify, FOSDString;
  std::vector<std::string> FDayList;
  std::string FFirmwareVersion, FModel, FMagic;
  std::vector<int> FFaceCount;
  std::string FFaceName, FFaceFeature, FFaceType;
  std::string FSnapshotFileName, FDownloadFileName;

  std::atomic<int> FChannel{0};
  std::atomic<bool> FIsBatteryIPC{false};
  std::atomic<bool> FServerLimited{true};
  std::atomic<TZRCamera*> FCamera{nullptr};
  std::atomic<bool> FSelected{false};
  std::atomic<int> FVideoIndex{0};
  std::atomic<TZRDecoderDisplay*> FDD{nullptr};
  // Under DecoderLock: FDD's attachment (TZRDecoderDisplay::Attach), and the
  // tile and attachment the open stream was opened for (null: none).
  uint64_t FAttachment = 0;
  TZRDecoderDisplay* FStreamDD = nullptr;
  uint64_t FStreamAttachment = 0;

  // Open and close requests waiting for the worker, in the order they were
  // made; the worker carries them out in that order.
  struct TStreamRequest {
    bool Open = false;  // else a close
    int StreamID = 0;   // the stream an open asks for
  };
  mutable std::mutex FStreamLock;  // FStreamRequests, FStreamRequestUnderWay
  std::deque<TStreamRequest> FStreamRequests;
  // The request the worker took off the queue and is carrying out (its
  // Open), until it is done: what the requests leave while the device has
  // not answered it yet.
  std::optional<bool> FStreamRequestUnderWay;

  // Request flags.
  std::atomic<int> FConnect{0}, FCanDecoder{0}, FHaveOpenStream{0}, FSaveSnapshot{0}, FCall{0}, FGetRecordList{0},
      FStartPlayBack{0}, FStopPlayback{0}, FIsRecord{0}, FSetFaceFeature{0}, FGetFacecount{0};
  // The receive path's lag resync: close and reopen in one pass of the worker.
  std::atomic<int> FResyncStream{0};
  // Raised by Connect, Disconnect and SetID: an explicit request ends a retry
  // pause, and a Connect starts the count of failed attempts afresh.
  std::atomic<unsigned> FRequestSerial{0};
  std::atomic<unsigned> FConnectRequests{0};
  unsigned FConnectRequestsSeen = 0;  // worker thread

  // PTZ commands waiting for the worker, oldest first (at most kMaxPtzCommands).
  struct TPtzCommand {
    int Cmd, Param1, Param2;
  };
  static constexpr size_t kMaxPtzCommands = 16;
  std::mutex FPtzLock;
  std::deque<TPtzCommand> FPtzCommands;

  std::atomic<bool> FIsConnected{false}, FCallStatus{false}, FIsHibernate{false}, FErrorPwd{false}, FTwoWayTalk{false};
  bool FNeedGetRecordDay = true;
  std::string FCurrentDay;
  std::string FCycleID;  // the ID the current cycle connected to
  std::atomic<int> FStreamID{1}, FStreamOpened{1};
  std::atomic<bool> FStartDecoder{false};
  const int FThreadIndex;
  std::atomic<TNexaConnector*> FConnector{nullptr};
  // The device handle the current cycle signed in on (worker thread): its
  // playback and talk call run on it.
  nexa_handle_t FCycleHandle = nullptr;
  std::atomic<nexa_playback_t> FIsPlayback{nullptr};
  std::atomic<int64_t> FPlaybackStart{0}, FPlaybackEnd{0};
  std::atomic<uint32_t> FGetRecordStartTime{0}, FGetRecordEndTime{0};
  std::vector<TRecordEntry> FStart, FEnd;
  int Ferror = 0;
  std::atomic<int> FSetFaceFeatureResult{0};

  std::mutex FSenderLock;  // FSendAudio
  std::unique_ptr<TZRSendAudioThread> FSendAudio;

  // Times (NowMs) and stream time stamps.
  std::atomic<int64_t> FLastFrameTime{0}, FLiveStartTime{0}, FFirsframetimestamp{0}, FLastRecFrameTime{0},
      FFirstRecFrameTime{0}, FPlayTime{0}, FTimeStamp{0};
  std::atomic<int64_t> FBytesReceived{0};
  std::atomic<uint64_t> FAudioFramesReceived{0};
  std::atomic<uint64_t> FLiveFramesReceived{0};

  // Raw recording files (receive path).
  std::mutex FRecordLock;
  FILE* FSVideo = nullptr;
  FILE* FSAudio = nullptr;
  std::string FSVideoName, FSAudioName;
  std::string FSRecordBase;  // the recording's name as its video file was opened

  // Set-up reply hand-over.
  std::mutex FReplyLock;
  std::string FRemoteSetupString;
  bool FAwaitingReply = false;
  tessel::ManualResetEvent FRSEvent{true};

  TNexaEvent FEventNumber{};
  std::atomic<int> FCallbackRefs{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FExited{false};  // Execute has returned
  std::mutex FWaitLock;
  std::condition_variable FWaitCv;
  bool FWakeRequested = false;  // under FWaitLock
  std::thread FThread;
};

// "%0.4d-%0.2d-%0.2d" of a local date.
std::string FormatDay(int year, int month, int day);
