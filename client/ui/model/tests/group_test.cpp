// Play groups: reading a group object, the private group file (parse, tree,
// write back), the tree from the cloud group list, automatic groups of
// online cameras.
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "tracelog.h"
#include "unitgroup.h"
#include "unitnexa.h"

namespace tessel::testing {
namespace {

// Builds one device of the cloud list. With several channels they are named by ID and number, so
// NV gives NV1 to NV3. A single channel gets an empty name, and its camera takes the nickname,
// such as "cam A". Camera numbers start at 0.
TJson Dev(const std::string& id, int channels) {
  TJson cams = TJson::array();
  for (int i = 0; i < channels; ++i)
    cams.push_back({{"camera_id", i}, {"name", channels > 1 ? id + std::to_string(i + 1) : ""}});
  return TJson{{"orielid", id},
               {"device_password", "x"},
               {"monopoly", 0},
               {"nickname", "cam " + id},
               {"device_id", 1},
               {"serial_id", "ZRA"},
               {"channel_count", channels},
               {"cameralist", cams}};
}

class GroupTest : public ModelFixture {
 protected:
  // Cameras A, B, C (one channel each, captions "cam A" ...) and NV (channels NV1 to NV3).
  TZRAccountModel& WithCameras(int preConnect = 0) {
    auto& m = Model(preConnect);
    Load(TJson{{"list", {Dev("A", 1), Dev("B", 1), Dev("C", 1), Dev("NV", 3)}}});
    // Drops the message posted by the load, so later checks on posted see only what the group code
    // sends.
    posted.clear();
    return m;
  }
  // Lists the cameras of a group by caption and checks on the way that each is filed under its own
  // caption. Repeats are kept, as the case with 65 entries needs.
  static std::vector<std::string> Captions(const TZRGroup& g) {
    std::vector<std::string> out;
    for (const auto& [key, cam] : g.CameraList) {
      EXPECT_EQ(key, cam->Caption);
      out.push_back(key);
    }
    return out;
  }
  // Writes each listed group as name#id; so that order, names and ids are checked in one
  // comparison.
  static std::string Listed(const std::vector<std::pair<std::string, TZRGroup*>>& l) {
    std::string s;
    for (const auto& [key, g] : l) s += key + "#" + std::to_string(g->GroupID) + ";";
    return s;
  }
};

// ---------------------------------------------------------------------------
// One group object

struct SetGroupCase {
  const char* name;
  const char* json;
  std::vector<std::string> cameras;
  // Expected tiles per side: mode 3 is a layout of 3 by 3. The value 4 in the table is what a new
  // group starts with.
  int screenMode;
};

class SetGroupTable : public GroupTest, public ::testing::WithParamInterface<SetGroupCase> {};

// Builds a group object with n equal entries on channel 0. The default ID belongs to no loaded
// camera, so such entries count for the layout but add no camera.
std::string Entries(int n, const char* id = "GONE") {
  std::string s = R"({"cameralist":[)";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"orielid":")" + id + R"(","channel":0})";
  return s + "]}";
}

TEST_P(SetGroupTable, CamerasAndScreenMode) {
  auto& m = WithCameras();
  TZRGroup g;
  // Put in beforehand to tell replacing from adding. Any cameralist, even an empty one or one of
  // the wrong type, clears it, while an object without the member leaves it in place.
  TZRCamera* stale = m.GetCamera("A", 1);
  g.AddCamera(stale);
  // The lookup passes its channel on unchanged and GetCamera counts from 1, so SetGroup itself
  // must add 1 to the channel in the file: channel 2 of NV gives NV3.
  g.SetGroup(TJson::parse(GetParam().json), [&](const std::string& id, int64_t ch) { return m.GetCamera(id, ch); });
  EXPECT_EQ(Captions(g), GetParam().cameras);
  EXPECT_EQ(g.ScreenMode(), GetParam().screenMode);
}

// X is not loaded and B has no sixth channel, so three cameras remain. The layout follows all five
// entries: 2 by 2 is too small, so the mode is 3.
const std::string kFiveWithTwoUnknown =
    R"({"cameralist":[{"orielid":"A","channel":0},{"orielid":"X","channel":0},{"orielid":"NV","channel":2},)"
    R"({"orielid":"B","channel":5},{"orielid":"C","channel":0}]})";
// 5 by 5 holds 25 and 6 by 6 holds 36, so 30 entries give mode 6, though none of them is a known
// camera.
const std::string kEntries30 = Entries(30);
// One more than the 64 tiles of 8 by 8. The mode then stays as it was, but all 65 cameras are
// still taken.
const std::string kEntries65 = Entries(65, "B");
// A channel given as the text "0" or as 1.0 is read as a number, giving cam A and NV2. The value
// 4294967296 must not be cut to 32 bits, where it would become 0 and find B. All seven entries
// count, even the bare 7, so the mode is 3.
const std::string kMalformed =
    R"({"cameralist":[{"orielid":"A","channel":"0"},{"orielid":"B","channel":-1},{"orielid":"B","channel":4294967296},)"
    R"({"orielid":"C"},{"channel":0},7,{"orielid":"NV","channel":1.0}]})";

// The long texts are constants defined above in the same file, so they are ready before this table
// takes their c_str() pointers, and they live as long as the tests.
INSTANTIATE_TEST_SUITE_P(
    Objects, SetGroupTable,
    ::testing::Values(SetGroupCase{"fiveEntriesTwoUnknown", kFiveWithTwoUnknown.c_str(), {"cam A", "NV3", "cam C"}, 3},
                      SetGroupCase{"oneEntry", R"({"cameralist":[{"orielid":"B","channel":0}]})", {"cam B"}, 1},
                      SetGroupCase{"thirtyEntries", kEntries30.c_str(), {}, 6},
                      SetGroupCase{"sixtyFiveKeepsMode", kEntries65.c_str(), std::vector<std::string>(65, "cam B"), 4},
                      SetGroupCase{"emptyListKeepsMode", R"({"cameralist":[]})", {}, 4},
                      SetGroupCase{"noListChangesNothing", R"({"name":"x"})", {"cam A"}, 4},
                      SetGroupCase{"listNotArrayEmpties", R"({"cameralist":"A"})", {}, 4},
                      SetGroupCase{"malformedEntriesCounted", kMalformed.c_str(), {"cam A", "NV2"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The private group file

const char kGroupFile[] =
    R"({"grouplist":[{"groupid":1,"name":"大厅","haveuser":true,"user":"sub1","pwd":"subpw","canmodify":false,)"
    R"("cameralist":[{"orielid":"A","channel":0,"name":"a"},{"orielid":"GONE","channel":0,"name":"gone"}],)"
    R"("grouplist":[{"name":"Inner","haveuser":false,"groupid":2,"user":"","pwd":"","canmodify":false,)"
    R"("cameralist":[{"name":"n2","orielid":"NV","channel":1}],"grouplist":[{"groupid":4,"name":"Deep","cameralist":[]}]}]},)"
    R"({"groupid":1,"name":"Dup","cameralist":[{"orielid":"C","channel":0,"name":"c"}]},)"
    R"({"groupid":3,"name":"Empty","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}],)"
    R"("extra":{"keep":"me"}})";

TEST_F(GroupTest, GroupFileBuildsTheTreeAndWritesBackUnchanged) {
  auto& m = WithCameras();
  // The cameras are loaded before this, because reading the groups looks each one up by ID and
  // channel.
  ASSERT_TRUE(m.SetPrivateDataText(kGroupFile));
  m.InitPrivateGroup();
  EXPECT_EQ(Tree(groupRoot),
            "group:大厅\n"
            "  group:Inner\n"
            "    group:Deep\n"
            "group:Dup\n"
            "group:Empty\n");
  // Groups with the same id both get rows; only the first is listed.
  EXPECT_EQ(Listed(m.mvDevGroupList), "大厅#1;Inner#2;Deep#4;Empty#3;");
  // The list runs depth first, so the parent comes right before its first subgroup.
  TZRGroup* hall = m.mvDevGroupList[0].second;
  TZRGroup* inner = m.mvDevGroupList[1].second;
  EXPECT_EQ(Captions(*hall), std::vector<std::string>{"cam A"});  // the unknown camera is left out
  // Two entries need 2 by 2, although only one camera is shown.
  EXPECT_EQ(hall->ScreenMode(), 2);                               // ... but counts
  EXPECT_EQ(Captions(*inner), std::vector<std::string>{"NV2"});
  EXPECT_EQ(inner->ScreenMode(), 1);
  // The file says nothing about the loop time, so this is the default.
  EXPECT_EQ(hall->LoopTime, 30);
  EXPECT_FALSE(hall->PlayGroup);
  // Exactly the rows with subgroups are opened. Deep, Dup and Empty have none.
  EXPECT_EQ(expanded, (std::set<QTreeWidgetItem*>{hall->TreeItem, inner->TreeItem}));
  EXPECT_EQ(inner->TreeItem->parent(), hall->TreeItem);
  // One rebuild for the whole tree, not one for each group.
  EXPECT_EQ(rebuilds, 1);
  // Sub-accounts, unknown cameras, key order and other members survive.
  EXPECT_EQ(m.PrivateDataText(), kGroupFile);
}

TEST_F(GroupTest, BadGroupFileKeepsWhatWasThere) {
  auto& m = WithCameras();
  // A good text comes first, so each refusal below can be seen to leave it in place.
  ASSERT_TRUE(m.SetPrivateDataText(kGroupFile));
  // A file nested 50,000 levels deep would overflow the stack when it is
  // written back.
  std::string deep = "{\"grouplist\":[";
  // Every step opens an object and an array, so the depth grows by two each time. The result is
  // well-formed JSON, and only its depth makes it unacceptable.
  for (int i = 0; i < 50000; ++i) deep += "{\"name\":\"g\",\"grouplist\":[";
  for (int i = 0; i < 50000; ++i) deep += "]}";
  deep += "]}";
  // Cut off, empty, an array, a plain text, one closing brace too many, and too deep. The array
  // and the plain text are valid JSON, but the store must be an object.
  for (const std::string& bad : {std::string("{\"grouplist\":["), std::string(), std::string("[1,2]"),
                                 std::string("\"text\""), std::string("{\"a\":1}}"), deep}) {
    // A new capture for each text, so an error line from the pass before cannot satisfy the check.
    TraceCapture trace;
    // Only the start of the text goes into a failure message, since the deep one has over a
    // million characters.
    EXPECT_FALSE(m.SetPrivateDataText(bad)) << bad.substr(0, 40);
    EXPECT_TRUE(trace.Contains("privatedata parse error:")) << bad.substr(0, 40);
    EXPECT_EQ(m.PrivateDataText(), kGroupFile);
  }
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  // The first text opens an object, an array and an object, which makes 3, so limit 3 passes and
  // limit 2 does not. Brackets inside strings do not count, and an escaped quote must not end its
  // string. Empty text has depth 0.
  const struct {
    const char* text;
    int limit;
    bool within;
  } cases[] = {
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},      // brackets in strings
      {R"(["\"[[[", "\\", [1]])", 2, true},  // escaped quotes and backslashes
      {R"(["\"[[[", "\\", [1]])", 1, false},
      {"]]]]}}}}[[", 2, true},  // not JSON: the parser judges it
      {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within) << c.text << " " << c.limit;
  // A group file as deep as the tree is shown passes.
  std::string file = "{\"grouplist\":[";
  // The loop writes all groups but the innermost, which follows on its own, so the file has
  // exactly kMaxGroupDepth levels of groups.
  for (int i = 1; i < kMaxGroupDepth; ++i) file += R"({"name":"g","cameralist":[{"orielid":"A"}],"grouplist":[)";
  file += R"({"name":"last","cameralist":[{"orielid":"A"}]})";
  for (int i = 1; i < kMaxGroupDepth; ++i) file += "]}";
  file += "]}";
  // The default limit must allow two levels for the outer object and its list, two for each
  // enclosing group, and three for the last group with its cameralist and camera entry. That makes
  // 2 * kMaxGroupDepth + 3, so whoever raises the group depth must check this limit too.
  EXPECT_TRUE(JsonNestingWithin(file));
}

TEST_F(GroupTest, MalformedGroupsAreSkipped) {
  struct Case {
    const char* file;
    std::string tree;
    int rebuilds;
  };
  // Without a grouplist nothing happens at all. With one of the wrong type no group is made, but
  // the rows are still rebuilt. In the last file the three entries that are not objects are
  // skipped, and a name given as a number is shown as text.
  for (const Case& c : std::vector<Case>{
           {R"({"other":1})", "", 0},
           {R"({"grouplist":{"name":"x"}})", "", 1},
           {R"({"grouplist":[3,"x",null,{"name":"ok","groupid":"12"},{"name":7,"groupid":[1]}]})",
            "group:ok\ngroup:7\n", 1},
       }) {
    auto& m = WithCameras();
    // The rows belong to the fixture's root and not to the pass, so they are cleared by hand.
    // takeChildren hands them over to the caller, who must delete them.
    qDeleteAll(groupRoot.takeChildren());
    // Counted by the fixture across passes, so it starts again at 0 for each file.
    rebuilds = 0;
    ASSERT_TRUE(m.SetPrivateDataText(c.file));
    m.InitPrivateGroup();
    EXPECT_EQ(Tree(groupRoot), c.tree) << c.file;
    EXPECT_EQ(rebuilds, c.rebuilds) << c.file;
  }
}

TEST_F(GroupTest, DeepNestingIsCutNotFollowedToTheEnd) {
  auto& m = WithCameras();
  std::string file = R"({"grouplist":[)";
  // Deeper than the tree shows, within what is read (BadGroupFileKeepsWhatWasThere).
  const int depth = kMaxGroupDepth + 20;
  // Every level gets its own id, because a group whose id is already listed is left out and the
  // size below would then be too small.
  for (int i = 0; i < depth; ++i) file += R"({"groupid":)" + std::to_string(i) + R"(,"name":"g","grouplist":[)";
  for (int i = 0; i < depth; ++i) file += "]}";
  file += "]}";
  ASSERT_TRUE(m.SetPrivateDataText(file));
  m.InitPrivateGroup();
  // Groups are made down to the limit and no further.
  EXPECT_EQ(m.mvDevGroupList.size(), static_cast<size_t>(kMaxGroupDepth));
  // The levels that are not shown must still be there when the file is written back, or saving
  // would lose the user's groups.
  EXPECT_EQ(m.PrivateDataText(), file);
}

// ---------------------------------------------------------------------------
// The cloud group list, when there is no file

TEST_F(GroupTest, CloudGroupListBecomesTheGroupFile) {
  auto& m = WithCameras();
  // The cloud list names its member group_id, while the group file uses groupid. GONE is not among
  // the loaded cameras.
  m.InitGroup(TJson::parse(R"({"count":2,"list":[
        {"group_id":31,"name":"Front","cameralist":[{"orielid":"B","channel":0},{"orielid":"NV","channel":2},{"orielid":"GONE","channel":0}]},
        {"group_id":32,"name":"Back","cameralist":[]}]})"));
  EXPECT_EQ(Tree(groupRoot), "group:Front\ngroup:Back\n");
  EXPECT_EQ(Listed(m.mvDevGroupList), "Front#31;Back#32;");
  // Three entries, counting the unknown one, need 2 by 2.
  EXPECT_EQ(m.mvDevGroupList[0].second->ScreenMode(), 2);
  // Tells the owner of the model that there is new private data to store.
  EXPECT_EQ(posted, std::vector<int>{kMsgSetPrivateData});
  const std::string written =
      R"({"grouplist":[{"groupid":31,"name":"Front","haveuser":false,"user":"","pwd":"","canmodify":false,)"
      R"("cameralist":[{"orielid":"B","channel":0,"name":"cam B"},{"orielid":"NV","channel":2,"name":"NV3"}]},)"
      R"({"groupid":32,"name":"Back","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}]})";
  // The written entries carry the captions of the loaded cameras, and the unknown camera is gone.
  // The members for sub-accounts are filled with empty defaults.
  EXPECT_EQ(m.PrivateDataText(), written);

  // The written file read back gives the same groups.
  qDeleteAll(groupRoot.takeChildren());
  // Starts from empty rows, so the tree below comes from the file alone.
  ASSERT_TRUE(m.SetPrivateDataText(written));
  m.InitPrivateGroup();
  EXPECT_EQ(Tree(groupRoot), "group:Front\ngroup:Back\n");
  EXPECT_EQ(Listed(m.mvDevGroupList), "Front#31;Back#32;");
  EXPECT_EQ(Captions(*m.mvDevGroupList[0].second), (std::vector<std::string>{"cam B", "NV3"}));
}

struct CloudCase {
  const char* name;
  const char* reply;
  std::string tree;  // "-" when nothing is built or posted
  // Expected grouplist as text, so the order of the members is checked as well as their values.
  const char* grouplist;
};

class CloudTable : public GroupTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(CloudTable, CountAndListDisagreements) {
  auto& m = WithCameras();
  m.InitGroup(TJson::parse(GetParam().reply));
  // When the reply is not usable, no message goes out and the store stays an empty object.
  if (GetParam().tree == "-") {
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(m.PrivateDataText(), "{}");
    return;
  }
  EXPECT_EQ(Tree(groupRoot), GetParam().tree);
  EXPECT_EQ(posted, std::vector<int>{kMsgSetPrivateData});
  EXPECT_EQ(m.mvPrivateData["grouplist"].dump(), GetParam().grouplist);
}

// Count 0 is a valid answer even without a list: an empty grouplist is stored and posted. A
// missing count, or a count without a list, changes nothing. Otherwise the smaller of count and
// list length decides, and a count that is no number lets the list decide. A group_id given as
// text is stored as text.
INSTANTIATE_TEST_SUITE_P(
    Replies, CloudTable,
    ::testing::Values(
        CloudCase{"countZero", R"({"count":0,"list":[]})", "", "[]"},
        CloudCase{"countZeroNoList", R"({"count":0})", "", "[]"},
        CloudCase{"noCount", R"({"list":[{"group_id":1,"name":"x","cameralist":[]}]})", "-", ""},
        CloudCase{
            "countBeyondList", R"({"count":5,"list":[{"group_id":1,"name":"x","cameralist":[]}]})", "group:x\n",
            R"([{"groupid":1,"name":"x","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}])"},
        CloudCase{
            "countBelowList",
            R"({"count":1,"list":[{"group_id":1,"name":"x","cameralist":[]},{"group_id":2,"name":"y"}]})", "group:x\n",
            R"([{"groupid":1,"name":"x","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}])"},
        CloudCase{
            "countNotANumber", R"({"count":"many","list":[{"group_id":1,"name":"x"}]})", "group:x\n",
            R"([{"groupid":1,"name":"x","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}])"},
        CloudCase{"listMissing", R"({"count":3})", "-", ""},
        CloudCase{
            "elementNotObject", R"({"count":2,"list":[5,{"group_id":"9","name":"z"}]})", "group:z\n",
            R"([{"groupid":"9","name":"z","haveuser":false,"user":"","pwd":"","canmodify":false,"cameralist":[]}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Automatic groups of online cameras

struct LoopCase {
  const char* name;
  int cameras;
  int preConnect;
  const char* online;           // IsConnected per camera
  const char* workerConnected;  // per pre-connected camera
  int mode;
  std::vector<size_t> sizes;
};

class LoopTable : public GroupTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopTable, GroupsOfOnlineCameras) {
  const LoopCase& c = GetParam();
  auto& m = Model(c.preConnect);
  TJson list = TJson::array();
  for (int i = 0; i < c.cameras; ++i) list.push_back(Dev("D" + std::to_string(i), 1));
  Load(TJson{{"list", list}});
  SettleWorkers(c.preConnect);
  for (int i = 0; i < c.cameras; ++i) {
    // Each device has one channel, so position i in the list is device Di and character i of the
    // texts belongs to it.
    TZRCamera* cam = m.IDList()[i].camera;
    cam->IsConnected = c.online[i] == '1';
    // Only the first preConnect cameras have a worker. For the others Device is null and
    // workerConnected has no character.
    if (i < c.preConnect) cam->Device->SetIsConnectedFlag(c.workerConnected[i] == '1');
  }
  // The seconds are cut, not rounded: 30.7 gives a LoopTime of 30.
  m.InitLoop(c.mode, 30.7);
  std::vector<size_t> sizes;
  // Counts cameras across all groups. Every group but the last is full, so the remainder by mode *
  // mode is the tile within the current group: with mode 3, camera 9 takes tile 0 of the second
  // group.
  int k = 0;
  for (size_t gi = 0; gi < m.mvGroupList.size(); ++gi) {
    const auto& [key, g] = m.mvGroupList[gi];
    // Group names count from 1.
    EXPECT_EQ(key, "分组" + std::to_string(gi + 1));
    EXPECT_EQ(g->GroupName, key);
    EXPECT_EQ(g->ScreenMode(), c.mode);
    // Automatic groups have no id of their own and are all marked with -1.
    EXPECT_EQ(g->GroupID, -1);
    EXPECT_EQ(g->LoopTime, 30);
    sizes.push_back(g->CameraList.size());
    for (const auto& [ck, cam] : g->CameraList) {
      // A pre-connected camera's worker shows it in the tile it takes.
      if (cam->IsPreConnect) {
        EXPECT_EQ(cam->Device->VideoIndex(), k % (c.mode * c.mode)) << cam->ID;
      }
      EXPECT_TRUE(TZRAccountModel::IsOnline(*cam));
      ++k;
    }
  }
  EXPECT_EQ(sizes, c.sizes);
  // The rotation is started once, even if no group came out.
  EXPECT_EQ(rotationStarts, 1);
}

// With mode 3 a group holds 9 cameras, so 20 online give 9, 9 and 2, and 18 give two full groups
// with no empty third. In preConnectedNeedBoth, P0 and the seven cameras without a worker make 8,
// which fills two groups of 4.
INSTANTIATE_TEST_SUITE_P(
    Cameras, LoopTable,
    ::testing::Values(LoopCase{"twentyOnline", 22, 0, "1111111111111111111100", "", 3, {9, 9, 2}},
                      LoopCase{"noneOnline", 4, 0, "0000", "", 3, {}},
                      LoopCase{"exactlyTwoGroups", 18, 0, "111111111111111111", "", 3, {9, 9}},
                      // P0 online with its worker, P1's worker up but the camera offline, P2 online but
                      // its worker down: only P0 of the three is taken, and no empty group trails.
                      LoopCase{"preConnectedNeedBoth", 10, 3, "1011111111", "110", 2, {4, 4}},
                      LoopCase{"oneTileLayout", 3, 2, "111", "11", 1, {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::testing

namespace tessel::testing {
namespace {

TEST(GroupFileKey, FolderFromTheToken) {
  struct Case {
    const char* token;
    const char* folder;
  };
  // The folder is the last eight characters of the token, less a leading hyphen. The second token
  // ends in -1234567, so seven characters remain. A token shorter than eight is used whole, and an
  // empty one gives an empty folder.
  for (const Case& c : std::vector<Case>{{"abcdefghij12345678", "12345678"},
                                         {"abcdefghij-1234567", "1234567"},
                                         {"short", "short"},
                                         {"-abc", "abc"},
                                         {"", ""}}) {
    EXPECT_EQ(TZRAccountModel::PrivateDataFolderFor(c.token), c.folder) << c.token;
  }
  // The braces matter: with TModelConfig() this line would declare a function instead of a model.
  TZRAccountModel m(TModelConfig{});
  // The last eight characters are -1234567, so the folder is 1234567, which becomes the middle
  // part of the key.
  m.mvPrivateDataFile = TZRAccountModel::PrivateDataFolderFor("token-1234567");
  EXPECT_EQ(m.GroupFileKey(), "tessel/1234567/group3.json");
}

}  // namespace
}  // namespace tessel::testing
