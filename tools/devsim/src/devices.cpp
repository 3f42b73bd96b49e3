// The simulated devices' state built from the configuration, and their
// encoded video loops: those at the home position encoded at start, those
// at other PTZ positions on demand by the encoder thread.
#include "simulator.hpp"

namespace devsim {

using nlohmann::json;

namespace {

// Finished video loops sit in loops_, keyed by codec, size, frame rate, label and PTZ position, so
// streams that agree in all of these share one. buildDevices fills the map synchronously and stops
// at the first failure. Later, loopAt looks a loop up and on the first request for a key leaves a
// null entry and a job; encoderLoop runs the job and fills the entry. Those two share the map, the
// job list and stopping_ under loopsMutex_, while buildDevices takes no lock and so must finish
// before either runs.
json freshStats() {
  return {{"connections", 0},
          {"connects_refused", 0},
          {"wakeups", 0},
          {"logins", 0},
          {"login_failures", 0},
          {"open_streams", json::array()},
          {"ptz", {{"count", 0}, {"last", json::array()}}},
          {"talk",
           {{"calls", 0},
            {"active", false},
            {"blocks", 0},
            {"bytes", 0},
            {"last_size", 0},
            {"codec", ""},
            {"sample_rate", 0},
            {"hangups", 0}}},
          {"setups", 0},
          {"searches", 0},
          {"playbacks", 0}};
}

// The text drawn on a channel's video: the configured label (numbered on a
// device of several channels), else "CH" and the channel's number.
std::string channelLabel(const DeviceConfig& dc, int ch) {
  if (dc.label.empty()) return "CH" + std::to_string(ch + 1);
  return dc.channels > 1 ? dc.label + "-" + std::to_string(ch + 1) : dc.label;
}

// The loop length is left out because cfg_ holds one value for all devices. Example:
// "H264/640x360@15/CH1/0,0,0".
std::string loopKey(const DeviceConfig& d, const StreamSize& s, const std::string& label, PtzPosition ptz) {
  return d.codec + "/" + std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.fps) + "/" +
         label + "/" + std::to_string(ptz.pan) + "," + std::to_string(ptz.tilt) + "," + std::to_string(ptz.zoom);
}

}  // namespace

bool Simulator::buildDevices(std::string& error) {
  // Each distinct stream is encoded once and shared.
  std::map<std::string, std::shared_ptr<AudioLoop>> audioLoops;
  for (const auto& dc : cfg_.devices) {
    auto st = std::make_unique<DeviceState>();
    st->cfg = dc;
    st->setup.title = dc.title;
    st->stats = freshStats();
    // Atomics can be neither copied nor moved, so each vector is built at its full size, all
    // zeros, and only its buffer is handed over.
    st->pan = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    st->tilt = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    st->zoom = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    st->moving = std::vector<std::atomic<int>>(static_cast<size_t>(dc.channels));
    if (dc.audio != "none") {
      auto& tone = audioLoops[dc.audio + "@" + std::to_string(dc.audioRate)];
      if (!tone) tone = makeAudioLoop(dc.audio, dc.audioRate, error);
      if (!tone) return false;
      st->audio = tone;
    }
    for (int ch = 0; ch < dc.channels; ++ch) {
      std::string label = channelLabel(dc, ch);
      st->labels.push_back(label);
      for (const StreamSize* size : {&dc.main, &dc.sub}) {
        // The {} is the home position. A reference to the map's slot lets the next line store the
        // new loop for later devices.
        auto& slot = loops_[loopKey(dc, *size, label, {})];
        if (!slot) slot = encodeLoop(dc.codec, size->width, size->height, size->fps, label, cfg_.loopSeconds, error);
        if (!slot) {
          error = "device " + dc.id + ": " + error;
          return false;
        }
        (size == &dc.main ? st->mainLoops : st->subLoops).push_back(slot);
      }
    }
    devices_.push_back(std::move(st));
  }
  return true;
}

// Gives null until the loop is encoded, so a caller has to ask again. The channel must be in
// range: labels is indexed unchecked.
std::shared_ptr<EncodedLoop> Simulator::loopAt(DeviceState& d, int channel, int stream, PtzPosition ptz) {
  const StreamSize& size = stream == 0 ? d.cfg.main : d.cfg.sub;
  const std::string label = d.labels[static_cast<size_t>(channel)];
  std::string key = loopKey(d.cfg, size, label, ptz);
  std::lock_guard lk(loopsMutex_);
  // The null entry also marks the job as queued; repeated requests find it and add no second job.
  auto [it, added] = loops_.try_emplace(key);
  if (added && !stopping_) {
    // Everything is captured by value, since the job runs after this call has returned.
    encodeJobs_.emplace_back(key, [codec = d.cfg.codec, size, label, ptz, seconds = cfg_.loopSeconds] {
      std::string error;
      return encodeLoop(codec, size.width, size.height, size.fps, label, seconds, error, ptz);
    });
    loopsCv_.notify_one();
  }
  return it->second;
}

void Simulator::encoderLoop() {
  std::unique_lock lk(loopsMutex_);
  for (;;) {
    loopsCv_.wait(lk, [&] { return stopping_ || !encodeJobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(encodeJobs_.front());
    encodeJobs_.erase(encodeJobs_.begin());
    // Encoding is slow; without the lock, loopAt can go on answering meanwhile.
    lk.unlock();
    auto loop = job.second();
    lk.lock();
    loops_[job.first] = loop;
  }
}

}  // namespace devsim
