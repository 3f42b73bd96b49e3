#include "alarmsound.h"

#include <QMediaDevices>
#include <QAudioDevice>
#include <QSoundEffect>
#include <QUrl>

#include "tracelog.h"

namespace tessel {

TAlarmSoundPlayer::TAlarmSoundPlayer() = default;
TAlarmSoundPlayer::~TAlarmSoundPlayer() = default;

void TAlarmSoundPlayer::Play(const std::filesystem::path& file, std::function<void()> onFailure) {
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) {
    TraceLog("alarm sound: no audio output device", 1);
    if (onFailure) onFailure();
    return;
  }
  // A new effect per sound: the previous one stops with it, and a status
  // change of an old sound can no longer report a failure.
  effect_ = std::make_unique<QSoundEffect>(device);
  effect_->setLoopCount(1);
  QSoundEffect* effect = effect_.get();
  auto failure = std::make_shared<std::function<void()>>(std::move(onFailure));
  QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect, failure] {
    if (effect->status() == QSoundEffect::Error) {
      TraceLog("alarm sound: the file could not be played", 1);
      if (*failure) (*failure)();
      *failure = nullptr;
    }
  });
  effect->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  // Playing before the file has loaded starts the sound once it has.
  effect->play();
}

}  // namespace tessel
