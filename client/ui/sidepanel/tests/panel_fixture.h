// The program as BuildProgram puts it together, over a temporary program
// folder: message boxes, questions, posted window messages, group file
// transfers and look-ups are captured instead of shown or sent, and modal
// dialogs run through the test's runner instead of blocking.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "languagefile.h"
#include "optionsettings.h"
#include "program.h"
#include "temp_folder.h"
#include "uithread.h"
#include "unitUI.h"
#include "unitnexa.h"
#include "unitzrmedia.h"
#include "unitmain.h"

namespace tessel::testing {

struct Posted {
  int msg;
  qintptr wParam;
};

// Swallows the window messages posted to the main window and records them.
class MessageTrap : public QObject {
 public:
  std::vector<Posted> posted;
  bool pass = false;  // let them through to the window as well

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != WindowMessageEvent::EventType()) return false;
    const auto* m = static_cast<WindowMessageEvent*>(e);
    posted.push_back({m->Msg(), m->WParam()});
    return !pass;
  }
};

class PanelFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetLanguageFolder(folder.path()); }
  void TearDown() override {
    window.reset();
    SetLanguageFolder({});
    // A misspelt row element or picture name reads as nothing and is easily
    // missed: no scenario may have asked for one.
    for (const auto& name : UnknownRowNames()) ADD_FAILURE() << "unknown " << name;
    ClearUnknownRowNames();
  }

  TMainWindowConfig Config() {
    TMainWindowConfig c;
    c.settings = SettingsConfig::Defaults();
    c.settings.folder = folder.path();
    c.programFolder = folder.path();
    // No request may leave the machine: a closed loopback port.
    c.oriel.restBase = "https://127.0.0.1:1";
    c.oriel.nodeBase = "http://127.0.0.1:1";
    c.oriel.statusUrl = "https://127.0.0.1:1/status";
    c.killSelf = [this] { ++killSelfCalls; };
    c.killTask = [](const std::string&, pid_t) { return 0; };
    c.exeName = "Tessel";
    c.appVersion = [] { return std::string("1.2.3.4"); };
    c.showMessage = [this](const QString& text) { messages.push_back(text.toStdString()); };
    c.confirm = [this](const QString& text) {
      questions.push_back(text.toStdString());
      return confirmAnswer;
    };
    c.newWorker = [this]() -> std::unique_ptr<TNexaCamera> {
      return makeWorkers ? std::make_unique<TNexaCamera>() : nullptr;
    };
    c.groupFileTransfer = [this](const std::string& key, bool download, const std::string& content,
                                 std::function<void(int, const std::string&)> done) {
      transfers.push_back({key, download, content});
      if (groupFileAnswer) groupFileAnswer(download, done);
    };
    return c;
  }

  // While the program runs a dialog of type T modally: shows it, runs body
  // on it and closes it again, counting the runs in modalRuns.
  template <class T>
  void OnModal(std::function<void(T&)> body) {
    modalRuns = 0;
    execModal = [this, body = std::move(body)](QDialog* d) {
      auto* dialog = dynamic_cast<T*>(d);
      if (!dialog) return 0;
      ++modalRuns;
      dialog->show();
      body(*dialog);
      dialog->reject();
      return dialog->result();
    };
  }

  // The program's configuration around a window configuration: no alarm
  // broker (a closed port), no audio devices, modal dialogs through
  // execModal (not shown when it is unset).
  TProgramConfig ProgramConfig(TMainWindowConfig c) {
    TProgramConfig pc;
    pc.window = std::move(c);
    pc.push.host = "127.0.0.1";
    pc.push.port = 1;
    pc.push.connectTimeoutMs = 2000;
    pc.openAudioDevices = false;
    pc.execModal = [this](QDialog* d) { return execModal ? execModal(d) : 0; };
    return pc;
  }

  // Makes and shows the window; the root caption comes from option.ini.
  TfrmMain& Make(TMainWindowConfig c) { return Make(ProgramConfig(std::move(c))); }
  TfrmMain& Make(TProgramConfig pc) {
    program = &BuildProgram(std::move(pc));
    window.reset(&program->Window());
    window->installEventFilter(&trap);
    window->resize(1218, 700);
    window->show();
    Process();
    Panel().Hooks.check4GTraffic = [this](const std::string& id) { simLookups.push_back(id); };
    Panel().Hooks.checkBattery = [this](const std::string& id) { batteryLookups.push_back(id); };
    return *window;
  }
  TfrmMain& Make() { return Make(Config()); }

  // Makes the program and loads an account of a camera ("A1" Gate) and a
  // recorder of two channels ("N3" Recorder: Hall, Yard).
  void MakeWithCameraAndRecorder() {
    Make();
    Reply("GETDEVLISTV4", 200, R"({"data":{"list":[
      {"orielid":"A1","nickname":"Gate","device_password":"p1","device_id":11,"channel_count":1,
       "cameralist":[{"camera_id":110}]},
      {"orielid":"N3","nickname":"Recorder","device_password":"p3","device_id":33,"channel_count":2,
       "cameralist":[{"camera_id":330,"name":"Hall"},{"camera_id":331,"name":"Yard"}]}]}})");
    window->Model().WaitLoaders();
  }

  TfrmUI& Panel() { return static_cast<TfrmUI&>(window->SidePanel()); }

  // A reply as the cloud client hands it over.
  void Reply(const std::string& command, int status, const std::string& body) {
    window->OnOrielAPIResponse(body, status, command);
  }

  static void Process() { QCoreApplication::processEvents(); }
  // Serves the event loop for ms milliseconds of wall time (lets events that
  // are expected not to change anything arrive).
  static void ProcessFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) Process();
  }
  // Serves the event loop until done() holds; false after 20 s (a broken
  // test, not a timing assumption).
  static bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  bool WasPosted(int msg) const {
    for (const auto& p : trap.posted)
      if (p.msg == msg) return true;
    return false;
  }

  struct Transfer {
    std::string key;
    bool download;
    std::string content;
  };

  TempFolder folder;
  std::unique_ptr<TfrmMain> window;
  TProgram* program = nullptr;
  std::function<int(QDialog*)> execModal;
  int modalRuns = 0;  // see OnModal
  int killSelfCalls = 0;
  MessageTrap trap;
  std::vector<std::string> messages, questions, simLookups, batteryLookups;
  std::vector<Transfer> transfers;
  std::function<void(bool download, std::function<void(int, const std::string&)>& done)> groupFileAnswer;
  bool confirmAnswer = true;
  bool makeWorkers = false;
};

}  // namespace tessel::testing
