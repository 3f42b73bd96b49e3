// A tour's switch as the operator sees the wall, through the program as
// BuildProgram puts it together against the device simulator: every tile of
// the next group plays on from its camera's first picture, with no fall back
// to the idle picture, also when the camera that left a tile closes its
// stream late because its worker was busy with its device.
#include "tours_fixture.h"

namespace tessel::testing {
namespace {

// "Entrances" (Door, Lobby, Hall) gives way to "Recorder" (Hall, Stairs,
// Yard, Lobby): Hall moves from tile 2 to tile 0, where Door was. Door's
// device takes its time to answer a people count asked just before the
// switch, so its worker closes Door's stream only well after Hall plays on
// tile 0.
TEST_F(Tours, EveryTileOfTheNextGroupPlaysOnAcrossTheSwitch) {
  SignInToTours();
  StartTour({"Entrances", "Recorder"});
  ASSERT_TRUE(WaitLive(EntrancesCams()));
  NextRound();
  ASSERT_TRUE(WaitLive(EntrancesCams()));

  TNexaCamera* door = Cam("EXCL01")->Device;
  std::string error;
  ASSERT_TRUE(sim->setFault("EXCL01", "delay_ms", "1500", error)) << error;
  {
    TraceCapture trace;
    door->GetFaceCount();
    // The worker has begun the exchange: nothing else it is asked runs until
    // the device answers.
    ASSERT_TRUE(WaitFor([&] { return trace.Contains("{\"IPCam\":{\"V2\":{\"Stat\":{}}}"); }));
  }
  ASSERT_TRUE(door->IsOpenStream());
  Switch();
  QElapsedTimer sinceSwitch;
  sinceSwitch.start();

  // Each tile, painted as the operator sees it: once it shows its new
  // camera's pictures it keeps showing pictures; the watch goes on until
  // Door's stream is closed and every tile has shown more pictures since.
  const std::vector<TZRCamera*> cams = RecorderCams();
  const size_t n = cams.size();
  std::vector<uint64_t> base(n), started(n, 0), afterClose(n, 0);
  for (size_t i = 0; i < n; ++i) base[i] = Presented(static_cast<int>(i));
  bool doorClosed = false;
  std::string fault;
  const bool watched = WaitFor([&] {
    if (!doorClosed && !door->IsOpenStream() && door->FaceCount().size() == 3) {
      doorClosed = true;
      for (size_t i = 0; i < n; ++i) afterClose[i] = Presented(static_cast<int>(i));
    }
    bool done = doorClosed;
    for (size_t i = 0; i < n; ++i) {
      const int t = static_cast<int>(i);
      TVideoCtrl* tile = window->Video(t);
      tile->grab();
      const uint64_t shown = Presented(t);
      if (started[i] == 0) {
        if (window->FDD(t)->Camera() == cams[i] && window->FDD(t)->OSDString() == cams[i]->Caption && shown > base[i] &&
            tile->HasVideo())
          started[i] = shown;
        done = false;
      } else if (!tile->HasVideo()) {
        fault = "tile " + std::to_string(t) + " (" + cams[i]->Caption + ") fell back to the idle picture " +
                std::to_string(sinceSwitch.elapsed()) + " ms after the switch, Door's stream " +
                (door->IsOpenStream() ? "open" : "closed");
        return true;
      }
      if (!doorClosed || shown < afterClose[i] + 5) done = false;
    }
    return done;
  });
  EXPECT_TRUE(fault.empty()) << fault;
  EXPECT_TRUE(watched) << "door closed: " << doorClosed;
  EXPECT_TRUE(WaitLive(cams));
}

}  // namespace
}  // namespace tessel::testing
