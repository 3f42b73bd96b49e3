#include "unitnexa.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "clock.h"
#include "nexahost.h"
#include "nexasdk.h"
#include "zr_util.h"
#include "p2pconnect.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitzrmedia.h"

using tessel::TraceLog;

namespace {
// The pass interval while a request waits for a later pass.
constexpr int64_t kPassMs = 10;
// The longest a worker with nothing to do blocks before it looks again.
constexpr int64_t kIdleWaitMs = 60000;
}  // namespace


// ---------------------------------------------------------------------------
// Talk sender

TZRSendAudioThread::TZRSendAudioThread(TNexaConnector* connector, nexa_handle_t p2p)
    : FConnector(connector), FP2p(p2p), FThread([this] { Execute(); }) {}

TZRSendAudioThread::~TZRSendAudioThread() { Terminate(); }

void TZRSendAudioThread::AddBuffer(const void* data, int Size) {
    if (data == nullptr || Size <= 0) return;
    std::vector<uint8_t> block(kTalkBlockSize, kALawSilence);
    const int n = Size < kTalkBlockSize ? Size : kTalkBlockSize;
    std::copy_n(static_cast<const uint8_t*>(data), n, block.begin());
    {
        std::lock_guard g(FLock);
        FBuflst.push_back(std::move(block));
    }
    FWake.notify_one();
}

void TZRSendAudioThread::Terminate() {
    {
        std::lock_guard g(FLock);
        FTerminated = true;
    }
    FWake.notify_one();
    if (FThread.joinable()) FThread.join();
}

void TZRSendAudioThread::Execute() {
    for (;;) {
        std::vector<uint8_t> block;
        {
            std::unique_lock lk(FLock);
            FWake.wait(lk, [&] { return FTerminated || !FBuflst.empty(); });
            if (FTerminated) break;
            block = std::move(FBuflst.front());
            FBuflst.pop_front();
        }
        try {
            if (FConnector)
                FConnector->SendTalk(FP2p, block.data(), kTalkBlockSize);
        } catch (...) {
            TraceLog("talk send exception: " + ExceptionText(std::current_exception()), 1);
        }
    }
    std::lock_guard g(FLock);
    FBuflst.clear();
}

// ---------------------------------------------------------------------------
// Helpers

std::string FormatDay(int year, int month, int day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

// ---------------------------------------------------------------------------
// Worker: construction, properties

TNexaCamera::TNexaCamera() : FThreadIndex(ThreadIndexCounter.fetch_add(1)) {
    FThread = std::thread([this] {
        InstallThreadCrashStack();
        Execute();
    });
}

TNexaCamera::~TNexaCamera() {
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
    if (FSVideo) std::fclose(FSVideo);
    if (FSAudio) std::fclose(FSAudio);
}

#define NEXA_PROP(Name, Field)                                \
    std::string TNexaCamera::Name() const {                   \
        std::lock_guard g(FPropLock);                         \
        return Field;                                         \
    }
NEXA_PROP(ID, FID)
NEXA_PROP(Password, FPassword)
NEXA_PROP(Verify, FVerify)
NEXA_PROP(OSDString, FOSDString)
NEXA_PROP(FirmwareVersion, FFirmwareVersion)
NEXA_PROP(Model, FModel)
NEXA_PROP(Magic, FMagic)
NEXA_PROP(SnapshotFileName, FSnapshotFileName)
#undef NEXA_PROP

void TNexaCamera::SetID(const std::string& v) {
    {
        std::lock_guard g(FPropLock);
        FID = v;
    }
    if (FIsConnected.load()) Wake();  // a connected worker moves to the new device
}
void TNexaCamera::SetPassword(const std::string& v) {
    std::lock_guard g(FPropLock);
    FPassword = v;
}
void TNexaCamera::SetVerify(const std::string& v) {
    std::lock_guard g(FPropLock);
    FVerify = v;
}
void TNexaCamera::SetOSDString(const std::string& v) {
    std::lock_guard g(FPropLock);
    FOSDString = v;
}

std::vector<std::string> TNexaCamera::DayList() const {
    std::lock_guard g(FPropLock);
    return FDayList;
}

std::vector<int> TNexaCamera::FaceCount() const {
    std::lock_guard g(FPropLock);
    return FFaceCount;
}

void TNexaCamera::SetDD(TZRDecoderDisplay* dd) {
    std::lock_guard g(DecoderLock);
    FDD.store(dd);
}

// ---------------------------------------------------------------------------
// Requests

void TNexaCamera::Wake() {
    {
        std::lock_guard g(FWaitLock);
        FWakeRequested = true;
    }
    FWaitCv.notify_all();
}

void TNexaCamera::Connect() {
    FConnect.exchange(1);
    Wake();
}

void TNexaCamera::Disconnect() {
    {
        // Opens not carried out yet are dropped; a close still is.
        std::lock_guard g(FStreamLock);
        const bool close = std::any_of(FStreamRequests.begin(), FStreamRequests.end(),
                                       [](const TStreamRequest& r) { return !r.Open; });
        FStreamRequests.clear();
        if (close) FStreamRequests.push_back({false, 0});
    }
    FConnect.exchange(0);
    Wake();
}

void TNexaCamera::OpenStream(int streamid) {
    {
        // The flags change before the worker can see the request.
        std::lock_guard g(FStreamLock);
        if (!FStreamRequests.empty() && FStreamRequests.back().Open) return;  // already the latest request
        FStreamID.exchange(streamid);
        FCanDecoder.exchange(1);
        FHaveOpenStream.exchange(0);
        FStreamRequests.push_back({true, streamid});
    }
    Wake();
}

void TNexaCamera::CloseStream() {
    {
        std::lock_guard g(FStreamLock);
        if (!FStreamRequests.empty() && !FStreamRequests.back().Open) return;  // already the latest request
        FCanDecoder.exchange(0);
        FStreamRequests.push_back({false, 0});
    }
    Wake();
}

bool TNexaCamera::StreamRequestPending() {
    std::lock_guard g(FStreamLock);
    return !FStreamRequests.empty();
}

void TNexaCamera::ReopenStream() {
    std::lock_guard g(FStreamLock);
    // A close made while the connection was down stays in force.
    if (FStreamRequests.empty()) FCanDecoder.exchange(1);
    FHaveOpenStream.exchange(0);
    FStreamRequests.push_front({true, FStreamID.load()});
}

void TNexaCamera::StopDecoder() { FCanDecoder.exchange(0); }
void TNexaCamera::SaveBmp() { FSaveSnapshot.exchange(1); }

void TNexaCamera::Call() {
    if (FCallStatus.load() || FCall.load() == 1) return;
    FCall.exchange(1);
    Wake();
}

void TNexaCamera::hangup() {
    if (FCall.load() == 2) return;
    FCall.exchange(2);
    Wake();
}

void TNexaCamera::SendAudio(const void* Data, int Size) {
    std::lock_guard g(FSenderLock);
    if (FCall.load() == 1 && FCallStatus.load() && FSendAudio) FSendAudio->AddBuffer(Data, Size);
}

void TNexaCamera::GetRecordList(uint32_t st, uint32_t et) {
    FGetRecordStartTime.store(st);
    FGetRecordEndTime.store(et);
    FGetRecordList.exchange(1);
    Wake();
}

void TNexaCamera::StartPlayback(int64_t st, int64_t et) {
    FPlaybackStart.store(st);
    FPlaybackEnd.store(et);
    FCanDecoder.exchange(1);
    FStartPlayBack.exchange(1);
    Wake();
}

void TNexaCamera::StopPlayback() {
    FStopPlayback.exchange(1);
    Wake();
}

void TNexaCamera::StartRecord(const std::string& fn) {
    if (!IsPlayBack()) return;
    // The name comes from outside: it never leads out of the download folder.
    const std::string folder = DownloadFolder(ID());
    const std::string confined = RecordingFileName(folder, fn);
    if (confined.empty()) {
        TraceLog(ID() + " recording file name refused: " + fn, 1);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    {
        std::lock_guard g(FPropLock);
        FDownloadFileName = confined;
    }
    FIsRecord.exchange(1);
}

void TNexaCamera::StopRecord() {
    if (!IsPlayBack() || FIsRecord.load() != 1) return;
    FIsRecord.exchange(0);
}

void TNexaCamera::SetFaceFeature(const std::string& pName, const std::string& pFeature, const std::string& pType) {
    {
        std::lock_guard g(FPropLock);
        FFaceName = pName;  // std::string already holds UTF-8
        FFaceFeature = pFeature;
        FFaceType = pType;
    }
    FSetFaceFeature.exchange(1);
    Wake();
}

void TNexaCamera::GetFaceCount() {
    FGetFacecount.exchange(1);
    Wake();
}

void TNexaCamera::CtrlPTZ(int cmd) {
    if (TNexaConnector* c = FConnector.load()) c->ptz_ctrl(Channel(), cmd, 7, 0);
}

void TNexaCamera::StopPTZ() {
    if (TNexaConnector* c = FConnector.load()) c->ptz_ctrl(Channel(), 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Events

void TNexaCamera::RaiseOnUi(const std::function<void()>& fn) {
    if (Terminated()) return;
    tessel::RunOnUiThread(fn);
}

void TNexaCamera::FireEvent(TNexaEvent n) {
    RaiseOnUi([this, n] {
        FEventNumber = n;
        SyncEvent(n);
    });
}

void TNexaCamera::SyncEvent(TNexaEvent n) {
    const TNotifyEvent* handler = nullptr;
    switch (n) {
        case TNexaEvent::OnConnect: handler = &OnConnect; break;
        case TNexaEvent::OnDisconnect: handler = &OnDisconnect; break;
        case TNexaEvent::OnOpenStream: handler = &OnOpenStream; break;
        case TNexaEvent::OnCloseStream: handler = &OnCloseStream; break;
        case TNexaEvent::OnConnecting: handler = &OnConnecting; break;
        case TNexaEvent::OnHibernate: handler = &OnHibernate; break;
        case TNexaEvent::OnServerLimited: handler = &OnServerLimited; break;
        case TNexaEvent::OnSetFacefeature:
            if (OnSetFacefeature) OnSetFacefeature(this, FSetFaceFeatureResult.load());
            return;
        case TNexaEvent::OnFaceCount:
            if (OnFaceCount) OnFaceCount(this, FaceCount());
            return;
        default: return;
    }
    if (handler && *handler) (*handler)(this);
}

bool TNexaCamera::Sleep(int64_t ms) {
    tessel::Clock& clock = tessel::CurrentClock();
    clock.WaitUntil(FWaitLock, FWaitCv, clock.NowMs() + ms, [this] { return FTerminated.load(); });
    return !Terminated();
}

bool TNexaCamera::WaitForWork(int64_t deadlineMs) {
    tessel::CurrentClock().WaitUntil(FWaitLock, FWaitCv, deadlineMs,
                                     [this] { return FWakeRequested || FTerminated.load(); });
    std::lock_guard g(FWaitLock);
    FWakeRequested = false;
    return !Terminated();
}

bool TNexaCamera::WorkPending() {
    if (FResyncStream.load() == 1 || StreamRequestPending()) return true;
    if (FCall.load() == 1 && !FCallStatus.load()) return true;
    if (FCall.load() == 2 && FCallStatus.load()) return true;
    if (!FCallStatus.load() && FCall.load() != 1) {
        std::lock_guard g(FSenderLock);
        if (FSendAudio) return true;  // a failed call's sender to clean up
    }
    if (FGetRecordList.load() == 1 || FSetFaceFeature.load() == 1 || FGetFacecount.load() == 1) return true;
    if (FStartPlayBack.load() == 1 && FIsPlayback.load() == nullptr) return true;
    if (FStopPlayback.load() == 1 && FIsPlayback.load() != nullptr) return true;
    return false;
}

int64_t TNexaCamera::NextPassDeadline(int64_t now) {
    // A pending request is carried out after the usual pass interval, and
    // so is the end of the cycle when it is due.
    if (WorkPending() || FConnect.load() == 0 || !FIsConnected.load() || ID() != FCycleID) return now + kPassMs;
    // Otherwise nothing changes until a request, a state change (both wake
    // the thread) or a watchdog: the watchdogs fire once the silence exceeds
    // their limit, that is 1 ms after the limit is reached.
    int64_t deadline = now + kIdleWaitMs;
    if (FHaveOpenStream.load() == 1) {
        const int64_t limit = IsBatteryIPC() ? kBatterySilenceMs : kLiveSilenceMs;
        deadline = std::min(deadline, FLastFrameTime.load() + limit + 1);
    }
    if (FIsPlayback.load() != nullptr) deadline = std::min(deadline, FLastRecFrameTime.load() + kLiveSilenceMs + 1);
    return std::max(deadline, now + 1);
}

// ---------------------------------------------------------------------------
// The thread

void TNexaCamera::Execute() {
    int failCount = 0;
    while (!Terminated()) {
        if (FConnect.load() == 0) {
            if (FIsConnected.load()) FIsConnected.store(false);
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
            FireEvent(TNexaEvent::OnConnecting);
            Sleep(delay);
            FCycleID = ID();
            FErrorPwd.store(false);
            if (!Terminated()) {
                int r = conn->Connect(this);
                if (r != 0) {
                    failed = true;
                } else {
                    r = conn->login("admin", Password(), this);
                    if (r == NEXA_ERR_PASSWORD) {
                        FErrorPwd.store(true);
                        FireEvent(TNexaEvent::OnDisconnect);
                        FConnect.exchange(0);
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
            ++failCount;
            if (failCount > 2) {
                FireEvent(TNexaEvent::OnDisconnect);
                FConnect.exchange(0);
                failCount = 0;
            }
            Sleep(kFailedConnectPauseMs);
        } else {
            failCount = 0;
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
                while (!Terminated() && InnerPass()) {
                }
            }
        }
    } catch (...) {
        TraceLog(idx + "  Exception !!!!!!!!!!! ---" + ID() + "----" + OSDString() + ":" +
                     ExceptionText(std::current_exception()),
                 1);
    }

    // Cycle end. A talk sender stops before the device's handle is closed;
    // the call is opened again after the reconnect while FCall stays 1.
    StopSender();
    FCallStatus.store(false);
    if (TNexaConnector* conn = FConnector.load()) {
        TraceLog("nexa_close start", 0);
        try {
            conn->close(this);
        } catch (...) {
        }
        TraceLog("nexa_close end", 0);
    }
    FIsPlayback.store(nullptr);  // closing the handle ended its playback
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
    FConnector.load()->open_stream(Channel(), stream, this);
    FStreamOpened.store(stream);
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
    {
        std::lock_guard g(DecoderLock);
        if (TZRDecoderDisplay* dd = FDD.load()) ResetMediaBuffer(dd->MediaBuf());
    }
    TraceLog("Close stream-----" + ID(), 0);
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
        }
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
    // 3. live watchdog
    const int64_t now = tessel::NowMs();
    const int64_t silence = now - FLastFrameTime.load();
    if (silence > kLiveSilenceMs && FHaveOpenStream.load() == 1) {
        if (IsBatteryIPC()) {
            if (silence > kBatterySilenceMs) {
                TraceLog("30s loss frame .........." + ID() + ":" + OSDString(), 0);
                if (nexahost::miBatteryIPCWakeup()) return false;
                FConnect.exchange(0);
                FHaveOpenStream.exchange(0);
                FIsHibernate.store(true);
                FireEvent(TNexaEvent::OnHibernate);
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
            FHaveOpenStream.exchange(0);
            FireEvent(TNexaEvent::OnServerLimited);
        }
    }
    // 4. talk start
    if (FCall.load() == 1 && !FCallStatus.load()) {
        StopSender();  // a sender left by a failed call
        {
            std::lock_guard g(FSenderLock);
            FSendAudio = std::make_unique<TZRSendAudioThread>(conn, conn->p2p());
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
    if (FIsConnected.load()) return true;
    // The connection was lost.
    if (IsBatteryIPC() && !nexahost::miBatteryIPCWakeup()) {
        FConnect.exchange(0);
        FIsHibernate.store(true);
        FireEvent(TNexaEvent::OnHibernate);
        CloseStream();
    }
    return false;
}
