// The camera worker's state: properties, the request methods, its events
// and the waits of its thread. Nothing here calls the device's connector:
// the thread's work is in workerthread.cpp.
#include "unitnexa.h"

#include <algorithm>
#include <filesystem>

#include "clock.h"
#include "timeutil.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitzrmedia.h"

using tessel::TraceLog;

// ---------------------------------------------------------------------------
// Helpers

std::string FormatDay(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// ---------------------------------------------------------------------------
// Worker: properties

#define NEXA_PROP(Name, Field)            \
  std::string TNexaCamera::Name() const { \
    std::lock_guard g(FPropLock);         \
    return Field;                         \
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
    if (FID == v) return;
    FID = v;
  }
  // A connected worker moves to the new device; one waiting to try the old
  // device again tries the new one at once.
  FRequestSerial.fetch_add(1);
  Wake();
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
  FAttachment = dd ? dd->Attach() : 0;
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
  FConnectRequests.fetch_add(1);
  FConnect.exchange(1);
  FRequestSerial.fetch_add(1);
  Wake();
}

void TNexaCamera::Disconnect() {
  {
    // Opens not carried out yet are dropped; a close still is.
    std::lock_guard g(FStreamLock);
    const bool close =
        std::any_of(FStreamRequests.begin(), FStreamRequests.end(), [](const TStreamRequest& r) { return !r.Open; });
    FStreamRequests.clear();
    if (close) FStreamRequests.push_back({false, 0});
  }
  FConnect.exchange(0);
  FRequestSerial.fetch_add(1);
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

bool TNexaCamera::IsOpenStreamRequested() const {
  std::lock_guard g(FStreamLock);
  if (!FStreamRequests.empty()) return FStreamRequests.back().Open;
  if (FStreamRequestUnderWay) return *FStreamRequestUnderWay;
  return FHaveOpenStream.load() == 1;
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
  {
    std::lock_guard g(FPtzLock);
    if (!FPtzCommands.empty()) return true;
  }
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
