// Shared pieces of the dialog tests: cameras, scripted workers and a message
// recorder.
#pragma once

#include <QString>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dialoghost.h"

namespace tessel::test {

// Makes and owns cameras.
struct CameraSet {
  std::vector<std::unique_ptr<TZRCamera>> owned;
  TZRCamera* Add(const std::string& id, int channel, const std::string& caption, bool online = true,
                 bool preconnect = true) {
    auto c = std::make_unique<TZRCamera>();
    c->ID = id;
    c->Channel = channel;
    c->Caption = caption;
    c->IsConnected = online;
    c->IsPreConnect = preconnect;
    owned.push_back(std::move(c));
    return owned.back().get();
  }
};

// Workers scripted per camera: which cameras have one, whether it is
// connected, and every request made.
struct ScriptedWorkers {
  std::set<const TZRCamera*> withWorker;
  std::set<const TZRCamera*> connected;
  std::vector<std::string> log;  // "call A", "hangup A", "face A|name|feature|type", "osd A|text", "setosd A"
  std::string firmware = "V5.1.0";

  static std::string Name(const TZRCamera* c) { return c ? c->Caption : "(none)"; }
  TWorkerOps Ops() {
    TWorkerOps o;
    o.HasWorker = [this](TZRCamera* c) { return withWorker.count(c) > 0; };
    o.WorkerConnected = [this](TZRCamera* c) { return connected.count(c) > 0; };
    o.Call = [this](TZRCamera* c) { log.push_back("call " + Name(c)); };
    o.Hangup = [this](TZRCamera* c) { log.push_back("hangup " + Name(c)); };
    o.SetFaceFeature = [this](TZRCamera* c, const std::string& n, const std::string& f, const std::string& t) {
      log.push_back("face " + Name(c) + "|" + n + "|" + f + "|" + t);
    };
    o.FirmwareVersion = [this](TZRCamera*) { return firmware; };
    o.SetOSDString = [this](TZRCamera* c, const std::string& s) { log.push_back("osd " + Name(c) + "|" + s); };
    o.SetOSD = [this](TZRCamera* c) { log.push_back("setosd " + Name(c)); };
    return o;
  }
};

// Records the message boxes and answers questions.
struct Messages {
  std::vector<QString> shown;
  bool answer = true;
  TDialogUi Ui() {
    TDialogUi u;
    u.ShowMessage = [this](const QString& t) { shown.push_back(t); };
    u.Confirm = [this](const QString& t) {
      shown.push_back(t);
      return answer;
    };
    return u;
  }
  QString Last() const { return shown.empty() ? QString() : shown.back(); }
};

}  // namespace tessel::test
