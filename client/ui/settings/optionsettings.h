// The client's settings file "option.ini" in the program's folder: sections
// "option", "last" and one section "user<N>" per remembered user.
//
// The file is read once when the main window is shown, three more keys are
// read after a successful sign-in, and it is written after a successful
// sign-in and whenever an option menu item is toggled. Every write replaces
// the file at once (temporary file and rename) and leaves it readable by its
// owner only, since it holds scrambled credentials.
//
// Plain C++ without Qt, so that the upgrader can read its two keys too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// The seven option menu items of the side panel; the value is the item's Tag.
enum class OptionItem {
  BatteryIPCWakeup = 1,  // miBatteryIPCWakeup, key "autowakeup"
  PlayAlarmAudio = 2,    // miPlayAlarmAudio, key "playalarmaudio"
  PopupAlarmMsg = 3,     // miPopupAlarmMsg, key "popupalarm"
  UpdateOSD = 4,         // miUpdateOSD, key "updateosd"
  DisplayOSD = 5,        // miDisplayOSD, key "displayosd"
  AutoLogin = 6,         // miAutoLogin, key "autologin"
  FullHD = 7,            // miFullHD, key "fullhd"
};

// The key an item writes; nothing for a Tag that names no item.
std::string_view OptionKey(OptionItem item);
std::optional<OptionItem> OptionItemFromTag(int tag);

// Largest layout the wall can show, in tiles per side (8 x 8 = 64 tiles).
inline constexpr int kMaxTilesPerSide = 8;
// Most remembered-user sections read from the file.
inline constexpr int kMaxRememberedUsers = 1000;

struct RememberedUser {
  std::string user;
  std::string password;
};

// Everything read when the main window is shown.
struct StartSettings {
  std::string lastUser;      // -> edtUser
  std::string lastPassword;  // -> edtPwd
  bool autoLogin = false;    // -> chkAutoLogin and miAutoLogin
  bool saveUser = true;      // -> chkAutoSave
  bool autoWakeup = false;   // -> miBatteryIPCWakeup
  bool playAlarmAudio = true;
  bool popupAlarm = true;
  bool updateOsd = false;
  bool displayOsd = false;
  bool fullHd = false;
  int userCount = 0;
  int preConnectMax = 512;              // -> mvPreConnectMax
  bool origin = true;                   // -> the cloud client's Orgin
  std::string appBundle;                // -> the cloud client's AppBundle
  std::string apiCode;                  // -> the cloud client's API_Code
  std::string alarmLanguage = "zh_CN";  // -> the cloud client's AlarmLanguage
  std::string caption;                  // -> mvCaption and the application title
  std::string logoFile = "logo.png";    // -> mvLogoFile
  std::string rootCaption;              // -> mvRootCaption
  int debug = 0;                        // -> mvDebug; exactly 1 means debug
  std::string checkUpdateUrl;           // -> mvCheckUpdateURL
  // Names for edtUser's drop-down list: one per remembered-user section, in
  // section order (a missing section gives an empty name).
  std::vector<std::string> userNames;
  // mvUserList: each remembered name once, with the password of its last
  // section.
  std::vector<RememberedUser> userList;
  // What could not be used: unreadable file, unusable lines, values that do
  // not unscramble. Meant for the trace.
  std::vector<std::string> problems;

  bool Option(OptionItem item) const;
};

// What a successful sign-in stores: the sign-in box as it stands.
struct SignInRecord {
  std::string user;        // edtUser
  std::string password;    // edtPwd
  bool autoLogin = false;  // chkAutoLogin
  bool saveUser = true;    // chkAutoSave
};

// Read after a successful sign-in.
struct LayoutSettings {
  int defaultMode = 4;  // tiles per side the wall starts with
  int maxScreen = 6;    // largest layout offered; a group holds maxScreen^2 cameras
};

// Where the file lives and the built-in values; tests point it elsewhere.
struct SettingsConfig {
  std::filesystem::path folder;  // folder holding option.ini
  std::string usersKey;          // cipher key of "last" and the remembered users
  std::string serviceKey;        // cipher key of "appbundle" and "appsecret"
  std::string appBundle;         // built-in app bundle identifier
  std::string apiCode;           // built-in API code
  std::string updateHost;        // host of the update service
  // Language text for a key with a built-in default (the "const" section of
  // the language file); without one the default is used.
  std::function<std::string(const std::string& key, const std::string& def)> langConst;

  // The program's folder and the built-in values.
  static SettingsConfig Defaults();
};

class OptionSettings {
 public:
  explicit OptionSettings(SettingsConfig config);

  const SettingsConfig& Config() const { return config_; }
  std::filesystem::path File() const;

  StartSettings ReadAtStart() const;

  // Stores the sign-in: a user not yet in users gets a new remembered-user
  // section (and is added to users, so that a second sign-in in the same run
  // does not add it again); "last" and the two check boxes are always stored.
  bool WriteAfterSignIn(const SignInRecord& record, std::vector<RememberedUser>& users,
                        std::string* error = nullptr) const;

  LayoutSettings ReadLayout() const;

  // Stores the new state of one option menu item under its own key only.
  bool WriteOption(OptionItem item, bool checked, std::string* error = nullptr) const;

 private:
  std::string Text(const std::string& key, const std::string& def) const;

  SettingsConfig config_;
};

// The remembered user of that name (names compared without regard to case).
const RememberedUser* FindRememberedUser(const std::vector<RememberedUser>& users, std::string_view name);

// The two keys the upgrader reads from the option.ini in its own folder.
struct UpdaterSettings {
  bool debug = false;     // any value other than 0
  std::string updateUrl;  // base address ending in "/"
};
UpdaterSettings ReadUpdaterSettings(const std::filesystem::path& folder, std::string_view updateHost);
UpdaterSettings ReadUpdaterSettings(const std::filesystem::path& folder);

// Default of "updateurl": the local machine when debugging, else the update
// service's host; both on port 8888 with the path "/".
std::string DefaultUpdateUrl(bool debug, std::string_view updateHost);

}  // namespace tessel
