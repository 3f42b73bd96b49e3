// talkaudio.h - talk audio: the microphone and speaker of the main window.
//
// TTalkAudio owns the client's only audio devices, both opened once with PCM,
// 8000 Hz, one channel, 16-bit samples:
//   - mvAudioIn, the microphone: its data is cut into blocks of 640 bytes
//     (40 ms), each handed to AudioInBufferFull on the UI thread. While
//     push-to-talk (mvSendAudio) is on, a block becomes 320 bytes of G.711
//     A-law and goes to the cameras in a call, chosen by the main window's
//     routing hooks: the broadcast dialog's devices in call when the dialog is
//     visible, else the pop-up window's camera when that window is visible,
//     else the camera of the selected tile.
//   - mvAudioOut, the speaker: DecodeAudio, called on the SDK's receive
//     threads, decodes a camera's AAC or G.711 A-law frame and hands the PCM to
//     the speaker's queue, from which the device pulls it on a thread of its
//     own (the UI thread's work never holds the sound up).
// A device that is missing or refuses the format is traced and left closed:
// talk then sends nothing and playback plays nothing.
//
// UpdateAudio keeps the call buttons of the one talk surface in front (the
// broadcast dialog, the pop-up window's control pane or the side panel) in
// step with the call state: 1 calling, 2 in call, 3 ended or failed.
#pragma once

#include <QAudioDevice>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QAudioSink;
class QAudioSource;
class QThread;

struct ZR_MediaCodec;

namespace tessel {

// Talk state numbers of UpdateAudio.
inline constexpr int kTalkCalling = 1;
inline constexpr int kTalkInCall = 2;
inline constexpr int kTalkEnded = 3;

// Bytes of one microphone block (320 samples, 40 ms).
inline constexpr int kMicBlockBytes = 640;
// The playback buffer of one DecodeAudio step.
inline constexpr int kPlaybackBufferBytes = 4096;

// Whether the microphone and the speaker of the program's talk audio are
// open, as its OpenDevices left them; both count as open until then (talk
// surfaces made without talk audio behave as with working devices).
struct TalkDevices {
  bool microphone = true;
  bool speaker = true;
};
TalkDevices TalkDevicesOpen();
void SetTalkDevicesOpen(TalkDevices devices);
// The push-to-talk tip while the speak picture is held: TALK "请说话", or,
// without a microphone, NOMICROPHONE (nothing reaches the camera).
QString TalkPrompt();

// A camera worker's SendAudio(block, size).
using TalkSender = std::function<void(const uint8_t* alaw, int size)>;

// One surface's talk controls.
struct TalkControls {
  std::function<void(const QString& text, bool enabled)> callButton;
  std::function<void(bool enabled)> hangupEnabled;
  // true: the press-to-speak picture (imgUp), enabled; false: the disabled
  // picture (imgDisable), disabled.
  std::function<void(bool pressToSpeak)> speakImage;
  std::function<void(bool enabled)> tipsEnabled;
  // pnlAudio's visibility.
  std::function<bool()> talkPanelVisible;
};

// What the main window supplies.
struct TalkAudioHooks {
  // Routing of microphone blocks.
  std::function<bool()> broadcastVisible;
  // Workers of the broadcast dialog's device panels that are in a call and
  // whose camera has a worker, in panel order.
  std::function<std::vector<TalkSender>()> broadcastCallees;
  std::function<bool()> popupVisible;
  // The worker of GetCamera(pop-up's mvID, mvChannel); empty when none.
  std::function<TalkSender()> popupCallee;
  // The worker of the camera in tile mvSelected; empty when none.
  std::function<TalkSender()> selectedCallee;

  // The talk surfaces of UpdateAudio.
  TalkControls broadcastControls;                                                // hang-up, speak image, tips
  std::function<void(int status, const std::string& id)> broadcastUpdateStatus;  // UpdateAudioStatus
  TalkControls controlPaneControls;  // the pop-up window's device control pane
  TalkControls sidePanelControls;
  std::function<bool()> groupRotationRunning;
  std::function<void()> endGroupRotationCall;  // the rotation's Call := -1
};

// The microphone side: cuts what the device writes into 640-byte blocks.
class TMicBlocks : public QIODevice {
  Q_OBJECT
 public:
  explicit TMicBlocks(std::function<void(const uint8_t*, int)> onBlock, QObject* parent = nullptr);
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char*, qint64) override { return 0; }
  qint64 writeData(const char* data, qint64 len) override;

 private:
  std::function<void(const uint8_t*, int)> onBlock_;
  std::vector<uint8_t> pending_;
};

// The speaker's margin: sound that waits before the speaker plays on, so that
// a camera's frame that comes a little late or in pieces (an AAC frame holds
// 128 ms) finds sound still queued: 250 ms at 8000 Hz, 16-bit.
inline constexpr size_t kSpeakerMarginBytes = 4000;
// The most sound that waits: beyond it (the speaker stopped pulling for a
// while, or frames came in a heap after a stall) the oldest goes until the
// margin is left, so listening never lags further behind: 500 ms.
inline constexpr size_t kSpeakerMaxDelayBytes = 8000;

// The speaker side: PCM queued from any thread, pulled by the device (open
// for reading from the start) on the device's thread. The queue counts what
// the device took and, by the clock (tessel::NowMs), what of it the device
// has still to play: it plays 16 bytes a millisecond.
//   - Margin: whenever the device has played all it was given (at the start,
//     after the sound paused or broke off), it gets nothing until
//     marginBytes wait, counting what it still holds; then it gets all there
//     is.
//   - Bounded delay: when more than maxDelayBytes wait in all, the oldest
//     sound is dropped until the margin is left.
// Each append signals readyRead, which wakes a device that went idle on a
// queue that gave it nothing.
class TPcmQueue : public QIODevice {
  Q_OBJECT
 public:
  explicit TPcmQueue(size_t marginBytes = kSpeakerMarginBytes, size_t maxDelayBytes = kSpeakerMaxDelayBytes,
                     QObject* parent = nullptr);
  bool isSequential() const override { return true; }
  void Append(const uint8_t* data, int size);
  size_t Pending();

 protected:
  qint64 readData(char* data, qint64 maxlen) override;
  qint64 writeData(const char*, qint64) override { return -1; }
  qint64 bytesAvailable() const override;

 private:
  // Drops the oldest whole samples until `keep` bytes are left (m_ held).
  void DropOldest(size_t keep);
  const size_t marginBytes_;
  const size_t maxDelayBytes_;
  mutable std::mutex m_;
  std::deque<uint8_t> q_;
  bool gathering_ = true;  // the device gets nothing until the margin waits
  // Where the device's playing reaches the end of what it took, on a time
  // line of bytes (the clock's milliseconds x 16).
  int64_t deviceEnd_ = 0;
};

class TTalkAudio : public QObject {
  Q_OBJECT
 public:
  explicit TTalkAudio(TalkAudioHooks hooks, QObject* parent = nullptr);
  ~TTalkAudio() override;

  // Opens the default microphone and speaker. Failures are traced and leave
  // that device closed.
  void OpenDevices();
  void OpenDevices(const QAudioDevice& in, const QAudioDevice& out);
  bool InputOpen() const { return audioIn_ != nullptr; }
  bool OutputOpen() const { return audioOut_ != nullptr; }

  // Push-to-talk (mvSendAudio), set by the speak images of the control pane
  // and the broadcast dialog.
  void SetSendAudio(bool on) { mvSendAudio_ = on; }
  bool SendAudio() const { return mvSendAudio_; }

  // A full microphone block (UI thread).
  void AudioInBufferFull(const uint8_t* buffer, int size);
  // A camera's audio frame (any thread): "AAC"/"AAC1" or "G711A"/"G711A1".
  void DecodeAudio(const uint8_t* frame, int frame_size, const std::string& enc);
  // Talk state change (UI thread).
  void UpdateAudio(int status, const std::string& id);

  // Where decoded PCM goes instead of the speaker (tests); an empty function
  // goes back to the speaker.
  void SetPlaybackSink(std::function<void(const uint8_t*, int)> sink);
  // The microphone's block cutter, which the device writes into.
  TMicBlocks* MicBlocks() const { return mic_; }

 private:
  void Play(const uint8_t* pcm, int size);  // decodeMutex_ held
  void ApplyToSurface(const TalkControls& c, int status);

  TalkAudioHooks hooks_;
  std::atomic<bool> mvSendAudio_{false};
  TMicBlocks* mic_;
  std::shared_ptr<TPcmQueue> speaker_;
  QAudioSource* audioIn_ = nullptr;  // mvAudioIn
  // mvAudioOut: lives on a thread of its own (speakerThread_), which feeds it
  // from the speaker queue, so that a busy UI thread never starves it.
  QAudioSink* audioOut_ = nullptr;
  QThread* speakerThread_ = nullptr;

  std::mutex decodeMutex_;  // the shared decoder, buffer and sink
  ZR_MediaCodec* mvAudioDecoder_ = nullptr;
  bool decoderFailed_ = false;
  alignas(int16_t) uint8_t playBuffer_[kPlaybackBufferBytes];
  std::function<void(const uint8_t*, int)> sink_;  // set when the speaker is open, or by a test
  std::function<void(const uint8_t*, int)> testSink_;
};

}  // namespace tessel
