// Device-list replies to cameras, recorders and rows; own workers and pools;
// devices reached by address; the export file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loaddevdata.h"
#include "model_fixture.h"
#include "tracelog.h"

namespace tessel::testing {
namespace {

// ID|channel|caption|password|device_id|camera_id|flags (B battery, N recorder channel)
std::string Describe(const TZRCamera& c) {
  // The first choice is wrapped in std::string because two plain literals cannot be joined with +.
  // A battery camera that was also a recorder channel would read BN.
  std::string flags = std::string(c.IsBatteryIPC ? "B" : "") + (c.IsNVRCamera ? "N" : "");
  return c.ID + "|" + std::to_string(c.Channel) + "|" + c.Caption + "|" + c.Password + "|" +
         std::to_string(c.Device_ID) + "|" + std::to_string(c.CameraID) + "|" + flags;
}

// Turns the model's camera list into Describe texts, so one comparison checks both the fields and
// the loading order. The key check inside runs on each call, so every test that goes through here
// also checks that an entry is filed under its camera's ID.
std::vector<std::string> Cameras(const TZRAccountModel& m) {
  std::vector<std::string> out;
  for (const auto& e : m.IDList()) {
    EXPECT_EQ(e.key, e.camera->ID);
    out.push_back(Describe(*e.camera));
  }
  return out;
}

// Builds one entry of a device-list reply. The channels argument sets both channel_count and the
// length of cameralist, so the two agree until a test changes one. Device("NV", "Shop", 3) gives
// camera numbers 900 to 902 and names Shop-c1 to Shop-c3. With one channel the expected caption is
// the nickname, not the channel name.
TJson Device(const std::string& id, const std::string& nick, int channels, const std::string& serial = "ZRA100",
             const std::string& pwd = "secret", int monopoly = 0) {
  TJson d = {{"orielid", id},    {"device_password", pwd}, {"monopoly", monopoly},     {"nickname", nick},
             {"device_id", 500}, {"serial_id", serial},    {"channel_count", channels}};
  TJson list = TJson::array();
  for (int i = 0; i < channels; ++i)
    list.push_back({{"camera_id", 900 + i}, {"name", nick + "-c" + std::to_string(i + 1)}});
  d["cameralist"] = list;
  return d;
}

// Wraps the devices in the object the loader expects, with the array under "list". The vector is
// turned into a JSON array explicitly, so one device still gives a list of one.
TJson Data(std::vector<TJson> devices) { return TJson{{"list", TJson(std::move(devices))}}; }

struct ListCase {
  const char* name;
  TJson data;
  // Expected Describe texts in loading order.
  std::vector<std::string> cameras;
  // Expected text of the device rows: "cam:" for a single camera, "nvr:" for a recorder and "ch:"
  // for a channel, indented two spaces for each level.
  std::string tree;
};

// Also serves as the fixture of the plain TEST_F case below. That case has no parameter, so it
// must not call GetParam.
class DeviceListTest : public ModelFixture, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceListTest, BuildsCamerasAndRows) {
  const ListCase& c = GetParam();
  // A limit of 0 gives no camera a worker of its own, so only the list and the rows are under
  // test.
  auto& m = Model(0);
  Load(c.data);
  EXPECT_EQ(Cameras(m), c.cameras);
  EXPECT_EQ(Tree(deviceRoot), c.tree);
  // The chain goes on exactly once, whatever the list held.
  EXPECT_EQ(posted, std::vector<int>{kMsgBindAlarm});
}

// Builds six entries, of which the last two give cameras. The number 42, the empty ID, the array
// as ID and the device without cameralist leave neither a camera nor a row.
TJson Malformed() {
  TJson noCameraList = Device("NOCL", "Bare", 1);
  noCameraList.erase("cameralist");
  TJson oddTypes = Device("ODD", "Odd", 1);
  oddTypes["device_id"] = "77";                 // a number as text is read
  oddTypes["nickname"] = 12345;                 // a number where a text belongs
  oddTypes["serial_id"] = nullptr;              // unreadable: no battery mark
  oddTypes["cameralist"][0]["camera_id"] = -4;  // out of range: 0
  // The count stays 3 although one entry is unusable, so HOLE is still a recorder and its
  // remaining channels carry the N mark.
  TJson holey = Device("HOLE", "Hole", 3);
  holey["cameralist"][1] = "not an object";  // channel 2 is skipped, channel 3 keeps its number
  TJson noId = Device("", "NoId", 1);
  TJson badId = Device("X", "BadId", 1);
  badId["orielid"] = TJson::array();
  return Data({42, noId, badId, noCameraList, oddTypes, holey});
}

// The derived password is pinned as literal text, so a change to the derivation fails here. The
// neighbouring cases fix its conditions: monopoly set and exactly six characters. Lengths 5 and 7,
// or monopoly 0, keep the listed password. The last two cases show that a reply with no usable
// list still posts the follow-up message.
INSTANTIATE_TEST_SUITE_P(
    Replies, DeviceListTest,
    ::testing::Values(
        ListCase{"single", Data({Device("A1", "Door", 1)}), {"A1|1|Door|secret|500|900|"}, "cam:Door\n"},
        ListCase{"recorder",
                 Data({Device("NV", "Shop", 3)}),
                 {"NV|1|Shop-c1|secret|500|900|N", "NV|2|Shop-c2|secret|500|901|N", "NV|3|Shop-c3|secret|500|902|N"},
                 "nvr:Shop\n  ch:Shop-c1\n  ch:Shop-c2\n  ch:Shop-c3\n"},
        ListCase{"battery mark is case-sensitive",
                 Data({Device("B1", "Yard", 1, "ZRB0042"), Device("B2", "Gate", 1, "zrb0042")}),
                 {"B1|1|Yard|secret|500|900|B", "B2|1|Gate|secret|500|900|"},
                 "cam:Yard\ncam:Gate\n"},
        ListCase{"exclusively bound, 6-character password derived",
                 Data({Device("MONO1", "Mono", 1, "ZRA", "abc123", 1)}),
                 {"MONO1|1|Mono|b23c4e92e3c9a15fe3ad5afa8bcba38e|500|900|"},
                 "cam:Mono\n"},
        ListCase{"listed password kept for 5 or 7 characters or without monopoly",
                 Data({Device("M5", "Five", 1, "ZRA", "abc12", 1), Device("M7", "Seven", 1, "ZRA", "abc1234", 1),
                       Device("M0", "Zero", 1, "ZRA", "abc123", 0)}),
                 {"M5|1|Five|abc12|500|900|", "M7|1|Seven|abc1234|500|900|", "M0|1|Zero|abc123|500|900|"},
                 "cam:Five\ncam:Seven\ncam:Zero\n"},
        ListCase{"malformed entries are skipped or read leniently",
                 Malformed(),
                 {"ODD|1|12345|secret|77|0|", "HOLE|1|Hole-c1|secret|500|900|N", "HOLE|3|Hole-c3|secret|500|902|N"},
                 "cam:12345\nnvr:Hole\n  ch:Hole-c1\n  ch:Hole-c3\n"},
        ListCase{"no list at all", TJson{{"other", 1}}, {}, ""},
        ListCase{"data not an object", TJson::array({1, 2}), {}, ""}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so blanks and
      // punctuation are replaced. The cast in the check is needed because isalnum is undefined for
      // negative char values.
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(DeviceListTest, RecorderListsItsChannelsOnce) {
  auto& m = Model(0);
  TJson d = Device("NV", "Shop", 3);
  // The three channels now carry the numbers 900, 901 and 900.
  d["cameralist"][2]["camera_id"] = 900;  // the same channel number twice
  Load(Data({d}));
  TZRNVR* nvr = m.GetNVR("NV");
  ASSERT_NE(nvr, nullptr);
  EXPECT_EQ(nvr->Caption, "Shop");
  EXPECT_EQ(nvr->Password, "secret");
  EXPECT_EQ(nvr->Device_ID, 500u);
  // The counts stay at 3: a repeated number shortens the recorder's own list, not its number of
  // channels.
  EXPECT_EQ(nvr->ServerChannelCount, 3);
  EXPECT_EQ(nvr->RegisterChannelCount, 3);
  // Entries are keyed by camera number as text and the first of a key stays, so the second 900 is
  // refused and two remain. Channel 3 is still in the model with its own row, as the loop below
  // checks.
  ASSERT_EQ(nvr->CameraList.size(), 2u);
  EXPECT_EQ(nvr->CameraList[0].first, "900");
  EXPECT_EQ(nvr->CameraList[0].second, m.GetCamera("NV", 1));
  EXPECT_EQ(nvr->CameraList[1].second, m.GetCamera("NV", 2));
  // GetCamera counts channels from 1, while cameralist is indexed from 0.
  for (int ch = 1; ch <= 3; ++ch) {
    TZRCamera* c = m.GetCamera("NV", ch);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->AddtoNVR && c->ConnectToNVR);
    EXPECT_NE(c->TreeItem, nullptr);
  }
  // The recorder's row is the parent of its channel rows, not a row beside them.
  EXPECT_EQ(nvr->TreeItem, m.GetCamera("NV", 1)->TreeItem->parent());
  // One past the last channel gives null, not the nearest channel.
  EXPECT_EQ(m.GetCamera("NV", 4), nullptr);
  // Asked by ID alone, the name is the caption of the first channel and not that of the recorder.
  EXPECT_EQ(m.GetCameraName("NV"), "Shop-c1");
}

// ---------------------------------------------------------------------------
// Own workers: the first preConnectMax channels in loading order

struct PreConnectCase {
  // The limit handed to the model. It may be larger than the number of channels.
  int max;
  int preConnected;  // of the 7 channels below
};

class PreConnectTest : public ModelFixture, public ::testing::WithParamInterface<PreConnectCase> {};

TEST_P(PreConnectTest, FirstChannelsInLoadingOrderGetOwnWorkers) {
  auto& m = Model(GetParam().max);
  // Loading order: A (1), N (3 channels), B (1), then by address: 10.0.0.5:7000 (2 channels).
  Load(Data({Device("A", "a", 1, "ZRB1"), Device("N", "n", 3), Device("B", "b", 1)}));
  m.mvIPDevData =
      TJson::parse(R"({"ipList":[{"orielid":"10.0.0.5","port":"7000","pwd":"pw","nickname":"ip","channel_count":2}]})");
  // This load must come second, because it continues the count begun by the device list. With a
  // limit of 6, five channels come from the list, the first channel by address is the sixth, and
  // the second one gets no worker.
  m.InitIPDevice();
  const auto& ids = m.IDList();
  ASSERT_EQ(ids.size(), 7u);
  // Collected in list order and compared as a whole at the end, so a missing, repeated or
  // misplaced connect request shows up.
  std::vector<TNexaCamera*> expectedConnects;
  for (size_t i = 0; i < ids.size(); ++i) {
    TZRCamera* c = ids[i].camera;
    const bool pre = static_cast<int>(i) < GetParam().preConnected;
    SCOPED_TRACE(c->ID + " channel " + std::to_string(c->Channel));
    EXPECT_EQ(c->IsPreConnect, pre);
    if (!pre) {
      // Past the limit there is no worker at all, so code that uses Device must first check
      // IsPreConnect or null.
      EXPECT_EQ(c->Device, nullptr);
      continue;
    }
    ASSERT_NE(c->Device, nullptr);
    TNexaCamera* w = c->Device;
    expectedConnects.push_back(w);
    EXPECT_EQ(w->ID(), c->ID);
    EXPECT_EQ(w->Password(), c->Password);
    // Workers count channels from 0 and cameras from 1, so channel 3 of N is channel 2 for its
    // worker.
    EXPECT_EQ(w->Channel(), c->Channel - 1);
    EXPECT_EQ(w->OSDString(), c->Caption);
    EXPECT_EQ(w->IsBatteryIPC(), c->IsBatteryIPC);
    // The link goes both ways: the camera points to its worker and the worker back to the same
    // camera.
    EXPECT_EQ(w->Camera(), c);
    EXPECT_TRUE(ownWired.count(w));
  }
  // Each own worker is asked to connect once, at once, in loading order.
  EXPECT_EQ(connected, expectedConnects);
  // B is the fifth channel loaded.
  EXPECT_EQ(m.CheckIDIsPreconnect("B"), GetParam().preConnected >= 5);
  // A is loaded first, so a limit of 1 already covers it.
  EXPECT_EQ(m.CheckIDIsPreconnect("A"), GetParam().preConnected >= 1);
}

// The limits cover none, only A, A with all of N, a cut through the device reached by address,
// exactly all seven, and more than there are.
INSTANTIATE_TEST_SUITE_P(Limits, PreConnectTest,
                         ::testing::Values(PreConnectCase{0, 0}, PreConnectCase{1, 1}, PreConnectCase{4, 4},
                                           PreConnectCase{6, 6}, PreConnectCase{7, 7}, PreConnectCase{512, 7}));

TEST_F(PreConnectTest, SixHundredChannelsWithTheDefaultLimit) {
  auto& m = Model(512);
  std::vector<TJson> devices;
  // Each device has one channel, so the index in IDList is also the device number and the limit
  // falls between D511 and D512.
  for (int i = 0; i < 600; ++i) devices.push_back(Device("D" + std::to_string(i), "d", 1));
  Load(Data(devices));
  ASSERT_EQ(m.IDList().size(), 600u);
  int pre = 0;
  for (size_t i = 0; i < 600; ++i) {
    EXPECT_EQ(m.IDList()[i].camera->IsPreConnect, i < 512) << i;
    // Adds 1 for each camera marked as pre-connected.
    pre += m.IDList()[i].camera->IsPreConnect;
  }
  EXPECT_EQ(pre, 512);
  EXPECT_EQ(connected.size(), 512u);
  // Progress runs from 0 to the last device's share, never past 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  // 599 of 600 in whole percent is 99, so the last report stays below 100.
  EXPECT_EQ(progress.back(), 99);
}

// ---------------------------------------------------------------------------
// Pools

TEST_F(PreConnectTest, PoolsOfSixtyFourMadeOnceAndLeftIdle) {
  auto& m = Model();
  m.InitConnector();
  // A set drops repeats, so its size reaches 128 only if the two pools of 64 share no worker.
  std::set<TNexaCamera*> all;
  for (int i = 0; i < kPoolSize; ++i) {
    ASSERT_NE(m.Connector1()[i], nullptr);
    ASSERT_NE(m.Connector2()[i], nullptr);
    all.insert(m.Connector1()[i]);
    all.insert(m.Connector2()[i]);
    // Idle means that the worker has neither an ID nor a camera yet.
    EXPECT_TRUE(m.Connector1()[i]->ID().empty());
    EXPECT_EQ(m.Connector1()[i]->Camera(), nullptr);
  }
  EXPECT_EQ(all.size(), 128u);
  // Pool workers are wired in their own way and none is asked to connect. No device list was
  // loaded, so there are no own workers either.
  EXPECT_EQ(pooledWired, all);
  EXPECT_TRUE(ownWired.empty());
  EXPECT_TRUE(connected.empty());
  // A second device-list reply keeps the pools instead of making 128 more.
  auto first = m.Connector1();
  // The same pointers must come back, and the count of wired workers must stay at 128.
  m.InitConnector();
  EXPECT_EQ(m.Connector1(), first);
  EXPECT_EQ(pooledWired.size(), 128u);
}

// ---------------------------------------------------------------------------
// Devices reached by address

TEST_F(PreConnectTest, DevicesByAddressFromThePrivateStore) {
  auto& m = Model(0);
  // The ID is address and port joined by a colon. Two channels give a recorder with captions N1
  // and N2, and one channel gives a plain camera captioned with the nickname. The entries with
  // count 0, with two thousand million channels, without an address and the bare text add nothing.
  m.mvIPDevData = TJson::parse(R"({"ipList":[
        {"orielid":"192.168.1.9","port":"9000","pwd":"topsecret","nickname":"N","channel_count":2},
        {"orielid":"192.168.1.10","port":"80","pwd":"p2","nickname":"Lone","channel_count":1},
        {"orielid":"192.168.1.11","port":"80","pwd":"p3","nickname":"Zero","channel_count":0},
        {"orielid":"192.168.1.12","port":"80","pwd":"p4","nickname":"Huge","channel_count":2000000000},
        {"port":"80","pwd":"p5","nickname":"NoAddress","channel_count":1},
        "junk"]})");
  // Has to exist before InitIPDevice runs, or the lines traced there would be missed.
  TraceCapture trace;
  m.InitIPDevice();
  EXPECT_EQ(Cameras(m),
            (std::vector<std::string>{"192.168.1.9:9000|1|N1|topsecret|0|0|N", "192.168.1.9:9000|2|N2|topsecret|0|0|N",
                                      "192.168.1.10:80|1|Lone|p2|0|0|"}));
  EXPECT_EQ(Tree(deviceRoot), "nvr:N\n  ch:N1\n  ch:N2\ncam:Lone\n");
  TZRNVR* nvr = m.GetNVR("192.168.1.9:9000");
  ASSERT_NE(nvr, nullptr);
  EXPECT_EQ(nvr->ServerChannelCount, 2);
  // Both channels have camera number 0. Keyed by that number, the second would be refused as a
  // repeat, so two entries mean that each got a key of its own.
  EXPECT_EQ(nvr->CameraList.size(), 2u);
  // Each entry is traced, never with its password.
  EXPECT_TRUE(trace.Contains("192.168.1.9"));
  EXPECT_FALSE(trace.Contains("topsecret"));
  EXPECT_FALSE(trace.Contains("p2"));
}

TEST_F(PreConnectTest, NoAddressListAddsNothing) {
  // The stores have no ipList, an ipList that is an object, and an array at the top. Each must be
  // passed over without an exception.
  for (const char* store : {R"({})", R"({"ipList":{"orielid":"x"}})", R"([1])"}) {
    // A fresh model for each store, so nothing carries over from the pass before.
    auto& m = Model(0);
    m.mvIPDevData = TJson::parse(store);
    m.InitIPDevice();
    EXPECT_TRUE(m.IDList().empty()) << store;
  }
}

// ---------------------------------------------------------------------------
// Export file

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps the \r\n line ends as written. On Windows text mode would turn them into \n
  // and the comparisons would fail. A missing file reads as empty text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(PreConnectTest, ExportListsEveryDeviceWithTheListedPassword) {
  // The seed and the fixture's address go into the name, so two runs at the same time are unlikely
  // to share a folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("model_export_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(dir);
  const auto file = dir / kDeviceExportFile;
  {
    // The inner block closes the stream, so the old text is on disk and the file is no longer open
    // when the model replaces it.
    std::ofstream old(file);
    old << "old contents that must go\r\n";
  }
  auto& m = Model(0, dir);
  // Set before the load, since the file is written in the course of it.
  m.SetExportData(true);
  // A device with no channels gives no camera but still gets a line in the file.
  TJson bare = Device("EMPTY", "No cams", 0);
  // The comma forces quotes around the name, and the quote inside the password is doubled, so p"q
  // is written as "p""q".
  TJson comma = Device("C1", "Hall, east", 1, "ZRA", "p\"q");
  Load(Data({Device("MONO1", "Mono", 1, "ZRA", "abc123", 1), bare, comma}));
  // Lines follow the order of the reply. MONO1 shows abc123 as listed, although its camera uses
  // the derived password. The password is quoted even when it holds nothing special, the name only
  // when it must be.
  EXPECT_EQ(ReadFile(file),
            "Mono,MONO1,\"abc123\"\r\n"
            "No cams,EMPTY,\"secret\"\r\n"
            "\"Hall, east\",C1,\"p\"\"q\"\r\n");
  // The temporary file beside the export must be gone once the export is finished.
  EXPECT_FALSE(std::filesystem::exists(dir / "devlst.csv.tmp"));
  // The flag stays set: a later load exports again.
  Load(Data({Device("Z", "z", 1)}));
  // Only Z is left, so an export replaces the file and does not append to it.
  EXPECT_EQ(ReadFile(file), "z,Z,\"secret\"\r\n");
  std::filesystem::remove_all(dir);
}

TEST_F(PreConnectTest, NoExportWithoutTheFlag) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("model_noexport_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(dir);
  // The result is not needed here, because the fixture keeps the model that Load then uses.
  Model(0, dir);
  Load(Data({Device("A", "a", 1)}));
  EXPECT_FALSE(std::filesystem::exists(dir / kDeviceExportFile));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

TEST(NVRChannels, FirstOfAKeyStaysAndNoCameraTwice) {
  // Declared before the recorder, so they outlive the pointers it keeps.
  TZRCamera a, b, c;
  a.CameraID = 5;
  b.CameraID = 5;  // same cloud number as a
  c.CameraID = 6;
  TZRNVR nvr;
  // Without a second argument the key is the camera number as text. The calls give 5, a refused
  // repeat of 5, then 6. The fourth is refused because the same camera is listed already, whatever
  // its key, and null is ignored.
  nvr.AddCamera(&a);
  nvr.AddCamera(&b);
  nvr.AddCamera(&c);
  nvr.AddCamera(&a, "other key");  // a is listed already
  nvr.AddCamera(nullptr);
  ASSERT_EQ(nvr.CameraList.size(), 2u);
  EXPECT_EQ(nvr.CameraList[0], std::make_pair(std::string("5"), &a));
  EXPECT_EQ(nvr.CameraList[1], std::make_pair(std::string("6"), &c));
}

TEST_F(PreConnectTest, ModelEndsWhileTheLoaderRuns) {
  auto& m = Model(0);
  std::vector<TJson> devices;
  // Two channels each make 600 cameras, enough work that the loader is likely still busy when the
  // model is replaced.
  for (int i = 0; i < 300; ++i) devices.push_back(Device("D" + std::to_string(i), "d", 2));
  // Called directly rather than through Load, so the test goes on without waiting for the loader
  // to finish.
  m.LoadDevData(Data(devices));
  // Replacing the model ends the old one at once: it stops its loader,
  // serving the step the loader waits on, and the loader posts nothing.
  Model(0);
  // Both outcomes are right, depending on timing: nothing if the loader was stopped, one message
  // if it had finished before. Two messages or a different one would be an error.
  EXPECT_TRUE(posted.empty() || posted == std::vector<int>{kMsgBindAlarm});
}

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

TEST(ModelConfig, BuiltInPasswordConstantByDefault) {
  const TModelConfig cfg;
  EXPECT_EQ(cfg.DevicePasswordSalt, TModelConfig::DefaultDevicePasswordSalt());
  // Checked apart from the line above, which would also hold if both sides were empty.
  EXPECT_EQ(cfg.DevicePasswordSalt.size(), 9u);
  EXPECT_EQ(cfg.PreConnectMax, 512);
}

}  // namespace
}  // namespace tessel::testing
