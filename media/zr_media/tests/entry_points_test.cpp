// The encoder and media-file entry points, which produce no output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zr_media.h"

namespace {

// Checks the encoder and file calls through the C interface: encoding returns a fixed code and
// leaves the output length alone, and init accepts or refuses a codec number. The file test
// compares captured standard output exactly, so it depends on no diagnostic function being set;
// the diagnostics test puts that state back before it ends. The last test does without the fixture
// and looks up symbols in the loaded shared library.
class EntryPointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZR_Media_init(); }
};

TEST_F(EntryPointsTest, EncodersEncodeNothing) {
  MediaCodecHandle h = ZR_Media_CreateVideoEncoder();
  uint8_t buf[16] = {};
  // Starts at 5 so that the check after the four calls shows a write to the length.
  int32_t len = 5;
  EXPECT_EQ(ZR_Media_VideoEncoderEncode(h, buf, 16, buf, &len), 1);
  EXPECT_EQ(ZR_Media_VideoEncoderEncode(nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(ZR_Media_AudioEncoderEncode(h, buf, 16, buf, &len), -1);
  EXPECT_EQ(ZR_Media_AudioEncoderEncode(nullptr, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(ZR_Media_VideoEncoderRelease(h), 0);  // never initialised
}

TEST_F(EntryPointsTest, VideoEncoderInit) {
  struct Case {
    int codec, want;
  };
  // Each case gets a new handle, so one init cannot affect the next. Release returns 0 after a
  // refused init as well.
  for (const Case c : {Case{ZR_MEDIA_CODEC_H264, 0}, Case{0, -1}, Case{ZR_MEDIA_CODEC_AAC, -1}, Case{27, -1}}) {
    MediaCodecHandle h = ZR_Media_CreateVideoEncoder();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZR_Media_VideoEncoderInit(h, c.codec, 64, 48, 200000, 25), c.want) << c.codec;
    EXPECT_EQ(ZR_Media_VideoEncoderRelease(h), 0);
  }
  EXPECT_EQ(ZR_Media_VideoEncoderInit(nullptr, ZR_MEDIA_CODEC_H264, 64, 48, 200000, 25), -3);
  EXPECT_EQ(ZR_Media_VideoEncoderRelease(nullptr), -3);
}

TEST_F(EntryPointsTest, AudioEncoderInitHandsOverItsExtraData) {
  MediaCodecHandle h = ZR_Media_CreateAudioEncoder();
  uint8_t* extra = nullptr;
  // Init has to replace both -1 and null, or the two assertions after it stop the test before
  // extra is read.
  int32_t extra_size = -1;
  EXPECT_EQ(ZR_Media_AudioEncoderInit(h, ZR_MEDIA_CODEC_AAC, 8000, 1, 32000, &extra, &extra_size), 1024);
  ASSERT_GT(extra_size, 0);
  ASSERT_NE(extra, nullptr);
  // AudioSpecificConfig: AAC LC (object type 2), 8000 Hz (index 11), 1 channel.
  EXPECT_EQ(extra[0], (2 << 3) | (11 >> 1));
  // Index 11 is 1011 in binary. Its upper three bits end the first byte, 0x10 | 5 = 0x15, and its
  // last bit opens the second, 0x80 | 0x08 = 0x88.
  EXPECT_EQ(extra[1], ((11 & 1) << 7) | (1 << 3));
  // The extra data belongs to the caller, who returns it with free; releasing the encoder
  // afterwards must not free it again.
  std::free(extra);
  EXPECT_EQ(ZR_Media_AudioEncoderRelease(h), 0);

  h = ZR_Media_CreateAudioEncoder();
  EXPECT_EQ(ZR_Media_AudioEncoderInit(h, ZR_MEDIA_CODEC_H264, 8000, 1, 32000, &extra, &extra_size), -1);
  EXPECT_EQ(ZR_Media_AudioEncoderRelease(h), 0);
  EXPECT_EQ(ZR_Media_AudioEncoderInit(nullptr, ZR_MEDIA_CODEC_AAC, 8000, 1, 32000, &extra, &extra_size), -3);
  EXPECT_EQ(ZR_Media_AudioEncoderRelease(nullptr), -3);
}

TEST_F(EntryPointsTest, FileEntryPoints) {
  EXPECT_EQ(ZR_Media_createfile("never.mp4", 64, 48, 25), nullptr);
  uint8_t buf[8] = {};
  EXPECT_EQ(ZR_Media_write_frame(nullptr, buf, 8, 1, 0), -1);
  EXPECT_EQ(ZR_Media_closewritefile(nullptr), -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZR_Media_get_playPos(nullptr), -2);
  EXPECT_EQ(ZR_Media_seek_file(nullptr, 30), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZR_Media_closefile:0\nZR_Media_closefile:0\n");
  EXPECT_EQ(ZR_Media_getcapframe(nullptr, buf), -1);
}

TEST_F(EntryPointsTest, DiagnosticsGoToTheHostsFunctionOrAreSilenced) {
  std::string seen;
  // A lambda without captures converts to a plain function pointer, so the string travels through
  // the argument pointer and must outlive the registration.
  ZR_Media_set_diag([](const char* text, void* arg) { *static_cast<std::string*>(arg) += text; }, &seen);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZR_Media_get_playPos(nullptr), -2);
  EXPECT_EQ(ZR_Media_seek_file(nullptr, 30), -2);
  ZR_Media_set_diag([](const char*, void*) {}, nullptr);
  EXPECT_EQ(ZR_Media_get_playPos(nullptr), -2);
  // Null brings standard output back and drops the pointer to the local string. Of the four calls,
  // two land in seen, one is swallowed and one is captured.
  ZR_Media_set_diag(nullptr, nullptr);
  EXPECT_EQ(ZR_Media_get_playPos(nullptr), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZR_Media_closefile:0\n");
  EXPECT_EQ(seen, "ZR_Media_closefile:0\nZR_Media_closefile:0\n");
}

// The library carries the logging class for its callers, but no GetLog.
TEST(ZrMediaExportsTest, LoggingClassIsExported) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so nothing new is
  // loaded here.
  void* lib = dlopen("libZR_Media.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  for (const char* symbol : {"_ZN9M_LOG_LIBC1Ev", "_ZN9M_LOG_LIBC1ERKS_", "_ZN9M_LOG_LIBaSERKS_", "_ZN9M_LOG_LIBD1Ev",
                             "_ZN9M_LOG_LIB3OutEPKcz"}) {
    EXPECT_NE(dlsym(lib, symbol), nullptr) << symbol;
  }
  EXPECT_EQ(dlsym(lib, "_Z6GetLogv"), nullptr);
  dlclose(lib);
}

}  // namespace
