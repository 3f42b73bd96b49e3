// groupvideo.cpp - the group rotation thread and its two wall slots.
#include "groupvideo.h"

#include <pthread.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <exception>

#include "tracelog.h"
#include "uithread.h"
#include "unitnexa.h"
#include "unitzrmedia.h"
#include "zr_util.h"

namespace tessel {

TRotationWorkerOps TRotationWorkerOps::WithDefaults() const {
  TRotationWorkerOps o = *this;
  if (!o.IsConnected) o.IsConnected = [](TNexaCamera* w) { return w->IsConnected(); };
  if (!o.Connect) o.Connect = [](TNexaCamera* w) { w->Connect(); };
  if (!o.Disconnect) o.Disconnect = [](TNexaCamera* w) { w->Disconnect(); };
  if (!o.Assign)
    o.Assign = [](TNexaCamera* w, TZRCamera* cam, int index) {
      w->SetID(cam->ID);
      w->SetVideoIndex(index);
      w->SetCamera(cam);
      w->SetIsBatteryIPC(cam->IsBatteryIPC);
      w->SetChannel(cam->Channel - 1);
      w->SetPassword(cam->Password);
      w->SetVerify(cam->Verify);
      w->SetOSDString(cam->Caption);
    };
  if (!o.SetDD) o.SetDD = [](TNexaCamera* w, TZRDecoderDisplay* dd) { w->SetDD(dd); };
  if (!o.OpenStream) o.OpenStream = [](TNexaCamera* w, int stream) { w->OpenStream(stream); };
  if (!o.CloseStream) o.CloseStream = [](TNexaCamera* w) { w->CloseStream(); };
  if (!o.StopDecoder) o.StopDecoder = [](TNexaCamera* w) { w->StopDecoder(); };
  if (!o.SetSelected) o.SetSelected = [](TNexaCamera* w, bool v) { w->SetSelected(v); };
  if (!o.SetVideoIndex) o.SetVideoIndex = [](TNexaCamera* w, int index) { w->SetVideoIndex(index); };
  if (!o.CameraOf) o.CameraOf = [](TNexaCamera* w) { return w->Camera(); };
  if (!o.Call) o.Call = [](TNexaCamera* w) { w->Call(); };
  if (!o.Hangup) o.Hangup = [](TNexaCamera* w) { w->hangup(); };
  return o;
}

}  // namespace tessel

using tessel::kRotationTiles;
using tessel::TraceLog;

namespace {
// The thread's poll near a deadline when NowMs disagrees with Now.
constexpr int64_t kNearDeadlinePollMs = 10;
// The thread's poll while started with fewer than two groups: the group list
// is read through a hook and its changes are not signalled.
constexpr int64_t kShortListPollMs = 1000;
constexpr int kReconnectWaitMs = 10;     // after disconnecting a pooled worker that was still connected
constexpr int kGroupChangeWaitMs = 100;  // after closing the former group's streams
}  // namespace

// ---- TZRGroupVideo

TZRGroupVideo::TZRGroupVideo(const tessel::TRotationHooks& hooks, const tessel::TRotationWorkerOps& workers)
    : FHooks(hooks), FWorkers(workers) {}

bool TZRGroupVideo::IsPopupCamera(const TZRCamera* cam) const {
  return FHooks.PopupCamera && cam && FHooks.PopupCamera() == cam;
}

bool TZRGroupVideo::Shows(const TZRCamera* cam) const {
  return cam && std::find(FDesc.cameras.begin(), FDesc.cameras.end(), cam) != FDesc.cameras.end();
}

TNexaCamera* TZRGroupVideo::WorkerOf(const TZRCamera* cam) const {
  if (!cam || !cam->Device) return nullptr;
  return FWorkers.CameraOf(cam->Device) == cam ? cam->Device : nullptr;
}

void TZRGroupVideo::SetGroup(TZRGroup* g, const TZRGroupVideo* onWall) {
  if (FGroup) {
    CloseVideo(onWall);
    FHooks.Sleep(kGroupChangeWaitMs);
  }
  FGroup = g;
  FDesc = g ? FHooks.Describe(g) : tessel::TRotationGroup{};
  std::vector<TZRCamera*>& cams = FDesc.cameras;
  if (cams.size() > static_cast<size_t>(kRotationTiles)) cams.resize(kRotationTiles);
  // One camera, one tile: a second entry of a camera leaves its tile empty.
  for (size_t i = 0; i < cams.size(); ++i)
    if (cams[i] && std::find(cams.begin(), cams.begin() + static_cast<std::ptrdiff_t>(i), cams[i]) !=
                       cams.begin() + static_cast<std::ptrdiff_t>(i))
      cams[i] = nullptr;
}

void TZRGroupVideo::PreConnect(TZRGroupVideo* onWall) {
  if (!FGroup) return;
  if (onWall && onWall != this) {
    // A worker of this pool that streams a camera on the wall stays the
    // wall's: it came here with a camera of a group this slot held before,
    // and goes back in exchange for one of the wall's that serves nothing
    // there. (The loop below takes it again for a camera this group shares.)
    auto streamsOnWall = [&](TNexaCamera* w) {
      TZRCamera* served = w ? FWorkers.CameraOf(w) : nullptr;
      return served && served->Device == w && onWall->Shows(served);
    };
    auto& wallPool = onWall->FConnector;
    for (TNexaCamera*& mine : FConnector) {
      if (!streamsOnWall(mine)) continue;
      auto spare = std::find_if(wallPool.begin(), wallPool.end(), [&](TNexaCamera* w) { return !streamsOnWall(w); });
      if (spare != wallPool.end()) std::swap(mine, *spare);
    }
  }
  try {
    const std::vector<TZRCamera*>& cams = FDesc.cameras;
    TraceLog("PreConnect " + FDesc.name + " " + std::to_string(cams.size()), 0);
    for (size_t i = 0; i < cams.size(); ++i) {
      TZRCamera* cam = cams[i];
      if (!cam) continue;
      TraceLog(cam->ID + (cam->IsPreConnect ? " preconnect" : " pooled"), 0);
      if (cam->IsPreConnect) {
        if (cam->Device && !FWorkers.IsConnected(cam->Device)) FWorkers.Connect(cam->Device);
        continue;
      }
      // On the wall through a worker of the other pool: that worker goes on
      // serving it, and the two pools swap the entries.
      if (onWall && onWall != this && onWall->Shows(cam)) {
        TNexaCamera* shown = WorkerOf(cam);
        auto& wallPool = onWall->FConnector;
        auto at = shown ? std::find(wallPool.begin(), wallPool.end(), shown) : wallPool.end();
        if (at != wallPool.end()) {
          std::swap(FConnector[i], *at);
          TraceLog("PreConnect " + FDesc.name + ": " + cam->Caption + " stays on its worker from the wall", 1);
          continue;
        }
      }
      TNexaCamera* w = FConnector[i];
      if (!w) continue;
      // Still connected to this camera from its last showing: it stays so.
      // (Taking a worker down closes its device's connection, which the
      // device's other cameras on the wall share.)
      if (cam->Device == w && FWorkers.CameraOf(w) == cam && FWorkers.IsConnected(w)) continue;
      if (FWorkers.IsConnected(w)) {
        FWorkers.Disconnect(w);
        FHooks.Sleep(kReconnectWaitMs);
      }
      // The camera the worker served before has no worker from now on.
      if (TZRCamera* before = FWorkers.CameraOf(w); before && before != cam && before->Device == w)
        before->Device = nullptr;
      cam->Device = w;
      FWorkers.Assign(w, cam, static_cast<int>(i));
      FWorkers.Connect(w);
    }
  } catch (const std::exception& e) {
    TraceLog(std::string("PreConnect: ") + e.what(), 0);
  }
}

void TZRGroupVideo::Display(int selected) {
  const std::vector<TZRCamera*>& cams = FDesc.cameras;
  for (int i = 0; i < kRotationTiles; ++i) {
    TZRDecoderDisplay* dd = FHooks.TileDecoder ? FHooks.TileDecoder(i) : nullptr;
    TZRCamera* cam = i < static_cast<int>(cams.size()) ? cams[static_cast<size_t>(i)] : nullptr;
    // The pop-up window shows its camera through its own decoder: the
    // wall's tile stays empty meanwhile, as do tiles past the group.
    if (!cam || IsPopupCamera(cam)) {
      if (dd) FHooks.SetDecoderCamera(dd, nullptr);
      continue;
    }
    if (dd) FHooks.SetDecoderCamera(dd, cam);
    TNexaCamera* w = WorkerOf(cam);
    if (!w) continue;
    FWorkers.SetDD(w, dd);
    FWorkers.SetVideoIndex(w, i);
    FWorkers.SetSelected(w, i == selected);
    FWorkers.OpenStream(w, 1);
  }
}

void TZRGroupVideo::CloseVideo(const TZRGroupVideo* keep) {
  for (TZRCamera* cam : FDesc.cameras) {
    if (!cam || IsPopupCamera(cam) || (keep && keep != this && keep->Shows(cam))) continue;
    if (TNexaCamera* w = WorkerOf(cam)) FWorkers.CloseStream(w);
  }
}

void TZRGroupVideo::StopDecoder() {
  for (TZRCamera* cam : FDesc.cameras)
    if (cam && !IsPopupCamera(cam))
      if (TNexaCamera* w = WorkerOf(cam)) FWorkers.StopDecoder(w);
}

void TZRGroupVideo::Disconnect() {
  for (TZRCamera* cam : FDesc.cameras) {
    if (!cam || cam->IsPreConnect || !cam->Device) continue;
    // A worker given to another camera since is that camera's.
    if (TNexaCamera* w = WorkerOf(cam)) FWorkers.Disconnect(w);
    cam->Device = nullptr;
  }
}

void TZRGroupVideo::SetSelected(int v) {
  if (v < 0 || v >= kRotationTiles) return;
  FSelected = v;
  const std::vector<TZRCamera*>& cams = FDesc.cameras;
  for (size_t i = 0; i < cams.size(); ++i)
    if (TNexaCamera* w = WorkerOf(cams[i])) FWorkers.SetSelected(w, static_cast<int>(i) == v);
}

void TZRGroupVideo::SetCall(int v) {
  const std::vector<TZRCamera*>& cams = FDesc.cameras;
  if (!FGroup || v >= static_cast<int>(cams.size())) return;
  if (v < 0) {
    if (FCall >= 0 && FCall < static_cast<int>(cams.size()))
      if (TNexaCamera* w = WorkerOf(cams[static_cast<size_t>(FCall)])) FWorkers.Hangup(w);
  } else if (TNexaCamera* w = WorkerOf(cams[static_cast<size_t>(v)])) {
    FWorkers.Call(w);
  }
  FCall = v;
}

// ---- TZRDisplayVideo

TZRDisplayVideo::TZRDisplayVideo(tessel::TRotationHooks hooks, const Pool& pool1, const Pool& pool2, bool startThread)
    : FHooks(std::move(hooks)), FWorkers(FHooks.Workers.WithDefaults()) {
  if (!FHooks.GroupList) FHooks.GroupList = [] { return std::vector<TZRGroup*>{}; };
  if (!FHooks.SetDecoderCamera)
    FHooks.SetDecoderCamera = [](TZRDecoderDisplay* dd, TZRCamera* cam) { dd->SetCamera(cam); };
  if (!FHooks.RunOnUi) FHooks.RunOnUi = [](const std::function<void()>& fn) { tessel::RunOnUiThread(fn); };
  if (!FHooks.Now)
    FHooks.Now = [] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  if (!FHooks.Sleep) FHooks.Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (!FHooks.NowMs)
    FHooks.NowMs = [] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  FCurrent = std::make_unique<TZRGroupVideo>(FHooks, FWorkers);
  FNext = std::make_unique<TZRGroupVideo>(FHooks, FWorkers);
  FCurrent->FConnector = pool1;
  FNext->FConnector = pool2;
  if (startThread) {
    FThread = std::thread([this] {
      InstallThreadCrashStack();
      pthread_setname_np(pthread_self(), "group-rotation");
      Execute();
    });
  }
}

TZRDisplayVideo::~TZRDisplayVideo() {
  FTerminated.store(true);
  Wake();
  if (FThread.joinable()) {
    // The thread may be waiting for the UI thread: serve it until it ends.
    if (tessel::IsUiThread())
      while (!FFinished.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    FThread.join();
  }
  {
    std::lock_guard g(FLock);
    FCurrent->StopDecoder();
    FCurrent->CloseVideo();
    FCurrent->Disconnect();
    FNext->StopDecoder();
    FNext->CloseVideo();
    FNext->Disconnect();
  }
  // Raised here rather than by the ending thread: the UI thread is the one
  // waiting for that thread.
  SetStatus(1);
}

void TZRDisplayVideo::SetStatus(int s) {
  TraceLog("updategroupstatus------" + std::to_string(s), 1);
  FStatus.store(s);
  TZRGroup* group = FCurrent->Group();
  if (!group || !FHooks.UpdateStatus || FCurrent->Description().groupId == -1) return;
  OnUi([this, group, s] { FHooks.UpdateStatus(group, s); });
}

void TZRDisplayVideo::DoSetScreen() {
  if (!FCurrent->Group()) return;
  const int mode = FCurrent->Description().screenMode;
  const int64_t cameras = static_cast<int64_t>(FCurrent->Cameras().size());
  OnUi([this, mode, cameras] {
    if (FHooks.SetScreen) FHooks.SetScreen(mode);
    if (cameras < static_cast<int64_t>(mode) * mode && FHooks.RefreshVideo) FHooks.RefreshVideo();
  });
}

void TZRDisplayVideo::RaiseShown() {
  if (FHooks.Shown) OnUi(FHooks.Shown);
}

void TZRDisplayVideo::OnUi(std::function<void()> fn) {
  if (FDeferUi)
    FDeferred.push_back(std::move(fn));
  else
    FHooks.RunOnUi(fn);
}

// Holds FLock for a scope and gathers the UI work raised meanwhile; the
// outermost holder runs it once the lock is released.
class TZRDisplayVideoScope {
 public:
  explicit TZRDisplayVideoScope(std::recursive_mutex& lock, bool& defer, std::vector<std::function<void()>>& queue,
                                const std::function<void(const std::function<void()>&)>& runOnUi)
      : lock_(lock), defer_(defer), queue_(queue), runOnUi_(runOnUi) {
    lock_.lock();
    outer_ = !defer_;
    defer_ = true;
  }
  ~TZRDisplayVideoScope() {
    std::vector<std::function<void()>> work;
    if (outer_) {
      defer_ = false;
      work.swap(queue_);
    }
    lock_.unlock();
    for (auto& fn : work) runOnUi_(fn);
  }

 private:
  std::recursive_mutex& lock_;
  bool& defer_;
  std::vector<std::function<void()>>& queue_;
  const std::function<void(const std::function<void()>&)>& runOnUi_;
  bool outer_ = false;
};

void TZRDisplayVideo::BeginShow() {
  TZRGroup* first = nullptr;
  {
    TZRDisplayVideoScope scope(FLock, FDeferUi, FDeferred, FHooks.RunOnUi);
    const std::vector<TZRGroup*> groups = FHooks.GroupList();
    if (groups.empty()) return;
    first = groups[0];
    FCurrent->SetGroup(first);
  }
  DoSetScreen();  // before the streams open, outside the lock
  TZRDisplayVideoScope scope(FLock, FDeferUi, FDeferred, FHooks.RunOnUi);
  // The list as it is now: the group may have left it meanwhile, and the
  // next pass starts again.
  const std::vector<TZRGroup*> groups = FHooks.GroupList();
  if (groups.empty() || groups[0] != first) return;
  FCurrent->PreConnect();
  FCurrent->Display(FSelected);
  SetStatus(0);
  RaiseShown();
  FLoopIndex = 1;
  if (groups.size() > 1) {
    FNext->SetGroup(groups[1], FCurrent.get());
    FLoopIndex = 2;
  }
  FLastTime = FHooks.Now();
  FPreConnected = false;
  FShowing = true;
}

bool TZRDisplayVideo::Step() {
  if (FTerminated.load()) return false;
  if (!FShowing) {
    if (FStart.load() == 0 || FHooks.GroupList().empty()) return true;
    BeginShow();
    return false;
  }
  TZRDisplayVideoScope scope(FLock, FDeferUi, FDeferred, FHooks.RunOnUi);
  const size_t n = FHooks.GroupList().size();
  if (n < 2) {
    if (FStart.load() != 0) return true;
    FCurrent->CloseVideo();
    SetStatus(1);
    FShowing = false;
    return false;
  }
  if (FStart.load() == 0) {
    FCurrent->CloseVideo();
    SetStatus(1);
    FNext->CloseVideo();
    FShowing = false;
    return false;
  }
  if (FPause.load() == 1) return true;
  const TDue due = DueSeconds();
  const int64_t now = FHooks.Now();
  if (now >= due.preConnect && !FPreConnected) {
    FNext->PreConnect(FCurrent.get());
    FPreConnected = true;
  }
  if (now >= due.change) SetNextPrev(false, false);
  return true;
}

TZRDisplayVideo::TDue TZRDisplayVideo::DueSeconds() {
  std::lock_guard g(FLock);
  const int64_t loop = FCurrent->Group() ? FCurrent->Description().loopTime : 0;
  // Whole seconds: the group switches once more than its loop time has
  // elapsed, and is pre-connected once less than the lead remains.
  return {FLastTime + loop - tessel::kPreConnectLead + 1, FLastTime + loop + 1};
}

int64_t TZRDisplayVideo::IdleWaitMs() {
  if (FTerminated.load()) return 0;
  if (!FShowing) {
    if (FStart.load() == 0) return kUntilWoken;
    return FHooks.GroupList().empty() ? kShortListPollMs : 0;
  }
  if (FStart.load() == 0) return 0;  // the next pass ends the show
  if (FHooks.GroupList().size() < 2) return kShortListPollMs;
  if (FPause.load() == 1) return kUntilWoken;
  const TDue due = DueSeconds();
  bool preConnected;
  {
    std::lock_guard g(FLock);
    preConnected = FPreConnected;
  }
  return MsUntilSecond(preConnected ? due.change : std::min(due.preConnect, due.change));
}

int64_t TZRDisplayVideo::MsUntilSecond(int64_t second) {
  const int64_t now = FHooks.Now();
  if (now >= second) return 0;
  const int64_t ms = second * 1000 - FHooks.NowMs();
  // Read after Now, a clock that agrees with it lies within the second Now
  // gave (or has just left it: then the second is near).
  if (ms <= 0 || ms > (second - now) * 1000) return kNearDeadlinePollMs;
  return ms;
}

void TZRDisplayVideo::SetAndWake(std::atomic<int>& state, int value) {
  state.store(value);
  Wake();
}

void TZRDisplayVideo::Wake() {
  {
    std::lock_guard g(FWakeLock);
    FWoken = true;
  }
  FWakeCv.notify_one();
}

void TZRDisplayVideo::WaitForWork(int64_t ms) {
  std::unique_lock lk(FWakeLock);
  const auto woken = [this] { return FWoken; };
  if (ms == kUntilWoken)
    FWakeCv.wait(lk, woken);
  else
    FWakeCv.wait_for(lk, std::chrono::milliseconds(ms), woken);
  FWoken = false;
}

void TZRDisplayVideo::SetNextPrev(bool prev, bool needpre) {
  TZRDisplayVideoScope scope(FLock, FDeferUi, FDeferred, FHooks.RunOnUi);
  const std::vector<TZRGroup*> groups = FHooks.GroupList();
  // With one group there is nothing to page to: the wall would go blank.
  if (groups.size() < 2) return;
  Switch(prev, needpre, groups);
  // A page turned from another thread moves the thread's deadlines.
  if (std::this_thread::get_id() != FThread.get_id()) Wake();
}

void TZRDisplayVideo::Switch(bool prev, bool needpre, const std::vector<TZRGroup*>& groups) {
  const int n = static_cast<int>(groups.size());
  FLastTime = FHooks.Now();
  FCurrent->StopDecoder();
  FCurrent->CloseVideo();
  SetStatus(1);
  if (prev) {
    FLoopIndex -= 3;
    while (FLoopIndex < 0) FLoopIndex += n;
    FLoopIndex %= n;
    FNext->SetGroup(groups[FLoopIndex], FCurrent.get());
    FLoopIndex += 1;
  }
  if (needpre) FNext->PreConnect(FCurrent.get());
  FNext->Display(FSelected);
  const std::string& nextName = FNext->Description().name;
  const std::string& curName = FCurrent->Description().name;
  TraceLog("--------------------------------Display-----" + nextName, 0);
  TraceLog("--------------------------------Disconnect-----" + curName, 0);
  std::swap(FCurrent, FNext);
  SetStatus(0);
  DoSetScreen();
  RaiseShown();
  // The group that left closes its streams again, but not those of cameras
  // the wall shows now; the slot is given the group after the one on the
  // wall, none when that is the only one.
  if (n < 2) {
    FNext->SetGroup(nullptr, FCurrent.get());
    FLoopIndex = 1;
  } else {
    if (FLoopIndex >= n) FLoopIndex = 0;
    FNext->SetGroup(groups[FLoopIndex], FCurrent.get());
    FLoopIndex += 1;
  }
  FPreConnected = false;
}

void TZRDisplayVideo::DropGroups(const std::function<void()>& dropFromList) { ChangeGroups(dropFromList, {}); }

void TZRDisplayVideo::ChangeGroups(const std::function<void()>& changeList,
                                   const std::function<TZRGroup*(TZRGroup*)>& successor) {
  {
    TZRDisplayVideoScope scope(FLock, FDeferUi, FDeferred, FHooks.RunOnUi);
    const std::vector<TZRGroup*> before = FHooks.GroupList();
    changeList();
    const std::vector<TZRGroup*> after = FHooks.GroupList();
    // Not showing yet: the start reads the list as it is now.
    if (!FShowing || after.empty()) return;
    auto indexIn = [](const std::vector<TZRGroup*>& list, TZRGroup* g) {
      return static_cast<int>(std::find(list.begin(), list.end(), g) - list.begin());
    };
    // The group of the changed list that stands for g; null when g left.
    auto now = [&](TZRGroup* g) -> TZRGroup* {
      TZRGroup* s = successor ? successor(g) : g;
      return s && indexIn(after, s) < static_cast<int>(after.size()) ? s : nullptr;
    };
    // The group standing for the first remaining group after g in the
    // former order, wrapping; null when none but g remains.
    auto following = [&](TZRGroup* g) -> TZRGroup* {
      const int n = static_cast<int>(before.size());
      const int at = indexIn(before, g);
      for (int k = 1; k <= n; ++k) {
        TZRGroup* c = before[static_cast<size_t>((at + k) % n)];
        if (c == g) continue;
        if (TZRGroup* s = now(c); s && s != now(g)) return s;
      }
      return nullptr;
    };
    TZRGroup* onWall = FCurrent->Group();
    const bool wallStays = now(onWall) != nullptr;
    // The group to show next: after the one on the wall, or in its place.
    TZRGroup* next = following(onWall);
    if (!wallStays && !next) next = after.front();
    if (FNext->Group() != next) {
      FNext->SetGroup(next, FCurrent.get());
      FPreConnected = false;
    }
    FLoopIndex = next ? indexIn(after, next) + 1 : 1;
    const size_t left =
        static_cast<size_t>(std::count_if(before.begin(), before.end(), [&](TZRGroup* g) { return !now(g); }));
    TraceLog("group rotation: " + std::to_string(left) + " group(s) left, " + std::to_string(after.size()) + " remain",
             1);
    if (!wallStays) Switch(false, true, after);
  }
  // The thread's deadlines follow the wall's group and the next one.
  if (std::this_thread::get_id() != FThread.get_id()) Wake();
}

TZRGroup* TZRDisplayVideo::CurrentGroup() {
  std::lock_guard g(FLock);
  return FCurrent->Group();
}

std::vector<TZRCamera*> TZRDisplayVideo::CurrentCameras() {
  std::lock_guard g(FLock);
  return FCurrent->Cameras();
}

void TZRDisplayVideo::SetSelected(int v) {
  if (v < 0 || v >= kRotationTiles) return;
  std::lock_guard g(FLock);
  FSelected = v;
  FCurrent->SetSelected(v);
  // The next group's workers are marked when it is shown: one of them may
  // serve a camera on the wall now, at another tile.
}

void TZRDisplayVideo::SetCall(int v) {
  std::lock_guard g(FLock);
  FCall = v;
  FCurrent->SetCall(v);
  FNext->SetCall(v);
}

void TZRDisplayVideo::Execute() {
  try {
    while (!FTerminated.load()) {
      ++FPassesBegun;
      const bool idle = Step();
      ++FPassesDone;
      if (idle) WaitForWork(IdleWaitMs());
    }
  } catch (const std::exception& e) {
    TraceLog(std::string("group rotation: ") + e.what(), 0);
  }
  FFinished.store(true);
}
