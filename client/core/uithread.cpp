#include "uithread.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "tracelog.h"

namespace tessel {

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

// Shared between a waiting caller and the queued call. The call holds the
// only Releaser; whether it ran or was dropped unrun, destroying it releases
// the caller.
struct CallState {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    bool ran = false;
};

struct Releaser {
    std::shared_ptr<CallState> state;
    ~Releaser() {
        {
            std::lock_guard g(state->m);
            state->released = true;
        }
        state->cv.notify_all();
    }
};

}  // namespace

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
    {
        auto releaser = std::make_shared<Releaser>();
        releaser->state = state;
        QMetaObject::invokeMethod(
            app,
            [releaser, &fn] {
                RunGuarded(fn);
                std::lock_guard g(releaser->state->m);
                releaser->state->ran = true;
            },
            Qt::QueuedConnection);
    }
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
    QMetaObject::invokeMethod(app, [fn = std::move(fn)] { RunGuarded(fn); }, Qt::QueuedConnection);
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
