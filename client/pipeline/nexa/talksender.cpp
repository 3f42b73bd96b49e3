/*
 * Queues talk audio as blocks of one fixed size and sends them from a thread of its own, so the
 * caller of AddBuffer never waits for a send. Queue and end flag share one lock.
 */
#include "talksender.h"

#include <algorithm>
#include <exception>
#include <string>

#include "tracelog.h"

using tessel::TraceLog;

// The thread may run at once, which works because FThread is declared last and the other members
// already exist.
TZRSendAudioThread::TZRSendAudioThread(TSendBlock send) : FSend(std::move(send)), FThread([this] { Execute(); }) {}

TZRSendAudioThread::~TZRSendAudioThread() { Terminate(); }

void TZRSendAudioThread::AddBuffer(const void* data, int Size) {
  if (data == nullptr || Size <= 0) return;
  std::vector<uint8_t> block(kTalkBlockSize, kALawSilence);
  const int n = Size < kTalkBlockSize ? Size : kTalkBlockSize;
  std::copy_n(static_cast<const uint8_t*>(data), n, block.begin());
  {
    std::lock_guard g(FLock);
    FBuflst.push_back(std::move(block));
  }
  FWake.notify_one();
}

void TZRSendAudioThread::Terminate() {
  {
    std::lock_guard g(FLock);
    FTerminated = true;
  }
  FWake.notify_one();
  if (FThread.joinable()) FThread.join();
}

void TZRSendAudioThread::Execute() {
  for (;;) {
    std::vector<uint8_t> block;
    {
      std::unique_lock lk(FLock);
      FWake.wait(lk, [&] { return FTerminated || !FBuflst.empty(); });
      // Checked before the queue, so ending drops what is still waiting.
      if (FTerminated) break;
      block = std::move(FBuflst.front());
      FBuflst.pop_front();
    }
    try {
      // Called without the lock, so a slow send does not block AddBuffer.
      if (FSend) FSend(block.data(), kTalkBlockSize);
    } catch (const std::exception& e) {
      TraceLog(std::string("talk send exception: ") + e.what(), 1);
    } catch (...) {
      TraceLog("talk send exception: unknown exception", 1);
    }
  }
  std::lock_guard g(FLock);
  FBuflst.clear();
}
