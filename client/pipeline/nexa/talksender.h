// talksender.h - the sender of one talk call.
//
// The camera worker makes one per call (on its own thread) and gives it the
// function that sends a block to the device: the connector's SendTalk on the
// handle the call was opened on, which sends only while that handle is open.
// The UI thread queues blocks (TNexaCamera::SendAudio); the sender's own
// thread passes them on, oldest first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A-law silence, which pads a short talk block.
inline constexpr uint8_t kALawSilence = 0xD5;
// One talk block: 320 A-law samples, 40 ms at 8000 Hz.
inline constexpr int kTalkBlockSize = 320;

class TZRSendAudioThread {
 public:
  // Sends one block of kTalkBlockSize bytes; the result is only traced.
  using TSendBlock = std::function<int(const void* block, int size)>;

  explicit TZRSendAudioThread(TSendBlock send);
  ~TZRSendAudioThread();  // Terminate + wait
  TZRSendAudioThread(const TZRSendAudioThread&) = delete;
  TZRSendAudioThread& operator=(const TZRSendAudioThread&) = delete;

  // Copies up to 320 bytes into a block of its own; a shorter buffer is
  // padded with A-law silence.
  void AddBuffer(const void* data, int Size);
  // Ends the loop and waits for the thread; blocks not yet sent are dropped.
  void Terminate();

 private:
  void Execute();

  TSendBlock FSend;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::vector<uint8_t>> FBuflst;
  bool FTerminated = false;
  std::thread FThread;
};
