/*
 * Checks the settings code against real option.ini files, each test case working in a temporary
 * folder of its own. Reading is table-driven: a row gives the file text and its differences from
 * the defaults, and the whole result is compared as a map of strings. Writing is checked by
 * parsing the file before and after and comparing the set of changed keys, so a stray write shows
 * up as well as a missing one. Stored credentials are scrambled by the helpers with the same test
 * key that TestConfig hands to OptionSettings. Further tests cover layout limits, the upgrader's
 * two keys and the built-in configuration.
 */
#include "optionsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "inifile.h"
#include "temp_folder.h"
#include "unitcrypstr.h"

using tessel::LayoutSettings;
using tessel::OptionItem;
using tessel::OptionSettings;
using tessel::RememberedUser;
using tessel::SettingsConfig;
using tessel::SignInRecord;
using tessel::StartSettings;
using tessel::testing::ReadText;
using tessel::testing::TempFolder;
using tessel::testing::WriteText;

namespace {

constexpr char kUsersKey[] = "qwert";
constexpr char kServiceKey[] = "S3rv#Key!12";

// The language lookup answers "lang:" plus the key and ignores the default, so a result such as
// "lang:TITLE" proves that the lookup was used. With withLanguage false it stays unset and the
// built-in texts show through.
SettingsConfig TestConfig(const std::filesystem::path& folder, bool withLanguage = true) {
  SettingsConfig c;
  c.folder = folder;
  c.usersKey = kUsersKey;
  c.serviceKey = kServiceKey;
  c.appBundle = "BuiltInBundle00000000001";
  c.apiCode = "Built#Code1";
  c.updateHost = "update.test";
  if (withLanguage) {
    c.langConst = [](const std::string& key, const std::string&) { return "lang:" + key; };
  }
  return c;
}

// Table rows scramble their plain text at run time, so no scrambled literal has to be kept in step
// with the cipher. U uses the key for user data and Svc the one for service values; swapping them
// would hand the reader text made with the wrong key.
std::string U(const std::string& text) { return tessel::CrypStr("E", text, kUsersKey, 1); }
std::string Svc(const std::string& text) { return tessel::CrypStr("E", text, kServiceKey, 1); }

using View = std::map<std::string, std::string>;

// An empty part between two others shows as two bars in a row: alice, nothing and ALICE give
// "alice||ALICE".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// The settings read, as text, so that a table row names only what it changes.
View ViewOf(const StartSettings& s) {
  // Each remembered user becomes "name:password", so an entry with both empty appears as ":". The
  // problems list is not part of the map; the read table checks it through a flag of its own.
  std::vector<std::string> users;
  for (const auto& u : s.userList) users.push_back(u.user + ":" + u.password);
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  return {
      {"lastUser", s.lastUser},
      {"lastPassword", s.lastPassword},
      {"autologin", b(s.autoLogin)},
      {"saveuser", b(s.saveUser)},
      {"autowakeup", b(s.autoWakeup)},
      {"playalarmaudio", b(s.playAlarmAudio)},
      {"popupalarm", b(s.popupAlarm)},
      {"updateosd", b(s.updateOsd)},
      {"displayosd", b(s.displayOsd)},
      {"fullhd", b(s.fullHd)},
      {"usercount", std::to_string(s.userCount)},
      {"preconnectmax", std::to_string(s.preConnectMax)},
      {"origin", b(s.origin)},
      {"appbundle", s.appBundle},
      {"apicode", s.apiCode},
      {"alarmlanguage", s.alarmLanguage},
      {"caption", s.caption},
      {"logo", s.logoFile},
      {"root", s.rootCaption},
      {"debug", std::to_string(s.debug)},
      {"updateurl", s.checkUpdateUrl},
      {"userNames", Join(s.userNames)},
      {"userList", Join(users)},
  };
}

// What ReadAtStart must give under TestConfig when the file sets nothing. Maps are compared whole,
// so a field added to ViewOf needs an entry here too.
const View kDefaults = {
    {"lastUser", ""},
    {"lastPassword", ""},
    {"autologin", "0"},
    {"saveuser", "1"},
    {"autowakeup", "0"},
    {"playalarmaudio", "1"},
    {"popupalarm", "1"},
    {"updateosd", "0"},
    {"displayosd", "0"},
    {"fullhd", "0"},
    {"usercount", "0"},
    {"preconnectmax", "512"},
    {"origin", "1"},
    {"appbundle", "BuiltInBundle00000000001"},
    {"apicode", "Built#Code1"},
    {"alarmlanguage", "zh_CN"},
    {"caption", "lang:TITLE"},
    {"logo", "logo.png"},
    {"root", "lang:DEFAULTROOT"},
    {"debug", "0"},
    {"updateurl", "http://update.test:8888/"},
    {"userNames", ""},
    {"userList", ""},
};

// A row that stops after changes expects an empty problems list, because the flag defaults to
// false.
struct ReadCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no file
  View changes;                     // differences from the defaults
  bool problems = false;            // something is reported for the trace
};

TEST(OptionSettingsRead, FromFileContentsToValues) {
  // A key that is set in the file but absent from changes must come out as its default. In the
  // boolean row popupalarm=yes is such a key: it is unreadable and stays at 1, while 2 and -1
  // count as on. In the row with one undecodable service value changes is empty, because the good
  // bundle must be dropped along with the bad secret.
  const std::vector<ReadCase> cases = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"booleans 0, 1, 2 and unreadable",
       "[option]\nautologin=2\nsaveuser=0\nautowakeup=1\nplayalarmaudio=0\npopupalarm=yes\n"
       "updateosd=2\ndisplayosd=-1\nfullhd=1\norigin=0\n",
       {{"autologin", "1"},
        {"saveuser", "0"},
        {"autowakeup", "1"},
        {"playalarmaudio", "0"},
        {"updateosd", "1"},
        {"displayosd", "1"},
        {"fullhd", "1"},
        {"origin", "0"}}},
      {"names ignore case; debug 1 uses the local machine",
       "[OPTION]\nAutoLogin=1\nDEBUG=1\n",
       {{"autologin", "1"}, {"debug", "1"}, {"updateurl", "http://127.0.0.1:8888/"}}},
      {"debug 2 is not debug for the client", "[option]\ndebug=2\n", {{"debug", "2"}}},
      {"stored update address kept",
       "[option]\ndebug=1\nupdateurl=http://10.1.2.3:81/up/\n",
       {{"debug", "1"}, {"updateurl", "http://10.1.2.3:81/up/"}}},
      {"branding and the misspelt alarm language key",
       "[option]\ncaption=My Wall\nlogo=brand.png\nroot=总部\nalarmlangauge=en_US\n"
       "alarmlanguage=fr_FR\n",
       {{"caption", "My Wall"}, {"logo", "brand.png"}, {"root", "总部"}, {"alarmlanguage", "en_US"}}},
      {"empty caption stays empty", "[option]\ncaption=\n", {{"caption", ""}}},
      {"last user unscrambled",
       "[last]\nuser=" + U("张三") + "\npassword=" + U("p@ss 密码") + "\n",
       {{"lastUser", "张三"}, {"lastPassword", "p@ss 密码"}}},
      {"last user that does not unscramble is empty", "[last]\nuser=NOT-HEX\npassword=4F\n", {}, true},
      {"service values unscrambled",
       "[option]\nappbundle=" + Svc("OtherBundle0000000000001") + "\nappsecret=" + Svc("Code$2") + "\n",
       {{"appbundle", "OtherBundle0000000000001"}, {"apicode", "Code$2"}}},
      {"one service value undecodable: both built in",
       "[option]\nappbundle=" + Svc("OtherBundle0000000000001") + "\nappsecret=XYZ\n",
       {},
       true},
      {"out-of-range counts", "[option]\npreconnectmax=-5\nusercount=-3\n", {{"preconnectmax", "0"}}},
      {"non-numeric counts give defaults", "[option]\npreconnectmax=many\nusercount=x\n", {}},
      {"remembered users: missing section empty, last password of a name wins",
       "[option]\nusercount=3\n[user1]\nuser=" + U("alice") + "\npassword=" + U("pw1") +
           "\n[user3]\nuser=" + U("ALICE") + "\npassword=" + U("pw3") + "\n",
       {{"usercount", "3"}, {"userNames", "alice||ALICE"}, {"userList", "alice:pw3|:"}}},
      {"remembered user that does not unscramble is empty",
       "[option]\nusercount=1\n[user1]\nuser=" + U("bob") + "\npassword=12\n",
       {{"usercount", "1"}, {"userNames", "bob"}, {"userList", "bob:"}},
       true},
      {"unusable lines are reported, the rest read",
       "[option]\nthis is not a setting\nfullhd=1\n",
       {{"fullhd", "1"}},
       true},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.file) WriteText(dir / "option.ini", *c.file);
    const StartSettings s = OptionSettings(TestConfig(dir.path())).ReadAtStart();
    // Starting from the full defaults means that a row also fails when a setting it does not
    // mention has moved.
    View expected = kDefaults;
    for (const auto& [k, v] : c.changes) expected[k] = v;
    EXPECT_EQ(ViewOf(s), expected) << c.name;
    // Only the presence of problems is compared, not their number or wording, so messages can
    // change without touching the table.
    EXPECT_EQ(!s.problems.empty(), c.problems) << c.name;
  }
}

// With neither a file nor a language lookup, Text returns the default it was given. The literals
// must equal those in ReadAtStart.
TEST(OptionSettingsRead, BuiltInTextsWithoutALanguageFile) {
  TempFolder dir;
  const StartSettings s = OptionSettings(TestConfig(dir.path(), false)).ReadAtStart();
  EXPECT_EQ(s.caption, "澜川应急广播视频监控平台");
  EXPECT_EQ(s.rootCaption, "默认场所");
}

TEST(OptionSettingsRead, UnreadableFileGivesDefaults) {
  TempFolder dir;
  // A directory under the file's name exists but cannot be read as a file. That differs from a
  // missing file, which gives the same values but must report nothing.
  std::filesystem::create_directory(dir / "option.ini");
  const StartSettings s = OptionSettings(TestConfig(dir.path())).ReadAtStart();
  EXPECT_EQ(ViewOf(s), kDefaults);
  EXPECT_FALSE(s.problems.empty());
}

TEST(OptionSettingsRead, HugeUserCountIsCapped) {
  TempFolder dir;
  // The number fits a 32-bit int, so it is the limit that is tested and not a failed conversion.
  // No user section exists, so the loop must add 1000 empty names and stop.
  WriteText(dir / "option.ini", "[option]\nusercount=2000000000\n");
  const StartSettings s = OptionSettings(TestConfig(dir.path())).ReadAtStart();
  EXPECT_EQ(s.userCount, tessel::kMaxRememberedUsers);
  EXPECT_EQ(s.userNames.size(), static_cast<size_t>(tessel::kMaxRememberedUsers));
}

// Keys whose value differs between two file texts ("section/key"); keys that
// vanished are listed with a leading '-'.
std::set<std::string> ChangedKeys(const std::string& before, const std::string& after) {
  // Both texts are parsed first, so a change in line order or layout alone does not count; a holds
  // the state before, b the state after.
  std::map<std::string, std::string> a;
  std::map<std::string, std::string> b;
  for (const auto& e : tessel::ini::Document::Parse(before).Entries()) a[e.section + "/" + e.key] = e.value;
  for (const auto& e : tessel::ini::Document::Parse(after).Entries()) b[e.section + "/" + e.key] = e.value;
  std::set<std::string> out;
  for (const auto& [k, v] : b) {
    // The count test must come first: a[k] on its own would insert an empty value for a new key,
    // and a new key with an empty value would then pass as unchanged.
    if (!a.count(k) || a[k] != v) out.insert(k);
  }
  for (const auto& [k, v] : a) {
    if (!b.count(k)) out.insert("-" + k);
  }
  return out;
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat fails the test but does not end it; st is zeroed, so the function then returns 0
  // and not a random mode.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masks off the file type bits, so that the result can be compared with a plain 0600.
  return st.st_mode & 0777;
}

// A file that already remembers one user, bob. It has no "last" section, so any sign-in adds both
// of its keys, and fullhd=1 is there to show that unrelated options survive.
const std::string kKnownBob =
    "[option]\nusercount=1\nautologin=0\nsaveuser=1\nfullhd=1\n"
    "[user1]\nuser=" +
    tessel::CrypStr("E", "bob", kUsersKey, 1) + "\npassword=" + tessel::CrypStr("E", "old", kUsersKey, 1) + "\n";

// changed is the exact set of keys that may differ afterwards. plain lists values after
// unscrambling and can also name keys that had to stay as they were, such as user1/password in the
// row for BOB.
struct SignInCase {
  const char* name;
  SignInRecord record;
  std::set<std::string> changed;
  std::map<std::string, std::string> plain;  // "section/key" -> value read back
};

TEST(OptionSettingsWrite, ExactKeysAfterSignIn) {
  // The record fields are user, password, autoLogin and saveUser. A key rewritten with its old
  // value does not count as changed: the first row stores saveuser=1 over 1, so only autologin
  // appears in its set, and the row for BOB changes neither check box.
  const std::vector<SignInCase> cases = {
      {"new user",
       {"张三", "密码1", true, true},
       {"user2/user", "user2/password", "option/usercount", "last/user", "last/password", "option/autologin"},
       {{"user2/user", "张三"},
        {"user2/password", "密码1"},
        {"last/user", "张三"},
        {"last/password", "密码1"},
        {"option/usercount", "2"},
        {"option/autologin", "1"},
        {"option/saveuser", "1"}}},
      {"known user (name case differs): only last and the check boxes",
       {"BOB", "new", false, true},
       {"last/user", "last/password"},
       {{"user1/password", "old"}, {"last/user", "BOB"}, {"last/password", "new"}, {"option/usercount", "1"}}},
      {"saving off still stores the sign-in",
       {"carol", "pw", false, false},
       {"user2/user", "user2/password", "option/usercount", "last/user", "last/password", "option/saveuser"},
       {{"user2/user", "carol"}, {"last/password", "pw"}, {"option/saveuser", "0"}}},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const auto file = dir / "option.ini";
    // The mode is set to 0644 right after this, so the later check for 0600 shows that the write
    // narrows the rights of an existing file.
    WriteText(file, kKnownBob);
    ::chmod(file.c_str(), 0644);
    const OptionSettings settings(TestConfig(dir.path()));
    // The list comes from ReadAtStart, as the write expects; with an empty list BOB would count as
    // new and get a second section.
    std::vector<RememberedUser> users = settings.ReadAtStart().userList;
    std::string error;
    ASSERT_TRUE(settings.WriteAfterSignIn(c.record, users, &error)) << c.name << ": " << error;
    const std::string after = ReadText(file);
    EXPECT_EQ(ChangedKeys(kKnownBob, after), c.changed) << c.name;
    const auto doc = tessel::ini::Document::Parse(after);
    for (const auto& [path, value] : c.plain) {
      const auto slash = path.find('/');
      std::string stored = doc.ReadString(path.substr(0, slash), path.substr(slash + 1), "");
      // rfind with position 0 is a prefix test. Values under "user<N>" and "last" are stored
      // scrambled, those under "option" as plain text; "option/usercount" does not match, since
      // the test looks at the start of the whole path.
      if (path.rfind("user", 0) == 0 || path.rfind("last", 0) == 0) {
        stored = tessel::CrypStr("D", stored, kUsersKey, 1);
      }
      EXPECT_EQ(stored, value) << c.name << " " << path;
    }
    EXPECT_EQ(ModeOf(file), 0600u) << c.name;
    // Read back at the next start.
    const StartSettings next = settings.ReadAtStart();
    EXPECT_EQ(next.lastUser, c.record.user) << c.name;
    EXPECT_EQ(next.lastPassword, c.record.password) << c.name;
    EXPECT_EQ(next.autoLogin, c.record.autoLogin) << c.name;
    EXPECT_EQ(next.saveUser, c.record.saveUser) << c.name;
  }
}

TEST(OptionSettingsWrite, NewUserIsRememberedOnce) {
  TempFolder dir;
  const OptionSettings settings(TestConfig(dir.path()));
  // Starts with no file and an empty list. The first call must create section user1 and add dave
  // to users; the second finds him there and renews only "last" and the check boxes. Without that
  // addition the count would be 2.
  std::vector<RememberedUser> users;
  ASSERT_TRUE(settings.WriteAfterSignIn({"dave", "1", false, true}, users));
  ASSERT_TRUE(settings.WriteAfterSignIn({"dave", "2", false, true}, users));
  const StartSettings next = settings.ReadAtStart();
  EXPECT_EQ(next.userCount, 1);
  EXPECT_EQ(Join(next.userNames), "dave");
  EXPECT_EQ(next.lastPassword, "2");
  EXPECT_EQ(ModeOf(settings.File()), 0600u) << "created for its owner only";
}

TEST(OptionSettingsWrite, EachOptionItemWritesOnlyItsOwnKey) {
  // Every item is stored as 0, so writing 1 changes exactly one key and writing 0 again must leave
  // no difference at all. For playalarmaudio and popupalarm the explicit 0 matters, since they are
  // on when missing. saveuser, caption and last/user are bystanders that must not change.
  const std::string before =
      "[option]\nautowakeup=0\nplayalarmaudio=0\npopupalarm=0\nupdateosd=0\ndisplayosd=0\n"
      "autologin=0\nfullhd=0\nsaveuser=0\ncaption=c\n[last]\nuser=41\n";
  // Tags are written as numbers, not as enumerators, so renumbering OptionItem makes this test
  // fail.
  const std::vector<std::pair<int, std::string>> items = {
      {1, "autowakeup"}, {2, "playalarmaudio"}, {3, "popupalarm"}, {4, "updateosd"},
      {5, "displayosd"}, {6, "autologin"},      {7, "fullhd"},
  };
  for (const auto& [tag, key] : items) {
    TempFolder dir;
    WriteText(dir / "option.ini", before);
    const OptionSettings settings(TestConfig(dir.path()));
    const auto item = tessel::OptionItemFromTag(tag);
    ASSERT_TRUE(item.has_value()) << tag;
    EXPECT_EQ(tessel::OptionKey(*item), key);
    ASSERT_TRUE(settings.WriteOption(*item, true));
    const std::string on = ReadText(dir / "option.ini");
    EXPECT_EQ(ChangedKeys(before, on), std::set<std::string>{"option/" + key}) << key;
    EXPECT_TRUE(settings.ReadAtStart().Option(*item)) << key;
    ASSERT_TRUE(settings.WriteOption(*item, false));
    EXPECT_EQ(ChangedKeys(before, ReadText(dir / "option.ini")), std::set<std::string>{}) << key;
    EXPECT_FALSE(settings.ReadAtStart().Option(*item)) << key;
  }
  // 0 and 8 lie just outside the range of tags, 1 to 7.
  EXPECT_FALSE(tessel::OptionItemFromTag(0).has_value());
  EXPECT_FALSE(tessel::OptionItemFromTag(8).has_value());
}

TEST(OptionSettingsRead, LayoutIsClampedToTheWall) {
  struct Case {
    std::optional<std::string> file;
    int defaultMode;
    int maxScreen;
  };
  // Numbers beyond the limits move to the nearest one, so 20 and 9 both become 8, and 0 and -2
  // become 1. Text that is no number, or an empty value, gives the defaults 4 and 6 instead.
  const std::vector<Case> cases = {
      {std::nullopt, 4, 6},
      {"[option]\nmaxscreen=8\ndefaultmode=8\n", 8, 8},
      {"[option]\nmaxscreen=6\ndefaultmode=7\n", 7, 6},  // above maxscreen: applied as it is
      {"[option]\nmaxscreen=20\ndefaultmode=9\n", 8, 8},
      {"[option]\nmaxscreen=0\ndefaultmode=-2\n", 1, 1},
      {"[option]\nmaxscreen=big\ndefaultmode=\n", 4, 6},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.file) WriteText(dir / "option.ini", *c.file);
    const LayoutSettings l = OptionSettings(TestConfig(dir.path())).ReadLayout();
    EXPECT_EQ(l.defaultMode, c.defaultMode) << c.file.value_or("(no file)");
    EXPECT_EQ(l.maxScreen, c.maxScreen) << c.file.value_or("(no file)");
  }
}

TEST(UpdaterSettings, DebugAndAddressFromTheClientsFile) {
  struct Case {
    std::optional<std::string> file;
    bool debug;
    const char* url;
  };
  // Any number other than 0 turns debug on here, so debug=2 leads to the local machine, while the
  // read table above expects the client to keep the update host. An unreadable value counts as
  // off. The last row shows that a stored address wins even with debug on, and that section and
  // key names ignore case.
  const std::vector<Case> cases = {
      {std::nullopt, false, "http://update.test:8888/"},
      {"[option]\ndebug=1\n", true, "http://127.0.0.1:8888/"},
      {"[option]\ndebug=2\n", true, "http://127.0.0.1:8888/"},
      {"[option]\ndebug=x\n", false, "http://update.test:8888/"},
      {"[Option]\nUpdateURL=http://h:1/\ndebug=1\n", true, "http://h:1/"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.file) WriteText(dir / "option.ini", *c.file);
    const auto u = tessel::ReadUpdaterSettings(dir.path(), "update.test");
    EXPECT_EQ(u.debug, c.debug) << c.file.value_or("(no file)");
    EXPECT_EQ(u.updateUrl, c.url) << c.file.value_or("(no file)");
  }
}

TEST(SettingsConfig, BuiltInValuesHaveTheirShape) {
  const SettingsConfig c = SettingsConfig::Defaults();
  EXPECT_EQ(c.usersKey, tessel::UsersCrypKey());
  EXPECT_EQ(c.serviceKey, tessel::ServiceCrypKey());
  // Only the lengths are checked, so the built-in values need not be repeated here; a replacement
  // of another length fails the test.
  EXPECT_EQ(c.appBundle.size(), 24u);
  EXPECT_EQ(c.apiCode.size(), 11u);
  EXPECT_FALSE(c.updateHost.empty());
  // The program folder must contain an entry of exactly this name, so renaming it means changing
  // this line as well.
  EXPECT_TRUE(std::filesystem::exists(c.folder / "tessel_settings_test"));
}

}  // namespace
