// livewatch.h - whether the camera a tile shows is live.
//
// A tile's decoder presents each decoded picture to the tile's window, which
// counts them. A camera that stops sending (device silent, connection
// dropped, process gone) would otherwise leave its last picture in the tile
// as if it were live. The watch notices, on the process clock, when a shown
// camera has presented no picture for kNoPictureMs, and then drops the held
// picture and puts a tip on the tile; the next picture takes the tip away.
// The worker's connecting and disconnect events put the tip up at once.
//
// The watch only shows what happens: reconnecting stays the worker's own
// business (it goes on trying a device it reported offline), or the
// operator's (the tip's retry button, like the device tree's reconnect).
//
// While a camera is shown, connected and without a picture, OnReconnecting
// is told so (again on every check, since a connect event redraws the row),
// and told once more when pictures come back or the camera leaves the tile.
//
// A wall camera lent to the pop-up window plays in the window's tile (added
// as the borrowing tile); its wall tile keeps it without pictures meanwhile
// and says nothing about it, nor does its row, until the loan ends and the
// wait starts again there.
//
// UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QTimer;
class TVideoCtrl;
class TZRCamera;
class TZRDecoderDisplay;

namespace tessel {

class TLiveWatch : public QObject {
 public:
  // How long a shown camera may present no picture before its tile says so.
  static constexpr int64_t kNoPictureMs = 5000;
  // How often the tiles are checked.
  static constexpr int kCheckMs = 500;

  explicit TLiveWatch(QObject* parent = nullptr);
  ~TLiveWatch() override;

  // A tile and its decoder and display; both outlive the watch. borrows:
  // the pop-up window's tile, which shows the camera lent to the window.
  void AddTile(TVideoCtrl* video, TZRDecoderDisplay* dd, bool borrows = false);

  // The camera lent to the pop-up window now; nullptr when none.
  void Lend(TZRCamera* camera);

  // Checks every tile on the current clock (the timer calls it).
  void Check();

  // Forgets every tile and stops checking. The main window's take-down calls
  // it first: it releases the tiles and displays while nested event loops
  // (ending workers and requests) still run the watch's timer and events.
  void Clear();

  // The worker of cam is about to connect (again).
  void Connecting(TZRCamera* cam);
  // The worker of cam reported its device offline or met a wrong password;
  // reason is the tip.
  void Disconnected(TZRCamera* cam, const QString& reason);

  // Whether tile index (in AddTile order) says its camera is not live.
  bool NoLive(int index) const;

  std::function<void(TZRCamera* cam, bool reconnecting)> OnReconnecting;

 private:
  struct TTile {
    TVideoCtrl* video = nullptr;
    TZRDecoderDisplay* dd = nullptr;
    TZRCamera* camera = nullptr;  // the camera the state below belongs to
    uint64_t presented = 0;       // pictures presented when last seen
    int64_t sinceMs = 0;          // when the last new picture was seen
    bool noLive = false;          // the tile carries the no-live tip
    bool reconnecting = false;    // OnReconnecting was told true
    bool borrows = false;         // the pop-up window's tile
  };

  void Restart(TTile& t, TZRCamera* camera, int64_t now);
  void ShowTip(TTile& t, const QString& text, bool retry);
  void Recover(TTile& t);
  void TellReconnecting(TTile& t, bool on);
  // The tile keeps a camera that plays in the pop-up window's tile.
  bool KeepsLent(const TTile& t, const TZRCamera* cam) const { return cam && cam == FLent && !t.borrows; }
  // Nothing said about the tile's camera, and its wait starts now.
  void Quiet(TTile& t, int64_t now);

  std::vector<TTile> FTiles;
  TZRCamera* FLent = nullptr;
  QTimer* FTimer;
};

}  // namespace tessel
