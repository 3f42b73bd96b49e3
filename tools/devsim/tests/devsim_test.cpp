// The simulator's own pieces: configuration, test pattern, tone, set-up
// answers and the control interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "media.hpp"
#include "setup.hpp"
#include "simulator.hpp"
#include "wire.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace devsim;
using nlohmann::json;

namespace {

// Each case parses a whole configuration. An empty error text means it must be accepted, otherwise
// the message must contain that fragment, so wording around the fragment can change freely.
TEST(DevsimConfig, RejectsInvalidEntriesWithAClearMessage) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // empty: valid
  } cases[] = {
      {"minimal camera", R"({"devices":[{"id":"A"}]})", ""},
      {"not JSON", R"({"devices":[)", "not a JSON object"},
      {"no devices", R"({"devices":[]})", "non-empty array"},
      {"device without id", R"({"devices":[{"password":"x"}]})", "needs an \"id\""},
      {"twice the same id", R"({"devices":[{"id":"A"},{"id":"A"}]})", "appears twice"},
      {"camera with two channels", R"({"devices":[{"id":"A","channels":2}]})", "a camera has 1 channel"},
      {"recorder with 65 channels", R"({"devices":[{"id":"A","type":"recorder","channels":65}]})", "1 to 64"},
      {"unknown codec", R"({"devices":[{"id":"A","codec":"VP8"}]})", "H264 or H265"},
      {"odd width", R"({"devices":[{"id":"A","sub":{"width":641,"height":360}}]})", "must be even"},
      {"port out of range", R"({"devices":[{"id":"A","port":70000}]})", "\"port\""},
      {"off the relay without a port", R"({"devices":[{"id":"A","relay":false}]})", "needs one"},
      {"password of the wrong type", R"({"devices":[{"id":"A","password":5}]})", "wrong type"},
      {"recording on a missing channel",
       R"({"devices":[{"id":"A","recordings":{"files":[{"channel":1,"start":10,"end":20}]}}]})", "bad channel"},
      {"too many recordings a day", R"({"devices":[{"id":"A","recordings":{"days":1,"per_day":5000}}]})", "per_day"},
      {"AAC at 48 kHz", R"({"devices":[{"id":"A","audio":"AAC","audio_rate":48000}]})", ""},
      {"AAC at a rate ADTS lacks", R"({"devices":[{"id":"A","audio":"AAC","audio_rate":9000}]})", "audio_rate"},
      {"G.711 at 16 kHz", R"({"devices":[{"id":"A","audio":"G711A","audio_rate":16000}]})", "audio_rate"},
  };
  for (const auto& c : cases) {
    SimConfig cfg;
    std::string error;
    // The current time is passed in as a fixed number, so the outcome does not depend on the day
    // the test runs.
    bool ok = parseConfig(c.json, 1714564800, cfg, error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.name << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(DevsimConfig, DemoConfigurationLoads) {
  SimConfig cfg;
  std::string error;
  ASSERT_TRUE(loadConfigFile(DEVSIM_DEMO_CONFIG, std::time(nullptr), cfg, error)) << error;
  int recorders = 0;
  // The bool adds 0 or 1, so this counts the recorders that have exactly four channels.
  for (const auto& d : cfg.devices) recorders += d.recorder && d.channels == 4;
  EXPECT_GE(cfg.devices.size(), 3u);
  EXPECT_EQ(recorders, 1);
}

TEST(DevsimConfig, SchedulesSpreadRecordingsOverTheDays) {
  // The expected day starts below are UTC midnights, so the local zone has to be UTC before the
  // schedule is worked out; tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  SimConfig cfg;
  std::string error;
  const int64_t now = 1714564800;  // 2024-05-01 12:00 UTC
  ASSERT_TRUE(parseConfig(R"({"devices":[{"id":"N","type":"recorder","channels":2,
      "recordings":{"days":3,"per_day":4,"length_s":600,"types":[1,2]}}]})",
                          now, cfg, error))
      << error;
  const auto& recs = cfg.devices[0].recordings;
  // Two channels times three days times four a day gives 24 entries, ordered by channel first and
  // then by time.
  ASSERT_EQ(recs.size(), 2u * 3 * 4);
  EXPECT_EQ(recs[0].channel, 0u);
  // Noon less 43200 s is midnight of 1 May, and two days of 86400 s before that is 29 April: the
  // three days include the current one.
  EXPECT_EQ(recs[0].start, 1714348800u);  // 2024-04-29 00:00
  EXPECT_EQ(recs[0].end - recs[0].start, 600u);
  // Four a day are spread evenly: 86400 / 4 = 21600 s, or six hours.
  EXPECT_EQ(recs[1].start - recs[0].start, 6u * 3600);
  EXPECT_EQ(recs[0].type, 1u);
  EXPECT_EQ(recs[1].type, 2u);
  EXPECT_EQ(recs.back().channel, 1u);
  // The fourth slot of the current day starts at 3 * 6 = 18 hours, later than the noon passed as
  // now, so a schedule fills the whole day and does not end at the present.
  EXPECT_EQ(recs.back().start, 1714521600u + 18 * 3600);  // 2024-05-01 18:00
}

TEST(DevsimMedia, PatternHasTheDocumentedBarsAndBand) {
  std::vector<uint8_t> yuv;
  const int w = 320, h = 180;
  drawPattern(yuv, w, h, "CH1", 0, 25);
  // One luma byte a pixel plus two chroma planes at quarter size: 57600 * 3 / 2 = 86400 bytes.
  ASSERT_EQ(yuv.size(), size_t(w * h * 3 / 2));
  auto Y = [&](int x, int y) { return int(yuv[size_t(y * w + x)]); };
  // White bar bright, black bar dark, green in between; band dark grey.
  EXPECT_EQ(Y(w / 16, h / 4), 235);
  EXPECT_EQ(Y(w * 15 / 16, h / 4), 16);
  // Eight bars across 320 pixels are 40 wide each, so odd sixteenths of the width hit bar centres:
  // x = 140 is the middle of the fourth bar, 120 to 159.
  EXPECT_NEAR(Y(w * 7 / 16, h / 4), 145, 1);
  EXPECT_NEAR(Y(w - 2, h - 2), 16 + 0.859 * 40, 1);
  // The moving square is at a different place in another frame.
  std::vector<uint8_t> later;
  drawPattern(later, w, h, "CH1", 24, 25);
  EXPECT_NE(yuv, later);
}

TEST(DevsimMedia, LoopClockShowsMinutesAndSecondsSinceTheLoopStarted) {
  struct Case {
    int index, fps;
    const char* want;
  } cases[] = {{0, 25, "00:00"},  {24, 25, "00:00"}, {87, 25, "00:03"}, {75 * 25 + 3, 25, "01:15"},
               {59, 30, "00:01"}, {7, 1, "00:07"},   {5, 0, ""}};
  // Whole seconds are index / fps rounded down: 87 / 25 gives 3, and 75 * 25 + 3 = 1878 gives 75
  // s, shown as 01:15. A rate of 0 gives an empty text instead of a division by zero.
  for (const auto& c : cases) EXPECT_EQ(loopClock(c.index, c.fps), c.want) << c.index << "@" << c.fps;
}

TEST(DevsimMedia, PatternShowsTheRunningTimeInTheBandOnly) {
  const int w = 320, h = 180, fps = 25;
  std::vector<uint8_t> plain, first, later;
  // A last argument of 0 leaves the clock out, which makes this the reference picture for the two
  // with a clock.
  drawPattern(plain, w, h, "CH1", 0, 250, {}, 0);
  drawPattern(first, w, h, "CH1", 0, 250, {}, fps);
  drawPattern(later, w, h, "CH1", 87, 250, {}, fps);
  // The band starts at three quarters of the height, row 135, so the first 135 * 320 = 43200 luma
  // bytes lie above it.
  const size_t lumaAboveBand = size_t(w * h * 3 / 4);
  // Counts pixels of exactly white luma, 235, in the band's rows from column x0 up to but not
  // including x1.
  auto whiteIn = [&](const std::vector<uint8_t>& yuv, int x0, int x1) {
    int n = 0;
    for (int y = h * 3 / 4; y < h; ++y)
      for (int x = x0; x < x1; ++x) n += yuv[size_t(y * w + x)] == 235;
    return n;
  };
  // The bars and the label are untouched by the clock.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + long(lumaAboveBand), first.begin()));
  EXPECT_EQ(whiteIn(plain, 0, 64), whiteIn(first, 0, 64));
  // The clock stands at the band's right end and changes with the second.
  EXPECT_EQ(whiteIn(plain, w - 90, w), 0);
  // The reference has no white in these last 90 columns, so white found here comes from the clock.
  EXPECT_GT(whiteIn(first, w - 90, w), 0);
  std::vector<uint8_t> firstBand(first.begin() + long(lumaAboveBand), first.begin() + w * h);
  std::vector<uint8_t> laterBand(later.begin() + long(lumaAboveBand), later.begin() + w * h);
  EXPECT_NE(firstBand, laterBand);
  // The band's colour still shows right of the clock.
  EXPECT_NEAR(first[size_t((h - 2) * w + w - 2)], 16 + 0.859 * 40, 1);
}

TEST(DevsimMedia, PatternLeavesOutAClockThatDoesNotFit) {
  // At 64 pixels wide the eight-letter label leaves no room for the clock. It has to vanish as a
  // whole: even a clipped digit would make the two pictures differ.
  const int w = 64, h = 48;
  std::vector<uint8_t> plain, withClock;
  drawPattern(plain, w, h, "CAMERA-1", 3, 25, {}, 0);
  drawPattern(withClock, w, h, "CAMERA-1", 3, 25, {}, 25);
  EXPECT_EQ(plain, withClock);
}

TEST(DevsimMedia, ToneIsAlawOfTheRightSize) {
  struct Case {
    int16_t pcm;
    uint8_t alaw;
  } cases[] = {{0, 0xD5}, {-1, 0x55}, {32767, 0xAA}, {-32768, 0x2A}, {1000, 0xFA}, {-1000, 0x7A}};
  // A-law inverts every other bit, which is why silence is 0xD5 and not zero. The table covers
  // both signs around zero and both ends of the 16-bit range.
  for (const auto& c : cases) EXPECT_EQ(linearToAlaw(c.pcm), c.alaw) << c.pcm;
  const auto& tone = alawToneFrame();
  // A-law takes one byte a sample, so the frame holds 320 samples.
  EXPECT_EQ(tone.size(), 320u);
  EXPECT_NE(tone[0], tone[2]) << "a tone, not silence";
}

// The picture follows the head: panning right brings the bars on the right
// into view, raising it lowers the band, zooming in widens the bars about the
// centre line.
TEST(DevsimMedia, PatternShowsWhereTheHeadPoints) {
  // 184 divides by 8, so a tilt step of an eighth of the height is exactly 23 rows: the band
  // starts at row 138 at home, at 161 raised one step and at 92 lowered two. Points are taken two
  // pixels inside an edge to keep clear of the boundary. At zoom 2 bars are 80 wide about x = 160,
  // so the third one spans 0 to 80.
  const int w = 320, h = 184;
  struct Case {
    const char* name;
    PtzPosition at;
    int x, y;
    Rgb want;
  } cases[] = {
      {"home, left bar", {}, w / 16, h / 4, kBarColours[0]},
      {"home, band", {}, w / 2, h * 3 / 4 + 2, kBandColour},
      {"panned right: the second bar at the left", {1, 0, 0}, w / 16, h / 4, kBarColours[1]},
      {"panned left: the last bar at the left", {-1, 0, 0}, w / 16, h / 4, kBarColours[7]},
      {"raised: bars where the band was", {0, 1, 0}, w / 2, h * 3 / 4 + 2, kBarColours[4]},
      {"raised: the band lower", {0, 1, 0}, w / 2, h * 7 / 8 + 2, kBandColour},
      {"lowered: the band higher", {0, -2, 0}, w / 2, h / 2 + 2, kBandColour},
      {"zoomed twice: the third bar fills the left quarter", {0, 0, 2}, 2, h / 4, kBarColours[2]},
      {"zoomed twice: ... up to its end", {0, 0, 2}, w / 4 - 2, h / 4, kBarColours[2]},
      {"zoomed twice: the sixth bar fills the right quarter", {0, 0, 2}, w - 2, h / 4, kBarColours[5]},
      {"zoomed twice: the band keeps its place", {0, 0, 2}, w / 2, h * 3 / 4 + 2, kBandColour},
      {"zoomed and panned", {1, 0, 2}, 2, h / 4, kBarColours[3]},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> yuv;
    drawPattern(yuv, w, h, "CH1", 0, 25, c.at);
    // Converts the RGB colour to limited-range luma: white, 255 in all three, gives 16 + 0.859 *
    // 255 = 235. The tolerance of 1 below absorbs integer rounding.
    const double luma = 16 + 0.257 * c.want.r + 0.504 * c.want.g + 0.098 * c.want.b;
    EXPECT_NEAR(yuv[size_t(c.y * w + c.x)], luma, 1) << c.name;
  }
  // Each zoom step widens the middle bars.
  int last = 0;
  for (int zoom = PtzPosition::kZoomMin; zoom <= PtzPosition::kZoomMax; ++zoom) {
    // Edges 3 and 4 bound the fourth bar, which ends at the centre line. The strict comparison
    // also catches two zoom steps that round to the same width.
    const int width = zoomedBarEdge(4, w, zoom) - zoomedBarEdge(3, w, zoom);
    EXPECT_GT(width, last) << zoom;
    last = width;
  }
}

// Decodes an AAC loop `rounds` times round as a client does (ADTS frames, no
// extra data): mono samples, and the rate the frames gave.
std::vector<float> decodeAacLoop(const AudioLoop& loop, int rounds, int& rate) {
  // One decoder context runs through all rounds, so its overlap state carries over the seam from
  // the last frame to the first, where a gap would show. rate keeps its old value if nothing
  // decodes.
  std::vector<float> pcm;
  const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, dec, nullptr) == 0)
    for (int round = 0; round < rounds; ++round)
      for (const auto& data : loop.frames) {
        // The decoder may read past the end of the data, so it gets a copy with zeroed padding;
        // the packet's size leaves the padding out.
        std::vector<uint8_t> buf(data);
        buf.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = buf.data();
        pkt->size = static_cast<int>(data.size());
        // A refused packet is skipped without a message here; the caller notices it by the missing
        // samples.
        if (avcodec_send_packet(ctx, pkt) != 0) continue;
        while (avcodec_receive_frame(ctx, frame) == 0) {
          rate = frame->sample_rate;
          // FFmpeg's AAC decoder gives planar floats, so the first plane alone is the whole of a
          // mono signal.
          const auto* s = reinterpret_cast<const float*>(frame->extended_data[0]);
          pcm.insert(pcm.end(), s, s + frame->nb_samples);
        }
      }
  // The packet holds only a bare pointer into a vector that is already gone. Freeing it is fine
  // because it has no buffer reference to release.
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

// Round and round, the AAC loop is one unbroken 1 kHz tone at its rate.
TEST(DevsimMedia, AacToneLoopsWithoutAGap) {
  for (int rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    std::string error;
    auto loop = makeAudioLoop("AAC", rate, error);
    ASSERT_NE(loop, nullptr) << error;
    EXPECT_EQ(loop->sampleRate, rate);
    ASSERT_EQ(loop->samplesPerFrame, 1024);
    int decodedRate = 0;
    const std::vector<float> pcm = decodeAacLoop(*loop, 3, decodedRate);
    EXPECT_EQ(decodedRate, rate);
    // Every packet has to give a full frame of 1024 samples, the first included, so a dropped or
    // refused one fails here before the windows are examined.
    ASSERT_EQ(pcm.size(), 3 * loop->frames.size() * 1024);
    // In 5 ms windows (whole periods), after the first frame (which has no
    // frame before it to overlap with): the tone's level, and all of the
    // energy at 1 kHz.
    const size_t window = static_cast<size_t>(rate / 200);
    // Coefficient of a Goertzel filter, which measures a single frequency without a full
    // transform; at 8000 Hz the angle is 45 degrees and the coefficient about 1.414.
    const double coeff = 2 * std::cos(2 * M_PI * 1000.0 / rate);
    // The level of a sine with peak 0.25, about 0.177; windows may lie between about 0.141 and
    // 0.212.
    const double toneRms = 0.25 / std::sqrt(2.0);
    std::string bad;
    for (size_t at = 1024; at + window <= pcm.size(); at += window) {
      double s1 = 0, s2 = 0, energy = 0;
      for (size_t i = at; i < at + window; ++i) {
        const double s0 = pcm[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(pcm[i]) * pcm[i];
      }
      const double rms = std::sqrt(energy / double(window));
      // Scaled so that a pure 1 kHz sine gives 1: its squared magnitude is (A * N / 2)^2 and its
      // energy N * A^2 / 2. A silent window counts as 0, which avoids dividing by zero and reports
      // it as a gap.
      const double share = energy > 0 ? 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (double(window) * energy) : 0;
      // Failing windows are gathered into one text and reported together after the loop; the size
      // check keeps a wholly broken loop from flooding the output.
      if ((rms < 0.8 * toneRms || rms > 1.2 * toneRms || share < 0.95) && bad.size() < 2000)
        bad += std::to_string(1000 * at / static_cast<size_t>(rate)) + " ms (rms " + std::to_string(rms) + ", share " +
               std::to_string(share) + "); ";
    }
    EXPECT_EQ(bad, "") << loop->frames.size() << " frames a round";
  }
}

TEST(DevsimSetup, RecordDayMasksSetOneBitPerDay) {
  // Masks are built from local dates, so the zone is fixed to make the days below hold on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  DeviceConfig dev;
  dev.channels = 2;
  // 1 May, 3 May and 2 June 2024, noon; and one on channel 1.
  for (uint32_t t : {1714564800u, 1714737600u, 1717329600u}) dev.recordings.push_back({0, 1, t, t + 60, 0});
  dev.recordings.push_back({1, 1, 1714651200u, 1714651260u, 0});
  // The range runs from 1 May 00:00 to 30 June 23:59:59. Days 1 and 3 set bits 0 and 2, giving 5;
  // 2 June sets bit 1, giving 2. Each month has its own entry, in order.
  EXPECT_EQ(recordDayMasks(dev, 0, 1714521600, 1719791999),
            (std::vector<std::string>{"2024-05-0x00000005", "2024-06-0x00000002"}));
  // This range ends on 1 May at 21:46:40, so 3 May drops out of the mask and June has no entry.
  EXPECT_EQ(recordDayMasks(dev, 0, 1714521600, 1714600000), std::vector<std::string>{"2024-05-0x00000001"});
  EXPECT_EQ(recordDayMasks(dev, 1, 1714521600, 1719791999), std::vector<std::string>{"2024-05-0x00000002"});
  // A range without recordings gives an empty list, not a month with a zero mask.
  EXPECT_TRUE(recordDayMasks(dev, 1, 0, 1000).empty());
}

TEST(DevsimSetup, Base64MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64(""), "");
  // One left-over byte takes two letters and two padding signs, two bytes take three and one, and
  // three bytes need no padding.
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // 22 bytes are seven groups of three and one byte over, so this longer text ends in two padding
  // signs as well.
  EXPECT_EQ(base64("$.Channel:admin:123456"), "JC5DaGFubmVsOmFkbWluOjEyMzQ1Ng==");
}

std::string controlLine(int port, const std::string& line) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The text returned on failure matches none of the expected replies, so the caller's own check
  // fails and shows it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  std::string msg = line + "\n";
  // Each command uses a connection of its own. The reply is then read byte by byte up to the
  // newline, which is not kept, or to the end of the connection.
  nexawire::sendAll(fd, msg.data(), msg.size());
  std::string reply;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  close(fd);
  return reply;
}

TEST(DevsimControl, CommandsOverTcpSetFaultsAndReportCounters) {
  SimConfig cfg;
  std::string error;
  // Port 0 lets the system pick free ports, so parallel runs do not collide, and tiny pictures at
  // 5 frames a second keep the encoding at start short.
  ASSERT_TRUE(parseConfig(R"({"relay_port":0,"control_port":0,"devices":[{"id":"CAM9",
      "main":{"width":64,"height":32,"fps":5},"sub":{"width":64,"height":32,"fps":5}}]})",
                          std::time(nullptr), cfg, error))
      << error;
  Simulator sim(cfg);
  ASSERT_TRUE(sim.start(error)) << error;
  ASSERT_GT(sim.controlPort(), 0);
  struct Case {
    const char* line;
    const char* reply;  // prefix
  } cases[] = {
      {"fault CAM9 silent on", "ok"},
      {"fault cam9 delay_ms 20", "ok"},
      {"fault cam9 stall_ms 500", "ok"},
      {"fault cam9 stall_ms soon", "error stall_ms takes a number from 0 to 600000"},
      {"fault CAM9 fail_connects x", "error fail_connects takes a number"},
      {"fault CAM9 refuse maybe", "error refuse takes on or off"},
      {"fault CAM9 silent_channels 0,5", "ok"},
      {"fault CAM9 silent_channels 64", "error silent_channels takes channel numbers"},
      {"fault CAM9 silent_channels 1,x", "error silent_channels takes channel numbers"},
      {"fault CAM9 explode", "error unknown fault"},
      {"fault NOPE silent on", "error unknown device"},
      {"stats CAM9", "ok {"},
      {"list", "ok [\"CAM9\"]"},
      {"ports", "ok {"},
      {"reboot", "error unknown command"},
  };
  // The cases run in order against one simulator and their faults add up; the checks after the
  // loop rely on what the accepted commands left behind.
  for (const auto& c : cases) {
    std::string reply = controlLine(sim.controlPort(), c.line);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.line << " -> " << reply;
  }
  EXPECT_TRUE(sim.find("CAM9")->faults.silent);
  EXPECT_EQ(sim.find("CAM9")->faults.delayMs, 20);
  // Channels 0 and 5 set bits 0 and 5, 1 + 32 = 0x21. The two refused lists that followed left the
  // mask alone, even "1,x" with its valid first entry.
  EXPECT_EQ(sim.find("CAM9")->faults.silentChannels, 0x21u);
  EXPECT_EQ(controlLine(sim.controlPort(), "clear CAM9"), "ok");
  EXPECT_FALSE(sim.find("CAM9")->faults.silent);
  EXPECT_EQ(sim.find("CAM9")->faults.silentChannels, 0u);
  // Drops the three characters of "ok " to leave the JSON.
  json stats = json::parse(controlLine(sim.controlPort(), "stats CAM9").substr(3));
  // The control connections made so far are not counted among the device's connections.
  EXPECT_EQ(stats["connections"], 0);
  EXPECT_EQ(stats["title"], "CAM9");
  // An endless line is cut off, not buffered.
  EXPECT_EQ(controlLine(sim.controlPort(), std::string(5000, 'x')), "error line too long");
  sim.stop();
}

}  // namespace
