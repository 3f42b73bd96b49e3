// The AAC decoder and the G.711 A-law conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "guarded.h"
#include "test_streams.h"
#include "zr_media.h"

using namespace zr_media_test;

namespace {

int16_t Expand(uint8_t a) {
  int16_t s = 0;
  ALaw2PCM(&s, &a, 1);
  return s;
}

uint8_t Compress(int16_t s) {
  uint8_t a = 0;
  PCM2ALaw(&a, &s, 1);
  return a;
}

TEST(G711Test, KnownCodes) {
  const std::pair<uint8_t, int16_t> expand[] = {
      {0xD5, 8},  {0x55, -8},  {0x80, 5504}, {0x00, -5504}, {0xAA, 32256}, {0x2A, -32256},
      {0xD4, 24}, {0xC5, 264}, {0xDA, 248},  {0xFF, 848},   {0x7F, -848},
  };
  for (const auto& [code, pcm] : expand) EXPECT_EQ(Expand(code), pcm) << std::hex << int(code);
  const std::pair<int16_t, uint8_t> compress[] = {
      {0, 0xD5},   {-1, 0x5A}, {-8, 0x55},   {32767, 0xAA}, {-32768, 0x2A}, {15, 0xD5},  {16, 0xD4}, {255, 0xDA},
      {256, 0xC5}, {-9, 0x55}, {5504, 0x80}, {-5504, 0x00}, {4096, 0x85},   {-24, 0x54}, {-7, 0x5A},
  };
  for (const auto& [pcm, code] : compress) EXPECT_EQ(Compress(pcm), code) << pcm;
}

TEST(G711Test, EveryCodeRoundTripsAndIsSymmetric) {
  for (int a = 0; a < 256; ++a) {
    const auto code = static_cast<uint8_t>(a);
    EXPECT_EQ(Compress(Expand(code)), code) << a;
    EXPECT_EQ(Expand(static_cast<uint8_t>(a ^ 0x80)), -Expand(code)) << a;
  }
}

// Every 16-bit sample lands on the code whose level lies within half a step
// of it (steps of 16 in the two lowest segments, doubling from there on),
// except -1 to -7: the compression's -x - 8 leaves them negative and they
// all come out as 0x5A (-248), as the reference form has it.
TEST(G711Test, EverySampleCompressesToItsStep) {
  std::vector<int16_t> pcm(65536);
  for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
  std::vector<uint8_t> alaw(pcm.size());
  PCM2ALaw(alaw.data(), pcm.data(), static_cast<int32_t>(pcm.size()));
  std::vector<int16_t> back(pcm.size());
  ALaw2PCM(back.data(), alaw.data(), static_cast<int32_t>(alaw.size()));
  for (size_t i = 0; i < pcm.size(); ++i) {
    const int x = pcm[i];
    if (x >= -7 && x <= -1) {
      ASSERT_EQ(alaw[i], 0x5A) << x;
      continue;
    }
    int step = 16;
    for (int m = std::abs(x); m > 0x1FF; m >>= 1) step *= 2;
    ASSERT_LE(std::abs(back[i] - x), step / 2 + 8) << x;
  }
}

TEST(G711Test, CountsBoundTheWrites) {
  for (int count : {-3, 0, 1, 160}) {
    Guarded alaw(static_cast<size_t>(std::max(count, 0)));
    Guarded pcm(static_cast<size_t>(std::max(count, 0)) * 2);
    std::vector<int16_t> in(200, 1000);
    PCM2ALaw(alaw.data(), in.data(), count);
    ALaw2PCM(reinterpret_cast<int16_t*>(pcm.data()), alaw.data(), count);
    EXPECT_TRUE(alaw.GuardsIntact()) << count;
    EXPECT_TRUE(pcm.GuardsIntact()) << count;
    if (count > 0) {
      EXPECT_EQ(alaw.data()[count - 1], Compress(1000));
      EXPECT_EQ(reinterpret_cast<int16_t*>(pcm.data())[count - 1], Expand(Compress(1000)));
    }
  }
}

class AudioDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZR_Media_init(); }
  void SetUp() override { handle_ = ZR_Media_CreateAudioDecoder(); }
  void TearDown() override { EXPECT_EQ(ZR_Media_AudioDecoderRelease(handle_), 0); }
  int Decode(const Bytes& pkt, uint8_t* out, int* bytes) {
    return ZR_Media_AudioDecoderDecode(handle_, pkt.data(), static_cast<int32_t>(pkt.size()), out, bytes);
  }
  MediaCodecHandle handle_ = nullptr;
};

TEST_F(AudioDecoderTest, InitResults) {
  struct Case {
    int codec, rate, channels, want;
  };
  const Case cases[] = {
      {ZR_MEDIA_CODEC_AAC, 8000, 1, 0},
      {ZR_MEDIA_CODEC_AAC, 8000, 2, 0},
      {ZR_MEDIA_CODEC_H264, 8000, 1, -1},
      {0, 8000, 1, -1},
      {86017, 8000, 1, -1},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZR_Media_AudioDecoderInit(handle_, c.codec, c.rate, c.channels, 16, 200), c.want);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.want == 0 ? "open decodec!\n" : "") << c.codec;
  }
  EXPECT_EQ(ZR_Media_AudioDecoderInit(nullptr, ZR_MEDIA_CODEC_AAC, 8000, 1, 16, 200), -3);
}

// Mono and stereo input both come out as one channel: 2 bytes a sample.
// Frames come with ADTS headers or, for the configured mono, without.
TEST_F(AudioDecoderTest, AnyChannelCountComesOutMono) {
  struct Case {
    int rate, channels;
    bool adts;
  };
  for (const Case c : {Case{8000, 2, true}, Case{8000, 1, true}, Case{16000, 2, true}, Case{8000, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels" + (c.adts ? "" : ", raw"));
    auto packets = EncodeAacAdts(c.rate, c.channels, 16);
    if (!c.adts) {
      for (Bytes& p : packets) p.erase(p.begin(), p.begin() + 7);
    }
    ASSERT_GE(packets.size(), 10u);
    ASSERT_EQ(
        ZR_Media_AudioDecoderInit(handle_, ZR_MEDIA_CODEC_AAC, c.rate, 1, 16, static_cast<int32_t>(packets[0].size())),
        0);
    int decoded = 0;
    double energy = 0;
    for (const Bytes& pkt : packets) {
      Guarded out(ZR_MEDIA_AUDIO_OUT_MAX);
      int bytes = -7;
      const int r = Decode(pkt, out.data(), &bytes);
      ASSERT_TRUE(r == 0 || r == -1) << r;
      EXPECT_TRUE(out.GuardsIntact());
      if (r == 0) {
        ++decoded;
        EXPECT_EQ(bytes, 1024 * 2);
        const auto* s = reinterpret_cast<const int16_t*>(out.data());
        for (int i = 0; i < bytes / 2; ++i) energy += double(s[i]) * s[i];
      } else {
        EXPECT_EQ(bytes, 0);
      }
    }
    EXPECT_GE(decoded, 12);
    EXPECT_GT(energy / (decoded * 1024), 1000.0 * 1000.0);  // a tone, not silence
  }
}

// Frames at another rate come out at the rate the decoder was opened for:
// as many samples as that rate gives for their length, the tone at its own
// pitch, and no seam where one packet's samples meet the next's.
TEST_F(AudioDecoderTest, FramesAtAnotherRateComeOutAtTheRateAskedFor) {
  constexpr int kOut = 8000;
  constexpr int kFrames = 24;
  for (const int rate : {8000, 16000, 22050, 48000}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    const auto packets = EncodeAacAdts(rate, 1, kFrames);
    ASSERT_GE(packets.size(), size_t{kFrames});
    ASSERT_EQ(ZR_Media_AudioDecoderInit(handle_, ZR_MEDIA_CODEC_AAC, kOut, 1, 16, 300), 0);
    std::vector<int16_t> pcm;
    int decoded = 0;
    for (const Bytes& pkt : packets) {
      Guarded out(ZR_MEDIA_AUDIO_OUT_MAX);
      int bytes = 0;
      if (Decode(pkt, out.data(), &bytes) != 0) continue;
      ++decoded;
      EXPECT_TRUE(out.GuardsIntact());
      const auto* s = reinterpret_cast<const int16_t*>(out.data());
      pcm.insert(pcm.end(), s, s + bytes / 2);
    }
    // The length: what the frames hold, at 8000 Hz (the resampler holds
    // back a few samples at most).
    const double want = double(decoded) * 1024 * kOut / rate;
    EXPECT_NEAR(double(pcm.size()), want, 32.0) << decoded << " frames";
    // The pitch: the 440 Hz tone the frames carry, in 50 ms windows after
    // the first frames (most of the energy: the test streams carry some
    // coding noise, at 48 kHz up to a fifth of it).
    const size_t window = kOut / 20;
    const double coeff = 2 * std::cos(2 * M_PI * 440.0 / kOut);
    int peak = 0;
    for (size_t i = 2048; i < pcm.size(); ++i) peak = std::max(peak, std::abs(int(pcm[i])));
    ASSERT_GT(peak, 4000) << "a tone, not silence";
    for (size_t at = 2048; at + window <= pcm.size(); at += window) {
      double s1 = 0, s2 = 0, energy = 0;
      for (size_t i = at; i < at + window; ++i) {
        const double s0 = pcm[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(pcm[i]) * pcm[i];
      }
      EXPECT_GE(2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (double(window) * energy), 0.7) << "at sample " << at;
    }
    // No seam: a 440 Hz tone moves by at most 2 pi 440 / 8000 of its peak
    // from one sample to the next.
    int step = 0;
    size_t stepAt = 0;
    for (size_t i = 2049; i < pcm.size(); ++i)
      if (std::abs(pcm[i] - pcm[i - 1]) > step) {
        step = std::abs(pcm[i] - pcm[i - 1]);
        stepAt = i;
      }
    EXPECT_LE(step, 0.5 * peak) << "at sample " << stepAt;
  }
}

// Several frames in one packet come out up to the output bound and no
// further.
TEST_F(AudioDecoderTest, OutputIsBounded) {
  const auto packets = EncodeAacAdts(8000, 2, 8);
  ASSERT_GE(packets.size(), 6u);
  ASSERT_EQ(ZR_Media_AudioDecoderInit(handle_, ZR_MEDIA_CODEC_AAC, 8000, 1, 16, 300), 0);
  for (size_t frames : {2u, 3u}) {
    Bytes joined;
    for (size_t i = 0; i < frames; ++i) joined.insert(joined.end(), packets[2 + i].begin(), packets[2 + i].end());
    Guarded out(ZR_MEDIA_AUDIO_OUT_MAX);
    int bytes = 0;
    EXPECT_EQ(Decode(joined, out.data(), &bytes), 0);
    EXPECT_EQ(bytes, ZR_MEDIA_AUDIO_OUT_MAX) << frames;
    EXPECT_TRUE(out.GuardsIntact()) << frames;
  }
}

TEST_F(AudioDecoderTest, RejectedPacketChangesNothingForTheNext) {
  const auto packets = EncodeAacAdts(8000, 1, 6);
  ASSERT_GE(packets.size(), 4u);
  ASSERT_EQ(ZR_Media_AudioDecoderInit(handle_, ZR_MEDIA_CODEC_AAC, 8000, 1, 16, 200), 0);
  std::mt19937 rng(3);
  Bytes garbage(300);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(rng());
  Bytes bad_adts = packets[2];
  for (size_t i = 7; i < bad_adts.size(); ++i) bad_adts[i] = static_cast<uint8_t>(rng());
  for (const Bytes& bad : {garbage, bad_adts, Bytes{0xFF, 0xF1}}) {
    Guarded out(ZR_MEDIA_AUDIO_OUT_MAX);
    int bytes = 4242;
    testing::internal::CaptureStdout();
    const int r = Decode(bad, out.data(), &bytes);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.GuardsIntact());
    if (r == -2) {
      EXPECT_EQ(bytes, 4242);
      EXPECT_EQ(printed, "error decode audio........\n");
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(bytes, 0);
    }
    int good = 0;
    EXPECT_EQ(Decode(packets[3], out.data(), &good), 0);
    EXPECT_EQ(good, 2048);
  }
}

TEST_F(AudioDecoderTest, NoDecoderMeansNoSamples) {
  const auto packets = EncodeAacAdts(8000, 1, 3);
  ASSERT_FALSE(packets.empty());
  Guarded out(ZR_MEDIA_AUDIO_OUT_MAX);
  int bytes = 99;
  EXPECT_EQ(Decode(packets[0], out.data(), &bytes), -1);  // never initialised
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(ZR_Media_AudioDecoderInit(handle_, 0, 8000, 1, 16, 200), -1);
  EXPECT_EQ(Decode(packets[0], out.data(), &bytes), -1);
  EXPECT_EQ(ZR_Media_AudioDecoderDecode(nullptr, packets[0].data(), 10, out.data(), &bytes), -3);
  EXPECT_TRUE(out.Untouched());
}

}  // namespace
