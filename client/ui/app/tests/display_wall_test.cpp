// What the wall's tiles show, through the program as BuildProgram puts it
// together against the device simulator, as the operator sees it (the pixels
// of each tile): with "四画面高清播放" ticked, the 4-tile layout plays the
// cameras of its tiles on their main streams and every other layout on their
// sub streams; a tile whose stream was closed shows its idle picture, never
// the last picture of that stream.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QImage>
#include <QToolButton>

#include <set>
#include <utility>

#include "program_fixture.h"

namespace tessel::testing {
namespace {

// Main streams larger than the sub streams, so that a tile's pictures tell
// which of them it plays.
constexpr int kSubWidth = 320;
constexpr int kMainWidth = 640;

// The idle picture: a colour neither the simulator's picture nor the
// program's own background holds.
const QColor kIdle(0, 0, 128);

class DisplayWall : public ProgramTest {
 protected:
  std::string SimulatorDevices() const override {
    json config = json::parse(SimulatorConfig());
    for (json& device : config["devices"]) device["main"] = {{"width", kMainWidth}, {"height", 360}, {"fps", 10}};
    return config.dump();
  }

  // The program folder's idle picture for the tiles, then the sign-in.
  void SignInWithIdlePicture() {
    QImage idle(64, 36, QImage::Format_RGB32);
    idle.fill(kIdle);
    ASSERT_TRUE(idle.save(QString::fromStdString((folder.path() / "logo_bg.bmp").string()), "BMP"));
    SignIn(true);
    ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  }

  // The colour a tile shows at a point given as a share of its size; points
  // in the upper quarter of the picture, left and right of the middle, clear
  // of the tile's tip, retry button and loading animation.
  QColor TileColour(int tile, double x, double y) {
    TVideoCtrl* video = window->Video(tile);
    const QImage shown = video->grab().toImage();
    return shown.pixelColor(static_cast<int>(x * shown.width()), static_cast<int>(y * shown.height()));
  }
  static bool Near(const QColor& got, const QColor& want) {
    return std::abs(got.red() - want.red()) < 48 && std::abs(got.green() - want.green()) < 48 &&
           std::abs(got.blue() - want.blue()) < 48;
  }
  // The simulator's picture: its first bar white, its sixth red.
  bool ShowsVideo(int tile) {
    return Near(TileColour(tile, 1.0 / 16, 0.25), Qt::white) && Near(TileColour(tile, 11.0 / 16, 0.25), Qt::red);
  }
  bool ShowsIdle(int tile) {
    return Near(TileColour(tile, 1.0 / 16, 0.25), kIdle) && Near(TileColour(tile, 11.0 / 16, 0.25), kIdle);
  }
  // The tile shows the camera's live pictures at that width: the camera's
  // worker streams into it, new pictures keep coming, and they show.
  bool PlaysAt(int tile, TZRCamera* cam, int width) {
    return TileStreams(tile, cam) &&
           WaitFor([&] { return window->FDD(tile)->VideoWidth() == width && ShowsVideo(tile); }) &&
           TilePlays(tile, cam);
  }
  // The streams the device sends, as channel and stream (0 main, 1 sub).
  std::set<std::pair<int, int>> OpenStreams(const std::string& id) {
    const json stats = sim->stats(id);
    std::set<std::pair<int, int>> open;
    for (const json& s : stats["open_streams"]) open.insert({s[0].get<int>(), s[1].get<int>()});
    return open;
  }
  using Streams = std::set<std::pair<int, int>>;

  void PressLayout(int tilesPerSide) {
    QToolButton* button = Panel().btnScreen[tilesPerSide];
    ASSERT_TRUE(button->isVisible() && button->isEnabled());
    button->click();
    ASSERT_EQ(window->Mode(), tilesPerSide);
  }
};

TEST_F(DisplayWall, TheFullHdWallPlaysMainStreamsAndAClosedStreamLeavesNoPicture) {
  SignInWithIdlePicture();
  QAction* fullHD = Panel().miOptions[static_cast<int>(OptionItem::FullHD)];
  fullHD->trigger();
  ASSERT_TRUE(fullHD->isChecked());
  PressLayout(3);
  const std::vector<TZRCamera*> cams = {Cam("EXCL01"), Cam("CAM02"), Cam("NVR03", 1), Cam("NVR03", 2),
                                        Cam(IPCameraID())};
  for (TZRCamera* cam : cams) cam->OnVideoPlayClick();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PlaysAt(i, cams[i], kSubWidth)) << cams[i]->Caption;
  for (int i = 5; i < 9; ++i) EXPECT_TRUE(ShowsIdle(i)) << i;

  // Yard falls silent as the wall goes to 4 tiles: its tile shows no picture
  // of the stream that was closed, and its main stream brings none yet. (At
  // once: not only once the tile says, seconds later, that no live video
  // comes.)
  std::string error;
  ASSERT_TRUE(sim->setFault("CAM02", "silent", "on", error)) << error;
  PressLayout(2);
  EXPECT_TRUE(WaitFor([&] { return ShowsIdle(1) && !window->Video(1)->ShowTips(); }));
  EXPECT_EQ(window->FDD(1)->Camera(), cams[1]);
  // The other three play their main streams.
  for (int i : {0, 2, 3}) EXPECT_TRUE(PlaysAt(i, cams[i], kMainWidth)) << cams[i]->Caption;
  EXPECT_EQ(OpenStreams("NVR03"), (Streams{{0, 0}, {1, 0}}));
  // Yard's pictures come back, from its main stream.
  sim->clearFaults("CAM02");
  EXPECT_TRUE(PlaysAt(1, cams[1], kMainWidth));
  EXPECT_EQ(OpenStreams("CAM02"), (Streams{{0, 0}}));
  // Lobby left the wall with the 4-tile layout.
  EXPECT_EQ(window->FDD(4)->Camera(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return OpenStreams("IPCAM4").empty(); }));

  // Back to 9 tiles: the four play their sub streams again, and Lobby's
  // tile shows no picture of the stream it had.
  PressLayout(3);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(PlaysAt(i, cams[i], kSubWidth)) << cams[i]->Caption;
  EXPECT_TRUE(ShowsIdle(4));
  EXPECT_EQ(OpenStreams("NVR03"), (Streams{{0, 1}, {1, 1}}));
}

}  // namespace
}  // namespace tessel::testing
