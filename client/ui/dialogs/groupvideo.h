// groupvideo.h - the group rotation: play groups shown on the wall one after
// the other (TZRDisplayVideo), each group's presence on the wall
// (TZRGroupVideo).
//
// The main window owns one TZRDisplayVideo while a rotation exists (its
// mvGroupDisplay). The thread shows the first group of the rotation's list
// (the main window's mvGroupList), keeps it on the wall for its loop time and
// switches to the next, wrapping to the first after the last. The group on
// the wall and the group that comes next each have a slot with 64 pooled
// workers: the group on the wall uses the first pool, the next group the
// second, and the two swap roles at every switch. About 15 seconds before a
// switch the next group's cameras are connected in advance, so that their
// streams open at once when the switch comes. Paging (SetNextPrev) switches
// at once, from the UI thread.
//
// The rotation knows groups only through TRotationHooks::Describe, and reaches
// workers, tile decoders and the main window through the hooks, so that it
// runs the same against the real workers and against scripted ones. Time (the
// clock and the waits) is a hook as well.
//
// A slot reads its group once, when it is given the group (TZRGroupVideo::
// SetGroup): what it connects, opens, closes and gives back is what the group
// held then, so a group edited while it is on the wall changes on the wall
// the next time it comes, and the streams opened for it are all closed.
//
// A camera belongs to at most one worker at a time (its Device). A camera
// the group on the wall and the next group both show stays on its worker
// across the switch: the next slot takes the worker into its pool instead of
// connecting another one to the same channel, and nothing closes the stream
// of a camera on the wall except the switch that moves it, on the worker
// that opens it again. Tiles the group on the wall leaves unused are empty.
//
// Groups may leave the list while the rotation runs (DropGroups), or be
// replaced by other objects that stand for them (ChangeGroups, when the
// account's groups are built anew): a group on the wall that left moves on at
// once to the one that followed it, the next slot is given the group that
// follows the one on the wall, and the rotation goes on from there.
//
// Between passes the thread sleeps until the next pre-connection or switch
// is due on the seconds clock, or until it is woken: by a start, a stop, a
// pause, a resume, a page turn or its end. Only a rotation started with fewer
// than two groups polls (once a second), as the group list is read through a
// hook and its changes are not signalled.
//
// Locks: FLock serialises switches made by the thread and by the UI thread.
// What a switch must do on the UI thread (the screen layout, the group's play
// button) runs after FLock is released, in the order the switch raised it, so
// a page press waiting for FLock never blocks a switch that waits for the UI.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrcamera.h"

class TNexaCamera;
class TZRDecoderDisplay;
class TZRGroup;

namespace tessel {

inline constexpr int kRotationTiles = 64;
// Seconds before a switch at which the next group is connected in advance.
inline constexpr int64_t kPreConnectLead = 15;

// What the rotation reads of a play group.
struct TRotationGroup {
  std::string name;
  int32_t loopTime = 30;            // seconds on the wall
  int32_t screenMode = 4;           // tiles per side
  int32_t groupId = -1;             // -1 for automatic groups
  std::vector<TZRCamera*> cameras;  // in tile order
};

// The requests the rotation makes of a camera worker.
struct TRotationWorkerOps {
  std::function<bool(TNexaCamera*)> IsConnected;
  std::function<void(TNexaCamera*)> Connect;
  std::function<void(TNexaCamera*)> Disconnect;
  // Gives a pooled worker the camera it serves, at tile index.
  std::function<void(TNexaCamera*, TZRCamera* cam, int index)> Assign;
  std::function<void(TNexaCamera*, TZRDecoderDisplay*)> SetDD;
  std::function<void(TNexaCamera*, int stream)> OpenStream;
  std::function<void(TNexaCamera*)> CloseStream;
  std::function<void(TNexaCamera*)> StopDecoder;
  std::function<void(TNexaCamera*, bool)> SetSelected;
  // The tile whose decoder the worker feeds (its VideoIndex), and the
  // camera it serves: a camera's Device may still name a worker that was
  // given another camera since.
  std::function<void(TNexaCamera*, int index)> SetVideoIndex;
  std::function<TZRCamera*(TNexaCamera*)> CameraOf;
  std::function<void(TNexaCamera*)> Call;
  std::function<void(TNexaCamera*)> Hangup;

  // The same set with every unset hook acting on the TNexaCamera.
  TRotationWorkerOps WithDefaults() const;
};

struct TRotationHooks {
  // The groups of the rotation (mvGroupList), in rotation order. Read by
  // the rotation thread without a lock: the UI changes the list only after
  // StopLoop and a wait, or after ending the rotation.
  std::function<std::vector<TZRGroup*>()> GroupList;
  std::function<TRotationGroup(TZRGroup*)> Describe;
  // The decoder and display of wall tile index.
  std::function<TZRDecoderDisplay*(int index)> TileDecoder;
  // Sets the camera a tile's decoder shows (default: SetCamera).
  std::function<void(TZRDecoderDisplay*, TZRCamera*)> SetDecoderCamera;
  // The camera the pop-up window shows while it is visible; null otherwise.
  std::function<TZRCamera*()> PopupCamera;
  // UI thread: the wall's tiles per side, and repainting every tile.
  std::function<void(int mode)> SetScreen;
  std::function<void()> RefreshVideo;
  // UI thread: the play button of the group's row (status 0 playing, 1 stopped).
  std::function<void(TZRGroup* group, int status)> UpdateStatus;
  // UI thread: a group was put on the wall (its cameras are in their tiles).
  std::function<void()> Shown;
  // Runs fn on the UI thread and waits for it (default: RunOnUiThread).
  std::function<void(const std::function<void()>&)> RunOnUi;
  // Local Unix seconds now; a wait of ms milliseconds.
  std::function<int64_t()> Now;
  std::function<void(int ms)> Sleep;
  // Now's clock in milliseconds since 1970, to wake when Now reaches a
  // second (default: the system clock, as Now's default). Where it disagrees
  // with Now (another epoch, a driven clock), the thread polls every 10 ms
  // instead.
  std::function<int64_t()> NowMs;
  TRotationWorkerOps Workers;
};

}  // namespace tessel

// The rotation classes live beside TNexaCamera and TZRGroup in the global
// namespace, where the main window declares them.

// One group's presence on the wall.
class TZRGroupVideo {
 public:
  TZRGroupVideo(const tessel::TRotationHooks& hooks, const tessel::TRotationWorkerOps& workers);

  TZRGroup* Group() const { return FGroup; }
  // The group as the slot read it when given it; its cameras (at most 64,
  // a camera listed twice only at its first place).
  const tessel::TRotationGroup& Description() const { return FDesc; }
  const std::vector<TZRCamera*>& Cameras() const { return FDesc.cameras; }
  // Closes the former group's streams (and gives them 100 ms) first, except
  // those of cameras that onWall shows; then reads g.
  void SetGroup(TZRGroup* g, const TZRGroupVideo* onWall = nullptr);
  int Selected() const { return FSelected; }
  // Marks the worker of camera v as the selected one (its pictures carry the
  // red frame) and every other camera's worker as not; v may be a tile the
  // group leaves empty.
  void SetSelected(int v);
  int Call() const { return FCall; }
  void SetCall(int v);

  // Connects the group's cameras; a camera onWall shows through a pooled
  // worker keeps that worker, which moves into this slot's pool, and a
  // worker of this pool that streams a camera onWall shows (moved here for
  // a group this slot no longer holds) goes back to the wall's pool.
  void PreConnect(TZRGroupVideo* onWall = nullptr);
  // Puts the group on the wall: camera i in tile i, its worker feeding
  // that tile and marked selected exactly when i is the selected tile;
  // tiles past the group are emptied.
  void Display(int selected);
  // Closes the group's streams, except those of cameras keep shows.
  void CloseVideo(const TZRGroupVideo* keep = nullptr);
  void StopDecoder();
  void Disconnect();
  bool Shows(const TZRCamera* cam) const;

  std::array<TNexaCamera*, tessel::kRotationTiles> FConnector{};

 private:
  bool IsPopupCamera(const TZRCamera* cam) const;
  // The camera's worker while it still serves the camera; null otherwise.
  TNexaCamera* WorkerOf(const TZRCamera* cam) const;

  const tessel::TRotationHooks& FHooks;
  const tessel::TRotationWorkerOps& FWorkers;
  TZRGroup* FGroup = nullptr;
  tessel::TRotationGroup FDesc;
  int FSelected = 0;
  int FCall = -1;
};

class TZRDisplayVideo {
 public:
  // pool1 serves the group on the wall first, pool2 the next group. With
  // startThread false nothing runs until Step is called (tests).
  using Pool = std::array<TNexaCamera*, tessel::kRotationTiles>;
  TZRDisplayVideo(tessel::TRotationHooks hooks, const Pool& pool1, const Pool& pool2, bool startThread = true);
  // Ends the thread, then closes and disconnects both slots' groups.
  ~TZRDisplayVideo();
  TZRDisplayVideo(const TZRDisplayVideo&) = delete;
  TZRDisplayVideo& operator=(const TZRDisplayVideo&) = delete;

  void StartLoop() { SetAndWake(FStart, 1); }
  void StopLoop() { SetAndWake(FStart, 0); }
  void PauseLoop() { SetAndWake(FPause, 1); }
  void ResumeLoop() { SetAndWake(FPause, 0); }

  // One switch: to the next group, or with prev to the group before the one
  // on the wall; needpre connects the group's cameras first (paging).
  void SetNextPrev(bool prev, bool needpre);
  // Groups leave the rotation's list: dropFromList takes them out of the
  // list GroupList reads, under the switch lock. A group on the wall gives
  // way at once to the first remaining group that followed it, and the next
  // slot gets the group that now follows the one on the wall (none when it
  // is the only one left). When no group is left the caller ends the
  // rotation; the wall is left as it is.
  void DropGroups(const std::function<void()>& dropFromList);
  // The same for a change of the list that may also put other group objects
  // in the place of groups that stay: successor gives the group of the
  // changed list that stands for a group of the former one (null when it
  // left). A group on the wall that stays keeps the wall (as read when it
  // was shown) until the next switch.
  void ChangeGroups(const std::function<void()>& changeList, const std::function<TZRGroup*(TZRGroup*)>& successor);

  TZRGroupVideo* Current() const { return FCurrent.get(); }
  TZRGroupVideo* Next() const { return FNext.get(); }
  // The group on the wall and its cameras as the wall shows them, read
  // under the switch lock (any thread; the UI thread's tile clicks and
  // pop-up hand-overs read them while switches run).
  TZRGroup* CurrentGroup();
  std::vector<TZRCamera*> CurrentCameras();
  // The selected tile (0 to 63): the camera the wall shows there is marked
  // selected, and so is the camera there of each group shown later.
  int Selected() const { return FSelected; }
  void SetSelected(int v);
  int Call() const { return FCall; }
  void SetCall(int v);
  // 0 a group is playing, 1 stopped.
  int Status() const { return FStatus.load(); }
  // The passes the thread has begun and finished: a test that moved the
  // clock waits until a pass begun after the move has finished.
  uint64_t PassesBegun() const { return FPassesBegun.load(); }
  uint64_t PassesDone() const { return FPassesDone.load(); }

  // One pass of the thread's loop; true when the loop would now wait.
  bool Step();
  // After a Step that returned true: how long the thread may wait before
  // the next pass is due, in milliseconds; kUntilWoken when only a wake-up
  // can give it work.
  static constexpr int64_t kUntilWoken = -1;
  int64_t IdleWaitMs();

 private:
  void Execute();
  // Sets a state the thread acts on and wakes the thread.
  void SetAndWake(std::atomic<int>& state, int value);
  void Wake();
  void WaitForWork(int64_t ms);
  // The seconds at which Step pre-connects the next group and switches to it.
  struct TDue {
    int64_t preConnect, change;
  };
  TDue DueSeconds();
  // Milliseconds until Now() reaches second.
  int64_t MsUntilSecond(int64_t second);
  void BeginShow();
  // The switch of SetNextPrev on a group list read under FLock.
  void Switch(bool prev, bool needpre, const std::vector<TZRGroup*>& groups);
  void SetStatus(int s);
  void DoSetScreen();
  void RaiseShown();
  // Runs fn on the UI thread: at once, or after FLock is released when a
  // holder of the lock raised it.
  void OnUi(std::function<void()> fn);
  void RunDeferredUi();

  tessel::TRotationHooks FHooks;
  tessel::TRotationWorkerOps FWorkers;
  std::unique_ptr<TZRGroupVideo> FCurrent, FNext;
  std::atomic<int> FStart{0}, FPause{0}, FStatus{1};
  std::atomic<bool> FTerminated{false}, FFinished{false};
  std::atomic<uint64_t> FPassesBegun{0}, FPassesDone{0};
  int FLoopIndex = 0;
  int FSelected = 0;
  int FCall = -1;
  std::recursive_mutex FLock;
  int64_t FLastTime = 0;
  bool FPreConnected = false;
  bool FShowing = false;  // the start sequence has run
  // UI work raised under FLock, run once it is released.
  std::vector<std::function<void()>> FDeferred;
  bool FDeferUi = false;
  // The thread's idle wait; FWoken is set by Wake and cleared by the wait.
  std::mutex FWakeLock;
  std::condition_variable FWakeCv;
  bool FWoken = false;
  std::thread FThread;
};
