// A main window made over a temporary program folder, with the process
// ending and the version replaced, so that tests can close it and read what
// it would have ended.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "languagefile.h"
#include "temp_folder.h"
#include "unitmain.h"

namespace tessel::testing {

struct EndedTask {
  std::string exeName;
  pid_t pid;
};

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetLanguageFolder(folder.path()); }
  void TearDown() override {
    window.reset();
    SetLanguageFolder({});
  }

  TMainWindowConfig Config(std::vector<std::string> args = {}) {
    TMainWindowConfig c;
    c.settings = SettingsConfig::Defaults();
    c.settings.folder = folder.path();
    c.programFolder = folder.path();
    c.args = std::move(args);
    c.killSelf = [this] { ++killSelfCalls; };
    c.killTask = [this](const std::string& exe, pid_t pid) {
      ended.push_back({exe, pid});
      return 1;
    };
    c.exeName = "Tessel";
    c.appVersion = [] { return std::string("1.2.3.4"); };
    return c;
  }

  TfrmMain& Make(std::vector<std::string> args = {}) {
    window = std::make_unique<TfrmMain>(Config(std::move(args)));
    return *window;
  }

  TSidePanelArea& Panel() { return static_cast<TSidePanelArea&>(window->SidePanel()); }

  static void Process() { QCoreApplication::processEvents(); }

  TempFolder folder;
  std::unique_ptr<TfrmMain> window;
  int killSelfCalls = 0;
  std::vector<EndedTask> ended;
};

}  // namespace tessel::testing
