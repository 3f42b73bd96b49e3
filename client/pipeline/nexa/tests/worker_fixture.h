// The rig of the worker tests: a drive clock, the scripted SDK and a log of
// the workers' events.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nexahost.h"
#include "p2pconnect.h"
#include "scripted_sdk.h"
#include "tracelog.h"
#include "unitnexa.h"

struct EventLog {
  struct Entry {
    std::string name;
    int64_t atMs;
    TNexaCamera* who;
  };
  void Add(const std::string& name, TNexaCamera* who) {
    std::lock_guard g(m);
    entries.push_back({name, tessel::NowMs(), who});
  }
  std::vector<Entry> All() {
    std::lock_guard g(m);
    return entries;
  }
  std::vector<std::string> Names(TNexaCamera* who = nullptr) {
    std::vector<std::string> out;
    for (const auto& e : All())
      if (!who || e.who == who) out.push_back(e.name);
    return out;
  }
  int Count(const std::string& name, TNexaCamera* who = nullptr) {
    int n = 0;
    for (const auto& e : All())
      if (e.name == name && (!who || e.who == who)) ++n;
    return n;
  }
  std::mutex m;
  std::vector<Entry> entries;
};

class WorkerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectDelay.store(0);
    // NEXA_TEST_TRACE=1 shows the trace lines.
    tessel::TraceSink sink;
    if (std::getenv("NEXA_TEST_TRACE"))
      sink = [](const std::string& m, int) { std::fprintf(stderr, "%s\n", m.c_str()); };
    previousSink = tessel::SetTraceSink(sink);
    // Devices answer set-ups at once unless a test says otherwise.
    sdk.setupReply = [](const std::string&) { return std::optional<std::string>("{\"Result\":0}"); };
  }
  void TearDown() override {
    workers.clear();
    NexaHost() = TNexaHost{};
    tessel::SetTraceSink(previousSink);
  }
  tessel::TraceSink previousSink;

  // A worker of a device new to this process (connectors live for the run).
  TNexaCamera* Make(const std::string& id, int channel = 0, const std::string& password = "pw") {
    auto w = std::make_unique<TNexaCamera>();
    TNexaCamera* p = w.get();
    w->SetID(id);
    w->SetChannel(channel);
    w->SetPassword(password);
    w->SetOSDString("cam-" + id);
    auto note = [this](const char* name) { return [this, name](TNexaCamera* s) { log.Add(name, s); }; };
    w->OnConnect = note("Connect");
    w->OnDisconnect = note("Disconnect");
    w->OnOpenStream = note("OpenStream");
    w->OnCloseStream = note("CloseStream");
    w->OnConnecting = note("Connecting");
    w->OnHibernate = note("Hibernate");
    w->OnServerLimited = note("ServerLimited");
    w->OnPlaybackComplete = note("PlaybackComplete");
    w->OnGetRecordCallback = [this](TNexaCamera* s, const std::vector<TRecordEntry>& st,
                                    const std::vector<TRecordEntry>& et, int error) {
      records = st;
      recordEnds = et;
      recordError = error;
      log.Add("RecordList", s);
    };
    w->OnSetFacefeature = [this](TNexaCamera* s, int error) {
      faceFeatureResult = error;
      log.Add("FaceFeature", s);
    };
    w->OnFaceCount = [this](TNexaCamera* s, const std::vector<int>& c) {
      faceCounts = c;
      log.Add("FaceCount", s);
    };
    w->OnPlaybackProgress = [this](TNexaCamera* s, int64_t, int64_t) { log.Add("Progress", s); };
    workers.push_back(std::move(w));
    return p;
  }

  static std::string NewId(const std::string& stem) {
    static int n = 0;
    return stem + "-" + std::to_string(++n);
  }

  // Ends the workers and forgets their events (a new worker may reuse an
  // old one's address).
  void Reset() {
    workers.clear();
    std::lock_guard g(log.m);
    log.entries.clear();
  }

  // Advances the clock in steps, each once every worker thread sleeps,
  // until pred holds (true) or limitMs of clock time passed (false).
  // `others` counts further threads that sleep on the clock (a test's
  // stand-in for the UI thread waiting for a set-up answer).
  bool Run(const std::function<bool()>& pred, int64_t limitMs, int64_t stepMs = 10, size_t others = 0) {
    const int64_t start = clock.NowMs();
    for (;;) {
      clock.WaitBlocked(workers.size() + others);
      if (pred()) return true;
      if (clock.NowMs() - start >= limitMs) return false;
      clock.Advance(stepMs);
    }
  }
  // Lets clock time pass in steps.
  void Pass(int64_t ms, int64_t stepMs = 10) {
    Run([] { return false; }, ms, stepMs);
  }

  DriveClock clock;
  tessel::ScopedClock scoped{clock};
  scripted::Sdk sdk;
  EventLog log;
  std::vector<TRecordEntry> records, recordEnds;
  int recordError = -1;
  int faceFeatureResult = -1;
  std::vector<int> faceCounts{-1};
  std::vector<std::unique_ptr<TNexaCamera>> workers;
};
