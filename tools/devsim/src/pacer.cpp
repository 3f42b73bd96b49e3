// The pacer of a connection: sends the frames of its live streams, their
// sound and its playbacks, and steps the PTZ motions it started, each on its
// own clock.
#include <algorithm>

#include "session.hpp"

namespace devsim {

using namespace nexawire;

namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends one video packet of a loop with its description.
void writeVideo(Writer& w, const EncodedLoop& loop, const Packet& p, uint32_t channel, uint8_t stream, int64_t ts) {
  FrameInfo f;
  f.frameType = p.key ? 1 : 2;
  f.channel = channel;
  f.stream = stream;
  f.timestamp = ts;
  f.width = static_cast<uint16_t>(loop.width);
  f.height = static_cast<uint16_t>(loop.height);
  f.codec = loop.codec;
  writeFrameInfo(w, f);
  w.bytes(p.data.data(), p.data.size());
}

// Appends frame `index` of an audio loop (taken round the loop).
void writeAudio(Writer& w, const AudioLoop& a, size_t index, uint32_t channel, int64_t ts) {
  FrameInfo f;
  f.frameType = 0;
  f.channel = channel;
  f.timestamp = ts;
  f.sampleRate = static_cast<uint32_t>(a.sampleRate);
  f.sampleWidth = 16;
  f.sampleChannels = 1;
  f.codec = a.codec;
  writeFrameInfo(w, f);
  const auto& data = a.frames[index % a.frames.size()];
  w.bytes(data.data(), data.size());
}

}  // namespace

// One pass of the pacer over the clocks of a session.
struct PaceRound {
  Clock::time_point now = Clock::now();
  Clock::time_point wake = now + std::chrono::seconds(1);  // the next pass
  int64_t nowMs = wallMs();                                // time stamp of live frames
  bool silent = false;                                     // clocks run, nothing is sent
  uint64_t silentChannels = 0;                             // the same for these channels

  // The relay's time limit (ms, 0 none) on the live streams of a session
  // reached through the relay, and the channels with a live stream it still
  // lets through (their sound goes on).
  int64_t relayLimitMs = 0;
  uint64_t relayPassing = 0;
  bool relayHolds(const Session::Live& l) const {
    return relayLimitMs > 0 && now - l.opened >= std::chrono::milliseconds(relayLimitMs);
  }

  uint64_t noCamera = 0;  // recorder channels without a camera
  uint64_t withheld = 0;  // frames that fell due and were held back by a fault (silence, the relay's limit)
  bool quiet(uint32_t channel) const { return silent || (channel < 64 && (silentChannels >> channel & 1)); }
  // Live video and sound: besides, a recorder has none for a channel whose
  // camera is switched off or not connected (its recordings still play).
  bool liveQuiet(uint32_t channel) const { return quiet(channel) || (channel < 64 && (noCamera >> channel & 1)); }

  // Whether a clock's frame is due, moving the clock on by one period if so.
  bool due(Clock::time_point& next, Clock::duration period) {
    if (next > now) {
      wake = std::min(wake, next);
      return false;
    }
    next += period;
    if (next < now - std::chrono::seconds(1)) next = now + period;  // fell far behind: resync
    wake = std::min(wake, next);
    return true;
  }
};

void Session::paceLive(PaceRound& round, std::vector<std::vector<uint8_t>>& out) {
  for (auto& [key, l] : live) {
    const bool held = round.relayHolds(l);
    if (!held && l.channel < 64) round.relayPassing |= uint64_t{1} << l.channel;
    if (!round.due(l.next, std::chrono::microseconds(1000000 / l.loop->fps))) continue;
    if (l.loop->packets[l.index].key) {
      // At a key frame the stream may move on to the loop of the
      // channel's PTZ position, once that is encoded.
      const PtzPosition at = dev->position(l.channel);
      auto moved = sim.loopAt(*dev, static_cast<int>(l.channel), l.stream, at);
      if (moved && moved != l.loop) {
        l.loop = moved;
        l.index = 0;
      }
    }
    const Packet& p = l.loop->packets[l.index];
    l.index = (l.index + 1) % l.loop->packets.size();
    if (round.quiet(l.channel)) {
      ++round.withheld;
      continue;
    }
    if (held) {
      ++round.withheld;
      continue;
    }
    if (round.liveQuiet(l.channel)) continue;
    Writer w(MsgType::Frame);
    writeVideo(w, *l.loop, p, l.channel, l.stream, round.nowMs);
    out.push_back(w.finish());
  }
}

void Session::paceAudio(PaceRound& round, std::vector<std::vector<uint8_t>>& out) {
  const AudioLoop* tone = dev->audio.get();
  for (auto& [ch, a] : audio) {
    if (!round.due(a.next, tone->period())) continue;
    if (round.quiet(ch)) {
      ++round.withheld;
      continue;
    }
    if (round.liveQuiet(ch)) continue;
    if (round.relayLimitMs > 0 && ch < 64 && !(round.relayPassing >> ch & 1)) {
      ++round.withheld;
      continue;
    }
    Writer w(MsgType::Frame);
    writeAudio(w, *tone, a.index++, ch, round.nowMs);
    out.push_back(w.finish());
  }
}

// Playback frames carry the recording's time; a playback ends once its
// range is played out.
void Session::pacePlays(PaceRound& round, std::vector<std::vector<uint8_t>>& out) {
  const AudioLoop* tone = dev->audio.get();
  for (auto it = plays.begin(); it != plays.end();) {
    Play& p = it->second;
    if (!round.due(p.next, std::chrono::microseconds(1000000 / p.loop->fps))) {
      ++it;
      continue;
    }
    int64_t ts = p.startMs + static_cast<int64_t>(p.frameNo * 1000 / static_cast<uint64_t>(p.loop->fps));
    if (ts / 1000 > p.endS) {  // the range is played out
      it = plays.erase(it);
      continue;
    }
    const Packet& pk = p.loop->packets[p.index];
    p.index = (p.index + 1) % p.loop->packets.size();
    ++p.frameNo;
    if (round.quiet(p.channel)) {
      ++round.withheld;
    } else {
      Writer w(MsgType::PlayFrame);
      w.u32(it->first).u32(static_cast<uint32_t>(ts / 1000));
      writeVideo(w, *p.loop, pk, p.channel, 1, ts);
      out.push_back(w.finish());
    }
    // The recording's sound, on its own clock.
    if (tone && round.due(p.audioNext, tone->period())) {
      if (round.quiet(p.channel)) {
        ++round.withheld;
      } else {
        int64_t ats = p.startMs + tone->frameMs(p.audioNo);
        Writer w(MsgType::PlayFrame);
        w.u32(it->first).u32(static_cast<uint32_t>(ats / 1000));
        writeAudio(w, *tone, p.audioNo++, p.channel, ats);
        out.push_back(w.finish());
      }
    }
    ++it;
  }
}

// The head keeps moving while a command holds.
void Session::paceMoves(PaceRound& round) {
  for (auto it = moves.begin(); it != moves.end();) {
    const uint32_t ch = it->first;
    Motion& m = it->second;
    if (dev->moving[ch].load() != m.command) {  // stopped meanwhile
      it = moves.erase(it);
      continue;
    }
    if (round.due(m.next, kPtzStepPeriod)) sim.ptzStep(*dev, ch, m.command, true);
    ++it;
  }
}

void Session::pace() {
  std::vector<std::vector<uint8_t>> out;
  std::unique_lock lk(mutex);
  while (!closing) {
    streamsChanged = false;
    PaceRound round;
    round.silent = dev->faults.silent || dev->faults.asleep;
    if (!direct) round.relayLimitMs = dev->faults.relayLimitMs;
    round.silentChannels = dev->faults.silentChannels;
    for (size_t ch = 0; ch < dev->cfg.recorderChannels.size() && ch < 64; ++ch) {
      const RecorderChannel& rc = dev->cfg.recorderChannels[ch];
      if (!rc.enabled || !rc.connected) round.noCamera |= uint64_t{1} << ch;
    }
    paceLive(round, out);
    paceAudio(round, out);
    pacePlays(round, out);
    paceMoves(round);
    // A stalled network: the frames wait, then all go at once.
    const auto stallUntil = Clock::time_point(std::chrono::milliseconds(dev->faults.stallUntilMs.load()));
    if (round.now < stallUntil) {
      for (auto& m : out) stalled.push_back(std::move(m));
      out.clear();
      round.wake = std::min(round.wake, stallUntil);
    } else if (!stalled.empty()) {
      stalled.insert(stalled.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
      out = std::move(stalled);
      stalled.clear();
    }
    dev->framesWithheld += round.withheld;
    if (!out.empty()) {
      // Frames of a playback just stopped may still go out; the SDK drops them.
      lk.unlock();
      for (const auto& m : out)
        if (!send(m)) break;
      dev->framesSent += out.size();
      out.clear();
      lk.lock();
      continue;
    }
    const auto woken = [&] { return closing.load() || streamsChanged; };
    if (!live.empty() || !audio.empty() || !plays.empty() || !moves.empty() || !stalled.empty()) {
      cv.wait_until(lk, round.wake, woken);
      continue;
    }
    // Nothing to send or move: asleep until a stream opens, a move starts or
    // the connection closes.
    ++dev->idlePacers;
    cv.wait(lk, woken);
    --dev->idlePacers;
  }
}

}  // namespace devsim
