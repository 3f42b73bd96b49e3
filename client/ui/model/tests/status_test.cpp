// The status pass: a status reply's entries applied to the cameras without an
// own worker.
#include <gtest/gtest.h>

#include "loaddevdata.h"
#include "model_fixture.h"

namespace tessel::testing {
namespace {

// Loads five devices whose channels stand in IDList in load order, so one digit per channel
// describes the account's state. Tests change or read the cameras only after Load has waited for
// the loader.
class StatusTest : public ModelFixture {
 protected:
  // Loads: P (1 channel, pre-connected), Q (1), R (1), NV (3 channels), S (1).
  TZRAccountModel& Loaded() {
    // A pre-connect limit of 1 gives only the first device, P, an own worker. That leaves six
    // channels for the status pass to work on.
    auto& m = Model(1);
    TJson list = TJson::array();
    auto dev = [](const std::string& id, int channels) {
      TJson cams = TJson::array();
      // camera_id counts from 0 while the names count from 1: NV yields NV1, NV2 and NV3.
      for (int i = 0; i < channels; ++i) cams.push_back({{"camera_id", i}, {"name", id + std::to_string(i + 1)}});
      return TJson{
          {"orielid", id},      {"device_password", "x"},    {"monopoly", 0},     {"nickname", id}, {"device_id", 1},
          {"serial_id", "ZRA"}, {"channel_count", channels}, {"cameralist", cams}};
    };
    for (auto [id, ch] : std::vector<std::pair<std::string, int>>{{"P", 1}, {"Q", 1}, {"R", 1}, {"NV", 3}, {"S", 1}})
      list.push_back(dev(id, ch));
    Load(TJson{{"list", list}});
    // Dropped so that the expectations cover only what the status pass itself posts and reports,
    // not what loading left behind.
    posted.clear();
    progress.clear();
    return m;
  }

  std::string States(const TZRAccountModel& m) {
    std::string s;
    for (const auto& e : m.IDList()) s += e.camera->IsConnected ? '1' : '0';
    return s;
  }
};

// One reply and its expected effect. before is indexed by channel, so it needs a digit for each of
// the seven; redraws is the expected number of UpdateItem calls.
struct StatusCase {
  const char* name;
  const char* data;
  const char* before;  // IsConnected of the 7 channels before the pass (P Q R NV1 NV2 NV3 S)
  const char* after;
  size_t redraws;
};

class StatusTable : public StatusTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, AppliesToFirstChannelWithoutOwnWorker) {
  const StatusCase& c = GetParam();
  auto& m = Loaded();
  // The table rests on P having its own worker: without it, preconnectedUntouched would prove
  // nothing.
  ASSERT_TRUE(m.IDList()[0].camera->IsPreConnect);
  for (size_t i = 0; i < m.IDList().size(); ++i) m.IDList()[i].camera->IsConnected = c.before[i] == '1';
  m.UpdateNotPreConnectDeviceStatus(TJson::parse(c.data));
  m.WaitLoaders();
  EXPECT_EQ(States(m), c.after);
  EXPECT_EQ(updated.size(), c.redraws);
  for (const auto& [row, cam] : updated) EXPECT_EQ(row, cam->TreeItem);
  // Exactly one completion message is expected, even when the reply is empty or no array, so
  // whoever waits for it is not left hanging.
  EXPECT_EQ(posted, std::vector<int>{kMsgDataLoadCompleted});
}

// Statuses 1 and 3 mean online, 0 and 2 offline. An entry for NV reaches NV1 alone. In
// unknownAndMalformedSkipped, S goes from 1 to 0 because its entry has no status, which counts as
// a change, while "q" does not match Q.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusTable,
    ::testing::Values(
        StatusCase{"online1and3", R"([{"device_id":"Q","status":1},{"device_id":"R","status":3}])", "0000000",
                   "0110000", 2},
        StatusCase{"status2offline", R"([{"device_id":"Q","status":2},{"device_id":"R","status":0}])", "1111111",
                   "1001111", 2},
        StatusCase{"preconnectedUntouched", R"([{"device_id":"P","status":2}])", "1000000", "1000000", 0},
        StatusCase{"firstRecorderChannelOnly", R"([{"device_id":"NV","status":1}])", "0000000", "0001000", 1},
        StatusCase{
            "unknownAndMalformedSkipped",
            R"([{"device_id":"nope","status":1},42,{"status":1},{"device_id":"S"},{"device_id":"q","status":1}])",
            "0000001", "0000000", 1},
        StatusCase{"numericIdAndTextStatus", R"([{"device_id":7,"status":1},{"device_id":"S","status":"3"}])",
                   "0000000", "0000001", 1},
        StatusCase{"notAnArray", R"({"device_id":"S","status":1})", "0000000", "0000000", 0},
        StatusCase{"empty", R"([])", "0000000", "0000000", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, ProgressFollowsTheEntries) {
  auto& m = Loaded();
  TJson data = TJson::array();
  for (const char* id : {"Q", "R", "NV", "S"}) data.push_back({{"device_id", id}, {"status", 1}});
  m.UpdateNotPreConnectDeviceStatus(data);
  m.WaitLoaders();
  // Progress is the share done before each entry: with four entries, 0/4, 1/4, 2/4 and 3/4. 100 is
  // not reported; the completion message marks the end.
  EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75}));
  EXPECT_EQ(m.OnlineCount(), 4);  // P's worker is not connected
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

TEST_F(StatusTest, DefaultStatusMarksCamerasWithoutOwnWorkerOnline) {
  auto& m = Loaded();
  m.UpdateDefaultCameraStatus();
  EXPECT_EQ(States(m), "0111111");  // P has its own worker, which reports for itself
  // Seven channels less P's one: here all three recorder channels are redrawn, unlike in the pass
  // over a reply.
  EXPECT_EQ(updated.size(), 6u);
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace tessel::testing
