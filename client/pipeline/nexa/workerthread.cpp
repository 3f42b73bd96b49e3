// The camera worker's thread: its start and end, the connection cycle with
// its retries and the inner pass that carries out the requests (PTZ among
// them) through the device's connector.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "clock.h"
#include "nexahost.h"
#include "nexasdk.h"
#include "p2pconnect.h"
#include "stacktrace.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitnexa.h"
#include "unitzrmedia.h"
#include "zr_util.h"

using tessel::TraceLog;

namespace {

// Takes the oldest entry of a queue guarded by lock; false when it is empty.
template <class T>
bool TakeOldest(std::mutex& lock, std::deque<T>& queue, T& out) {
  std::lock_guard g(lock);
  if (queue.empty()) return false;
  out = queue.front();
  queue.pop_front();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and end

TNexaCamera::TNexaCamera() : FThreadIndex(ThreadIndexCounter.fetch_add(1)) {
  FThread = std::thread([this] {
    InstallThreadCrashStack();
    Execute();
  });
}

TNexaCamera::~TNexaCamera() { Terminate(); }

void TNexaCamera::Terminate() {
  {
    std::lock_guard g(FWaitLock);
    FTerminated.store(true);
  }
  FWaitCv.notify_all();
  FRSEvent.Set();
  // The thread, or a callback that picked this worker before its cycle
  // closed the connector, may be waiting for the UI thread to run an
  // event; when this is the UI thread, keep its queue running meanwhile.
  const bool onUi = tessel::IsUiThread() && QCoreApplication::instance() != nullptr;
  while (!FExited.load() || FCallbackRefs.load() != 0) {
    if (onUi) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (FThread.joinable()) FThread.join();
  StopSender();
  std::lock_guard g(FRecordLock);
  if (FSVideo) std::fclose(std::exchange(FSVideo, nullptr));
  if (FSAudio) std::fclose(std::exchange(FSAudio, nullptr));
}

// ---------------------------------------------------------------------------
// PTZ

void TNexaCamera::CtrlPTZ(int cmd) { QueuePtz(cmd, 7, 0); }

void TNexaCamera::StopPTZ() { QueuePtz(0, 0, 0); }

void TNexaCamera::QueuePtz(int cmd, int param1, int param2) {
  if (!FIsConnected.load()) return;
  {
    std::lock_guard g(FPtzLock);
    // Presses pile up only while the device keeps the worker waiting; the
    // newest (the release's stop) always stays.
    if (FPtzCommands.size() >= kMaxPtzCommands) FPtzCommands.pop_front();
    FPtzCommands.push_back({cmd, param1, param2});
  }
  Wake();
}

void TNexaCamera::RunPtzCommands() {
  TPtzCommand c;
  while (TakeOldest(FPtzLock, FPtzCommands, c)) FConnector.load()->ptz_ctrl(Channel(), c.Cmd, c.Param1, c.Param2);
}

void TNexaCamera::ClearPtzCommands() {
  std::lock_guard g(FPtzLock);
  FPtzCommands.clear();
}

// ---------------------------------------------------------------------------
// The thread

void TNexaCamera::Execute() {
  int failCount = 0;
  while (!Terminated()) {
    if (FConnect.load() == 0) {
      if (FIsConnected.load()) FIsConnected.store(false);
      ClearPtzCommands();
      FinishCloses();
      // Idle until a request or a state change wakes the thread.
      if (FConnect.load() == 0) WaitForWork(tessel::NowMs() + kIdleWaitMs);
      continue;
    }
    ConnectionCycle(failCount);
  }
  TraceLog(std::to_string(FThreadIndex) + "  " + ID() + " TNexaCamera.Execute loop break...........", 0);
  FExited.store(true);
}

void TNexaCamera::ConnectionCycle(int& failCount) {
  const std::string idx = std::to_string(FThreadIndex);
  TraceLog(idx + "  " + ID() + " connecting loop......", 0);
  // An explicit Connect, or another device, starts the count afresh.
  const unsigned requests = FConnectRequests.load();
  const bool asked = requests != FConnectRequestsSeen;
  if (asked || ID() != FCycleID) {
    FConnectRequestsSeen = requests;
    failCount = 0;
  }
  // The device refused this worker's password last time, and the worker
  // stopped trying: only a new Connect (the operator's reconnect) brings it
  // here, and then the device is asked again, since it may accept the
  // password by now.
  const bool askAgain = asked && FErrorPwd.load();
  try {
    FSaveSnapshot.exchange(0);
    // Each attempt waits for the stagger value its own step produced, so
    // simultaneous attempts wait 50, 100, 150 ... ms.
    int delay = ConnectDelay.fetch_add(kConnectStaggerStepMs) + kConnectStaggerStepMs;
    if (delay > kConnectStaggerMaxMs) {
      ConnectDelay.store(kConnectStaggerStepMs);
      delay = kConnectStaggerStepMs;
    }
    FIsHibernate.store(false);
    TNexaConnector* conn = ConnectorManager->GetConnector(ID(), this);
    FConnector.store(conn);

    bool failed = false;
    bool connectException = false;
    try {
      // Once the worker has reported the device offline, its further
      // attempts leave the offline state on show until one succeeds.
      if (failCount < kFailuresUntilOffline) FireEvent(TNexaEvent::OnConnecting);
      Sleep(delay);
      FCycleID = ID();
      FErrorPwd.store(false);
      if (!Terminated()) {
        int r = conn->Connect(this);
        if (r != 0) {
          failed = true;
        } else {
          r = conn->login("admin", Password(), this, askAgain);
          if (r == NEXA_ERR_PASSWORD) {
            FErrorPwd.store(true);
            // The worker stops trying before it says so: a reconnect asked
            // for in answer to the report stands.
            FConnect.exchange(0);
            FireEvent(TNexaEvent::OnDisconnect);
            failCount = 0;
            failed = true;
          } else if (r != 0) {
            failed = true;
          }
        }
      }
    } catch (...) {
      TraceLog(idx + "  Exception on nexa connect ....." + ExceptionText(std::current_exception()), 1);
      connectException = true;
    }

    if (Terminated() || connectException) {
      // fall through to the cycle end
    } else if (failed) {
      // The third failure in a row reports the device offline; the worker
      // goes on trying, at growing pauses, until it is back or the UI
      // disconnects the worker (a wrong password stops the attempts).
      ++failCount;
      if (failCount == kFailuresUntilOffline && FConnect.load() != 0) FireEvent(TNexaEvent::OnDisconnect);
      int64_t pause = RetryPauseMs(failCount);
      // Refused while the device's own retry pause runs: try again when it ends.
      const int64_t retryAt = conn->RetryAtMs();
      const int64_t now = tessel::NowMs();
      if (retryAt > now) pause = std::min(pause, retryAt - now);
      RetryPause(pause);
    } else {
      failCount = 0;
      FCycleHandle = conn->p2p();
      FIsConnected.store(true);
      if (FConnect.load() != 0) {
        std::time_t now = static_cast<std::time_t>(tessel::LocalNowSeconds());
        std::tm tm{};
        gmtime_r(&now, &tm);
        const std::string today = FormatDay(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        if (today != FCurrentDay) {
          FNeedGetRecordDay = true;
          FCurrentDay = today;
        }
        if (FNeedGetRecordDay) {
          RecordDayQuery();
          FNeedGetRecordDay = false;
        }
        FireEvent(TNexaEvent::OnConnect);
        if (nexahost::IsNVRCamera(Camera()) && Channel() == 0) NVRStatusQuery();
        if (FHaveOpenStream.load() == 1) ReopenStream();
        while (!Terminated() && InnerPass()) {}
      }
    }
  } catch (...) {
    // The thrower's stack, read before anything else may throw.
    const std::string stack = tessel::ThrowStackText();
    TraceLog(idx + "  Exception !!!!!!!!!!! ---" + ID() + "----" + OSDString() + ":" +
                 ExceptionText(std::current_exception()) + (stack.empty() ? "\n" : stack),
             1);
  }
  EndCycle(idx);
}

bool TNexaCamera::RetryPause(int64_t ms) {
  const unsigned serial = FRequestSerial.load();
  tessel::Clock& clock = tessel::CurrentClock();
  clock.WaitUntil(FWaitLock, FWaitCv, clock.NowMs() + ms,
                  [this, serial] { return FTerminated.load() || FRequestSerial.load() != serial; });
  return !Terminated();
}

void TNexaCamera::EndCycle(const std::string& idx) {
  // A close asked for just before a Disconnect or a new ID (the inner loop
  // ends on those before its next pass) is the old device's: carried out
  // here, not reported open while idle nor left to the next device.
  FinishCloses();
  // A talk sender stops before the device's handle is closed; the call is
  // opened again after the reconnect while FCall stays 1.
  StopSender();
  const bool callUp = FCallStatus.exchange(false);
  const nexa_playback_t playback = FIsPlayback.exchange(nullptr);
  const nexa_handle_t handle = std::exchange(FCycleHandle, nullptr);
  ClearPtzCommands();
  if (TNexaConnector* conn = FConnector.load()) {
    TraceLog("nexa_close start", 0);
    try {
      // The device's other cameras may keep the handle: what this worker
      // started on it ends here.
      conn->EndOnHandle(handle, playback, callUp, this);
    } catch (...) {
      TraceLog(idx + "  Exception on leaving the device: " + ExceptionText(std::current_exception()), 1);
    }
    try {
      conn->close(this);
    } catch (...) {}
    TraceLog("nexa_close end", 0);
  }
  TraceLog(idx + " Command Loop Break-------", 0);
  FIsConnected.store(false);
}

void TNexaCamera::StopSender() {
  std::unique_ptr<TZRSendAudioThread> sender;
  {
    std::lock_guard g(FSenderLock);
    sender = std::move(FSendAudio);
  }
  if (sender) sender->Terminate();
}

void TNexaCamera::DoOpen(int streamid) {
  FStartDecoder.store(false);
  const bool hd = nexahost::mvMode() == 2 && nexahost::miFullHD();
  const int stream = hd ? NEXA_STREAM_MAIN : streamid;
  TraceLog(stream == 0 ? "视屏流高清播放" : "视屏流非高清播放", 1);
  try {
    FConnector.load()->open_stream(Channel(), stream, this);
  } catch (...) {
    // The cycle ends on it; the stream asked for is opened after the reconnect.
    std::lock_guard g(FStreamLock);
    FStreamRequests.push_front({true, streamid});
    throw;
  }
  FStreamOpened.store(stream);
  BindStreamToTile();
  FHaveOpenStream.exchange(1);
  const int64_t now = tessel::NowMs();
  FLastFrameTime.store(now);
  FLiveStartTime.store(now);
  FFirsframetimestamp.store(0);
  TraceLog("open stream-----" + ID() + "----" + std::to_string(Channel()) + "----" + std::to_string(now), 0);
  FireEvent(TNexaEvent::OnOpenStream);
}

void TNexaCamera::DoClose() {
  FConnector.load()->close_stream(Channel(), FStreamOpened.load(), this);
  FHaveOpenStream.exchange(0);
  EndStreamOnTile();
  TraceLog("Close stream-----" + ID(), 0);
  FireEvent(TNexaEvent::OnCloseStream);
}

void TNexaCamera::BindStreamToTile() {
  std::lock_guard g(DecoderLock);
  // Opened again for another tile (or attached anew) without a close: the
  // tile it fed before is left as a close would leave it.
  if (FStreamDD && FStreamAttachment != FAttachment) TZRDecoderDisplay::EndStreamOf(FStreamDD, FStreamAttachment);
  FStreamDD = FDD.load();
  FStreamAttachment = FAttachment;
}

void TNexaCamera::EndStreamOnTile() {
  std::lock_guard g(DecoderLock);
  // Without a stream opened for a tile (a playback fed it, say): the tile
  // attached now, while it is still this worker's.
  TZRDecoderDisplay* dd = FStreamDD ? FStreamDD : FDD.load();
  const uint64_t attachment = FStreamDD ? FStreamAttachment : FAttachment;
  // The tile may be gone by now (its window closed), the worker's stream
  // still open.
  if (dd) TZRDecoderDisplay::EndStreamOf(dd, attachment);
  FStreamDD = nullptr;
}

void TNexaCamera::EndLimitedStream() {
  // No frame still under way goes to the tile from here on.
  FCanDecoder.exchange(0);
  FHaveOpenStream.exchange(0);
  try {
    FConnector.load()->close_stream(Channel(), FStreamOpened.load(), this);
  } catch (...) {
    TraceLog(std::to_string(FThreadIndex) +
                 "  Exception on closing the stream at the relay limit: " + ExceptionText(std::current_exception()),
             1);
  }
  EndStreamOnTile();
  TraceLog("Close stream at the relay limit-----" + ID(), 0);
}

void TNexaCamera::FinishCloses() {
  bool close = false;
  {
    std::lock_guard g(FStreamLock);
    while (!FStreamRequests.empty() && !FStreamRequests.front().Open) {
      FStreamRequests.pop_front();
      close = true;
    }
  }
  // Nothing was opened (an open dropped by a Disconnect, say): nothing to close.
  if (!close || FHaveOpenStream.load() != 1) return;
  if (FIsConnected.load() && FConnector.load() != nullptr) {
    try {
      DoClose();
      return;
    } catch (...) {
      TraceLog(std::to_string(FThreadIndex) +
                   "  Exception on closing the stream: " + ExceptionText(std::current_exception()),
               1);
    }
  }
  // The connection is gone, and the device's streams with it.
  FHaveOpenStream.exchange(0);
  EndStreamOnTile();
  FireEvent(TNexaEvent::OnCloseStream);
}

void TNexaCamera::RunStreamRequests() {
  for (;;) {
    TStreamRequest request;
    {
      std::lock_guard g(FStreamLock);
      if (FStreamRequests.empty()) return;
      request = FStreamRequests.front();
      FStreamRequests.pop_front();
      FStreamRequestUnderWay = request.Open;
    }
    // Done, or failed with an exception: the flags tell the stream's state.
    struct Done {
      TNexaCamera* self;
      ~Done() {
        std::lock_guard g(self->FStreamLock);
        self->FStreamRequestUnderWay.reset();
      }
    } done{this};
    if (request.Open)
      DoOpen(request.StreamID);
    else
      DoClose();
  }
}

bool TNexaCamera::InnerPass() {
  TNexaConnector* conn = FConnector.load();
  // Lag resync from the receive path: close and reopen in this one pass,
  // so a busy worker can never carry out the open before the close. Open
  // and close requests made meanwhile decide the stream themselves.
  if (FResyncStream.load() == 1) {
    if (!StreamRequestPending()) {
      if (FHaveOpenStream.load() == 1) DoClose();
      FCanDecoder.exchange(1);
      DoOpen(FStreamID.load());
    }
    FResyncStream.exchange(0);
  }
  // 1, 2. open and close, in the order they were asked for
  RunStreamRequests();
  // PTZ presses and releases, in the order they were made
  RunPtzCommands();
  // 3. live watchdog
  const int64_t now = tessel::NowMs();
  const int64_t silence = now - FLastFrameTime.load();
  if (silence > kLiveSilenceMs && FHaveOpenStream.load() == 1) {
    if (IsBatteryIPC()) {
      if (silence > kBatterySilenceMs) {
        TraceLog("30s loss frame .........." + ID() + ":" + OSDString(), 0);
        if (nexahost::miBatteryIPCWakeup()) return false;
        FConnect.exchange(0);
        FIsHibernate.store(true);
        // Raised while the stream still counts as open: the handler keeps
        // the camera on the tile it was watched in, with the sleep tip.
        FireEvent(TNexaEvent::OnHibernate);
        FHaveOpenStream.exchange(0);
        CloseStream();
        return false;
      }
    } else {
      const int64_t start = FLiveStartTime.load();
      TraceLog("10s timeout break......" + std::to_string(now) + " " + std::to_string(start) + " " +
                   std::to_string(now - start),
               0);
      const int64_t L = now - start;
      if (L <= kRelayLimitFromMs || L >= kRelayLimitToMs || !ServerLimited()) return false;
      // The relay stopped the stream: it is closed on the device as well,
      // so that nothing plays under the tip until the retry opens it again.
      EndLimitedStream();
      FireEvent(TNexaEvent::OnServerLimited);
    }
  }
  // 4. talk start
  if (FCall.load() == 1 && !FCallStatus.load()) {
    StopSender();  // a sender left by a failed call
    {
      std::lock_guard g(FSenderLock);
      // Blocks go to the handle the call is opened on, and only while it is open.
      FSendAudio = std::make_unique<TZRSendAudioThread>(
          [conn, handle = conn->p2p()](const void* block, int size) { return conn->SendTalk(handle, block, size); });
    }
    FCallStatus.store(true);
    conn->vop2p_call(Channel());
    TraceLog(ID() + "start call -----" + std::to_string(VideoIndex()), 0);
  } else if (!FCallStatus.load() && FCall.load() != 1) {
    // A call that failed: its sender is not needed any more.
    bool stale;
    {
      std::lock_guard g(FSenderLock);
      stale = FSendAudio != nullptr;
    }
    if (stale) StopSender();
  }
  // 5. talk end
  if (FCall.load() == 2 && FCallStatus.load()) {
    FCallStatus.store(false);
    FCall.exchange(0);
    StopSender();
    conn->vop2p_hangup();
    TraceLog(ID() + "start hangup -----" + std::to_string(VideoIndex()), 0);
  }
  // 6. record list
  if (FGetRecordList.load() == 1) {
    FGetRecordList.exchange(0);
    RecordSearch();
  }
  // 7. playback watchdog
  if (tessel::NowMs() - FLastRecFrameTime.load() > kLiveSilenceMs && FIsPlayback.load() != nullptr) {
    StopPlayback();
    RaiseOnUi([this] {
      if (OnPlaybackComplete) OnPlaybackComplete(this);
    });
  }
  // 8. playback start
  if (FStartPlayBack.load() == 1 && FIsPlayback.load() == nullptr) {
    auto local = [](int64_t s) { return tessel::FormatLocalDateTime(s); };
    TraceLog(ID() + " Start Playback-----" + local(FPlaybackStart.load()) + "~" + local(FPlaybackEnd.load()) +
                 "   isDownload:0",
             1);
    FStartPlayBack.exchange(0);
    FFirstRecFrameTime.store(0);
    FPlayTime.store(0);
    FLastRecFrameTime.store(tessel::NowMs());
    if (FIsPlayback.load() == nullptr) {
      TraceLog("nexa_rec_play_start2 start", 1);
      FStartDecoder.store(false);
      FStopPlayback.exchange(0);
      const uint8_t ch = static_cast<uint8_t>(Channel());
      FIsPlayback.store(conn->rec_play_start2(1, &ch, FPlaybackStart.load(), FPlaybackEnd.load(), 15, 0));
      TraceLog("nexa_rec_play_start2 end", 1);
    }
  }
  // 9. playback stop
  if (FIsPlayback.load() != nullptr && FStopPlayback.load() == 1) {
    TraceLog(ID() + " Stop Playback----", 0);
    FStopPlayback.exchange(0);
    NexaSdk().nexa_rec_play_stop(FIsPlayback.load());
    TraceLog("nexa_rec_play_stop end  -----" + std::to_string(tessel::NowMs()), 0);
    FIsPlayback.store(nullptr);
  }
  // 10, 11. face feature, face count
  if (FSetFaceFeature.load() == 1) {
    FSetFaceFeature.exchange(0);
    RunFaceFeature();
  }
  if (FGetFacecount.load() == 1) {
    FGetFacecount.exchange(0);
    RunFaceCount();
  }
  // 12. Wait for the next request, state change or watchdog deadline.
  if (!WaitForWork(NextPassDeadline(tessel::NowMs()))) return false;
  if (FConnect.load() == 0) return false;
  if (ID() != FCycleID) {
    FNeedGetRecordDay = true;  // the next cycle connects to the new device
    return false;
  }
  // The connection was lost: connect again. This is no sign of a battery
  // camera's sleep (a sleeping camera stays connected and falls silent, the
  // watchdog's rule): the attempts find out whether the camera is there,
  // and report it offline when it is not.
  return FIsConnected.load();
}
