// The camera worker's receive path, what its connector hands it on the SDK's
// threads: live and playback frames into the attached display's ring buffer
// (with the lag resync, playback progress, recording of the raw streams into
// MP4, and snapshots), the talk call's result and the set-up replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "clock.h"
#include "nexahost.h"
#include "process.h"
#include "timeutil.h"
#include "tracelog.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

using tessel::TraceLog;

namespace {

std::mutex gFolderLock;
std::string gProgramFolder;

std::string ExeFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// The picture size of a key frame, when its parameter sets give one.
bool ParseSize(const void* frame, int size, const char* enc, int& width, int& height) {
  int32_t w = 0, h = 0;
  const auto* p = static_cast<const uint8_t*>(frame);
  if (enc != nullptr && std::strcmp(enc, "H264") == 0)
    GetWidthHeight(p, size, &w, &h);
  else
    H265GetWidthHeight(p, size, &w, &h);
  if (w <= 0 || h <= 0) return false;
  width = w;
  height = h;
  return true;
}

// Runs a program with its arguments (each one argument, whatever it holds),
// output to /dev/null, and waits for it. Its exit status, or -1.
int RunAndWait(const std::vector<std::string>& args) {
  tessel::process::ExecOptions options;
  options.wait = true;
  options.outputFile = "/dev/null";
  options.searchPath = true;
  const auto r = tessel::process::StartProgram(args[0], {args.begin() + 1, args.end()}, options);
  return r.started && r.error.empty() && r.signal == 0 ? r.exitCode : -1;
}

}  // namespace

void TNexaCamera::SetProgramFolder(const std::string& folder) {
  std::lock_guard g(gFolderLock);
  gProgramFolder = folder;
}

std::string TNexaCamera::ProgramFolder() {
  std::lock_guard g(gFolderLock);
  if (gProgramFolder.empty()) gProgramFolder = ExeFolder();
  return gProgramFolder;
}

std::string TNexaCamera::SafeFolderName(const std::string& id) {
  std::string out;
  for (char c : id) out += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string TNexaCamera::DownloadFolder(const std::string& id) {
  return ProgramFolder() + "/download/" + SafeFolderName(id);
}

std::string TNexaCamera::RecordingFileName(const std::string& folder, const std::string& fn) {
  namespace fs = std::filesystem;
  if (fn.empty() || fn.find('\\') != std::string::npos || fn.find('\0') != std::string::npos) return {};
  fs::path base = fs::path(folder).lexically_normal();
  if (base.has_parent_path() && base.filename().empty()) base = base.parent_path();  // a trailing separator
  fs::path name = fs::path(fn);
  if (fn.find('/') != std::string::npos) {
    // A path: only a file directly in the folder, after "." and ".." are resolved.
    const fs::path normal = name.lexically_normal();
    if (normal.parent_path() != base) return {};
    name = normal.filename();
  }
  const std::string plain = name.string();
  if (plain.empty() || plain == "." || plain == "..") return {};
  return (base / plain).string();
}

// ---------------------------------------------------------------------------
// Recording requests (the UI thread)

void TNexaCamera::StartRecord(const std::string& fn) {
  if (!IsPlayBack()) return;
  // The name comes from outside: it never leads out of the download folder.
  const std::string folder = DownloadFolder(ID());
  const std::string confined = RecordingFileName(folder, fn);
  if (confined.empty()) {
    TraceLog(ID() + " recording file name refused: " + fn, 1);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  {
    std::lock_guard g(FPropLock);
    FDownloadFileName = confined;
  }
  FIsRecord.exchange(1);
}

void TNexaCamera::StopRecord() {
  if (FIsRecord.load() != 1) return;
  FIsRecord.exchange(0);
  // The stop finishes the recording, whatever the playback does next: a
  // pause right after it, or a playback that ends, brings no frame that
  // could. Its MP4 is written now, under the name it was started with, and
  // nothing played later goes into it.
  StopRecording();
}

// ---------------------------------------------------------------------------

void TNexaCamera::DoRecvFrame(int frame_type, const void* frame, int frame_size, uint32_t channel, int64_t time_stamp,
                              int width, int height, int, int, int, const char* enc) {
  try {
    if (frame == nullptr || frame_size < 0) return;
    if (FFirsframetimestamp.load() == 0) FFirsframetimestamp.store(time_stamp);
    FLastFrameTime.store(tessel::NowMs());
    ++FLiveFramesReceived;
    const std::string codec = enc ? enc : "";
    if (frame_type == NEXA_FRAME_AUDIO) {
      const bool inCall = FCall.load() == 1 && FCallStatus.load() && !nexahost::BroadcastTalkVisible();
      const bool listening = nexahost::AudioListenOn() && Selected();
      if ((inCall || listening) && NexaHost().DecodeAudio) NexaHost().DecodeAudio(frame, frame_size, codec);
      ++FAudioFramesReceived;
    } else if (FCanDecoder.load() == 1) {
      if (TZRDecoderDisplay* dd = FDD.load()) {
        if (frame_type == NEXA_FRAME_KEY) {
          ParseSize(frame, frame_size, enc, width, height);
          FStartDecoder.store(true);
        }
        dd->SetOSD(OSDString(), Selected());
        if (FStartDecoder.load())
          dd->AddBuffer(frame, frame_size, codec.c_str(), frame_type, width, height, static_cast<int>(channel),
                        static_cast<uint64_t>(time_stamp));
        if (FSaveSnapshot.load() == 1) {
          FSaveSnapshot.exchange(0);
          TakeSnapshot();
        }
      }
    }
    const int64_t bytes = FBytesReceived.fetch_add(frame_size) + frame_size;
    const int64_t tt = (time_stamp - FFirsframetimestamp.load()) / 1000;
    if (nexahost::mvDebug() == 1 && tt != 0) {
      const int64_t spt = (FLastFrameTime.load() - FLiveStartTime.load()) / 1000;
      char buf[96];
      std::snprintf(buf, sizeof buf, "SPT:%lld,TT:%lld,BD:%lld", static_cast<long long>(spt),
                    static_cast<long long>(tt), static_cast<long long>(bytes / tt));
      SetOSDString(buf);
    }
    // Lag: the stream has fallen more than 15 whole seconds behind the
    // clock since it was opened. One resync request at a time; the worker
    // closes and reopens in one pass, which restarts both references.
    const int64_t wall = (FLastFrameTime.load() - FLiveStartTime.load()) / 1000;
    if (FHaveOpenStream.load() == 1 && wall - tt > 15 && FResyncStream.exchange(1) == 0) {
      TraceLog(ID() + " stream lags " + std::to_string(wall - tt) + " s, reopening", 1);
      Wake();
    }
  } catch (...) {
    TraceLog("DoRecvFrame exception", 1);
  }
}

void TNexaCamera::DoRecvRecFrame(int frame_type, const void* frame, int frame_size, uint32_t channel,
                                 int64_t time_stamp, int width, int height, int, int, int, uint32_t, const char* enc) {
  try {
    if (frame == nullptr || frame_size < 0) return;
    FLastRecFrameTime.store(tessel::NowMs());
    if (FFirstRecFrameTime.load() == 0) FFirstRecFrameTime.store(time_stamp);
    if (FIsPlayback.load() == nullptr) return;
    const std::string codec = enc ? enc : "";
    const int64_t previous = FPlayTime.load();
    const int64_t playTime = (time_stamp - FFirstRecFrameTime.load()) / 1000;
    FPlayTime.store(playTime);
    // Device time, as the playback was asked for (recorders too); readers
    // make it local for the operator.
    FTimeStamp.store(tessel::DeviceSecondsOfFrame(time_stamp));
    if (frame_type != NEXA_FRAME_AUDIO) {
      if (frame_type == NEXA_FRAME_KEY) {
        ParseSize(frame, frame_size, enc, width, height);
        FStartDecoder.store(true);
      }
      TZRDecoderDisplay* dd = FDD.load();
      if (FCanDecoder.load() == 1 && FStartDecoder.load() && dd != nullptr) {
        dd->AddBuffer(frame, frame_size, codec.c_str(), frame_type, width, height, static_cast<int>(channel),
                      static_cast<uint64_t>(time_stamp));
        if (playTime != previous) {
          const int64_t ts = FTimeStamp.load();
          RaiseOnUi([this, ts] {
            if (OnPlaybackProgress) OnPlaybackProgress(this, ts, 0);
          });
        }
      }
      WriteVideoFrame(frame, frame_size, frame_type, time_stamp, width, height, channel, enc);
    } else {
      if (NexaHost().DecodeAudio) NexaHost().DecodeAudio(frame, frame_size, codec);
      std::lock_guard g(FRecordLock);
      if (FIsRecord.load() == 1) {
        if (FSAudio == nullptr && FSVideo != nullptr) {
          std::string fn;
          {
            std::lock_guard p(FPropLock);
            fn = FDownloadFileName;
          }
          FSAudioName = fn + "." + codec;
          FSAudio = std::fopen(FSAudioName.c_str(), "wb");
          if (!FSAudio) TraceLog("cannot create " + FSAudioName, 1);
        }
        if (FSAudio &&
            std::fwrite(frame, 1, static_cast<size_t>(frame_size), FSAudio) != static_cast<size_t>(frame_size))
          TraceLog("cannot write " + FSAudioName, 1);
      }
    }
  } catch (...) {
    TraceLog("DoRecvRecFrame exception", 1);
  }
}

void TNexaCamera::WriteVideoFrame(const void* frame, int size, int frame_type, int64_t, int, int, uint32_t,
                                  const char* enc) {
  std::lock_guard g(FRecordLock);
  // Files open while the recording is no longer asked for are the stop's to
  // close (StopRecord, right behind this frame): nothing more goes into them.
  if (FIsRecord.load() != 1) return;
  if (FSVideo == nullptr && frame_type == NEXA_FRAME_KEY) {
    std::string fn;
    {
      std::lock_guard p(FPropLock);
      fn = FDownloadFileName;
    }
    FSRecordBase = fn;
    FSVideoName = fn + "." + (enc ? enc : "");
    FSVideo = std::fopen(FSVideoName.c_str(), "wb");
    if (!FSVideo) TraceLog("cannot create " + FSVideoName, 1);
  }
  if (FSVideo != nullptr && std::fwrite(frame, 1, static_cast<size_t>(size), FSVideo) != static_cast<size_t>(size))
    TraceLog("cannot write " + FSVideoName, 1);
}

void TNexaCamera::StopRecording() {
  std::string video, audio, target;
  {
    std::lock_guard g(FRecordLock);
    if (FSVideo) {
      std::fclose(FSVideo);
      FSVideo = nullptr;
      video = FSVideoName;
    }
    if (FSAudio) {
      std::fclose(FSAudio);
      FSAudio = nullptr;
      audio = FSAudioName;
    }
    // The name the recording was started under, whatever a later start asked for.
    target = FSRecordBase + ".mp4";
  }
  if (video.empty()) return;
  std::string tool = ProgramFolder() + "/ffmpeg/ffmpeg";
  if (access(tool.c_str(), X_OK) != 0) tool = "ffmpeg";
  const bool withAudio = !audio.empty() && !nexahost::IsNVRCamera(Camera());
  // The raw streams carry no container: name their formats, and give the
  // G.711 A-law track its rate and channel count.
  const bool h264 = video.size() >= 5 && video.compare(video.size() - 5, 5, ".H264") == 0;
  std::vector<std::string> args{tool, "-y", "-f", h264 ? "h264" : "hevc", "-i", video};
  if (withAudio) {
    const bool alaw = audio.find(".G711A") != std::string::npos;
    if (alaw) args.insert(args.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    args.insert(args.end(), {"-i", audio});
  }
  args.insert(args.end(), {"-vcodec", "copy"});
  if (withAudio) args.insert(args.end(), {"-acodec", "aac"});
  args.push_back(target);
  auto copy = [args, video, audio, target] {
    const int status = RunAndWait(args);
    if (status == 0) {
      std::remove(video.c_str());
      if (!audio.empty()) std::remove(audio.c_str());
    } else {
      TraceLog("recording copy to " + target + " failed (" + std::to_string(status) + "); raw files kept", 1);
    }
  };
  // The copy needs nothing of the worker, which may be gone before the tool
  // ends, and the caller (the UI) does not wait for it.
  std::thread(copy).detach();
}

void TNexaCamera::TakeSnapshot() {
  if (!IsConnected()) return;
  TZRDecoderDisplay* dd = FDD.load();
  if (dd == nullptr) return;
  const std::string base = ProgramFolder();
  std::error_code ec;
  std::filesystem::create_directories(base + "/snapshot", ec);
  const std::string id = SafeFolderName(ID());
  std::string fn = dd->SaveSnapshot([&] {
    std::error_code e;
    std::filesystem::create_directories(base + "/download/" + id, e);
    std::time_t t = static_cast<std::time_t>(tessel::CurrentClock().UnixSeconds());
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "%04d_%02d_%02d-%02d%02d%02d.bmp", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return base + "/download/" + id + "/" + name;
  });
  if (fn.empty()) return;
  {
    std::lock_guard g(FPropLock);
    FSnapshotFileName = fn;
  }
  RaiseOnUi([this, fn] {
    if (OnSaveSnapshot) OnSaveSnapshot(this, fn);
  });
}

// ---------------------------------------------------------------------------
// Talk call result

void TNexaCamera::DoCallResult(int rt) {
  if (rt != 0) {
    FCall.exchange(0);
    FCallStatus.store(false);
    const std::string id = ID();
    RaiseOnUi([id] {
      if (NexaHost().UpdateAudio) NexaHost().UpdateAudio(3, id);
    });
  } else if (FCall.load() == 1 && FCallStatus.load()) {
    const std::string id = ID();
    RaiseOnUi([id] {
      if (NexaHost().UpdateAudio) NexaHost().UpdateAudio(2, id);
    });
  }
}

// ---------------------------------------------------------------------------
// Set-up reply hand-over (Exchange, remotesetup.cpp, waits for it)

void TNexaCamera::DoRemoteSetupResult(const char* data, int length) {
  {
    std::lock_guard g(FReplyLock);
    if (!FAwaitingReply || !FRemoteSetupString.empty()) {
      TraceLog("remote setup reply dropped (no request waiting)", 1);
      return;
    }
    FRemoteSetupString.assign(data ? data : "", data && length > 0 ? static_cast<size_t>(length) : 0);
  }
  FRSEvent.Set();
}
