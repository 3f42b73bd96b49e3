// uithread.h - handing work from any thread to the UI thread.
//
// The UI thread is the thread of the Qt application object.
//
//   RunOnUiThread(fn)   raises fn on the UI thread and waits until it has
//                       returned (a synchronised call). On the UI thread itself
//                       fn runs at once, so it never deadlocks there. Without
//                       an application object fn runs on the calling thread.
//                       If the UI thread drops the call without running it
//                       (the application is going away), the caller is
//                       released and the result is false.
//   PostToUiThread(fn)  queues fn for the UI thread and returns at once.
//   PostWindowMessage   posts a numbered message with two parameters to a
//                       window (any QObject); the window receives it as a
//                       WindowMessageEvent in its event() handler. The main
//                       window's messages are kWmUser + 100 ... kWmUser + 107.
//
// Exceptions thrown by fn are caught and traced at level 1; they never cross
// to the caller's thread.
#pragma once

#include <QEvent>
#include <QObject>
#include <functional>
#include <mutex>

namespace tessel {

bool RunOnUiThread(const std::function<void()>& fn);
void PostToUiThread(std::function<void()> fn);
bool IsUiThread();

// The base of user window message numbers.
inline constexpr int kWmUser = 0x0400;

// An event made on one thread and read on another after Qt's event queue
// carried it over. The queue's own lock is invisible to the thread sanitizer,
// so Publish() at the end of construction and Acquire() before reading repeat
// the hand-over with a lock it sees.
class HandedOverEvent : public QEvent {
protected:
    explicit HandedOverEvent(QEvent::Type type) : QEvent(type) {}
    void Publish() { std::lock_guard g(handOver_); }
    void Acquire() const { std::lock_guard g(handOver_); }

private:
    mutable std::mutex handOver_;
};

class WindowMessageEvent : public HandedOverEvent {
public:
    WindowMessageEvent(int msg, qintptr wParam, qintptr lParam)
        : HandedOverEvent(EventType()), msg_(msg), wParam_(wParam), lParam_(lParam) {
        Publish();
    }
    static QEvent::Type EventType();
    int Msg() const { return Acquire(), msg_; }
    qintptr WParam() const { return Acquire(), wParam_; }
    qintptr LParam() const { return Acquire(), lParam_; }

private:
    int msg_;
    qintptr wParam_;
    qintptr lParam_;
};

// Thread-safe; the message is delivered on the window's thread after the
// messages posted before it. The window must outlive the posting.
void PostWindowMessage(QObject* window, int msg, qintptr wParam = 0, qintptr lParam = 0);

}  // namespace tessel
