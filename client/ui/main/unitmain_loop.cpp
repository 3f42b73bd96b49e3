// The main window's loops: the plain loop's automatic groups, the group loop,
// a group played alone from its row, paging, ending a rotation, the library
// loop, and the group rotation thread (TZRDisplayVideo, mvGroupDisplay) they
// all run on. The rotation reaches the wall, the pop-up window's camera and
// the group rows through the hooks made here.
#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>

#include "clock.h"
#include "groupvideo.h"
#include "languagefile.h"
#include "tracelog.h"
#include "unitgroup.h"
#include "unitmain.h"
#include "unitnexa.h"
#include "uithread.h"
#include "unitzrmedia.h"

namespace tessel {

namespace {

// What the rotation reads of a play group, on its own thread: under the
// group's edit lock, as the group manager may change the group meanwhile.
TRotationGroup Describe(TZRGroup* group) {
  TRotationGroup g;
  if (!group) return g;
  std::lock_guard lock(group->EditLock());
  g.name = group->GroupName;
  g.loopTime = group->LoopTime;
  g.screenMode = group->ScreenMode();
  g.groupId = group->GroupID;
  g.cameras.reserve(group->CameraList.size());
  for (const auto& [key, cam] : group->CameraList) g.cameras.push_back(cam);
  return g;
}

}  // namespace

void TfrmMain::MakeModel() {
  TModelConfig config;
  config.PreConnectMax = 512;
  config.ProgramFolder = FConfig.programFolder;
  TModelHooks h;
  h.NewWorker = [this]() -> std::unique_ptr<TNexaCamera> {
    return FConfig.newWorker ? FConfig.newWorker() : std::make_unique<TNexaCamera>();
  };
  h.WireOwnWorker = [this](TNexaCamera* w) {
    FSidePanel->WireWorker(w);
    if (WirePopupEvents) WirePopupEvents(w, true);
  };
  h.WirePooledWorker = [this](TNexaCamera* w) {
    FSidePanel->WireWorker(w);
    if (WirePopupEvents) WirePopupEvents(w, false);
  };
  h.AddNVRRow = [this](TZRNVR* nvr, QTreeWidgetItem*) { return FSidePanel->AddNVRItem(nvr); };
  h.AddCameraRow = [this](TZRCamera* cam, QTreeWidgetItem* parent, bool isNVRCamera) -> QTreeWidgetItem* {
    FSidePanel->AddCameraItem(cam, parent, isNVRCamera);
    return cam->TreeItem;
  };
  h.AddGroupRow = [this](TZRGroup* group, QTreeWidgetItem* parent) { return FSidePanel->AddGroupItem(group, parent); };
  h.ExpandRow = [](QTreeWidgetItem* row) {
    if (row) row->setExpanded(true);
  };
  h.UpdateItem = [this](QTreeWidgetItem*, TZRCamera* cam) { FSidePanel->UpdateItem(cam); };
  h.Progress = [this](int percent) { FSidePanel->SetProgress(percent); };
  h.PostMessage = [this](int msg) { PostWindowMessage(this, msg, 0); };
  h.GroupsRebuilding = [this] { FSidePanel->RemoveGroupRows(); };
  h.GroupsRebuilt = [this] { FSidePanel->FollowRebuiltGroups(); };
  h.StartRotation = [this] { StartRotation(); };
  h.TileDecoder = [this](int tile) -> TZRDecoderDisplay* {
    return tile >= 0 && tile < kTileCount ? mvFDD[tile].get() : nullptr;
  };
  h.CameraPlayClick = [this](TZRCamera& cam) { OnVideoPlayClick(cam); };
  h.GroupPlayClick = [this](TZRGroup& group) { GroupPlayClick(group); };
  FModel = std::make_unique<TZRAccountModel>(std::move(config), std::move(h));
}

TZRDisplayVideo* TfrmMain::MakeRotation() {
  TRotationHooks h;
  TZRAccountModel* model = FModel.get();
  h.GroupList = [model] {
    std::lock_guard lock(model->GroupListLock());
    std::vector<TZRGroup*> out;
    out.reserve(model->mvGroupList.size());
    for (const auto& [name, g] : model->mvGroupList) out.push_back(g);
    return out;
  };
  h.Describe = [](TZRGroup* g) { return Describe(g); };
  h.TileDecoder = [this](int i) -> TZRDecoderDisplay* { return i >= 0 && i < kTileCount ? mvFDD[i].get() : nullptr; };
  h.PopupCamera = [this] { return FPopupCamera.load(); };
  h.SetScreen = [this](int mode) { SetScreen(mode); };
  h.RefreshVideo = [this] { FtmrRefreshVideo->start(); };
  h.Shown = [this] { UpdateSelectionButtons(); };
  h.UpdateStatus = [this, model](TZRGroup* group, int status) {
    // The first of the account's groups with the rotation group's identifier.
    for (const auto& [name, g] : model->mvDevGroupList) {
      if (g && g->GroupID == group->GroupID) {
        FSidePanel->SetGroupPlayPicture(g, status == 0);
        return;
      }
    }
  };
  // The client's clock: a test's clock drives the rotation's switches.
  h.Now = [] { return CurrentClock().UnixSeconds(); };
  // A switch made on the UI thread (paging) waits for the workers to close
  // the former group's streams: they may first wait for this thread to take
  // an earlier event of theirs, so the wait serves the event queue (no user
  // input). Each worker keeps its own open and close requests in order, but
  // the next group's pooled cameras are served by the other pool's workers:
  // a former group's close that reaches a device after the next group's open
  // of the same channel and stream on that device's connection ends that
  // open, and the pool's workers are given other cameras and tiles next,
  // which the close events' handlers (tree pictures, tile overlays) read
  // when they run.
  h.Sleep = [](int ms) {
    if (!IsUiThread()) {
      SleepMs(ms);
      return;
    }
    const int64_t until = NowMs() + ms;
    while (NowMs() < until) {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
      SleepMs(1);
    }
  };
  auto* rotation = new TZRDisplayVideo(std::move(h), FModel->Connector1(), FModel->Connector2());
  // The operator's selected tile stays the one framed and acted on.
  rotation->SetSelected(mvSelected);
  FRotationLayout = mvMode.load();
  return rotation;
}

void TfrmMain::StartRotation() {
  if (!mvGroupDisplay) mvGroupDisplay = MakeRotation();
  mvGroupDisplay->StartLoop();
}

int TfrmMain::InitLoop(int mode, double loopSeconds) {
  // The pools exist once the device list arrived; before that the groups
  // have nothing to show.
  FModel->InitLoop(mode, loopSeconds);
  return static_cast<int>(FModel->mvGroupList.size());
}

void TfrmMain::UninitLoop() {
  if (!mvGroupDisplay) return;
  // The thread ends; its slots close and disconnect their groups.
  delete mvGroupDisplay;
  mvGroupDisplay = nullptr;
  FModel->mvGroupList.clear();
  for (int i = 0; i < kTileCount; ++i) {
    mvVideo[i]->SetShowTips(false);
    mvVideo[i]->SetShowLoading(false);
    if (TZRCamera* cam = mvFDD[i]->Camera()) {
      FSidePanel->SetCameraPlayPicture(cam, false);
      mvFDD[i]->SetCamera(nullptr);
    }
  }
  // The operator's layout comes back.
  if (FRotationLayout > 0 && FRotationLayout != mvMode.load()) SetScreen(FRotationLayout);
  FRotationLayout = 0;
  UpdateSelectionButtons();
  FtmrRefreshVideo->start();
}

void TfrmMain::SetNextPrev(bool prev) {
  if (mvGroupDisplay) mvGroupDisplay->SetNextPrev(prev, true);
}

void TfrmMain::StartGroupLoop(const std::vector<TZRGroup*>& groups, int loopSeconds) {
  EmptyTiles(false, false);
  auto& list = FModel->mvGroupList;
  list.clear();
  for (TZRGroup* g : groups) {
    if (!g) continue;
    {
      std::lock_guard lock(g->EditLock());
      g->LoopTime = loopSeconds;
    }
    list.emplace_back(g->GroupName, g);
    TraceLog("------add group " + g->GroupName, 1);
  }
  TraceLog("------add group completed Create TZRDisplayVideo:" + std::to_string(list.size()), 1);
  if (!mvGroupDisplay) mvGroupDisplay = MakeRotation();
  TraceLog("------add group completed:" + std::to_string(list.size()), 1);
  mvGroupDisplay->StartLoop();
}

void TfrmMain::GroupPlayClick(TZRGroup& group) {
  if (group.PlayGroup) {
    UninitLoop();
    FSidePanel->SetGroupPlayPicture(&group, false);
    group.PlayGroup = false;
    FSidePanel->SetLoopButtonsEnabled(true);
    FSidePanel->SetCtrlStatus(true);
    return;
  }
  if (FSidePanel->PlainLoopRunning() || mvGroupDisplay) {
    ShowMessage(GetLangConst("MUSTSTOPLOOP", QString::fromUtf8("正在轮巡视频，请先停止轮巡再播放视频分组")));
    return;
  }
  EmptyTiles(false, false);
  FSidePanel->SetLoopButtonsEnabled(false);
  FModel->mvGroupList.clear();
  FModel->mvGroupList.emplace_back(group.GroupName, &group);
  StartRotation();
  FSidePanel->SetGroupPlayPicture(&group, true);
  group.PlayGroup = true;
  FSidePanel->SetCtrlStatus(false);
}

int TfrmMain::DropFromRotation(const std::vector<TZRGroup*>& gone) {
  auto& list = FModel->mvGroupList;
  auto isGone = [&gone](const std::pair<std::string, TZRGroup*>& e) {
    return std::find(gone.begin(), gone.end(), e.second) != gone.end();
  };
  const auto left = std::count_if(list.begin(), list.end(), [&](const auto& e) { return !isGone(e); });
  if (!mvGroupDisplay || left == 0 || left == static_cast<std::ptrdiff_t>(list.size())) return static_cast<int>(left);
  mvGroupDisplay->DropGroups([&] {
    std::lock_guard lock(FModel->GroupListLock());
    list.erase(std::remove_if(list.begin(), list.end(), isGone), list.end());
  });
  return static_cast<int>(left);
}

int TfrmMain::FollowRebuiltGroups() {
  auto& list = FModel->mvGroupList;
  if (!mvGroupDisplay || list.empty()) return static_cast<int>(list.size());
  // The account's group that now stands for g: the listed one of its
  // identifier. An automatic group of the plain loop is no group of the
  // account and stands for itself.
  auto successor = [this](TZRGroup* g) -> TZRGroup* {
    if (!g || g->GroupID == -1) return g;
    for (const auto& [name, now] : FModel->mvDevGroupList)
      if (now && now->GroupID == g->GroupID) return now;
    return nullptr;
  };
  // A group played alone plays on as its successor, whose row's button now
  // stops it, or ends as its own button ends it.
  const auto played = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.second->PlayGroup; });
  if (played != list.end()) {
    TZRGroup* alone = played->second;
    TZRGroup* now = successor(alone);
    if (!now) {
      GroupPlayClick(*alone);
      return 0;
    }
    alone->PlayGroup = false;
    now->PlayGroup = true;
  }
  std::vector<std::pair<std::string, TZRGroup*>> followed;
  for (const auto& [name, g] : list)
    if (TZRGroup* now = successor(g)) followed.emplace_back(now->GroupName, now);
  if (followed.empty()) return 0;
  const int left = static_cast<int>(followed.size());
  mvGroupDisplay->ChangeGroups(
      [&] {
        std::lock_guard lock(FModel->GroupListLock());
        list = std::move(followed);
      },
      successor);
  return left;
}

int TfrmMain::InitLibraryLoop(const std::string&, int) { return 0; }

void TfrmMain::SetPopupCamera(TZRCamera* camera) {
  FPopupCamera.store(camera);
  if (camera) FPopupLast = camera;
}

bool TfrmMain::GroupOnWall(const TZRGroup& group) const {
  if (group.PlayGroup) return true;
  if (!mvGroupDisplay || mvGroupDisplay->Status() != 0 || group.GroupID == -1) return false;
  const TZRGroup* shown = mvGroupDisplay->CurrentGroup();
  return shown && shown->GroupID == group.GroupID;
}

std::vector<TZRCamera*> TfrmMain::CurrentGroupCameras() const {
  if (!mvGroupDisplay) return {};
  return mvGroupDisplay->CurrentCameras();
}

void TfrmMain::RotationGiveBack(const std::string& oldId, int stream) {
  const std::vector<TZRCamera*> cams = CurrentGroupCameras();
  for (size_t i = 0; i < cams.size() && i < static_cast<size_t>(kTileCount); ++i) {
    TZRCamera* cam = cams[i];
    if (!cam || cam->ID != oldId) continue;
    mvFDD[i]->SetCamera(cam);
    if (cam->Device) {
      cam->Device->SetDD(mvFDD[i].get());
      cam->Device->OpenStream(stream);
    }
    return;
  }
}

void TfrmMain::RotationTake(const std::string& newId) {
  const std::vector<TZRCamera*> cams = CurrentGroupCameras();
  for (size_t i = 0; i < cams.size() && i < static_cast<size_t>(kTileCount); ++i) {
    TZRCamera* cam = cams[i];
    if (!cam || cam->ID != newId) continue;
    mvFDD[i]->SetCamera(nullptr);
    if (cam->Device) cam->Device->CloseStream();
    return;
  }
}

}  // namespace tessel
