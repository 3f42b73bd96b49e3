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
#include <cstddef>
#include <functional>

namespace tessel {

bool RunOnUiThread(const std::function<void()>& fn);
void PostToUiThread(std::function<void()> fn);
bool IsUiThread();

// The calls queued by RunOnUiThread and PostToUiThread that the UI thread has
// neither run nor dropped yet: what a test waits on to know that a hand-over
// from another thread is on its way, or that every one has been handled.
std::size_t PendingUiCalls();

// The base of user window message numbers.
inline constexpr int kWmUser = 0x0400;

// An event made on one thread and read on another after Qt's event queue
// carried it over. The queue's own lock orders the two, but Qt is not built
// for the thread sanitizer, so that build would see the receiver's reads as
// racing with the sender's writes. Publish() at the end of construction and
// Acquire() before reading the event's own fields (and at the top of the most
// derived destructor) repeat the hand-over where the sanitizer sees it; in
// other builds both are empty. Receivers look at type() before they know the
// event's class: type() is written by QEvent's constructor inside Qt, so the
// only write the sanitizer could charge to it is the allocation, which
// operator new keeps out of its records.
class HandedOverEvent : public QEvent {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

 protected:
  explicit HandedOverEvent(QEvent::Type type) : QEvent(type) {}
  void Publish() { ReleaseTo(this); }
  void Acquire() const { AcquireFrom(this); }

 private:
  static void ReleaseTo(const void* p);
  static void AcquireFrom(const void* p);
};

class WindowMessageEvent : public HandedOverEvent {
 public:
  WindowMessageEvent(int msg, qintptr wParam, qintptr lParam)
      : HandedOverEvent(EventType()), msg_(msg), wParam_(wParam), lParam_(lParam) {
    Publish();
  }
  ~WindowMessageEvent() override { Acquire(); }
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
