// A real sound server for tests: a PulseAudio daemon of the test's own (its
// own runtime folder, socket and cookie, nothing shared with a desktop
// session; high priority where the system allows it, as a desktop's has)
// with one null sink as the default output, recorded from the sink's monitor
// by parec. Needs the Debian packages pulseaudio and
// pulseaudio-utils (scripts/packages.txt).
//
// A process connects to its PulseAudio server once: point PULSE_SERVER and
// PULSE_COOKIE at this daemon (SetClientEnvironment) before the process
// first touches an audio device, and keep the daemon for the process's life.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessel::testing {

class PulseNullSink {
 public:
  static constexpr int kRecordRate = 8000;  // the recording: 8000 Hz, mono, 16-bit

  PulseNullSink() = default;
  ~PulseNullSink();
  PulseNullSink(const PulseNullSink&) = delete;
  PulseNullSink& operator=(const PulseNullSink&) = delete;

  // Starts the daemon with its files in folder (which must exist and stay
  // until this object goes) and waits until it takes connections; false
  // with the reason in error.
  bool Start(const std::filesystem::path& folder, std::string& error);
  // Points this process's PulseAudio clients at the daemon.
  void SetClientEnvironment() const;

  // Starts recording the sink's monitor into a new file (a recording that
  // runs is ended first).
  bool StartRecording(std::string& error);
  void StopRecording();
  // The samples recorded so far.
  std::vector<int16_t> Recorded() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path socket_;
  pid_t daemon_ = -1;
  pid_t recorder_ = -1;
  int recordings_ = 0;
  std::filesystem::path recording_;
};

// The largest magnitude of the samples, 0 for none.
int Peak(const std::vector<int16_t>& samples);
// Seconds of the samples (taken in 40 ms windows at PulseNullSink's rate)
// that carry a tone of hz: a window counts when its level is well above
// silence and nearly all of its energy is at that frequency.
double ToneSeconds(const std::vector<int16_t>& samples, double hz);
// Where the first 40 ms window that carries the tone starts (a sample
// index), or none.
std::optional<size_t> FirstTone(const std::vector<int16_t>& samples, double hz);
// The longest run of silence in the samples, in milliseconds: milliseconds
// in which the sound never comes near a tone's level (a break a listener
// hears in a tone).
int LongestSilenceMs(const std::vector<int16_t>& samples);
// Where the first run of at least ms milliseconds of such silence starts at
// or after the sample `from`, or none.
std::optional<size_t> SilenceFrom(const std::vector<int16_t>& samples, size_t from, int ms);

}  // namespace tessel::testing
