#include "uithread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "tracelog.h"

#if defined(__SANITIZE_THREAD__)
#define TESSEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSEL_TSAN 1
#endif
#endif

#ifdef TESSEL_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace tessel {

#ifdef TESSEL_TSAN
void* HandedOverEvent::operator new(std::size_t size) {
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  void* p = ::operator new(size);
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  return p;
}
void HandedOverEvent::ReleaseTo(const void* p) { __tsan_release(const_cast<void*>(p)); }
void HandedOverEvent::AcquireFrom(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
void* HandedOverEvent::operator new(std::size_t size) { return ::operator new(size); }
void HandedOverEvent::ReleaseTo(const void*) {}
void HandedOverEvent::AcquireFrom(const void*) {}
#endif
void HandedOverEvent::operator delete(void* p) noexcept { ::operator delete(p); }

namespace {

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    TraceLog(std::string("Exception in UI call: ") + e.what(), 1);
  } catch (...) {
    TraceLog("Exception in UI call: unknown", 1);
  }
}

std::atomic<std::size_t> g_pendingCalls{0};

// Shared between a waiting caller and its queued call.
struct CallState {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool ran = false;
};

// A call queued for the UI thread. Qt deletes the event on the UI thread
// after delivering it, or unrun when it drops it; either way the destructor
// releases a waiting caller, and the posting thread never touches the event
// again once it is posted.
class CallEvent : public HandedOverEvent {
 public:
  CallEvent(std::function<void()> fn, std::shared_ptr<CallState> state)
      : HandedOverEvent(Type()), fn_(std::move(fn)), state_(std::move(state)) {
    g_pendingCalls.fetch_add(1);
    Publish();
  }
  ~CallEvent() override {
    Acquire();
    g_pendingCalls.fetch_sub(1);
    if (!state_) return;
    {
      std::lock_guard g(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  void Run() {
    Acquire();
    RunGuarded(fn_);
    if (state_) {
      std::lock_guard g(state_->m);
      state_->ran = true;
    }
  }
  static QEvent::Type Type() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

 private:
  std::function<void()> fn_;
  std::shared_ptr<CallState> state_;
};

// Receives the queued calls on the UI thread.
class Dispatcher : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != CallEvent::Type()) return QObject::event(e);
    static_cast<CallEvent*>(e)->Run();
    return true;
  }
};

// The dispatcher of the current application object, made on first use and
// handed to the application's thread.
QObject* UiDispatcher(QCoreApplication* app) {
  static std::mutex m;
  static QCoreApplication* owner = nullptr;
  static Dispatcher* dispatcher = nullptr;
  std::lock_guard g(m);
  if (owner != app) {
    dispatcher = new Dispatcher;  // one per application object; lives as long as the process
    dispatcher->moveToThread(app->thread());
    owner = app;
  }
  return dispatcher;
}

}  // namespace

std::size_t PendingUiCalls() { return g_pendingCalls.load(); }

bool IsUiThread() {
  auto* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

bool RunOnUiThread(const std::function<void()>& fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    RunGuarded(fn);
    return true;
  }
  auto state = std::make_shared<CallState>();
  QCoreApplication::postEvent(UiDispatcher(app), new CallEvent(fn, state));
  std::unique_lock lk(state->m);
  state->cv.wait(lk, [&] { return state->released; });
  return state->ran;
}

void PostToUiThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) {
    RunGuarded(fn);
    return;
  }
  QCoreApplication::postEvent(UiDispatcher(app), new CallEvent(std::move(fn), nullptr));
}

QEvent::Type WindowMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void PostWindowMessage(QObject* window, int msg, qintptr wParam, qintptr lParam) {
  if (window == nullptr) return;
  QCoreApplication::postEvent(window, new WindowMessageEvent(msg, wParam, lParam));
}

}  // namespace tessel
