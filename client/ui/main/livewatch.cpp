/*
 * Compares each tile's count of presented pictures with the count it remembered, and turns a
 * stalled count into a tip on the tile and a callback for the camera's row. The timer's Check and
 * the worker events Connecting and Disconnected work on the same tile records, and bring a record
 * up to date through Restart when its display has switched to another camera. A tip of a type
 * other than sbNoLive is neither replaced nor removed here.
 */
#include "livewatch.h"

#include <QTimer>

#include "clock.h"
#include "languagefile.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zrcamera.h"

namespace tessel {

namespace {

// The tile carries the watch's own tip (not a sleep or time-limit tip).
bool OwnTip(const TVideoCtrl* video) { return video->ShowTips() && video->ShowTipsType() == sbNoLive; }

}  // namespace

TLiveWatch::TLiveWatch(QObject* parent) : QObject(parent), FTimer(new QTimer(this)) {
  FTimer->setInterval(kCheckMs);
  QObject::connect(FTimer, &QTimer::timeout, this, [this] { Check(); });
  FTimer->start();
}

TLiveWatch::~TLiveWatch() = default;

void TLiveWatch::AddTile(TVideoCtrl* video, TZRDecoderDisplay* dd, bool borrows) {
  if (!video || !dd) return;
  TTile t;
  t.video = video;
  t.dd = dd;
  t.borrows = borrows;
  // The record has no camera yet, so Restart makes no callback; it takes the current count as the
  // baseline, so earlier pictures do not pass for new ones.
  Restart(t, dd->Camera(), NowMs());
  FTiles.push_back(t);
}

bool TLiveWatch::NoLive(int index) const {
  return index >= 0 && index < static_cast<int>(FTiles.size()) && OwnTip(FTiles[index].video);
}

void TLiveWatch::Restart(TTile& t, TZRCamera* camera, int64_t now) {
  if (OwnTip(t.video)) t.video->SetShowTips(false);
  // Must run before t.camera is replaced, since the callback has to name the camera that is
  // leaving.
  TellReconnecting(t, false);
  t.camera = camera;
  t.presented = t.video->Handle()->PresentCount();
  t.sinceMs = now;
}

void TLiveWatch::ShowTip(TTile& t, const QString& text, bool retry) { t.video->ShowNoLive(t.camera, text, retry); }

void TLiveWatch::Recover(TTile& t) {
  if (OwnTip(t.video)) t.video->SetShowTips(false);
  TellReconnecting(t, false);
}

void TLiveWatch::TellReconnecting(TTile& t, bool on) {
  // True is passed on at each call, false only after a true: two checks with the tip up and then a
  // picture give true, true, false.
  if (!t.camera || (!on && !t.reconnecting)) return;
  t.reconnecting = on;
  if (OnReconnecting) OnReconnecting(t.camera, on);
}

void TLiveWatch::Quiet(TTile& t, int64_t now) {
  Recover(t);
  t.presented = t.video->Handle()->PresentCount();
  t.sinceMs = now;
}

void TLiveWatch::Lend(TZRCamera* camera) {
  // The tiles of the camera lent before and of the one lent now start
  // waiting afresh.
  const int64_t now = NowMs();
  // FLent still holds the previous loan here, so one pass reaches both cameras' tiles. The null
  // test keeps empty tiles from matching a null FLent or camera.
  for (TTile& t : FTiles)
    if (!t.borrows && t.camera && (t.camera == FLent || t.camera == camera)) Quiet(t, now);
  FLent = camera;
}

void TLiveWatch::Clear() {
  FTimer->stop();
  // Events that arrive later loop over an empty list, so they reach no released tile.
  FTiles.clear();
}

void TLiveWatch::Check() {
  const int64_t now = NowMs();
  for (TTile& t : FTiles) {
    TZRCamera* cam = t.dd->Camera();
    if (cam != t.camera) {
      Restart(t, cam, now);
      continue;
    }
    if (!cam) continue;
    if (KeepsLent(t, cam)) {
      Quiet(t, now);
      continue;
    }
    const uint64_t presented = t.video->Handle()->PresentCount();
    if (presented != t.presented) {
      t.presented = presented;
      t.sinceMs = now;
      Recover(t);
      continue;
    }
    if (t.video->ShowLoading()) {
      // The loading animation says so already; the wait starts when it goes.
      t.sinceMs = now;
      continue;
    }
    // With the last picture seen at 10000 ms, the check at 14500 does nothing and the one at 15000
    // puts the tip up.
    if (!t.video->ShowTips() && now - t.sinceMs >= kNoPictureMs)
      ShowTip(t, GetLangConst("NOLIVEVIDEO", QStringLiteral("无实时视频")), false);
    if (OwnTip(t.video)) {
      // A connect event redraws the row as online: say it again.
      TellReconnecting(t, cam->IsConnected);
    } else {
      TellReconnecting(t, false);
    }
  }
}

void TLiveWatch::Connecting(TZRCamera* cam) {
  if (!cam) return;
  for (TTile& t : FTiles) {
    if (t.dd->Camera() != cam || KeepsLent(t, cam)) continue;
    // The event can come before a timer check has noticed the switch; ShowTip and the callback use
    // t.camera, so it must be current.
    if (t.camera != cam) Restart(t, cam, NowMs());
    // A first connect shows the loading animation instead; a sleep or time
    // limit tip stays.
    if (t.video->ShowLoading() || (t.video->ShowTips() && !OwnTip(t.video))) continue;
    ShowTip(t, GetLangConst("RECONNECTING", QStringLiteral("正在重新连接…")), false);
  }
}

void TLiveWatch::Disconnected(TZRCamera* cam, const QString& reason) {
  if (!cam) return;
  for (TTile& t : FTiles) {
    if (t.dd->Camera() != cam || KeepsLent(t, cam)) continue;
    if (t.camera != cam) Restart(t, cam, NowMs());
    // Unlike in Connecting, a tile that is still loading gets the tip too.
    if (t.video->ShowTips() && !OwnTip(t.video)) continue;
    ShowTip(t, reason, true);
    TellReconnecting(t, false);
  }
}

}  // namespace tessel
