#include "talkaudio.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <QThread>

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "languagefile.h"
#include "tracelog.h"
#include "zr_media.h"

namespace tessel {

namespace {

QAudioFormat TalkFormat() {
  QAudioFormat f;
  f.setSampleRate(8000);
  f.setChannelCount(1);
  f.setSampleFormat(QAudioFormat::Int16);
  return f;
}

// Most A-law bytes one playback buffer takes (each becomes two PCM bytes).
constexpr int kAlawChunk = kPlaybackBufferBytes / 2;

// Opens a microphone (QAudioSource) or speaker (QAudioSink) on io; null,
// with a trace line, when there is no device or it refuses the format.
template <class Device>
Device* OpenAudio(const QAudioDevice& device, const QAudioFormat& format, QIODevice* io, const std::string& name,
                  const std::string& consequence, int bufferSize, QObject* parent) {
  if (device.isNull()) {
    TraceLog("talk audio: no " + name + "; " + consequence, 1);
    return nullptr;
  }
  if (!device.isFormatSupported(format)) {
    TraceLog("talk audio: the " + name + " refuses 8000 Hz mono 16-bit PCM; " + consequence, 1);
    return nullptr;
  }
  auto* d = new Device(device, format, parent);
  if (bufferSize > 0) d->setBufferSize(bufferSize);
  d->start(io);
  if (d->error() != QAudio::NoError) {
    TraceLog("talk audio: the " + name + " did not open (" + std::to_string(d->error()) + "); " + consequence, 1);
    delete d;
    return nullptr;
  }
  return d;
}

}  // namespace

// ---- microphone blocks ----

TMicBlocks::TMicBlocks(std::function<void(const uint8_t*, int)> onBlock, QObject* parent)
    : QIODevice(parent), onBlock_(std::move(onBlock)) {
  pending_.reserve(kMicBlockBytes);
}

qint64 TMicBlocks::writeData(const char* data, qint64 len) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  qint64 left = len;
  while (left > 0) {
    const size_t take = std::min<size_t>(static_cast<size_t>(left), kMicBlockBytes - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    left -= static_cast<qint64>(take);
    if (pending_.size() == static_cast<size_t>(kMicBlockBytes)) {
      if (onBlock_) onBlock_(pending_.data(), kMicBlockBytes);
      pending_.clear();
    }
  }
  return len;
}

// ---- speaker queue ----

TPcmQueue::TPcmQueue(size_t marginBytes, size_t maxDelayBytes, QObject* parent)
    : QIODevice(parent), marginBytes_(marginBytes), maxDelayBytes_(std::max(marginBytes, maxDelayBytes)) {
  // Unbuffered: the queue is the only buffer, so its limit bounds the delay
  // (a buffered device would keep a read-ahead of older audio besides).
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void TPcmQueue::DropOldest(size_t keep) {
  if (q_.size() <= keep) return;
  // Whole samples, so that the stream stays aligned.
  size_t drop = q_.size() - keep;
  drop += drop & 1;
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, q_.size())));
}

void TPcmQueue::Append(const uint8_t* data, int size) {
  if (!data || size <= 0) return;
  {
    std::lock_guard g(m_);
    q_.insert(q_.end(), data, data + size);
    // A device that stopped pulling never makes the queue grow without end.
    if (q_.size() > maxDelayBytes_) DropOldest(marginBytes_);
  }
  // A pulling device that got nothing has gone idle and reads again only
  // when told that there is data: without this it never wakes. Emitted from
  // the caller's thread, it reaches the device on its own.
  emit readyRead();
}

size_t TPcmQueue::Pending() {
  std::lock_guard g(m_);
  return q_.size();
}

qint64 TPcmQueue::readData(char* data, qint64 maxlen) {
  constexpr int64_t kBytesPerMs = 16;  // 8000 Hz, 16-bit, one channel
  const int64_t now = NowMs() * kBytesPerMs;
  std::lock_guard g(m_);
  const size_t held = deviceEnd_ > now ? static_cast<size_t>(deviceEnd_ - now) : 0;
  // Played out: the sound starts again with a margin.
  if (held == 0) gathering_ = true;
  if (gathering_) {
    if (q_.size() + held < marginBytes_) return 0;
    gathering_ = false;
  }
  // Listening lags no further behind than the most allowed: what waits
  // beyond the margin, oldest first, goes.
  if (q_.size() + held > maxDelayBytes_) DropOldest(marginBytes_ > held ? marginBytes_ - held : 0);
  const size_t n = std::min<size_t>(q_.size(), static_cast<size_t>(std::max<qint64>(maxlen, 0)));
  std::copy(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(n), data);
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(n));
  deviceEnd_ = std::max(deviceEnd_, now) + static_cast<int64_t>(n);
  return static_cast<qint64>(n);
}

qint64 TPcmQueue::bytesAvailable() const {
  std::lock_guard g(m_);
  return static_cast<qint64>(gathering_ && q_.size() < marginBytes_ ? 0 : q_.size()) + QIODevice::bytesAvailable();
}

// ---- the talk audio object ----

TTalkAudio::TTalkAudio(TalkAudioHooks hooks, QObject* parent)
    : QObject(parent),
      hooks_(std::move(hooks)),
      mic_(new TMicBlocks([this](const uint8_t* b, int n) { AudioInBufferFull(b, n); }, this)),
      speaker_(std::make_shared<TPcmQueue>()) {
  mic_->open(QIODevice::WriteOnly);
}

TTalkAudio::~TTalkAudio() {
  if (audioIn_) audioIn_->stop();
  delete audioIn_;
  if (speakerThread_) {
    // The speaker is stopped and freed on its own thread.
    QMetaObject::invokeMethod(
        audioOut_,
        [out = audioOut_] {
          out->stop();
          delete out;
        },
        Qt::BlockingQueuedConnection);
    speakerThread_->quit();
    speakerThread_->wait();
    delete speakerThread_;
  }
  std::lock_guard g(decodeMutex_);
  if (mvAudioDecoder_) ZR_Media_AudioDecoderRelease(mvAudioDecoder_);
  mvAudioDecoder_ = nullptr;
}

namespace {
std::atomic<bool> gMicrophoneOpen{true};
std::atomic<bool> gSpeakerOpen{true};
}  // namespace

TalkDevices TalkDevicesOpen() { return {gMicrophoneOpen.load(), gSpeakerOpen.load()}; }

void SetTalkDevicesOpen(TalkDevices devices) {
  gMicrophoneOpen.store(devices.microphone);
  gSpeakerOpen.store(devices.speaker);
}

QString TalkPrompt() {
  if (TalkDevicesOpen().microphone) return GetLangConst(QStringLiteral("TALK"), QStringLiteral("请说话"));
  return GetLangConst(QStringLiteral("NOMICROPHONE"), QStringLiteral("没有可用的麦克风，对方听不到"));
}

void TTalkAudio::OpenDevices() { OpenDevices(QMediaDevices::defaultAudioInput(), QMediaDevices::defaultAudioOutput()); }

void TTalkAudio::OpenDevices(const QAudioDevice& in, const QAudioDevice& out) {
  const QAudioFormat format = TalkFormat();
  if (!audioIn_)
    audioIn_ = OpenAudio<QAudioSource>(in, format, mic_, "microphone", "talk sends nothing", kMicBlockBytes, this);
  if (!audioOut_) {
    // The speaker is made, started and fed on a thread of its own.
    auto* thread = new QThread;
    thread->setObjectName("speaker");
    thread->start();
    QAudioSink* sink = nullptr;
    auto* host = new QObject;  // the context of the call below on the speaker's thread
    host->moveToThread(thread);
    QMetaObject::invokeMethod(
        host,
        [&] {
          // The device may hold up to the most delay allowed, so that the
          // margin sits where a stall of the program cannot starve it (a
          // sound server keeps part of it: PulseAudio about 270 ms).
          sink = OpenAudio<QAudioSink>(out, format, speaker_.get(), "speaker", "camera audio plays nothing",
                                       static_cast<int>(kSpeakerMaxDelayBytes), nullptr);
        },
        Qt::BlockingQueuedConnection);
    host->deleteLater();
    if (sink) {
      audioOut_ = sink;
      speakerThread_ = thread;
      std::lock_guard g(decodeMutex_);
      std::weak_ptr<TPcmQueue> q = speaker_;
      sink_ = [q](const uint8_t* pcm, int n) {
        if (auto s = q.lock()) s->Append(pcm, n);
      };
    } else {
      thread->quit();
      thread->wait();
      delete thread;
    }
  }
  SetTalkDevicesOpen({audioIn_ != nullptr, audioOut_ != nullptr});
}

void TTalkAudio::SetPlaybackSink(std::function<void(const uint8_t*, int)> sink) {
  std::lock_guard g(decodeMutex_);
  testSink_ = std::move(sink);
}

void TTalkAudio::AudioInBufferFull(const uint8_t* buffer, int size) {
  if (!mvSendAudio_ || !buffer || size < 2) return;
  const int samples = size / 2;
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  std::memcpy(pcm.data(), buffer, static_cast<size_t>(samples) * 2);
  std::vector<uint8_t> alaw(static_cast<size_t>(samples));
  PCM2ALaw(alaw.data(), pcm.data(), samples);

  auto send = [&](const TalkSender& s) {
    if (s) s(alaw.data(), samples);
  };
  if (hooks_.broadcastVisible && hooks_.broadcastVisible()) {
    if (hooks_.broadcastCallees)
      for (const TalkSender& s : hooks_.broadcastCallees()) send(s);
  } else if (hooks_.popupVisible && hooks_.popupVisible()) {
    if (hooks_.popupCallee) send(hooks_.popupCallee());
  } else if (hooks_.selectedCallee) {
    send(hooks_.selectedCallee());
  }
}

void TTalkAudio::Play(const uint8_t* pcm, int size) {
  if (size <= 0) return;
  if (testSink_)
    testSink_(pcm, size);
  else if (sink_)
    sink_(pcm, size);
}

void TTalkAudio::DecodeAudio(const uint8_t* frame, int frame_size, const std::string& enc) {
  if (!frame || frame_size <= 0) return;
  // Several cameras' receive threads may call at once: the shared decoder,
  // the playback buffer and the speaker queue are used under one lock.
  std::lock_guard g(decodeMutex_);
  if (enc == "AAC" || enc == "AAC1") {
    if (!mvAudioDecoder_ && !decoderFailed_) {
      mvAudioDecoder_ = ZR_Media_CreateAudioDecoder();
      if (!mvAudioDecoder_ ||
          ZR_Media_AudioDecoderInit(mvAudioDecoder_, ZR_MEDIA_CODEC_AAC, 8000, 1, 16, frame_size) != 0) {
        TraceLog("talk audio: the AAC decoder did not open; AAC audio plays nothing", 1);
        if (mvAudioDecoder_) ZR_Media_AudioDecoderRelease(mvAudioDecoder_);
        mvAudioDecoder_ = nullptr;
        decoderFailed_ = true;
      }
    }
    if (!mvAudioDecoder_) return;
    int32_t bytes = 0;
    if (ZR_Media_AudioDecoderDecode(mvAudioDecoder_, frame, frame_size, playBuffer_, &bytes) == 0)
      Play(playBuffer_, std::min<int>(bytes, kPlaybackBufferBytes));
  } else if (enc == "G711A" || enc == "G711A1") {
    // A frame larger than the playback buffer takes is played in parts.
    for (int done = 0; done < frame_size; done += kAlawChunk) {
      const int n = std::min(kAlawChunk, frame_size - done);
      ALaw2PCM(reinterpret_cast<int16_t*>(playBuffer_), frame + done, n);
      Play(playBuffer_, n * 2);
    }
  }
}

void TTalkAudio::ApplyToSurface(const TalkControls& c, int status) {
  auto call = [&](const char* key, const char* def, bool enabled) {
    if (c.callButton) c.callButton(GetLangConst(key, QString::fromUtf8(def)), enabled);
  };
  auto inCall = [&](bool up) {
    if (c.hangupEnabled) c.hangupEnabled(up);
    if (c.speakImage) c.speakImage(up);
    if (c.tipsEnabled) c.tipsEnabled(up);
  };
  switch (status) {
    case kTalkCalling:
      call("CALLING", "\xE5\x91\xBC\xE5\x8F\xAB\xE4\xB8\xAD", false);  // 呼叫中
      break;
    case kTalkInCall:
      call("CALL", "\xE5\x91\xBC\xE5\x8F\xAB", false);  // 呼叫
      inCall(true);
      break;
    case kTalkEnded:
      call("CALL", "\xE5\x91\xBC\xE5\x8F\xAB", true);
      inCall(false);
      break;
    default: break;
  }
}

void TTalkAudio::UpdateAudio(int status, const std::string& id) {
  if (hooks_.broadcastVisible && hooks_.broadcastVisible()) {
    if (status == kTalkInCall) {
      const TalkControls& c = hooks_.broadcastControls;
      if (c.hangupEnabled) c.hangupEnabled(true);
      if (c.speakImage) c.speakImage(true);
      if (c.tipsEnabled) c.tipsEnabled(true);
    }
    if (hooks_.broadcastUpdateStatus) hooks_.broadcastUpdateStatus(status, id);
    return;
  }
  const TalkControls& c =
      hooks_.popupVisible && hooks_.popupVisible() ? hooks_.controlPaneControls : hooks_.sidePanelControls;
  if (status == kTalkInCall && !(c.talkPanelVisible && c.talkPanelVisible())) {
    ApplyToSurface(c, kTalkEnded);
    if (hooks_.groupRotationRunning && hooks_.groupRotationRunning() && hooks_.endGroupRotationCall)
      hooks_.endGroupRotationCall();
  }
  ApplyToSurface(c, status);
}

}  // namespace tessel
