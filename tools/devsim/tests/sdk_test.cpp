// The SDK against the simulator over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "sdk_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace sdktest;
using nlohmann::json;

namespace {

// Two recordings on 1 and 3 May 2024 (UTC noon) on the recorder's channel 2.
const char* kConfig = R"({
  "relay_port": 0, "loop_seconds": 1,
  "devices": [
    {"id": "CAM1", "password": "pw1", "label": "CAM", "title": "Lobby",
     "model": "X5-T-E-4G", "firmware": "3.7.30.0", "magic": "9", "people_counts": [4, 7],
     "main": {"width": 320, "height": 180, "fps": 25}, "sub": {"width": 640, "height": 360, "fps": 25},
     "recordings": {"days": 2, "per_day": 150, "length_s": 60, "types": [1, 4]}},
    {"id": "CAM265", "password": "pw2", "codec": "H265", "two_way_talk": false, "audio": "AAC",
     "main": {"width": 320, "height": 180, "fps": 10}, "sub": {"width": 320, "height": 180, "fps": 10}},
    {"id": "CAM48K", "password": "pw4", "audio": "AAC", "audio_rate": 48000,
     "main": {"width": 320, "height": 180, "fps": 10}, "sub": {"width": 320, "height": 180, "fps": 10}},
    {"id": "NVR1", "type": "recorder", "channels": 4, "password": "pw3", "port": 0, "relay": false,
     "main": {"width": 320, "height": 180, "fps": 25}, "sub": {"width": 320, "height": 180, "fps": 25},
     "recorder_channels": [{"enabled": true, "connected": true}, {"enabled": false, "connected": false}],
     "recordings": {"files": [{"channel": 2, "start": 1714564800, "end": 1714568400, "type": 2},
                              {"channel": 2, "start": 1714737600, "end": 1714741200, "type": 2}]}}
  ]})";

// Wall-clock time rather than a steady clock, because the tests compare it with frame time stamps,
// which are milliseconds since the epoch.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decodes one key frame; the planes of the picture, or empty.
struct Picture {
  int width = 0, height = 0;
  // Rows are packed without the decoder's padding, so the luma of column x in row r is y[r * width
  // + x]. The chroma planes have half the columns and half the rows: a 320x180 picture gives 57600
  // luma bytes and 14400 in each of u and v.
  std::vector<uint8_t> y, u, v;
};
Picture decodeKeyFrame(const std::string& codec, const std::vector<uint8_t>& data) {
  Picture pic;
  // Any codec name other than "H264" is decoded as HEVC, so a new codec in the configuration needs
  // its own case here.
  const AVCodec* dec = avcodec_find_decoder(codec == "H264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  if (avcodec_open2(ctx, dec, nullptr) < 0) return pic;
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> buf(data);
  // FFmpeg's bit readers may read past the end of a packet, so its input must be followed by this
  // many zero bytes. pkt->size leaves them out, as they are not part of the frame.
  buf.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = buf.data();
  pkt->size = static_cast<int>(data.size());
  AVFrame* frame = av_frame_alloc();
  // A decoder may hold a picture back in case later ones must be shown first. If the first receive
  // gives nothing, the null packet announces the end of the stream, and the second receive then
  // returns the held picture.
  bool got = avcodec_send_packet(ctx, pkt) == 0 &&
             (avcodec_receive_frame(ctx, frame) == 0 ||
              (avcodec_send_packet(ctx, nullptr) == 0 && avcodec_receive_frame(ctx, frame) == 0));
  if (got && frame->format == AV_PIX_FMT_YUV420P) {
    pic.width = frame->width;
    pic.height = frame->height;
    // linesize can be larger than the width, so the planes are copied row by row; one block copy
    // would take the padding along and shift each following row.
    for (int y = 0; y < frame->height; ++y)
      pic.y.insert(pic.y.end(), frame->data[0] + y * frame->linesize[0],
                   frame->data[0] + y * frame->linesize[0] + frame->width);
    for (int y = 0; y < frame->height / 2; ++y) {
      pic.u.insert(pic.u.end(), frame->data[1] + y * frame->linesize[1],
                   frame->data[1] + y * frame->linesize[1] + frame->width / 2);
      pic.v.insert(pic.v.end(), frame->data[2] + y * frame->linesize[2],
                   frame->data[2] + y * frame->linesize[2] + frame->width / 2);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pic;
}

// Where the decoded picture differs from the documented pattern with the
// head at `at`: the bars' colours (at the middle of each bar in sight) and
// the band's top edge; empty when it shows it.
std::string sceneDifference(const Picture& p, devsim::PtzPosition at = {}) {
  // A failed decode leaves the width at 0. Returning a text here makes it count as a difference,
  // and keeps the indexing below away from empty planes.
  if (p.width <= 0) return "no picture";
  std::string diff;
  // BT.601 luma in limited range: black gives 16, and white gives 16 + 0.859 * 255 = 235.
  auto luma = [](const devsim::Rgb& c) { return 16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b; };
  // This row is halfway between the top and the untilted band: row 67 of 180, with the band
  // starting at row 135.
  const int y = p.height * 3 / 8;
  for (int i = 0; i < 8; ++i) {
    // A zoomed bar can reach beyond the picture or lie wholly outside it. Clamping both edges
    // keeps the sample point inside the part in sight, and a bar outside ends up with x1 - x0
    // below 8 and is skipped.
    const int x0 = std::max(0, devsim::zoomedBarEdge(i, p.width, at.zoom));
    const int x1 = std::min(p.width, devsim::zoomedBarEdge(i + 1, p.width, at.zoom));
    if (x1 - x0 < 8) continue;  // out of sight
    const int x = (x0 + x1) / 2;
    // Each pan step moves the colours on by one bar and wraps after eight. The remainder of a
    // negative number is negative in C++, hence the added 8: bar 0 at pan -3 gives -3, then 5, and
    // so takes colour 5.
    const auto& c = devsim::kBarColours[static_cast<size_t>(((i + at.pan) % 8 + 8) % 8)];
    // BT.601 limited range, as the pattern is drawn.
    const double eu = 128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b;
    const double ev = 128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b;
    // Evaluated from left to right, which for an even width is (y / 2) rows of width / 2 samples.
    // In a 320x180 picture, row 67 and column 20 give 33 * 320 / 2 + 10 = 5290.
    const size_t chroma = static_cast<size_t>(y / 2 * p.width / 2 + x / 2);
    // The pictures went through a lossy codec, so each plane may be off by up to 10 levels before
    // the bar counts as wrong.
    if (std::abs(p.y[static_cast<size_t>(y * p.width + x)] - luma(c)) > 10 || std::abs(p.u[chroma] - eu) > 10 ||
        std::abs(p.v[chroma] - ev) > 10)
      diff += "bar " + std::to_string(i) + " at x " + std::to_string(x) + "; ";
  }
  // The band starts where the tilt puts it: dark grey below, a bar above.
  const int edge = p.height * 3 / 4 + at.tilt * p.height / 8;
  const double band = luma(devsim::kBandColour);
  const int x = p.width - 1;
  // Two rows below the edge must have the band's luma and three rows above must not, so a band
  // that starts too low fails the first test and one that starts too high fails the second. With
  // 180 rows and no tilt these are rows 137 and 132; one step of tilt moves the edge by 22 rows.
  if (std::abs(p.y[static_cast<size_t>((edge + 2) * p.width + x)] - band) > 10 ||
      std::abs(p.y[static_cast<size_t>((edge - 3) * p.width + x)] - band) <= 10)
    diff += "band not at row " + std::to_string(edge);
  return diff;
}

// The decoded picture shows the eight documented bars above the band.
void expectBars(const Picture& p) { EXPECT_EQ(sceneDifference(p), ""); }

// The tests of this suite share one simulator, so what a test changes on a device, such as
// counters, the title or the head's position, is still there for the next one. Most counters are
// therefore compared with a value read beforehand.
class Sdk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests use fixed UTC times and count a day as 86400 seconds. In UTC that holds for each
    // day, whereas a local zone could shift midnight or have a day of 23 or 25 hours. tzset makes
    // the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    installCallbacks();
    // The static raw pointer takes over ownership, and TearDownTestSuite deletes it after the last
    // test.
    sim_ = startSimulator(kConfig).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sim_, nullptr); }
  void TearDown() override {
    // Faults stay in the shared simulator until cleared. A test that leaves early at a failed
    // ASSERT skips its own clean-up, and its fault would spoil the tests after it.
    for (const char* id : {"CAM1", "CAM265", "NVR1"}) sim_->clearFaults(id);
    unsetenv("NEXA_TIMEOUT_MS");
  }

  // Connects (by relay id, or by address for NVR1) and signs in.
  int open(Handle& h, const std::string& id, const std::string& password) {
    // The configuration keeps NVR1 off the relay and gives it port 0, so the port has to be asked
    // of the simulator. A failed connect is returned as it is, without trying to sign in.
    int rc = id == "NVR1" ? nexa_connect(h.h, "", "127.0.0.1", sim_->devicePort("NVR1"))
                          : nexa_connect(h.h, id.c_str(), "", 0);
    return rc != 0 ? rc : nexa_login(h.h, "admin", password.c_str());
  }

  // Polls the simulator's counters until pred holds (the device side has
  // no callback to wait on).
  bool waitStats(const std::string& id, const std::function<bool(const json&)>& pred, int polls = 1000) {
    // The predicate is tested before the first sleep, so a condition already met costs no time.
    // The default of 1000 polls with 5 ms between them gives up after about 5 seconds.
    for (int i = 0; i < polls; ++i) {
      if (pred(sim_->stats(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static devsim::Simulator* sim_;
};
devsim::Simulator* Sdk::sim_ = nullptr;

// Finds a port where a connection is refused: sin_port stays 0, so bind lets the kernel choose a
// free one, getsockname tells which, and closing the socket gives it up again.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nobody listens there now
  return ntohs(a.sin_port);
}

TEST_F(Sdk, ConnectAndSignInResults) {
  struct Case {
    const char* name;
    std::string id, ip;
    int port;
    const char *user, *password;
    // The expected results of the two calls. The login value counts only where connect is 0; after
    // a failed connect, any negative result of nexa_login will do.
    int connect, login;
  } cases[] = {
      {"cloud id through the relay", "CAM1", "", 0, "admin", "pw1", 0, 0},
      {"cloud id in other letter case", "cam1", "", 0, "admin", "pw1", 0, 0},
      {"address and port", "", "127.0.0.1", sim_->devicePort("NVR1"), "admin", "pw3", 0, 0},
      {"wrong password", "CAM1", "", 0, "admin", "pw3", 0, NEXA_ERR_PASSWORD},
      {"other user", "CAM1", "", 0, "guest", "pw1", 0, NEXA_ERR_PASSWORD},
      {"unknown cloud id", "NOSUCH", "", 0, "admin", "x", NEXA_ERR_OFFLINE, 0},
      {"device not on the relay", "NVR1", "", 0, "admin", "pw3", NEXA_ERR_OFFLINE, 0},
      {"nobody listening", "", "127.0.0.1", closedPort(), "admin", "x", NEXA_ERR_UNREACHABLE, 0},
      {"no port", "", "127.0.0.1", 0, "admin", "x", NEXA_ERR_PARAM, 0},
  };
  for (const auto& c : cases) {
    // Each case gets fresh Events and a new handle, so a connection or a sign-in of one case
    // cannot help the next. The handle closes at the end of the loop body.
    Events& e = newEvents();
    Handle h(e);
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(nexa_connect(h.h, c.id.c_str(), c.ip.c_str(), c.port), c.connect) << c.name;
    if (c.connect == 0) {
      EXPECT_EQ(nexa_login(h.h, c.user, c.password), c.login) << c.name;
    } else {
      EXPECT_LT(nexa_login(h.h, c.user, c.password), 0) << c.name;
    }
  }
  // Calls on a handle that was never made, or is already closed, fail.
  Events& e = newEvents();
  // Made without the Handle wrapper, whose destructor would close it once more. The test closes it
  // by hand to see that the second close and a later connect are refused.
  nexa_handle_t h = nexa_create(&e);
  EXPECT_EQ(nexa_close(h), 0);
  EXPECT_EQ(nexa_close(h), NEXA_ERR_PARAM);
  EXPECT_EQ(nexa_connect(h, "CAM1", "", 0), NEXA_ERR_PARAM);
  EXPECT_EQ(nexa_open_stream(nullptr, 0, 1), NEXA_ERR_NOT_CONNECTED);
}

TEST_F(Sdk, LiveSubStreamGivesDecodableBarsAndAudio) {
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
  // Taken before the stream opens, so it is a lower bound for the live time stamps. The checks
  // below allow 2000 ms on either side.
  int64_t opened = nowMs();
  ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
  // Thirty pictures at 25 a second span more than one second, enough for the key frame rate check
  // below to ask for at least one.
  ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 30 && e.count(false, 0) >= 3; }));
  nexa_close_stream(h.h, 0, NEXA_STREAM_SUB);
  // Held to the end of the test: a callback may still be under way after the stream is closed, and
  // adding a frame could move the vector's storage and leave `first` dangling.
  std::lock_guard lk(e.mutex);
  const FrameRec* first = nullptr;
  int64_t lastTs = 0;
  for (const auto& f : e.frames) {
    EXPECT_EQ(f.channel, 0u);
    EXPECT_GE(f.timestamp, opened - 2000);
    EXPECT_LE(f.timestamp, nowMs() + 2000);
    if (f.type == NEXA_FRAME_AUDIO) {
      // G.711 codes a sample in one byte, so 320 bytes are 320 samples, or 40 ms at 8000 Hz. The
      // sample width of 16 below therefore describes the decoded sound, not the coded bytes.
      EXPECT_EQ(f.size, 320);
      EXPECT_EQ(f.codec, "G711A");
      EXPECT_EQ(f.rate, 8000);
      EXPECT_EQ(f.sampleWidth, 16);
      EXPECT_EQ(f.sampleChannels, 1);
      continue;
    }
    // Takes the first picture of whatever type, so that the later check for a key frame can fail;
    // looking for the first key frame here would make that check meaningless.
    if (!first) first = &f;
    EXPECT_EQ(f.codec, "H264");
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 360);
    // Only pictures get here. Sound has left the loop body above, so its interleaved time stamps
    // do not disturb the order checked here.
    EXPECT_GE(f.timestamp, lastTs);
    lastTs = f.timestamp;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, NEXA_FRAME_KEY) << "a stream opens on a key frame";
  // One key frame per second of video.
  size_t keys = 0, video = 0;
  for (const auto& f : e.frames) {
    keys += f.type == NEXA_FRAME_KEY;
    video += f.type != NEXA_FRAME_AUDIO;
  }
  // Integer division rounds down in favour of the stream: 30 pictures ask for one key frame, 50
  // for two.
  EXPECT_GE(keys, video / 25);
  Picture pic = decodeKeyFrame("H264", first->data);
  EXPECT_EQ(pic.width, 640);
  EXPECT_EQ(pic.height, 360);
  expectBars(pic);
}

// A stream's first frame goes out when it opens, on a connection whose
// pacer was idle, live and in playback alike. An idle pacer plans no pass of
// its own: only the opening wakes it.
TEST_F(Sdk, AStreamsFirstFrameGoesOutWhenItOpens) {
  for (const bool playback : {false, true}) {
    SCOPED_TRACE(playback ? "playback" : "live");
    Events& e = newEvents();
    Handle h(e);
    const std::string id = playback ? "NVR1" : "CAM1";
    ASSERT_EQ(playback ? open(h, "NVR1", "pw3") : open(h, "CAM1", "pw1"), 0);
    // Every pacer of the device sleeps with nothing to send, ours among them.
    ASSERT_TRUE(waitStats(id, [](const json& s) {
      // Before the device has counted our session, both numbers could be 0 and so equal; asking
      // for at least one session rules that out.
      return s["sessions"].get<int>() > 0 && s["idle_pacers"].get<int>() == s["sessions"].get<int>();
    })) << sim_->stats(id).dump();
    if (playback) {
      const uint8_t channel = 2;
      ASSERT_NE(nexa_rec_play_start2(h.h, 1, &channel, 1714564800, 1714568400, 15, 0), nullptr);
    } else {
      ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
    }
    // Counts frames of any type, so the first sound frame is as good as the first picture.
    EXPECT_TRUE(e.waitFor([&] { return e.count(playback) >= 1; }));
  }
}

// Decodes an ADTS AAC frame as the client does (no extradata); the
// number of samples, or -1, and the rate the frame gave.
int decodeAac(const std::vector<uint8_t>& data, int& rate) {
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  // Stays -1 if any step fails, and `rate` is then left alone. The caller starts it at 0, so a
  // failed decode shows up in both of its checks.
  int samples = -1;
  if (avcodec_open2(ctx, dec, nullptr) == 0) {
    std::vector<uint8_t> buf(data);
    buf.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket* pkt = av_packet_alloc();
    pkt->data = buf.data();
    pkt->size = static_cast<int>(data.size());
    AVFrame* frame = av_frame_alloc();
    if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
      samples = frame->nb_samples;
      rate = frame->sample_rate;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  avcodec_free_context(&ctx);
  return samples;
}

TEST_F(Sdk, AudioFramesHaveTheRealSizeOfTheirCodec) {
  struct Case {
    const char *id, *password, *codec;
    // CAM1 sets no audio codec and is expected to send G711A; CAM265 asks for AAC without a rate
    // and is expected at 8000; CAM48K asks for 48000.
    int rate;
  } cases[] = {{"CAM1", "pw1", "G711A", 8000}, {"CAM265", "pw2", "AAC", 8000}, {"CAM48K", "pw4", "AAC", 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, c.id, c.password), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
    ASSERT_TRUE(e.waitFor([&] { return e.count(false, 0) >= 3; }));
    nexa_close_stream(h.h, 0, NEXA_STREAM_SUB);
    std::lock_guard lk(e.mutex);
    for (const auto& f : e.frames) {
      if (f.type != NEXA_FRAME_AUDIO) continue;
      EXPECT_EQ(f.codec, c.codec);
      EXPECT_EQ(f.rate, c.rate);
      EXPECT_EQ(f.sampleWidth, 16);
      EXPECT_EQ(f.sampleChannels, 1);
      if (std::string(c.codec) == "G711A") {
        EXPECT_EQ(f.size, 320);
      } else {
        // An ADTS header has at least 7 bytes. The assertion must come first, because the next two
        // lines index into the data.
        ASSERT_GE(f.size, 7);
        EXPECT_EQ(f.data[0], 0xFF);
        // The sync word is twelve set bits: the whole first byte and the upper half of the second.
        // The mask drops the lower half, which holds other header fields, so 0xF1 passes as 0xF0.
        EXPECT_EQ(f.data[1] & 0xF0, 0xF0) << "ADTS sync word";
        int rate = 0;
        // An AAC frame holds 1024 samples, whatever the rate: 128 ms at 8000 Hz, about 21 ms at
        // 48000 Hz. Each call opens a new decoder, so each frame has to decode on its own.
        EXPECT_EQ(decodeAac(f.data, rate), 1024);
        EXPECT_EQ(rate, c.rate);
      }
    }
  }
}

TEST_F(Sdk, StreamsCarrySizeCodecAndChannelOfTheirConfiguration) {
  // CAM1's main stream is 320x180 and its sub stream 640x360, so the first case fails if the wrong
  // one is sent. The NVR1 cases use channels 2 and 3, which have no entry in recorder_channels and
  // are still expected to send.
  struct Case {
    const char *id, *password;
    int channel, stream;
    int width, height;
    const char* codec;
  } cases[] = {
      {"CAM1", "pw1", 0, NEXA_STREAM_MAIN, 320, 180, "H264"},
      {"CAM265", "pw2", 0, NEXA_STREAM_SUB, 320, 180, "H265"},
      {"NVR1", "pw3", 2, NEXA_STREAM_SUB, 320, 180, "H264"},
      {"NVR1", "pw3", 3, NEXA_STREAM_MAIN, 320, 180, "H264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " channel " + std::to_string(c.channel));
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, c.id, c.password), 0);
    ASSERT_EQ(nexa_open_stream(h.h, c.channel, c.stream), 0);
    ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 3; }));
    // Declared after the handle, so it is destroyed first: the mutex is free again by the time
    // nexa_close runs, and a callback waiting for it can finish.
    std::lock_guard lk(e.mutex);
    const FrameRec* key = nullptr;
    for (const auto& f : e.frames) {
      EXPECT_EQ(f.channel, static_cast<uint32_t>(c.channel));
      if (f.type == NEXA_FRAME_AUDIO) continue;
      EXPECT_EQ(f.codec, c.codec);
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      // Keeps the first key frame only; the pointer stays valid because the lock stops further
      // frames from being added.
      if (!key && f.type == NEXA_FRAME_KEY) key = &f;
    }
    ASSERT_NE(key, nullptr);
    expectBars(decodeKeyFrame(c.codec, key->data));
  }
}

// A move command keeps the head moving its way until the stop; the picture
// follows where the head points.
TEST_F(Sdk, PtzCommandsMoveTheHeadUntilTheStop) {
  using devsim::PtzPosition;
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "NVR1", "pw3"), 0);
  // Channel 2: the recorder's channel 1 has no camera and sends nothing live.
  ASSERT_EQ(nexa_open_stream(h.h, 2, NEXA_STREAM_SUB), 0);
  auto ptz = [&] { return sim_->stats("NVR1")["ptz"]; };
  auto position = [&] {
    // The position list is indexed by channel, counted from 0, so entry 2 belongs to the channel
    // streamed above.
    const json at = ptz()["position"][2];
    return PtzPosition{at["pan"].get<int>(), at["tilt"].get<int>(), at["zoom"].get<int>()};
  };
  // Waits (frames keep coming) until the head's position meets want.
  auto until = [&](const std::function<bool(PtzPosition)>& want) {
    // The head moves without a callback of its own. Each arriving frame wakes the wait and has the
    // position read again, so this works only while the stream is open.
    return e.waitFor([&] { return want(position()); });
  };
  // The next key frame that shows the head at `at`, waiting for it.
  size_t seen = 0;
  auto pictureAt = [&](PtzPosition at) {
    Picture match;
    // The predicate decodes with the Events mutex held, so new frames wait meanwhile. On a
    // time-out `match` stays empty, which sceneDifference reports as "no picture".
    e.waitFor([&] {
      for (; seen < e.frames.size(); ++seen) {
        const FrameRec& f = e.frames[seen];
        if (f.type != NEXA_FRAME_KEY) continue;
        Picture p = decodeKeyFrame(f.codec, f.data);
        if (sceneDifference(p, at).empty()) {
          match = std::move(p);
          // Leaves `seen` on the matching frame, so a following call looks at that frame again,
          // while frames that did not match are not decoded twice.
          return true;
        }
      }
      return false;
    });
    return match;
  };
  expectBars(pictureAt({}));

  struct Case {
    const char* name;
    int command;
    // The axis the command should move, as a pointer to member, so one loop body serves pan, tilt
    // and zoom; `way` is the sign of the movement. For "left" from pan 2 to pan 0, (0 - 2) * -1 =
    // 2 meets the condition below.
    int PtzPosition::*axis;
    int way;
  } cases[] = {
      {"right", NEXA_PTZ_RIGHT, &PtzPosition::pan, 1},      {"left", NEXA_PTZ_LEFT, &PtzPosition::pan, -1},
      {"down", NEXA_PTZ_DOWN, &PtzPosition::tilt, -1},      {"up", NEXA_PTZ_UP, &PtzPosition::tilt, 1},
      {"zoom in", NEXA_PTZ_ZOOM_IN, &PtzPosition::zoom, 1}, {"zoom out", NEXA_PTZ_ZOOM_OUT, &PtzPosition::zoom, -1},
  };
  // Counts the commands sent so far, two for each case. It is compared with the device's own
  // total, so no other test may move the recorder's head before this one.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PtzPosition from = position();
    ASSERT_EQ(nexa_ptz_ctrl(h.h, 2, c.command, 7, 0), 0);
    // One command, held: the head moves on, step after step, that way only.
    EXPECT_TRUE(until([&](PtzPosition at) { return (at.*c.axis - from.*c.axis) * c.way >= 2; }));
    ASSERT_EQ(nexa_ptz_ctrl(h.h, 2, NEXA_PTZ_STOP, 0, 0), 0);
    sent += 2;
    // Waits until the device has counted both commands and the channel is at rest. Read any
    // earlier, the position could still change by a step before the stop took effect.
    EXPECT_TRUE(e.waitFor([&] { return ptz()["moving"][2] == 0 && ptz()["count"] == sent; }));
    const PtzPosition stopped = position();
    {
      std::lock_guard lk(e.mutex);
      seen = e.frames.size();  // a picture sent from now on
    }
    // Puts the commanded axis back to its starting value; what remains must equal `from`, which
    // proves the other two axes did not move. From pan 0 to pan 3, resetting pan gives the start
    // again unless tilt or zoom changed.
    PtzPosition others = stopped;
    others.*c.axis = from.*c.axis;
    EXPECT_EQ(others, from);
    // The picture catches up with the head, which stays where it stopped.
    EXPECT_EQ(sceneDifference(pictureAt(stopped), stopped), "");
    EXPECT_EQ(position(), stopped);
  }
  EXPECT_EQ(ptz()["last"], json::array({2, NEXA_PTZ_STOP, 0, 0}));
}

TEST_F(Sdk, RecordSearchComesInBlocksOfAtMostOneHundred) {
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
  int64_t today = devsim::localDayStart(std::time(nullptr));
  struct Case {
    const char* name;
    int64_t start, end;
    int type;
    // The expected size of each block, with the empty one that ends the search. CAM1 has 150
    // recordings a day, so two days give 300 in three full blocks; type 4 marks half of them,
    // which gives 100 and 50.
    std::vector<uint32_t> blocks;
  } cases[] = {
      {"two days, every type", today - 86400, today + 86400, 15, {100, 100, 100, 0}},
      {"two days, motion only", today - 86400, today + 86400, 4, {100, 50, 0}},
      {"today", today, today + 86399, 15, {100, 50, 0}},
      {"a day without recordings", today - 5 * 86400, today - 4 * 86400, 15, {0}},
  };
  uint8_t channel = 0;
  for (const auto& c : cases) {
    nexa_search_t s = nexa_rec_find_file_start(h.h, 1, &channel, c.start, c.end, c.type);
    ASSERT_NE(s, nullptr) << c.name;
    std::vector<uint32_t> blocks;
    // Lives outside the block loop, so the order by start time is also checked across the border
    // between two blocks.
    uint32_t lastStart = 0;
    // The longest search here needs four calls. The bound ends the test even if an empty block
    // never comes.
    for (int i = 0; i < 10; ++i) {
      nexa_rec_files_s* b = nexa_rec_find_file_next(s);
      ASSERT_NE(b, nullptr) << c.name;
      blocks.push_back(b->records_cnt);
      for (uint32_t r = 0; r < b->records_cnt; ++r) {
        const auto& rec = b->records[r];
        // Types are bits: 15 takes in both configured types, 1 and 4, while 4 must leave out the
        // recordings of type 1.
        EXPECT_TRUE(rec.type & static_cast<uint32_t>(c.type)) << c.name;
        // Asks for overlap, not containment: a recording that begins before the range or ends
        // after it still belongs to the result.
        EXPECT_GE(int64_t(rec.end_time), c.start) << c.name;
        EXPECT_LE(int64_t(rec.start_time), c.end) << c.name;
        EXPECT_GT(rec.end_time, rec.start_time) << c.name;
        EXPECT_GE(rec.start_time, lastStart) << c.name;
        lastStart = rec.start_time;
      }
      if (b->records_cnt == 0) break;
    }
    EXPECT_EQ(blocks, c.blocks) << c.name;
    EXPECT_EQ(nexa_rec_find_file_stop(s), 0);
    EXPECT_EQ(nexa_rec_find_file_next(s), nullptr) << "a stopped search is gone";
  }
  Events& e2 = newEvents();
  Handle unconnected(e2);
  // The start call returns a pointer, so a refusal shows as null and not as an error code. One
  // call uses a handle that never connected, the other a connected one with a channel count of 0.
  EXPECT_EQ(nexa_rec_find_file_start(unconnected.h, 1, &channel, today, today + 86400, 15), nullptr);
  EXPECT_EQ(nexa_rec_find_file_start(h.h, 0, &channel, today, today + 86400, 15), nullptr);
}

TEST_F(Sdk, PlaybackStreamsTheRecordingWithHistoricalTimeStamps) {
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "NVR1", "pw3"), 0);
  uint8_t channel = 2;
  // Ten minutes into the recording that begins at 1714564800. A playback that ignored the
  // requested start and began with the file would fail the check of the first time stamp.
  const int64_t start = 1714564800 + 600, end = 1714568400;
  nexa_playback_t p = nexa_rec_play_start2(h.h, 1, &channel, start, end, 15, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(e.waitFor([&] { return e.count(true, 2) >= 10; }));
  EXPECT_EQ(nexa_rec_play_stop(p), 0);
  // The first stop ends the playback's handle, so a second one is a parameter error.
  EXPECT_EQ(nexa_rec_play_stop(p), NEXA_ERR_PARAM);
  std::lock_guard lk(e.mutex);
  // The braces make a vector with the single element 2, so this also checks that the start was
  // reported exactly once.
  EXPECT_EQ(e.playStarts, std::vector<int>{2});
  EXPECT_EQ(e.count(false), 0u) << "playback frames never arrive as live frames";
  std::vector<const FrameRec*> video;
  int64_t last = 0, lastAudio = 0;
  for (const auto& f : e.frames) {
    EXPECT_EQ(f.channel, 2u);
    EXPECT_GE(f.timestamp, start * 1000);
    EXPECT_LE(f.timestamp, end * 1000);
    // genTime is the same moment in whole seconds: the frame at 1714565400360 ms carries
    // 1714565400.
    EXPECT_EQ(int64_t(f.genTime), f.timestamp / 1000);
    if (f.type == NEXA_FRAME_AUDIO) {
      EXPECT_EQ(f.codec, "G711A");
      EXPECT_EQ(f.size, 320);
      // Sound and pictures are each in order, but the two sequences are interleaved, so each has
      // its own last time stamp.
      EXPECT_GE(f.timestamp, lastAudio);
      lastAudio = f.timestamp;
      continue;
    }
    EXPECT_GE(f.timestamp, last);
    last = f.timestamp;
    video.push_back(&f);
  }
  // Has to be an assertion, as video[9] is read below.
  ASSERT_GE(video.size(), 10u);
  EXPECT_EQ(video[0]->type, NEXA_FRAME_KEY);
  EXPECT_EQ(video[0]->timestamp, start * 1000);
  // 25 frames a second: the tenth frame is 360 ms after the first.
  EXPECT_EQ(video[9]->timestamp - video[0]->timestamp, 360);
  EXPECT_GT(lastAudio, 0) << "the recording's sound comes with it";

  // Each case spoils one condition of the working call above: a range in 2020 when the recordings
  // are from 2024, a channel without recordings, and a channel beyond the recorder's four.
  struct Case {
    const char* name;
    uint8_t channel;
    int64_t start, end;
  } none[] = {
      {"no recording in the range", 2, 1600000000, 1600003600},
      {"no recording on the channel", 1, start, end},
      {"no such channel", 9, start, end},
  };
  for (const auto& c : none)
    EXPECT_EQ(nexa_rec_play_start2(h.h, 1, &c.channel, c.start, c.end, 15, 0), nullptr) << c.name;
}

TEST_F(Sdk, TalkCallCarriesBlocksToTheDevice) {
  struct Case {
    const char *id, *password;
    int result;
  } cases[] = {{"CAM1", "pw1", 0}, {"CAM265", "pw2", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, c.id, c.password), 0);
    // The device's counter runs on across calls, so the five blocks are checked as a difference.
    int before = sim_->stats(c.id)["talk"]["blocks"].get<int>();
    ASSERT_EQ(nexa_vop2p_call(h.h, 0), 0);
    ASSERT_TRUE(e.waitFor([&] { return !e.talkResults.empty(); }));
    EXPECT_EQ(e.talkResults[0], c.result);
    // CAM265 is configured without two-way talk and turns the call down, so there is nothing to
    // send or hang up.
    if (c.result != 0) continue;
    uint8_t block[320];
    for (int i = 0; i < 5; ++i) {
      std::memset(block, 0xD5 + i, sizeof block);
      // Each block is 40 ms of sound: 320 one-byte samples at 8000 Hz.
      EXPECT_EQ(nexa_vop2p_send(h.h, block, 320, 40, "G711A", 8000, 16, 1, 2.0f), 0);
    }
    EXPECT_EQ(nexa_vop2p_hangup(h.h), 0);
    // The hang-up follows the blocks, so the totals are read only after the device has counted it;
    // a successful send alone does not show that the device has handled the data.
    ASSERT_TRUE(waitStats(c.id, [](const json& s) { return s["talk"]["hangups"].get<int>() >= 1; }));
    json t = sim_->stats(c.id)["talk"];
    EXPECT_EQ(t["blocks"].get<int>() - before, 5);
    EXPECT_EQ(t["last_size"], 320);
    EXPECT_EQ(t["codec"], "G711A");
    EXPECT_EQ(t["sample_rate"], 8000);
    EXPECT_EQ(t["active"], false);
  }
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
  // One byte more than 4096. No call was made on this handle, and the size must still be reported
  // as a parameter error.
  uint8_t big[4097] = {};
  EXPECT_EQ(nexa_vop2p_send(h.h, big, sizeof big, 40, "G711A", 8000, 16, 1, 2.0f), NEXA_ERR_PARAM);
}

std::string recordDayRequest(int channel, int64_t begin, int64_t end, const std::string& password) {
  // Put together as text, so the password goes in unescaped and must not contain a quote or a
  // backslash. Other tests send this request with the range 0 to 100 merely to get an answer from
  // the device.
  return R"({"CapabilitySet":{},"IPCam":{"Osd":{},"DeviceInfo":{},"recordInfo":{"recordScheduleDateInfo":[{"chnNum":)" +
         std::to_string(channel) + R"(,"beginTimeS":)" + std::to_string(begin) + R"(,"endTimeS":)" +
         std::to_string(end) +
         R"(,"recordDay":[]}]}},"Version":"1.0.0","Method":"get","Authorization":{"Verify":"","username":"admin","password":")" +
         password + R"("}})";
}

std::string recorderRequest(const std::string& api, const std::string& digest) {
  // The callers build the digest as the base64 of API name, user and password, such as
  // "$.Channel:admin:pw3", so it has to be made anew for each API name.
  return R"({"DEV":"XVR", "VER":"1.0","API":")" + api +
         R"(","Method":"Get","Authorization":{"UserName":"admin", "Type":"Basic","Digest":")" + digest + R"("}})";
}

TEST_F(Sdk, RemoteSetupMessagesAreAnsweredAsTheDeviceWould) {
  const int64_t may2024 = 1714521600, june2024 = 1717200000;  // 2024-05-01, 2024-06-01 00:00 wall clock
  struct Case {
    const char* name;
    const char *id, *password;
    std::string request;
    // Checks one parsed reply. The lambdas return nothing, as ASSERT macros require, and a failed
    // ASSERT leaves only the lambda, so the loop goes on to the next case.
    std::function<void(const json&)> check;
  } cases[] = {
      {"record days of recorder channel 2", "NVR1", "pw3", recordDayRequest(2, may2024, june2024, "pw3"),
       [](const json& r) {
         const auto& list = r["IPCam"]["recordInfo"]["recordScheduleDateInfo"];
         // The reply lists all four channels although the request names one, so the asked channel
         // is found at its own index and the others have empty day lists.
         ASSERT_EQ(list.size(), 4u);
         // The hexadecimal number has one bit for each day of the month, with day 1 in bit 0.
         // Recordings on 1 and 3 May set bits 0 and 2: 1 + 4 = 5.
         EXPECT_EQ(list[2]["recordDay"], json::array({"2024-05-0x00000005"}));
         EXPECT_EQ(list[0]["recordDay"], json::array());
         EXPECT_EQ(r["IPCam"]["DeviceInfo"]["Model"], "X5-T-E");
       }},
      {"device information", "CAM1", "pw1", recordDayRequest(0, may2024, june2024, "pw1"),
       [](const json& r) {
         EXPECT_EQ(r["IPCam"]["DeviceInfo"]["FWVersion"], "3.7.30.0");
         EXPECT_EQ(r["IPCam"]["DeviceInfo"]["Model"], "X5-T-E-4G");
         EXPECT_EQ(r["IPCam"]["DeviceInfo"]["FWMagic"], "9");
         EXPECT_EQ(r["IPCam"]["Osd"]["Title"]["Str"], "Lobby");
         EXPECT_EQ(r["CapabilitySet"]["twowayTalk"], true);
       }},
      {"talk capability off", "CAM265", "pw2", recordDayRequest(0, may2024, june2024, "pw2"),
       [](const json& r) { EXPECT_EQ(r["CapabilitySet"]["twowayTalk"], false); }},
      {"wrong password", "CAM1", "pw1", recordDayRequest(0, may2024, june2024, "bad"),
       [](const json& r) {
         // The connection itself signed in with the right password. The request carries its own
         // credentials, and they are checked separately, so it is refused and gets no device data.
         EXPECT_EQ(r["Result"], 401);
         EXPECT_FALSE(r.contains("IPCam"));
       }},
      {"people count", "CAM1", "pw1",
       R"({"IPCam":{"V2":{"Stat":{}}},"Version":"2.0.0","Method":"get","Authorization":{"Verify":"v","username":"admin","password":"pw1"}})",
       [](const json& r) {
         EXPECT_EQ(r["IPCam"]["V2"]["Stat"]["Peopleflow"], json::array({4, 7}));
       }},
      {"face feature", "CAM1", "pw1",
       R"({"IPCam":{"V2":{"AI":{"FaceRecognition":[{"Feature":"AAEC","Description":"Zhang \"Wei\"","Type":"1"}]}}},"Version":"2.0.0","Method":"set","Authorization":{"Verify":"v","username":"admin","password":"pw1"}})",
       [](const json& r) {
         EXPECT_EQ(r["Result"], 0);
         EXPECT_EQ(r["IPCam"]["V2"]["AI"]["FaceRecognition"][0]["Result"], 0);
       }},
      {"on-screen title", "CAM1", "pw1",
       R"({"IPCam":{"Osd":{"Title":{"Str":"Hall \u5927\u5385"}}},"Version":"1.0.0","Method":"set","Authorization":{"Verify":"v","username":"admin","password":"pw1"}})",
       [](const json& r) {
         EXPECT_EQ(r["Result"], 0);
         // The request writes the two characters as JSON escapes. After parsing, the reply holds
         // them as UTF-8, three bytes each: U+5927 becomes E5 A4 A7.
         EXPECT_EQ(r["IPCam"]["Osd"]["Title"]["Str"], "Hall \xE5\xA4\xA7\xE5\x8E\x85");
       }},
      {"title read back", "CAM1", "pw1", recordDayRequest(0, may2024, june2024, "pw1"),
       [](const json& r) { EXPECT_EQ(r["IPCam"]["Osd"]["Title"]["Str"], "Hall \xE5\xA4\xA7\xE5\x8E\x85"); }},
      {"recorder channels", "NVR1", "pw3", recorderRequest("$.Channel", devsim::base64("$.Channel:admin:pw3")),
       [](const json& r) {
         const auto& cams = r["RetData"]["IPCamInfo"];
         ASSERT_EQ(cams.size(), 4u);
         EXPECT_EQ(cams[0]["Enable"], "True");
         EXPECT_EQ(cams[1]["Enable"], "False");
       }},
      {"recorder channel status", "NVR1", "pw3", recorderRequest("$.Stat.IPC", devsim::base64("$.Stat.IPC:admin:pw3")),
       [](const json& r) {
         ASSERT_EQ(r["RetData"].size(), 4u);
         EXPECT_EQ(r["RetData"][0]["Status"], "Connect success");
         // The second channel is configured as not connected. Only the success text is ruled out,
         // so the wording of the failure is left open.
         EXPECT_NE(r["RetData"][1]["Status"], "Connect success");
       }},
      {"recorder digest of another password", "NVR1", "pw3",
       recorderRequest("$.Channel", devsim::base64("$.Channel:admin:pw1")),
       [](const json& r) {
         EXPECT_EQ(r["Result"], "Unauthorized");
         EXPECT_FALSE(r.contains("RetData"));
       }},
      {"not JSON", "CAM1", "pw1", "{\"IPCam\":", [](const json& r) { EXPECT_EQ(r["Result"], 400); }},
  };
  // The order of the table matters, because the cases share their devices: "device information"
  // expects the configured title and must come before "on-screen title", while "title read back"
  // needs the title set by then, read over a new connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, c.id, c.password), 0);
    std::string reply = setupExchange(h.h, e, c.request);
    ASSERT_FALSE(reply.empty());
    // An echo of the request would be valid JSON too, so it is ruled out before the contents are
    // checked.
    EXPECT_NE(reply, c.request);
    // With false as the last argument, the parser returns a discarded value for bad input instead
    // of throwing. The "not JSON" case sends broken text, but its reply must still parse.
    json j = json::parse(reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << reply;
    c.check(j);
  }
}

TEST_F(Sdk, InjectedFaultsShowAsTheSdkReportsThem) {
  std::string error;
  struct Case {
    const char* name;
    const char *fault, *value;
    bool direct;
    int connect, login;
  } cases[] = {
      {"refused through the relay", "refuse", "on", false, NEXA_ERR_UNREACHABLE, 0},
      {"refused at the address", "refuse", "on", true, NEXA_ERR_UNREACHABLE, 0},
      {"password rejected", "reject_password", "on", false, 0, NEXA_ERR_PASSWORD},
      {"slow answers", "delay_ms", "50", false, 0, 0},
  };
  for (const auto& c : cases) {
    // The direct case goes to NVR1 by its address and the others to CAM1 through the relay. The
    // only case for NVR1 expects no connection, so the sign-in below can use CAM1's password
    // throughout.
    const char* id = c.direct ? "NVR1" : "CAM1";
    ASSERT_TRUE(sim_->setFault(id, c.fault, c.value, error)) << error;
    Events& e = newEvents();
    Handle h(e);
    int rc = c.direct ? nexa_connect(h.h, "", "127.0.0.1", sim_->devicePort(id)) : nexa_connect(h.h, id, "", 0);
    EXPECT_EQ(rc, c.connect) << c.name;
    if (rc == 0) {
      EXPECT_EQ(nexa_login(h.h, "admin", "pw1"), c.login) << c.name;
    }
    // The fault has to go before the next case, which may use the same device and expects only its
    // own fault.
    sim_->clearFaults(id);
  }

  // Fail two connects, then let the third through; the device counts the
  // connects it turned away.
  const int turnedAway = sim_->stats("CAM1")["connects_refused"].get<int>();
  ASSERT_TRUE(sim_->setFault("CAM1", "fail_connects", "2", error));
  // The connects turned away by this fault are reported as offline, while the "refuse" fault above
  // shows as unreachable. The fault wears off by itself after two, so the third connect succeeds
  // without clearing it.
  for (int expected : {NEXA_ERR_OFFLINE, NEXA_ERR_OFFLINE, 0}) {
    Events& e = newEvents();
    Handle h(e);
    EXPECT_EQ(nexa_connect(h.h, "CAM1", "", 0), expected);
  }
  EXPECT_EQ(sim_->stats("CAM1")["connects_refused"].get<int>(), turnedAway + 2);

  // An answer later than the SDK waits is a time-out, within that time.
  {
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(nexa_connect(h.h, "CAM1", "", 0), 0);
    // Shortened only once connected: an answer in time must not hang on how
    // soon a loaded machine runs the simulator.
    setenv("NEXA_TIMEOUT_MS", "100", 1);
    // Sixty seconds is so far beyond the 100 ms limit that the late answer cannot win the race,
    // even on a slow machine.
    ASSERT_TRUE(sim_->setFault("CAM1", "delay_ms", "60000", error));
    EXPECT_EQ(nexa_login(h.h, "admin", "pw1"), NEXA_ERR_TIMEOUT);
    // The temporary Handle lives until the end of the full expression, so its handle is still open
    // during the connect and is closed right afterwards.
    EXPECT_EQ(nexa_connect(Handle(e).h, "CAM1", "", 0), NEXA_ERR_TIMEOUT) << "greeting answered too late";
  }
  // The blocks below must run with the normal waiting time again, and TearDown comes only after
  // all of them.
  unsetenv("NEXA_TIMEOUT_MS");
  sim_->clearFaults("CAM1");

  // A set-up request echoed back unchanged.
  {
    ASSERT_TRUE(sim_->setFault("CAM1", "echo_setup", "on", error));
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
    std::string request = recordDayRequest(0, 0, 100, "pw1");
    EXPECT_EQ(setupExchange(h.h, e, request), request);
    sim_->clearFaults("CAM1");
  }

  // Dropped connection: the disconnect callback names the peer.
  {
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
    ASSERT_TRUE(waitStats("CAM1", [](const json& s) { return s["sessions"].get<int>() >= 1; }));
    // The drop acts once on the connections present: the next block connects to CAM1 again without
    // clearing it.
    ASSERT_TRUE(sim_->setFault("CAM1", "drop", "", error));
    ASSERT_TRUE(e.waitFor([&] { return !e.disconnects.empty(); }));
    EXPECT_EQ(e.disconnects, std::vector<int>{NEXA_REASON_PEER});
    // The handle still exists after the loss, so the error is a missing connection and not a bad
    // parameter.
    EXPECT_EQ(nexa_open_stream(h.h, 0, 1), NEXA_ERR_NOT_CONNECTED);
  }

  // Silent: the connection stays, frames stop; they resume when it ends.
  {
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
    ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 2; }));
    ASSERT_TRUE(sim_->setFault("CAM1", "silent", "on", error));
    // Frames fall due and are held back: the device sends none while it
    // answers requests (a frame sent before an answer arrives before it).
    const auto withheldAfter = [&](uint64_t n) {
      // The counter never starts over between blocks, so the wait is for n more frames than at the
      // time of the call.
      const uint64_t from = sim_->stats("CAM1")["frames_withheld"].get<uint64_t>();
      return waitStats("CAM1", [&](const json& s) { return s["frames_withheld"].get<uint64_t>() >= from + n; });
    };
    const auto frames = [&] {
      // Takes the lock itself, so it must not be called from a waitFor predicate; the wait at the
      // end of this block reads e.frames.size() directly for that reason.
      std::lock_guard lk(e.mutex);
      return e.frames.size();
    };
    // Whatever the device was sending when it fell silent has arrived.
    ASSERT_TRUE(withheldAfter(5));
    ASSERT_FALSE(setupExchange(h.h, e, recordDayRequest(0, 0, 100, "pw1")).empty());
    const size_t before = frames();
    const auto sent = sim_->stats("CAM1")["frames_sent"].get<uint64_t>();
    // Ten more withheld frames prove that time has passed in which the stream would have sent,
    // about 200 ms at 50 frames a second, with no fixed sleep.
    ASSERT_TRUE(withheldAfter(10));
    ASSERT_FALSE(setupExchange(h.h, e, recordDayRequest(0, 0, 100, "pw1")).empty());
    EXPECT_EQ(frames(), before);
    // Checks the device's side as well: frames that were sent but lost on the way would leave the
    // SDK's count unchanged too.
    EXPECT_EQ(sim_->stats("CAM1")["frames_sent"].get<uint64_t>(), sent);
    EXPECT_TRUE(e.disconnects.empty());
    ASSERT_TRUE(sim_->setFault("CAM1", "silent", "off", error));
    EXPECT_TRUE(e.waitFor([&] { return e.frames.size() > before + 3; }));
  }

  // Stalled: the frames of the stall are held back, then come all at once,
  // none lost (their time stamps tell when they were due).
  {
    Events& e = newEvents();
    Handle h(e);
    std::vector<int64_t> arrived;  // when each frame arrived, in arrival order
    // Set before the connection opens, so no SDK thread can call the hook while it is being
    // assigned. addFrame calls it before listing the frame, so arrived[i] belongs to frames[i] and
    // is there whenever that frame is.
    e.onFrame = [&](const FrameRec&, const void*) {
      std::lock_guard lk(e.mutex);
      arrived.push_back(nowMs());
    };
    ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
    ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 2; }));
    const int64_t from = nowMs();
    ASSERT_TRUE(sim_->setFault("CAM1", "stall_ms", "600", error));
    // A frame stamped later than the 600 ms stall shows that the stall is over and that the held
    // frames, which are due earlier, have arrived.
    ASSERT_TRUE(e.waitFor([&] { return !e.frames.empty() && e.frames.back().timestamp > from + 700; }));
    std::lock_guard lk(e.mutex);
    size_t due = 0;  // frames due in the middle of the stall
    for (size_t i = 0; i < e.frames.size(); ++i) {
      const int64_t ts = e.frames[i].timestamp;
      // Leaves out the first and last 100 ms of the stall, as it begins slightly after `from` was
      // read. The 400 ms between hold about 20 of the 50 frames a second, which leaves some slack
      // above the 15 asked for below.
      if (ts < from + 100 || ts > from + 500) continue;
      ++due;
      EXPECT_GE(arrived[i], from + 550) << "a frame due at +" << ts - from << " ms came before the stall ended";
    }
    // 25 pictures and 25 sound frames a second.
    EXPECT_GE(due, 15u);
    sim_->clearFaults("CAM1");
  }

  // Silent channels: the recorder's other channels go on sending. Its
  // channel 1, whose camera is switched off, sends no live frame at all.
  {
    Events& e = newEvents();
    Handle h(e);
    ASSERT_EQ(open(h, "NVR1", "pw3"), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 1, NEXA_STREAM_SUB), 0);
    ASSERT_EQ(nexa_open_stream(h.h, 2, NEXA_STREAM_SUB), 0);
    // Does not lock, so it may be used in a waitFor predicate; anywhere else the caller has to
    // hold the mutex, as the blocks below do.
    auto on = [&](uint32_t channel) {
      size_t n = 0;
      for (const auto& f : e.frames) n += f.channel == channel;
      return n;
    };
    ASSERT_TRUE(e.waitFor([&] { return on(0) >= 10 && on(2) >= 10; }));
    {
      std::lock_guard lk(e.mutex);
      EXPECT_EQ(on(1), 0u);
    }
    ASSERT_TRUE(sim_->setFault("NVR1", "silent_channels", "2", error)) << error;
    // Once the device has answered a request sent after the switch, channel
    // 2 sends no frame any more.
    ASSERT_FALSE(setupExchange(h.h, e, recordDayRequest(0, 0, 100, "pw3")).empty());
    ASSERT_FALSE(setupExchange(h.h, e, recordDayRequest(0, 0, 100, "pw3")).empty());
    size_t quiet, going;
    {
      std::lock_guard lk(e.mutex);
      quiet = on(2);
      going = on(0);
    }
    // Channel 0 serves as the clock: while more than ten of its frames come in, channel 2 had the
    // time to send some as well.
    ASSERT_TRUE(e.waitFor([&] { return on(0) > going + 10; }));
    {
      std::lock_guard lk(e.mutex);
      EXPECT_EQ(on(2), quiet);
    }
    ASSERT_TRUE(sim_->setFault("NVR1", "silent_channels", "none", error));
    EXPECT_TRUE(e.waitFor([&] { return on(2) > quiet + 3; }));
    {
      std::lock_guard lk(e.mutex);
      EXPECT_EQ(on(1), 0u);
    }
  }
}

// A device quieted by a fault: once it has answered a request sent after
// the fault (so that nothing it sent before is still on its way), it sends
// no frame while another device's stream, the witness that time goes by,
// gets ten. The frames it had sent.
size_t QuietWhileAnotherPlays(nexa_handle_t h, Events& e, Events& witness) {
  // Sends CAM1's password, so h has to be a handle of that camera. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_FALSE(setupExchange(h, e, recordDayRequest(0, 0, 100, "pw1")).empty());
  const size_t before = [&] {
    std::lock_guard lk(e.mutex);
    return e.frames.size();
  }();
  const size_t witnessed = [&] {
    // The lock on e has been released by now: the two mutexes are not held together, so neither
    // device's callbacks wait for the other's.
    std::lock_guard lk(witness.mutex);
    return witness.count(false, 2);
  }();
  EXPECT_TRUE(witness.waitFor([&] { return witness.count(false, 2) >= witnessed + 10; }));
  std::lock_guard lk(e.mutex);
  EXPECT_EQ(e.frames.size(), before);
  return before;
}

// Asleep, a camera keeps its connection and sends nothing, however long; a
// new connection made to it wakes it, and its streams go on.
TEST_F(Sdk, ASleepingCameraIsWokenByTheNextConnection) {
  std::string error;
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
  ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
  // The stream must be running before the camera sleeps; otherwise the silence checked below would
  // prove nothing.
  ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 2; }));
  // A camera that stays awake, as the witness that time goes by.
  Events& awake = newEvents();
  Handle other(awake);
  ASSERT_EQ(open(other, "CAM265", "pw2"), 0);
  ASSERT_EQ(nexa_open_stream(other.h, 0, NEXA_STREAM_SUB), 0);

  ASSERT_TRUE(sim_->setFault("CAM1", "sleep", "on", error)) << error;
  const size_t before = QuietWhileAnotherPlays(h.h, e, awake);
  {
    std::lock_guard lk(e.mutex);
    EXPECT_TRUE(e.disconnects.empty());
  }
  // Read after the camera has answered a request in its sleep, so if that counted as a wake-up, it
  // would not be mixed up with the one expected from the new connection.
  const int wakeups = sim_->stats("CAM1")["wakeups"].get<int>();

  // Connecting to it wakes it: the stream it kept open plays again.
  Events& waker = newEvents();
  {
    Handle second(waker);
    // Connecting and signing in together must count as one wake-up. This second connection closes
    // with the block, and the first one's stream has to go on without it.
    ASSERT_EQ(open(second, "CAM1", "pw1"), 0);
  }
  EXPECT_EQ(sim_->stats("CAM1")["wakeups"].get<int>(), wakeups + 1);
  EXPECT_TRUE(e.waitFor([&] { return e.frames.size() > before + 3; }));
}

// The relay's time limit: a stream through the relay goes quiet once it has
// been open that long, yet stays open on the device; lifting the limit lets
// its frames through again. A device reached by address is not limited.
TEST_F(Sdk, TheRelayLimitQuietsALongStreamThatStaysOpenOnTheDevice) {
  std::string error;
  Events& e = newEvents();
  Handle h(e);
  ASSERT_EQ(open(h, "CAM1", "pw1"), 0);
  ASSERT_EQ(nexa_open_stream(h.h, 0, NEXA_STREAM_SUB), 0);
  ASSERT_TRUE(e.waitFor([&] { return e.count(false, 2) >= 2; }));
  Events& direct = newEvents();
  Handle byAddress(direct);
  ASSERT_EQ(open(byAddress, "NVR1", "pw3"), 0);
  // This stream is the witness, so it has to be open before the faults are set.
  ASSERT_EQ(nexa_open_stream(byAddress.h, 0, NEXA_STREAM_SUB), 0);

  // The stream has been open for longer than 1 ms already, so the limit applies at once. The
  // recorder gets the same limit, to show that it does not touch a connection made by address.
  ASSERT_TRUE(sim_->setFault("CAM1", "relay_limit_ms", "1", error)) << error;
  ASSERT_TRUE(sim_->setFault("NVR1", "relay_limit_ms", "1", error)) << error;
  // The recorder, reached by address, goes on sending meanwhile.
  const size_t before = QuietWhileAnotherPlays(h.h, e, direct);
  const json open = sim_->stats("CAM1")["open_streams"];
  // An entry is a pair of channel and stream, here the sub stream of channel 0 opened above. The
  // quiet stream must still be listed, which tells the relay's limit from a stream that was
  // closed. The local name hides the fixture's open() from here on.
  EXPECT_NE(std::find(open.begin(), open.end(), json::array({0, 1})), open.end()) << open.dump();

  ASSERT_TRUE(sim_->setFault("CAM1", "relay_limit_ms", "0", error)) << error;
  // No stream is opened again: the new frames have to come from the one that went quiet.
  EXPECT_TRUE(e.waitFor([&] { return e.frames.size() > before + 3; }));
}

}  // namespace
