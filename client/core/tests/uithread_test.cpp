/*
 * Checks how work and window messages pass from worker threads to the UI thread. The test body
 * itself runs on the UI thread, so queued work moves only while it turns an event loop.
 * RunOnWorker does that for the blocking calls, and processEvents does it for the posted ones.
 * Blocking on a join without a running loop is fine for posts but would hang a worker waiting in
 * RunOnUiThread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "tracelog.h"
#include "uithread.h"

namespace tessel {
namespace {

// Runs body on a worker thread while the UI thread turns its event loop.
void RunOnWorker(const std::function<void()>& body) {
  QEventLoop loop;
  std::thread worker([&] {
    body();
    PostToUiThread([&loop] { loop.quit(); });
  });
  // The quit is posted, not called directly, so it runs inside exec even if the worker finishes
  // first. A quit before exec would be lost.
  loop.exec();
  worker.join();
}

TEST(RunOnUiThread, FromAWorkerRunsOnTheUiThreadAndWaitsForTheHandler) {
  QThread* ui = QThread::currentThread();
  // Both threads append without a lock, as the worker waits until the handler is done.
  std::vector<std::string> order;
  RunOnWorker([&] {
    QThread* ranOn = nullptr;
    bool ok = RunOnUiThread([&] {
      ranOn = QThread::currentThread();
      order.push_back("handler");
    });
    order.push_back("caller resumed");
    EXPECT_TRUE(ok);
    EXPECT_EQ(ranOn, ui);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "caller resumed"}));
}

TEST(RunOnUiThread, OnTheUiThreadRunsAtOnceAlsoNested) {
  int depth = 0;
  bool ok = RunOnUiThread([&] {
    ++depth;
    RunOnUiThread([&] { ++depth; });
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(depth, 2);
  EXPECT_TRUE(IsUiThread());
}

TEST(RunOnUiThread, AnExceptionIsTracedAndTheCallerReleased) {
  TraceCapture cap;
  // Getting past this line already shows the caller was released, since otherwise the loop would
  // never be told to quit.
  RunOnWorker([] { RunOnUiThread([] { throw std::runtime_error("boom"); }); });
  EXPECT_TRUE(cap.Contains("boom"));
}

TEST(RunOnUiThread, ManyWorkersAtOnce) {
  int calls = 0;  // touched on the UI thread only
  RunOnWorker([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        for (int k = 0; k < 50; ++k) RunOnUiThread([&] { ++calls; });
      });
    // Joined on the outer worker, which leaves the UI thread free to serve the 8 times 50 calls.
    for (auto& t : ts) t.join();
  });
  EXPECT_EQ(calls, 400);
}

class Window : public QObject {
 public:
  struct Msg {
    int msg;
    qintptr w, l;
    bool onUi;
  };
  std::vector<Msg> got;
  bool event(QEvent* e) override {
    if (e->type() == WindowMessageEvent::EventType()) {
      auto* m = static_cast<WindowMessageEvent*>(e);
      // The thread is noted at delivery, so the test can tell that it differs from the posting
      // one.
      got.push_back({m->Msg(), m->WParam(), m->LParam(), IsUiThread()});
      return true;
    }
    return QObject::event(e);
  }
};

TEST(PostWindowMessage, ArrivesInOrderOnTheWindowThread) {
  Window w;
  std::thread worker([&] {
    for (int n = 100; n <= 107; ++n) PostWindowMessage(&w, kWmUser + n, n * 10, -n);
  });
  // The join runs no event loop, so all eight messages are still queued afterwards.
  worker.join();
  EXPECT_TRUE(w.got.empty());  // delivered by the window's event loop only
  QCoreApplication::processEvents();
  ASSERT_EQ(w.got.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(w.got[i].msg, kWmUser + 100 + i);
    EXPECT_EQ(w.got[i].w, (100 + i) * 10);
    EXPECT_EQ(w.got[i].l, -(100 + i));
    EXPECT_TRUE(w.got[i].onUi);
  }
}

TEST(PostToUiThread, ReturnsAtOnceAndRunsLater) {
  bool ran = false;
  PostToUiThread([&] { ran = true; });
  EXPECT_FALSE(ran);
  // Runs the posted function while the local it refers to is still alive.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessel
