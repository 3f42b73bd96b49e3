// Record search and playback requests of a connection. The frames of a
// playback are sent by the pacer (pacer.cpp).
#include <algorithm>

#include "session.hpp"

namespace devsim {

using namespace nexawire;

namespace {

constexpr size_t kMaxSearches = 16;
constexpr size_t kMaxPlays = 16;

// Whether a recording is of one of the asked types and reaches into the
// range [start, end] (Unix seconds).
bool matches(const Recording& rec, int32_t mask, int64_t start, int64_t end) {
  return (rec.type & uint32_t(mask)) && int64_t(rec.end) >= start && int64_t(rec.start) <= end;
}

}  // namespace

bool Session::onFindStart(const Header& h, Reader& r, std::string& error) {
  std::vector<uint8_t> chans;
  readChannels(r, chans);
  int64_t start = r.i64(), end = r.i64();
  int32_t mask = r.i32();
  if (!r.ok() || !r.atEnd()) return malformed(error, "search request");
  if (!delay()) return true;
  Writer w(MsgType::FindAck, h.request);
  bool started = false;
  {
    std::lock_guard lk(mutex);
    if (!loggedIn || finds.size() >= kMaxSearches) {
      w.i32(-7).u32(0);
    } else {
      Find f;
      for (const auto& rec : dev->cfg.recordings)
        if (std::find(chans.begin(), chans.end(), rec.channel) != chans.end() && matches(rec, mask, start, end))
          f.list.push_back(rec);
      uint32_t id = nextFind++;
      finds[id] = std::move(f);
      w.i32(0).u32(id);
      started = true;
    }
  }
  if (started) bump("searches");
  send(w.finish());
  return true;
}

// The next block of a search's results; an unknown or finished search gets
// an empty block.
bool Session::onFindNext(const Header& h, Reader& r, std::string& error) {
  uint32_t id = r.u32();
  if (!r.ok()) return malformed(error, "search request");
  if (!delay()) return true;
  Writer w(MsgType::FindBlock, h.request);
  std::lock_guard lk(mutex);
  auto it = finds.find(id);
  size_t n = 0;
  w.u32(id);
  if (it != finds.end()) n = std::min<size_t>(kMaxBlockRecords, it->second.list.size() - it->second.pos);
  w.u32(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const auto& rec = it->second.list[it->second.pos++];
    w.u32(rec.channel).u32(rec.type).u32(rec.start).u32(rec.end).u32(rec.size);
  }
  send(w.finish());
  return true;
}

bool Session::onStop(MsgType type, Reader& r, std::string& error) {
  uint32_t id = r.u32();
  if (!r.ok()) return malformed(error, "stop request");
  std::lock_guard lk(mutex);
  if (type == MsgType::FindStop)
    finds.erase(id);
  else
    plays.erase(id);
  return true;
}

// Plays the sub stream's loop from the first matching recording of the
// first asked channel until the range's end.
bool Session::onPlayStart(const Header& h, Reader& r, std::string& error) {
  std::vector<uint8_t> chans;
  readChannels(r, chans);
  int64_t start = r.i64(), end = r.i64();
  int32_t mask = r.i32();
  r.i32();
  if (!r.ok() || !r.atEnd()) return malformed(error, "playback request");
  if (!delay()) return true;
  Writer w(MsgType::PlayAck, h.request);
  uint32_t ch = chans[0];
  const Recording* first = nullptr;
  if (loggedIn && ch < static_cast<uint32_t>(dev->cfg.channels))
    for (const auto& rec : dev->cfg.recordings)
      if (rec.channel == ch && matches(rec, mask, start, end)) {
        first = &rec;
        break;
      }
  {
    std::lock_guard lk(mutex);
    if (!first || plays.size() >= kMaxPlays) {
      w.i32(-1).u32(0);
      send(w.finish());
      return true;
    }
    Play p;
    p.channel = ch;
    p.loop = dev->subLoops[ch];
    p.startMs = std::max<int64_t>(start, first->start) * 1000;
    p.endS = end;
    p.next = p.audioNext = Clock::now();
    uint32_t id = nextPlay++;
    plays[id] = p;
    streamsChanged = true;
    w.i32(0).u32(id);
    // Sent under the lock, so that no frame of it goes out first.
    send(w.finish());
  }
  bump("playbacks");
  cv.notify_all();
  return true;
}

}  // namespace devsim
