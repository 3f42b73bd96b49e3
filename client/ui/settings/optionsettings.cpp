/*
 * Turns the text of option.ini into typed settings and writes sign-in data and option items back.
 * ReadAtStart loads the document once, applies defaults and limits, and collects what it could not
 * use in problems instead of failing. The userList it returns is meant to go on to
 * WriteAfterSignIn, which looks the name up there to decide whether a new numbered section is
 * needed. User names and passwords pass through CrypStr under one key, the two service values
 * under another. One table ties option items to file keys and defaults, so reading, writing and
 * tag lookup agree.
 */
#include "optionsettings.h"

#include <algorithm>
#include <utility>

#include "cloud_builtin.h"
#include "inifile.h"
#include "settings_builtin.h"
#include "unitcrypstr.h"

namespace tessel {
namespace {

constexpr char kFileName[] = "option.ini";
constexpr char kOption[] = "option";
constexpr char kLast[] = "last";
constexpr int kUpdatePort = 8888;

// option.ini holds scrambled credentials: only its owner may read it.
const ini::WriteOptions kOwnerOnly{.ownerOnly = true};

struct OptionKeyRow {
  OptionItem item;
  const char* key;
  bool def;
};
// An item without a row here has no key, so WriteOption refuses it and ReadAtStart skips it. A new
// item also needs a case in StartSettings::Option and in the switch of ReadAtStart, and its
// default should equal the member initializer in StartSettings.
constexpr OptionKeyRow kOptionKeys[] = {
    {OptionItem::BatteryIPCWakeup, "autowakeup", false},
    {OptionItem::PlayAlarmAudio, "playalarmaudio", true},
    {OptionItem::PopupAlarmMsg, "popupalarm", true},
    {OptionItem::UpdateOSD, "updateosd", false},
    {OptionItem::DisplayOSD, "displayosd", false},
    {OptionItem::AutoLogin, "autologin", false},
    {OptionItem::FullHD, "fullhd", false},
};

std::string UserSection(int n) { return "user" + std::to_string(n); }

// The limit matters because the count drives the section loop in ReadAtStart: a stored -3 gives 0
// and 2000000000 gives 1000.
int ReadUserCount(const ini::Document& doc) {
  return std::clamp(doc.ReadInteger(kOption, "usercount", 0), 0, kMaxRememberedUsers);
}

// Unscrambles a stored value; a value that does not unscramble counts as empty
// and is noted.
std::string Unscramble(const ini::Document& doc, const std::string& section, const char* key,
                       const std::string& cipherKey, std::vector<std::string>& problems) {
  const std::string stored = doc.ReadString(section, key, "");
  try {
    return CrypStr("D", stored, cipherKey, 1);
  } catch (const CrypStrError& e) {
    problems.push_back(std::string(kFileName) + " [" + section + "] " + key + ": not a scrambled value (" + e.what() +
                       "); taken as empty");
    return {};
  }
}

// Turns the exception into a false return, so that WriteAfterSignIn can stop before it touches the
// file. On failure out keeps its old content; error may be null.
bool Scramble(const std::string& text, const std::string& cipherKey, std::string& out, std::string* error) {
  try {
    out = CrypStr("E", text, cipherKey, 1);
    return true;
  } catch (const CrypStrError& e) {
    if (error) *error = std::string("cannot store the sign-in: ") + e.what();
    return false;
  }
}

}  // namespace

std::string_view OptionKey(OptionItem item) {
  for (const auto& row : kOptionKeys) {
    if (row.item == item) return row.key;
  }
  return {};
}

std::optional<OptionItem> OptionItemFromTag(int tag) {
  for (const auto& row : kOptionKeys) {
    // The tag is compared as a number instead of being cast to the enum, so 0 or 8 ends in nullopt
    // and never becomes an OptionItem without a name.
    if (static_cast<int>(row.item) == tag) return row.item;
  }
  return std::nullopt;
}

bool StartSettings::Option(OptionItem item) const {
  switch (item) {
    case OptionItem::BatteryIPCWakeup: return autoWakeup;
    case OptionItem::PlayAlarmAudio: return playAlarmAudio;
    case OptionItem::PopupAlarmMsg: return popupAlarm;
    case OptionItem::UpdateOSD: return updateOsd;
    case OptionItem::DisplayOSD: return displayOsd;
    case OptionItem::AutoLogin: return autoLogin;
    case OptionItem::FullHD: return fullHd;
  }
  return false;
}

// Leaves langConst unset, so captions come from the defaults passed to Text until the caller
// supplies a lookup.
SettingsConfig SettingsConfig::Defaults() {
  SettingsConfig c;
  c.folder = ini::ProgramFolder();
  c.usersKey = std::string(UsersCrypKey());
  c.serviceKey = std::string(ServiceCrypKey());
  c.appBundle = cloud_builtin::kAppBundle;
  c.apiCode = cloud_builtin::kApiCode;
  c.updateHost = settings_config::kUpdateHost;
  return c;
}

OptionSettings::OptionSettings(SettingsConfig config) : config_(std::move(config)) {}

std::filesystem::path OptionSettings::File() const { return config_.folder / kFileName; }

std::string OptionSettings::Text(const std::string& key, const std::string& def) const {
  return config_.langConst ? config_.langConst(key, def) : def;
}

StartSettings OptionSettings::ReadAtStart() const {
  StartSettings s;
  ini::LoadResult loaded = ini::LoadFile(File());
  // A failed load is noted, but reading goes on with the document that came back, so the caller
  // still gets a full set of values.
  if (loaded.status == ini::LoadStatus::Failed) s.problems.push_back(loaded.error);
  for (const auto& issue : loaded.document.Issues()) {
    s.problems.push_back(std::string(kFileName) + " line " + std::to_string(issue.line) + ": " + issue.message);
  }
  const ini::Document& doc = loaded.document;

  // 1. The last user.
  s.lastUser = Unscramble(doc, kLast, "user", config_.usersKey, s.problems);
  s.lastPassword = Unscramble(doc, kLast, "password", config_.usersKey, s.problems);

  // 2. Check boxes and option items.
  s.saveUser = doc.ReadBool(kOption, "saveuser", true);
  for (const auto& row : kOptionKeys) {
    const bool on = doc.ReadBool(kOption, row.key, row.def);
    switch (row.item) {
      case OptionItem::BatteryIPCWakeup: s.autoWakeup = on; break;
      case OptionItem::PlayAlarmAudio: s.playAlarmAudio = on; break;
      case OptionItem::PopupAlarmMsg: s.popupAlarm = on; break;
      case OptionItem::UpdateOSD: s.updateOsd = on; break;
      case OptionItem::DisplayOSD: s.displayOsd = on; break;
      case OptionItem::AutoLogin: s.autoLogin = on; break;
      case OptionItem::FullHD: s.fullHd = on; break;
    }
  }

  // 3. Counts and the unused origin flag.
  s.userCount = ReadUserCount(doc);
  // Text that is no number gives 512, while a negative number such as -5 becomes 0.
  s.preConnectMax = std::max(0, doc.ReadInteger(kOption, "preconnectmax", 512));
  s.origin = doc.ReadBool(kOption, "origin", true);

  // 4. Service values; when either does not unscramble both fall back.
  const auto bundle = doc.Get(kOption, "appbundle");
  const auto secret = doc.Get(kOption, "appsecret");
  try {
    // If the bundle unscrambles and the secret then throws, s.appBundle already holds the stored
    // value. The handler therefore resets both, so a stored bundle is never paired with the
    // built-in code.
    s.appBundle = bundle ? CrypStr("D", *bundle, config_.serviceKey, 1) : config_.appBundle;
    s.apiCode = secret ? CrypStr("D", *secret, config_.serviceKey, 1) : config_.apiCode;
  } catch (const CrypStrError& e) {
    s.appBundle = config_.appBundle;
    s.apiCode = config_.apiCode;
    s.problems.push_back(std::string(kFileName) + " appbundle/appsecret: not a scrambled value (" + e.what() +
                         "); built-in values used");
  }

  // 5. to 7. Alarm language, branding, debug and update address.
  s.alarmLanguage = doc.ReadString(kOption, "alarmlangauge", "zh_CN");
  const auto caption = doc.Get(kOption, "caption");
  // Get tells a missing key from an empty one: "caption=" keeps the caption empty, and only a
  // missing key brings in the language text.
  s.caption = caption ? *caption : Text("TITLE", "澜川应急广播视频监控平台");
  s.logoFile = doc.ReadString(kOption, "logo", "logo.png");
  const auto root = doc.Get(kOption, "root");
  s.rootCaption = root ? *root : Text("DEFAULTROOT", "默认场所");
  s.debug = doc.ReadInteger(kOption, "debug", 0);
  // Needs s.debug from the line before. Only 1 selects the local machine here, so debug=2 keeps
  // the update host; a stored address wins over both.
  s.checkUpdateUrl = doc.ReadString(kOption, "updateurl", DefaultUpdateUrl(s.debug == 1, config_.updateHost));

  // 8. Remembered users.
  for (int n = 1; n <= s.userCount; ++n) {
    const std::string section = UserSection(n);
    RememberedUser u;
    u.user = Unscramble(doc, section, "user", config_.usersKey, s.problems);
    u.password = Unscramble(doc, section, "password", config_.usersKey, s.problems);
    // Copied before u may be moved into userList below. Every section adds a name, even an empty
    // one, so userNames[n - 1] belongs to section n.
    s.userNames.push_back(u.user);
    auto known = std::find_if(s.userList.begin(), s.userList.end(),
                              [&](const RememberedUser& r) { return ini::EqualNoCase(r.user, u.user); });
    if (known != s.userList.end()) {
      // The first spelling stays and the later password wins: alice/pw1 followed by ALICE/pw3
      // leaves alice with pw3.
      known->password = u.password;
    } else {
      s.userList.push_back(std::move(u));
    }
  }
  return s;
}

bool OptionSettings::WriteAfterSignIn(const SignInRecord& record, std::vector<RememberedUser>& users,
                                      std::string* error) const {
  // Each stored value is scrambled on its own, with a start value of its own.
  std::string user;
  std::string password;
  std::vector<ini::Document::Entry> values;
  // The caller's list decides, not the file, so the same vector must be kept between sign-ins. For
  // a known user the numbered section stays as it is and the new password goes to "last" only.
  const bool known = FindRememberedUser(users, record.user) != nullptr;
  if (!known) {
    if (!Scramble(record.user, config_.usersKey, user, error) ||
        !Scramble(record.password, config_.usersKey, password, error)) {
      return false;
    }
    // The count is read afresh from the file: with usercount=1 the new user goes to section
    // "user2" and the count becomes 2.
    const int count = ReadUserCount(ini::ReadFile(File())) + 1;
    const std::string section = UserSection(count);
    values.push_back({section, "user", user});
    values.push_back({section, "password", password});
    values.push_back({kOption, "usercount", std::to_string(count)});
  }
  std::string lastUser;
  std::string lastPassword;
  if (!Scramble(record.user, config_.usersKey, lastUser, error) ||
      !Scramble(record.password, config_.usersKey, lastPassword, error)) {
    return false;
  }
  values.push_back({kLast, "user", lastUser});
  values.push_back({kLast, "password", lastPassword});
  values.push_back({kOption, "autologin", record.autoLogin ? "1" : "0"});
  values.push_back({kOption, "saveuser", record.saveUser ? "1" : "0"});

  // Section, count and "last" go out in one call, so the count is not stored apart from its
  // section. The list grows only after success; after a failed write the user is still unknown and
  // the next sign-in tries again.
  if (!ini::WriteValues(File(), values, kOwnerOnly, error)) return false;
  if (!known) users.push_back({record.user, record.password});
  return true;
}

LayoutSettings OptionSettings::ReadLayout() const {
  const ini::Document doc = ini::ReadFile(File());
  LayoutSettings l;
  // Both values are limited separately, so defaultMode may exceed maxScreen.
  l.defaultMode = std::clamp(doc.ReadInteger(kOption, "defaultmode", 4), 1, kMaxTilesPerSide);
  l.maxScreen = std::clamp(doc.ReadInteger(kOption, "maxscreen", 6), 1, kMaxTilesPerSide);
  return l;
}

bool OptionSettings::WriteOption(OptionItem item, bool checked, std::string* error) const {
  const std::string_view key = OptionKey(item);
  if (key.empty()) {
    if (error) *error = "no such option item";
    return false;
  }
  return ini::WriteString(File(), kOption, key, checked ? "1" : "0", kOwnerOnly, error);
}

// The pointer refers into users and is invalid once the vector reallocates.
const RememberedUser* FindRememberedUser(const std::vector<RememberedUser>& users, std::string_view name) {
  for (const auto& u : users) {
    if (ini::EqualNoCase(u.user, name)) return &u;
  }
  return nullptr;
}

std::string DefaultUpdateUrl(bool debug, std::string_view updateHost) {
  const std::string host = debug ? std::string("127.0.0.1") : std::string(updateHost);
  return "http://" + host + ":" + std::to_string(kUpdatePort) + "/";
}

UpdaterSettings ReadUpdaterSettings(const std::filesystem::path& folder, std::string_view updateHost) {
  const ini::Document doc = ini::ReadFile(folder / kFileName);
  UpdaterSettings u;
  // Read as a boolean, so debug=2 selects the local machine here, unlike in ReadAtStart.
  u.debug = doc.ReadBool(kOption, "debug", false);
  u.updateUrl = doc.ReadString(kOption, "updateurl", DefaultUpdateUrl(u.debug, updateHost));
  return u;
}

UpdaterSettings ReadUpdaterSettings(const std::filesystem::path& folder) {
  return ReadUpdaterSettings(folder, settings_config::kUpdateHost);
}

}  // namespace tessel
