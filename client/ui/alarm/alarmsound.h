// alarmsound.h - the alarm sound player (mpAlarm).
//
// Play() starts the wave file and reports a failure through onFailure, on the
// UI thread, either at once (no output device, file not loadable) or later
// (the sound could not be decoded or played). Only one sound plays at a time;
// a new Play() replaces the one playing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

class QSoundEffect;

namespace tessel {

class TAlarmSound {
 public:
  virtual ~TAlarmSound() = default;
  virtual void Play(const std::filesystem::path& file, std::function<void()> onFailure) = 0;
};

// Plays through Qt Multimedia on the default audio output.
class TAlarmSoundPlayer final : public TAlarmSound {
 public:
  TAlarmSoundPlayer();
  ~TAlarmSoundPlayer() override;
  void Play(const std::filesystem::path& file, std::function<void()> onFailure) override;

 private:
  std::unique_ptr<QSoundEffect> effect_;
};

}  // namespace tessel
