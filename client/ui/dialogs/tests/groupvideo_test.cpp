// The group rotation against scripted workers, tile decoders and a driven
// clock: what is connected, opened and closed when, and on which pool.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "dialogs_fixture.h"
#include "groupvideo.h"
#include "tracelog.h"

namespace tessel {
namespace {

using test::CameraSet;

struct RotationRig {
  CameraSet cams;
  char groupObjects[8] = {};
  char poolObjects[3][kRotationTiles] = {};
  char decoderObjects[kRotationTiles] = {};
  std::map<TZRGroup*, TRotationGroup> groups;
  std::vector<TZRGroup*> order;  // mvGroupList
  std::array<TNexaCamera*, kRotationTiles> pool1{}, pool2{}, own{};
  std::set<TNexaCamera*> connected;
  std::mutex m;
  std::vector<std::string> log;
  std::atomic<int64_t> now{1000};
  std::atomic<int64_t> msIntoSecond{0};  // where NowMs is within the second now
  int slept = 0;
  TZRCamera* popup = nullptr;
  // What the wall and the workers hold by now: each tile's camera, and per
  // worker the camera it serves, the tile it feeds and its stream (the last
  // open or close asked of it: a worker carries its requests out in order).
  std::array<TZRCamera*, kRotationTiles> tiles{};
  std::map<TNexaCamera*, TZRCamera*> served;
  std::map<TNexaCamera*, int> feeds;
  std::map<TNexaCamera*, bool> open;
  std::set<TNexaCamera*> marked;  // workers marked selected

  RotationRig() {
    for (int i = 0; i < kRotationTiles; ++i) {
      pool1[i] = reinterpret_cast<TNexaCamera*>(&poolObjects[0][i]);
      pool2[i] = reinterpret_cast<TNexaCamera*>(&poolObjects[1][i]);
      own[i] = reinterpret_cast<TNexaCamera*>(&poolObjects[2][i]);
    }
  }
  std::string W(TNexaCamera* w) {
    for (int i = 0; i < kRotationTiles; ++i) {
      if (w == pool1[i]) return "p1." + std::to_string(i);
      if (w == pool2[i]) return "p2." + std::to_string(i);
      if (w == own[i]) return "own." + std::to_string(i);
    }
    return "?";
  }
  void Log(std::string s) {
    std::lock_guard g(m);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard g(m);
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }
  // A group of n pooled cameras named <name>0, <name>1, ...
  TZRGroup* Group(const std::string& name, int n, int loop = 30, int id = 7, int mode = 2) {
    TZRGroup* g = reinterpret_cast<TZRGroup*>(&groupObjects[groups.size()]);
    TRotationGroup d{name, loop, mode, id, {}};
    for (int i = 0; i < n; ++i) d.cameras.push_back(cams.Add(name, i + 1, name + std::to_string(i), true, false));
    groups[g] = d;
    order.push_back(g);
    return g;
  }
  TRotationHooks Hooks() {
    TRotationHooks h;
    h.GroupList = [this] { return order; };
    h.Describe = [this](TZRGroup* g) { return groups.at(g); };
    h.TileDecoder = [this](int i) { return reinterpret_cast<TZRDecoderDisplay*>(&decoderObjects[i]); };
    h.SetDecoderCamera = [this](TZRDecoderDisplay* dd, TZRCamera* c) {
      const auto tile = reinterpret_cast<char*>(dd) - decoderObjects;
      tiles[static_cast<size_t>(tile)] = c;
      if (c) Log("tile " + std::to_string(tile) + "=" + c->Caption);
    };
    h.PopupCamera = [this] { return popup; };
    h.SetScreen = [this](int mode) { Log("screen " + std::to_string(mode)); };
    h.RefreshVideo = [this] { Log("refresh"); };
    h.UpdateStatus = [this](TZRGroup* g, int s) { Log("status " + groups.at(g).name + " " + std::to_string(s)); };
    h.RunOnUi = [](const std::function<void()>& fn) { fn(); };
    h.Now = [this] { return now.load(); };
    h.NowMs = [this] { return now * 1000 + msIntoSecond; };
    h.Sleep = [this](int ms) { slept += ms; };
    TRotationWorkerOps& o = h.Workers;
    o.IsConnected = [this](TNexaCamera* w) {
      std::lock_guard g(m);
      return connected.count(w) > 0;
    };
    o.Connect = [this](TNexaCamera* w) {
      Log("connect " + W(w));
      std::lock_guard g(m);
      connected.insert(w);
    };
    o.Disconnect = [this](TNexaCamera* w) {
      Log("disconnect " + W(w));
      open[w] = false;
      std::lock_guard g(m);
      connected.erase(w);
    };
    o.Assign = [this](TNexaCamera* w, TZRCamera* c, int i) {
      served[w] = c;
      Log("assign " + W(w) + "=" + c->Caption + "@" + std::to_string(i));
    };
    o.CameraOf = [this](TNexaCamera* w) -> TZRCamera* {
      if (auto it = served.find(w); it != served.end()) return it->second;
      for (const auto& c : cams.owned)  // an own worker serves its camera
        if (c->Device == w) return c.get();
      return nullptr;
    };
    o.SetDD = [this](TNexaCamera* w, TZRDecoderDisplay* dd) {
      feeds[w] = static_cast<int>(reinterpret_cast<char*>(dd) - decoderObjects);
    };
    o.SetVideoIndex = [](TNexaCamera*, int) {};
    o.OpenStream = [this](TNexaCamera* w, int s) {
      open[w] = true;
      Log("open " + W(w) + " " + std::to_string(s));
    };
    o.CloseStream = [this](TNexaCamera* w) {
      open[w] = false;
      Log("close " + W(w));
    };
    o.StopDecoder = [this](TNexaCamera* w) { Log("stopdecoder " + W(w)); };
    o.SetSelected = [this](TNexaCamera* w, bool v) {
      if (v) {
        marked.insert(w);
        Log("selected " + W(w));
      } else {
        marked.erase(w);
      }
    };
    o.Call = [this](TNexaCamera* w) { Log("call " + W(w)); };
    o.Hangup = [this](TNexaCamera* w) { Log("hangup " + W(w)); };
    return h;
  }
  std::unique_ptr<TZRDisplayVideo> Make(bool thread = false) {
    return std::make_unique<TZRDisplayVideo>(Hooks(), pool1, pool2, thread);
  }
  // A rotation started on the groups made so far, its first group shown.
  std::unique_ptr<TZRDisplayVideo> Started() {
    auto rot = Make();
    rot->StartLoop();
    rot->Step();
    return rot;
  }
  bool Logged(const std::string& line) {
    std::lock_guard g(m);
    return Has(log, line);
  }
  static bool Has(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  static size_t Count(const std::vector<std::string>& log, const std::string& prefix) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  // What is wrong with the wall against the group the rotation shows: each
  // tile shows its camera of the group or nothing, each camera's worker
  // serves it and streams into its tile, and no other worker streams.
  std::string WallFault(TZRDisplayVideo& rot) {
    const std::vector<TZRCamera*> wall = rot.CurrentCameras();
    std::set<TNexaCamera*> onWall;
    for (size_t i = 0; i < tiles.size(); ++i) {
      TZRCamera* c = i < wall.size() && wall[i] != popup ? wall[i] : nullptr;
      const std::string at = "tile " + std::to_string(i) + ": ";
      if (tiles[i] != c) return at + "shows " + (tiles[i] ? tiles[i]->Caption : "nothing");
      if (!c) continue;
      TNexaCamera* w = c->Device;
      if (!w || served[w] != c) return at + c->Caption + " has no worker of its own";
      if (!open[w]) return at + c->Caption + "'s stream is closed";
      if (feeds[w] != static_cast<int>(i)) return at + c->Caption + " feeds tile " + std::to_string(feeds[w]);
      onWall.insert(w);
    }
    for (const auto& [w, on] : open)
      if (on && !onWall.count(w)) return W(w) + " streams off the wall";
    return {};
  }
};

TEST(GroupRotation, OneGroupIsShownUntilStopped) {
  RotationRig rig;
  rig.Group("A", 3);
  auto rot = rig.Make();
  EXPECT_TRUE(rot->Step());  // not started: waits
  EXPECT_TRUE(rig.Take().empty());
  rot->StartLoop();
  rot->Step();
  EXPECT_EQ(rig.Take(),
            (std::vector<std::string>{"screen 2", "refresh",  // 3 cameras on 2 x 2: the empty tile is repainted
                                      "assign p1.0=A0@0", "connect p1.0", "assign p1.1=A1@1", "connect p1.1",
                                      "assign p1.2=A2@2", "connect p1.2", "tile 0=A0", "selected p1.0", "open p1.0 1",
                                      "tile 1=A1", "open p1.1 1", "tile 2=A2", "open p1.2 1", "status A 0"}));
  EXPECT_EQ(rig.WallFault(*rot), "");
  EXPECT_EQ(rot->Status(), 0);
  rig.now += 10000;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rot->Step());
  EXPECT_TRUE(rig.Take().empty());  // never switched
  rot->StopLoop();
  rot->Step();
  EXPECT_EQ(rig.Take(), (std::vector<std::string>{"close p1.0", "close p1.1", "close p1.2", "status A 1"}));
  EXPECT_EQ(rot->Status(), 1);
}

TEST(GroupRotation, TwoGroupsPreConnectAndSwitchOnTheirPools) {
  RotationRig rig;
  rig.Group("A", 2);
  rig.Group("B", 2);
  auto rot = rig.Started();
  rig.Take();
  const int64_t t0 = rig.now;
  struct Tick {
    int64_t at;
    std::vector<std::string> expect;  // lines that must appear
    std::vector<std::string> absent;  // prefixes that must not
  };
  const std::vector<Tick> ticks = {
      {15, {}, {"connect", "open", "close"}},
      {16, {"assign p2.0=B0@0", "connect p2.0", "connect p2.1"}, {"open", "close"}},
      {30, {}, {"connect", "open", "close"}},
      {31,
       {"stopdecoder p1.0", "close p1.0", "status A 1", "tile 0=B0", "open p2.0 1", "open p2.1 1", "status B 0",
        "screen 2"},
       {"connect", "disconnect"}},
      {46, {}, {"connect"}},
      // A's pooled workers are still connected to A's cameras: they stay.
      {47, {}, {"open", "disconnect", "assign"}},
      {62, {"close p2.0", "open p1.0 1", "status A 0"}, {}},
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.at);
    rig.now = t0 + t.at;
    rot->Step();
    const std::vector<std::string> got = rig.Take();
    for (const auto& line : t.expect) EXPECT_TRUE(RotationRig::Has(got, line)) << line;
    for (const auto& prefix : t.absent) EXPECT_EQ(RotationRig::Count(got, prefix), 0u) << prefix;
  }
  EXPECT_EQ(rig.WallFault(*rot), "");
}

TEST(GroupRotation, PagingFollowsTheRotationOrder) {
  RotationRig rig;
  for (const char* n : {"A", "B", "C", "D"}) rig.Group(n, 1);
  auto rot = rig.Started();
  auto onWall = [&] { return rig.groups.at(rot->Current()->Group()).name; };
  auto next = [&] { return rig.groups.at(rot->Next()->Group()).name; };
  EXPECT_EQ(onWall(), "A");
  EXPECT_EQ(next(), "B");
  rot->SetNextPrev(false, true);
  EXPECT_EQ(onWall(), "B");
  EXPECT_EQ(next(), "C");
  rot->SetNextPrev(true, true);
  EXPECT_EQ(onWall(), "A");
  EXPECT_EQ(next(), "B");
  rot->SetNextPrev(true, true);  // before A: the last group
  EXPECT_EQ(onWall(), "D");
  EXPECT_EQ(next(), "A");
  rig.Take();
  rot->SetNextPrev(false, true);
  const auto got = rig.Take();
  EXPECT_EQ(onWall(), "A");
  EXPECT_TRUE(RotationRig::Has(got, "status A 0"));
}

TEST(GroupRotation, APreviousPageOfTwoGroupsShowsTheOther) {
  RotationRig rig;
  rig.Group("A", 1);
  rig.Group("B", 1);
  auto rot = rig.Started();
  rot->SetNextPrev(true, true);
  EXPECT_EQ(rig.groups.at(rot->Current()->Group()).name, "B");
  rot->SetNextPrev(true, true);
  EXPECT_EQ(rig.groups.at(rot->Current()->Group()).name, "A");
}

TEST(GroupRotation, PagingOneGroupLeavesItOnTheWall) {
  RotationRig rig;
  rig.Group("A", 2);
  auto rot = rig.Started();
  rig.Take();
  rot->SetNextPrev(false, true);
  rot->SetNextPrev(true, true);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.groups.at(rot->Current()->Group()).name, "A");
}

TEST(GroupRotation, ThePopUpCameraIsLeftAlone) {
  RotationRig rig;
  rig.Group("A", 2);
  rig.Group("B", 2);
  rig.popup = rig.groups.at(rig.order[1]).cameras[1];  // B1
  auto rot = rig.Started();
  rot->SetNextPrev(false, true);  // B on the wall
  auto got = rig.Take();
  EXPECT_TRUE(RotationRig::Has(got, "open p2.0 1"));
  EXPECT_FALSE(RotationRig::Has(got, "open p2.1 1"));
  EXPECT_FALSE(RotationRig::Has(got, "tile 1=B1"));
  rot->SetNextPrev(false, true);  // back to A
  got = rig.Take();
  EXPECT_TRUE(RotationRig::Has(got, "close p2.0"));
  EXPECT_FALSE(RotationRig::Has(got, "close p2.1"));
}

TEST(GroupRotation, PreConnectedCamerasUseTheirOwnWorkerAndLargeGroupsStopAt64) {
  RotationRig rig;
  TZRGroup* g = rig.Group("A", 70, 30, 7, 6);
  TZRCamera* first = rig.groups.at(g).cameras[0];
  first->IsPreConnect = true;
  first->Device = rig.own[0];
  auto rot = rig.Started();
  const auto got = rig.Take();
  EXPECT_TRUE(RotationRig::Has(got, "connect own.0"));
  EXPECT_FALSE(RotationRig::Has(got, "assign p1.0=A0@0"));
  EXPECT_TRUE(RotationRig::Has(got, "open own.0 1"));
  EXPECT_EQ(RotationRig::Count(got, "open "), 64u);
  EXPECT_TRUE(RotationRig::Has(got, "tile 63=A63"));
  EXPECT_FALSE(RotationRig::Has(got, "tile 64=A64"));
  EXPECT_FALSE(RotationRig::Has(got, "refresh"));  // 64 cameras fill 6 x 6
}

TEST(GroupRotation, SelectionAndCallReachTheWorkers) {
  RotationRig rig;
  rig.Group("A", 3);
  auto rot = rig.Started();
  rig.Take();
  rot->SetSelected(2);
  rot->SetSelected(64);  // out of range: ignored
  EXPECT_EQ(rot->Selected(), 2);
  rot->SetCall(1);
  rot->SetCall(-1);
  EXPECT_EQ(rig.Take(), (std::vector<std::string>{"selected p1.2", "call p1.1", "hangup p1.1"}));
}

TEST(GroupRotation, AutomaticGroupsLeaveThePlayButtonsAlone) {
  RotationRig rig;
  rig.Group("auto", 1, 30, -1);
  auto rot = rig.Started();
  EXPECT_EQ(RotationRig::Count(rig.Take(), "status"), 0u);
}

TEST(GroupRotation, ACameraOfTwoGroupsKeepsItsWorkerAcrossTheSwitchAndEveryTileItsCamera) {
  RotationRig rig;
  TZRGroup* a = rig.Group("A", 2);
  TZRGroup* b = rig.Group("B", 3);
  rig.Group("C", 2);  // takes every worker of its pool
  TZRCamera* shared = rig.groups.at(a).cameras[1];
  rig.groups.at(b).cameras[0] = shared;  // B: A1, B1, B2
  auto rot = rig.Started();
  rot->SetSelected(1);
  ASSERT_EQ(rig.WallFault(*rot), "");
  const int64_t t0 = rig.now;
  // Three rounds of A, B and C, 31 s each.
  for (int64_t at = 1; at <= 9 * 31; ++at) {
    rig.now = t0 + at;
    rot->Step();
    const auto got = rig.Take();
    const std::string shown = rig.groups.at(rot->CurrentGroup()).name;
    SCOPED_TRACE(std::to_string(at) + " " + shown);
    ASSERT_EQ(rig.WallFault(*rot), "");
    // Of the workers that stream, the selected tile's alone is marked (its
    // pictures carry the red frame), whichever group shows it.
    std::set<TNexaCamera*> framed;
    for (TNexaCamera* w : rig.marked)
      if (rig.open[w]) framed.insert(w);
    EXPECT_EQ(framed, std::set<TNexaCamera*>{rot->CurrentCameras()[1]->Device});
    if (shown == "B" && RotationRig::Has(got, "status B 0")) {
      // The camera on the wall went on with its worker: not taken down, not
      // given another.
      EXPECT_EQ(RotationRig::Count(got, "disconnect"), 0u);
      EXPECT_EQ(RotationRig::Count(got, "assign"), 0u);
    }
  }
  EXPECT_EQ(rig.groups.at(rot->CurrentGroup()).name, "A");
  // The former group's pooled workers stayed connected until their pool's
  // next pre-connection gave them other cameras; then they went down first.
  EXPECT_GE(rig.slept, 10);
}

TEST(GroupRotation, TilesPastTheGroupAndThePopUpCamerasTileAreEmpty) {
  RotationRig rig;
  rig.Group("A", 3);
  TZRGroup* b = rig.Group("B", 2);
  auto rot = rig.Started();
  rot->SetNextPrev(false, true);
  EXPECT_EQ(rig.WallFault(*rot), "");
  EXPECT_EQ(rig.tiles[2], nullptr);
  rot->SetNextPrev(false, true);
  rig.popup = rig.groups.at(b).cameras[1];
  rot->SetNextPrev(false, true);
  EXPECT_EQ(rig.WallFault(*rot), "");
  EXPECT_EQ(rig.tiles[1], nullptr);
}

TEST(GroupRotation, AGroupEditedOnTheWallIsShownAsItWasUntilItComesAgain) {
  RotationRig rig;
  TZRGroup* a = rig.Group("A", 3);
  rig.Group("B", 1);
  auto rot = rig.Started();
  TZRCamera* a2 = rig.groups.at(a).cameras[2];
  rig.groups.at(a).cameras.pop_back();  // A2 leaves A while A is on the wall
  rig.groups.at(a).cameras.push_back(rig.cams.Add("N", 1, "N", true, false));
  EXPECT_EQ(rot->CurrentCameras()[2], a2);
  rot->SetNextPrev(false, true);
  // Everything A opened is closed, A2 included.
  EXPECT_EQ(rig.WallFault(*rot), "");
  rot->SetNextPrev(false, true);
  EXPECT_EQ(rig.WallFault(*rot), "");
  EXPECT_EQ(rot->CurrentCameras()[2]->Caption, "N");
  rot.reset();
  EXPECT_EQ(a2->Device, nullptr);
}

// Groups leaving a rotation of A, B and C while A is on the wall and B is
// next: what the wall shows then, what comes next, and the groups the
// following timed switches show.
TEST(GroupRotation, GroupsThatLeaveTheListLeaveTheRotationAtOnce) {
  struct Case {
    std::set<std::string> drop;
    std::string wall;
    std::string next;  // empty: none
    std::vector<std::string> then;
  };
  const std::vector<Case> cases = {
      {{"B"}, "A", "C", {"C", "A", "C"}}, {{"C"}, "A", "B", {"B", "A", "B"}}, {{"A"}, "B", "C", {"C", "B"}},
      {{"A", "B"}, "C", "", {"C", "C"}},  {{"B", "C"}, "A", "", {"A", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.drop));
    RotationRig rig;
    for (const char* n : {"A", "B", "C"}) rig.Group(n, 2);
    auto rot = rig.Started();
    auto name = [&](TZRGroupVideo* slot) { return slot->Group() ? rig.groups.at(slot->Group()).name : ""; };
    rig.Take();
    rot->DropGroups(
        [&] { std::erase_if(rig.order, [&](TZRGroup* g) { return c.drop.count(rig.groups.at(g).name) > 0; }); });
    const auto got = rig.Take();
    EXPECT_EQ(name(rot->Current()), c.wall);
    EXPECT_EQ(name(rot->Next()), c.next);
    // A group that stays on the wall is left alone; one that goes closes.
    EXPECT_EQ(RotationRig::Count(got, "close") > 0, c.drop.count("A") > 0);
    EXPECT_EQ(rig.WallFault(*rot), "");
    for (const std::string& shown : c.then) {
      rig.now += 31;
      rot->Step();
      EXPECT_EQ(name(rot->Current()), shown);
      EXPECT_EQ(rig.WallFault(*rot), "");
    }
  }
}

TEST(GroupRotation, GroupsLeavingBeforeTheShowBeginsAreNeverShown) {
  RotationRig rig;
  for (const char* n : {"A", "B", "C"}) rig.Group(n, 1);
  auto rot = rig.Make();
  rot->DropGroups([&] { rig.order.erase(rig.order.begin()); });
  rot->StartLoop();
  rot->Step();
  EXPECT_EQ(rig.groups.at(rot->CurrentGroup()).name, "B");
  EXPECT_EQ(rig.groups.at(rot->Next()->Group()).name, "C");
}

// A, B and C of pooled cameras, B showing A's second camera in its first
// tile. B is connected in advance, taking over the worker that streams the
// camera on the wall; then B leaves and C, whose first tile uses the same
// pool entry, is connected in its place: the wall's camera keeps streaming.
TEST(GroupRotation, ANextGroupReplacedAfterItsPreConnectionLeavesTheWallsWorkers) {
  RotationRig rig;
  TZRGroup* a = rig.Group("A", 2);
  TZRGroup* b = rig.Group("B", 2);
  rig.Group("C", 2);
  TZRCamera* shared = rig.groups.at(a).cameras[1];
  rig.groups.at(b).cameras[0] = shared;
  auto rot = rig.Started();
  TNexaCamera* wallWorker = shared->Device;
  const int64_t t0 = rig.now;
  rig.now = t0 + 16;
  rot->Step();  // B connected in advance
  ASSERT_EQ(rig.WallFault(*rot), "");
  rot->DropGroups([&] { rig.order.erase(rig.order.begin() + 1); });
  rot->Step();  // C connected in advance
  EXPECT_TRUE(rig.Logged("assign p2.1=C1@1"));
  EXPECT_EQ(rig.WallFault(*rot), "");
  EXPECT_EQ(shared->Device, wallWorker);
  EXPECT_FALSE(rig.Logged("disconnect " + rig.W(wallWorker)));
  rig.now = t0 + 31;
  rot->Step();
  EXPECT_EQ(rig.groups.at(rot->CurrentGroup()).name, "C");
  EXPECT_EQ(rig.WallFault(*rot), "");
}

// The thread's loop run on the test clock: each pass is followed by the wait
// the rotation asks for. What happened is logged with the second it happened
// at; the number of passes is returned.
int RunOnTestClock(RotationRig& rig, TZRDisplayVideo& rot, int64_t untilSecond,
                   std::vector<std::pair<int64_t, std::string>>& events) {
  int64_t clockMs = rig.now * 1000 + rig.msIntoSecond;
  int passes = 0;
  while (clockMs / 1000 < untilSecond && passes < 10000) {
    rig.now = clockMs / 1000;
    rig.msIntoSecond = clockMs % 1000;
    ++passes;
    const bool waits = rot.Step();
    for (auto& line : rig.Take()) events.emplace_back(rig.now, std::move(line));
    if (!waits) continue;
    const int64_t ms = rot.IdleWaitMs();
    if (ms == TZRDisplayVideo::kUntilWoken) break;
    clockMs += ms;
  }
  return passes;
}

int64_t FirstAt(const std::vector<std::pair<int64_t, std::string>>& events, const std::string& line) {
  for (const auto& [at, l] : events)
    if (l == line) return at;
  return -1;
}

TEST(GroupRotation, TheThreadWakesOnlyWhenAPreConnectionOrSwitchIsDue) {
  for (int64_t phase : {0, 250, 999}) {
    SCOPED_TRACE(phase);
    RotationRig rig;
    rig.Group("A", 1);
    rig.Group("B", 1);
    rig.Group("C", 1);
    rig.msIntoSecond = phase;
    auto rot = rig.Started();
    rig.Take();
    const int64_t t0 = rig.now;
    std::vector<std::pair<int64_t, std::string>> events;
    const int passes = RunOnTestClock(rig, *rot, t0 + 70, events);
    // The same seconds as a pass every few milliseconds would find.
    EXPECT_EQ(FirstAt(events, "connect p2.0"), t0 + 16);
    EXPECT_EQ(FirstAt(events, "open p2.0 1"), t0 + 31);
    EXPECT_EQ(FirstAt(events, "assign p1.0=C0@0"), t0 + 47);
    EXPECT_EQ(FirstAt(events, "open p1.0 1"), t0 + 62);
    // One pass per pre-connection and per switch, and the one at the end.
    EXPECT_LE(passes, 6);
  }
}

TEST(GroupRotation, APageTurnedMeanwhileMovesTheThreadsDeadlines) {
  RotationRig rig;
  rig.Group("A", 1);
  rig.Group("B", 1);
  rig.Group("C", 1);
  rig.msIntoSecond = 400;
  auto rot = rig.Started();
  rig.Take();
  const int64_t t0 = rig.now;
  std::vector<std::pair<int64_t, std::string>> events;
  // The page is turned at 20 while the thread waits for the switch due at
  // 31; the woken thread goes on from there.
  RunOnTestClock(rig, *rot, t0 + 20, events);
  rig.now = t0 + 20;
  rot->SetNextPrev(false, true);
  EXPECT_EQ(rig.groups.at(rot->CurrentGroup()).name, "B");
  rig.Take();
  RunOnTestClock(rig, *rot, t0 + 60, events);
  // Not at 31: C is pre-connected 16 s after the page and shown 31 s after.
  EXPECT_EQ(FirstAt(events, "status C 0"), t0 + 51);
  EXPECT_EQ(FirstAt(events, "assign p1.0=C0@0"), t0 + 36);
}

TEST(GroupRotation, TheThreadWaitsForAWakeUpOrPollsWhereNoneComes) {
  RotationRig rig;
  rig.Group("A", 1);
  auto rot = rig.Make();
  EXPECT_TRUE(rot->Step());
  EXPECT_EQ(rot->IdleWaitMs(), TZRDisplayVideo::kUntilWoken);  // not started
  rot->StartLoop();
  rot->Step();
  // One group: a second group could only come through the list.
  EXPECT_TRUE(rot->Step());
  EXPECT_EQ(rot->IdleWaitMs(), 1000);
  rig.Group("B", 1);
  rot->PauseLoop();
  EXPECT_TRUE(rot->Step());
  EXPECT_EQ(rot->IdleWaitMs(), TZRDisplayVideo::kUntilWoken);
  rot->ResumeLoop();
  rig.msIntoSecond = 300;
  EXPECT_TRUE(rot->Step());
  EXPECT_EQ(rot->IdleWaitMs(), 15700);  // to the pre-connection at +16 s
  // A millisecond clock that disagrees with the seconds: short polls.
  rig.msIntoSecond = -5000;
  EXPECT_EQ(rot->IdleWaitMs(), 10);
  rig.msIntoSecond = 20000;
  EXPECT_EQ(rot->IdleWaitMs(), 10);
}

// Waits on the real clock, with a safety limit, for the thread to get somewhere.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents();
    std::this_thread::yield();
  }
  return true;
}

TEST(GroupRotation, StartPauseStopAndEndReachTheWaitingThreadAtOnce) {
  RotationRig rig;
  // Deadlines far away: only a wake-up moves the thread before them.
  rig.Group("A", 1, 100);
  rig.Group("B", 1, 100);
  auto started = std::chrono::steady_clock::now();
  {
    TZRDisplayVideo rot(rig.Hooks(), rig.pool1, rig.pool2, true);
    rot.StartLoop();
    // The play button's update is raised once the show has begun.
    ASSERT_TRUE(Eventually([&] { return rig.Logged("status A 0"); }));
    rot.PauseLoop();
    rig.now += 101;  // the switch is overdue; a resume makes it at once
    rot.ResumeLoop();
    ASSERT_TRUE(Eventually([&] { return rig.groups.at(rot.CurrentGroup()).name == "B"; }));
    rot.StopLoop();
    ASSERT_TRUE(Eventually([&] { return rot.Status() == 1; }));
    rot.StartLoop();
    ASSERT_TRUE(Eventually([&] { return rot.Status() == 0; }));
    started = std::chrono::steady_clock::now();
  }
  // The thread waited for a deadline 86 s away when the rotation ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(GroupRotation, TheThreadShowsTheGroupAndEndingReleasesItsWorkers) {
  RotationRig rig;
  rig.Group("A", 2);
  {
    TRotationHooks h = rig.Hooks();
    h.Sleep = [](int) { std::this_thread::yield(); };
    TZRDisplayVideo rot(std::move(h), rig.pool1, rig.pool2, true);
    rot.StartLoop();
    ASSERT_TRUE(Eventually([&] { return rot.Status() == 0; }));
  }
  const auto got = rig.Take();
  EXPECT_TRUE(RotationRig::Has(got, "open p1.1 1"));
  EXPECT_TRUE(RotationRig::Has(got, "disconnect p1.0"));
  EXPECT_TRUE(RotationRig::Has(got, "disconnect p1.1"));
  EXPECT_EQ(got.back(), "status A 1");
}

}  // namespace
}  // namespace tessel
