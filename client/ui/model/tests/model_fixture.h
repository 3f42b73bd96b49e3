// A model with recording hooks: rows are real tree items (so a test can
// print the tree), posted messages, connect requests and progress are kept.
// Idle workers sleep on a fake clock, so the hundreds a test makes cost
// nothing while they wait.
#pragma once

#include <gtest/gtest.h>

#include <QTreeWidgetItem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accountmodel.h"
#include "clock.h"
#include "unitnexa.h"

namespace tessel::testing {

class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture() : scoped_(clock_) {}

  // Makes the model (after a test has set maxPreConnect / folder).
  TZRAccountModel& Model(int preConnectMax = 512, std::filesystem::path folder = {}) {
    TModelConfig cfg;
    cfg.PreConnectMax = preConnectMax;
    cfg.DevicePasswordSalt = "K9#mQ2$xZ";
    cfg.ProgramFolder = std::move(folder);
    TModelHooks h;
    h.ConnectWorker = [this](TNexaCamera* w) { connected.push_back(w); };
    h.WireOwnWorker = [this](TNexaCamera* w) { ownWired.insert(w); };
    h.WirePooledWorker = [this](TNexaCamera* w) { pooledWired.insert(w); };
    h.AddNVRRow = [this](TZRNVR* nvr, QTreeWidgetItem* parent) { return Row(parent, "nvr:" + nvr->Caption); };
    h.AddCameraRow = [this](TZRCamera* cam, QTreeWidgetItem* parent, bool isNVRCamera) {
      return Row(parent, std::string(isNVRCamera ? "ch:" : "cam:") + cam->Caption);
    };
    h.AddGroupRow = [this](TZRGroup* g, QTreeWidgetItem* parent) { return Row(parent, "group:" + g->GroupName); };
    h.ExpandRow = [this](QTreeWidgetItem* row) { expanded.insert(row); };
    h.UpdateItem = [this](QTreeWidgetItem* row, TZRCamera* cam) { updated.emplace_back(row, cam); };
    h.Progress = [this](int p) { progress.push_back(p); };
    h.PostMessage = [this](int msg) { posted.push_back(msg); };
    h.GroupsRebuilding = [this] { ++rebuilds; };
    h.StartRotation = [this] { ++rotationStarts; };
    model_ = std::make_unique<TZRAccountModel>(std::move(cfg), std::move(h));
    model_->mvRootItem = &deviceRoot;
    model_->mvGroupRootItem = &groupRoot;
    return *model_;
  }

  // The tree under a root as indented text, one row a line.
  static std::string Tree(const QTreeWidgetItem& root) {
    std::string out;
    Print(root, 0, out);
    return out;
  }

  // Loads a device-list "data" object and waits for the loader's end.
  void Load(const TJson& data) {
    model_->LoadDevData(data);
    model_->WaitLoaders();
  }

  // Lets every worker made so far block on the clock.
  void SettleWorkers(size_t n) { ASSERT_TRUE(clock_.WaitForWaiters(n)); }

  QTreeWidgetItem deviceRoot{QStringList{"root"}};
  QTreeWidgetItem groupRoot{QStringList{"groups"}};
  std::vector<TNexaCamera*> connected;
  std::set<TNexaCamera*> ownWired, pooledWired;
  std::set<QTreeWidgetItem*> expanded;
  std::vector<std::pair<QTreeWidgetItem*, TZRCamera*>> updated;
  std::vector<int> progress;
  std::vector<int> posted;
  int rebuilds = 0;
  int rotationStarts = 0;

 private:
  static QTreeWidgetItem* Row(QTreeWidgetItem* parent, const std::string& text) {
    return new QTreeWidgetItem(parent, QStringList{QString::fromStdString(text)});
  }
  static void Print(const QTreeWidgetItem& item, int depth, std::string& out) {
    for (int i = 0; i < item.childCount(); ++i) {
      out += std::string(depth * 2, ' ') + item.child(i)->text(0).toStdString() + "\n";
      Print(*item.child(i), depth + 1, out);
    }
  }

  FakeClock clock_;
  ScopedClock scoped_;
  std::unique_ptr<TZRAccountModel> model_;
};

}  // namespace tessel::testing
