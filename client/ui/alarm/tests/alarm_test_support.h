// Shared pieces of the alarm tests: a sound player that records what it was
// asked to play, and a main-window stand-in whose hooks record their calls.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarmpush.h"

namespace alarmtest {

class RecordingSound final : public tessel::TAlarmSound {
 public:
  struct State {
    std::vector<std::filesystem::path> played;
    bool fail = false;  // report a failure for every sound
  };
  explicit RecordingSound(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Play(const std::filesystem::path& file, std::function<void()> onFailure) override {
    s_->played.push_back(file);
    if (s_->fail && onFailure) onFailure();
  }

 private:
  std::shared_ptr<State> s_;
};

// What the main window would supply: camera names, the two option check
// marks, the offset from UTC; records unchecks and pop-up clicks.
struct MainWindowStandIn {
  std::map<std::string, QString> cameras;
  bool popupChecked = true;
  bool audioChecked = true;
  int unchecks = 0;
  bool broadcastShown = false;
  std::string popupVideoId;           // the pop-up video window's device; empty: not shown
  std::vector<std::string> clicks;    // what the pop-up's clicks did
  std::vector<QThread*> nameThreads;  // the thread of each camera-name look-up
  std::string token = "3f9c1e-token-of-the-account";
  int64_t offset = 8 * 3600;
  std::shared_ptr<RecordingSound::State> sound = std::make_shared<RecordingSound::State>();

  tessel::AlarmPushHooks Hooks() {
    tessel::AlarmPushHooks h;
    h.token = [this] { return token; };
    h.cameraName = [this](const std::string& id) {
      nameThreads.push_back(QThread::currentThread());
      auto it = cameras.find(id);
      return it == cameras.end() ? QString() : it->second;
    };
    h.popupAlarmChecked = [this] { return popupChecked; };
    h.playAlarmAudioChecked = [this] { return audioChecked; };
    h.uncheckPlayAlarmAudio = [this] {
      ++unchecks;
      audioChecked = false;
    };
    h.broadcastVisible = [this] { return broadcastShown; };
    h.popupVideoVisible = [this] { return !popupVideoId.empty(); };
    h.popupVideoId = [this] { return popupVideoId; };
    h.popupVideoSwitchID = [this](const std::string& id) { clicks.push_back("switch " + id); };
    h.popupVideoShowModal = [this](const std::string& id, int channel, const QString& caption) {
      clicks.push_back("show " + id + " " + std::to_string(channel) + " " + caption.toStdString());
    };
    h.utcOffsetSeconds = [this] { return offset; };
    return h;
  }

  std::unique_ptr<tessel::TAlarmPush> MakePush(tessel::AlarmPushConfig config, const std::filesystem::path& folder) {
    return std::make_unique<tessel::TAlarmPush>(std::move(config), Hooks(), std::make_unique<RecordingSound>(sound),
                                                folder);
  }
};

// A folder with an "alarm.wav" in it (its contents do not matter to a
// recording player), removed at the end.
struct ProgramFolder {
  std::filesystem::path path;
  explicit ProgramFolder(bool withWav = true) {
    char pattern[] = "/tmp/tessel-alarm-XXXXXX";
    path = ::mkdtemp(pattern);
    if (withWav) std::ofstream(path / "alarm.wav") << "RIFF";
  }
  ~ProgramFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs the UI thread's events until pred() holds (true) or limitMs passed.
inline bool PumpUntil(const std::function<bool()>& pred, int limitMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace alarmtest
