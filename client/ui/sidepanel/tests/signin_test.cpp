// The sign-in box: what is refused, what is sent, and how a failed reply
// gives the box back.
#include <QCheckBox>
#include <QComboBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>

#include <fstream>
#include <sstream>

#include "panel_fixture.h"

namespace tessel::testing {
namespace {

class SignIn : public PanelFixture {};

// Each round builds its own panel, puts a recorder in place of the login hook and calls the click
// handler directly. A refused input must give its message, reach no hook and leave the box
// enabled; an accepted one must give no message and exactly one call.
TEST_F(SignIn, InputsAreCheckedTrimmedAndSentAsTyped) {
  struct Case {
    const char* user;
    const char* pwd;
    const char* message;  // null: signed in
    const char* sentUser;
    const char* sentPwd;
  };
  // A user name is trimmed before it is sent ("  alice " goes out as "alice"), while a password
  // keeps its blanks (" pa ss "). A password of blanks alone is still refused like an empty one.
  const Case cases[] = {
      {"", "secret", "必须输入用户名!", nullptr, nullptr},  {"   ", "secret", "必须输入用户名!", nullptr, nullptr},
      {"alice", "", "必须输入用户密码!", nullptr, nullptr}, {"alice", "   ", "必须输入用户密码!", nullptr, nullptr},
      {"  alice ", " pa ss ", nullptr, "alice", " pa ss "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("user '") + c.user + "' pwd '" + c.pwd + "'");
    Make();
    std::vector<std::pair<std::string, std::string>> sent;
    Panel().Hooks.login = [&](const std::string& u, const std::string& p) { sent.emplace_back(u, p); };
    Panel().edtUser->setEditText(QString::fromUtf8(c.user));
    Panel().edtPwd->setText(QString::fromUtf8(c.pwd));
    // Cleared after the form is made and filled, so that the comparison below sees only what the
    // click adds.
    messages.clear();
    Panel().btnLoginClick();
    if (c.message) {
      EXPECT_EQ(messages, std::vector<std::string>{c.message});
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(Panel().grpLogin->isEnabled());
    } else {
      EXPECT_TRUE(messages.empty());
      // An assertion rather than an expectation: the next lines read sent[0], which must exist.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, c.sentUser);
      EXPECT_EQ(sent[0].second, c.sentPwd);
      // The hook never answers, so the box stays disabled and the indicator stays on. isHidden
      // reads the widget's own flag, so the check does not depend on the window being on screen.
      EXPECT_FALSE(Panel().grpLogin->isEnabled());
      EXPECT_FALSE(Panel().AniIndicator1->isHidden());
    }
    // The hook holds sent by reference; the window goes while sent is still alive.
    window.reset();
  }
}

TEST_F(SignIn, FailedSignInShowsItsMessageAndGivesTheBoxBack) {
  Make();
  // The hook does nothing, so the only answer is the one Reply hands in below.
  Panel().Hooks.login = [](const std::string&, const std::string&) {};
  Panel().edtUser->setEditText("alice");
  Panel().edtPwd->setText("wrong");
  Panel().btnLoginClick();
  Reply("LOGIN", 500, "");
  EXPECT_EQ(messages, std::vector<std::string>{"用户名或密码错误"});
  EXPECT_TRUE(Panel().grpLogin->isEnabled());
  EXPECT_TRUE(Panel().AniIndicator1->isHidden());
}

TEST_F(SignIn, PickingARememberedUserFillsThePasswordTypingDoesNot) {
  // A remembered user, stored as a successful sign-in stores it.
  {
    OptionSettings settings(Config().settings);
    std::vector<RememberedUser> users;
    ASSERT_TRUE(settings.WriteAfterSignIn({"bob", "bobpw", false, true}, users));
    ASSERT_TRUE(settings.WriteAfterSignIn({"carol", "carolpw", false, false}, users));
  }
  Make();
  auto& p = Panel();
  ASSERT_EQ(p.edtUser->count(), 2);
  EXPECT_EQ(p.edtUser->currentText().toStdString(), "carol");  // the last user
  EXPECT_EQ(p.edtPwd->text().toStdString(), "carolpw");
  EXPECT_FALSE(p.chkAutoSave->isChecked());

  p.edtPwd->setText("typed");
  // setEditText does not emit the combo box's activated signal, so the handler is called by hand.
  // The text is "bob" for both calls; the index alone, -1 or 0, decides whether the password is
  // replaced.
  p.edtUser->setEditText("bob");  // typed by hand
  p.edtUserChange(-1);
  EXPECT_EQ(p.edtPwd->text().toStdString(), "typed");
  p.edtUserChange(0);  // picked from the list
  EXPECT_EQ(p.edtPwd->text().toStdString(), "bobpw");
}

TEST_F(SignIn, AutoLoginCheckBoxAndMenuItemFollowEachOther) {
  Make();
  auto& p = Panel();
  const int tag = static_cast<int>(OptionItem::AutoLogin);
  p.chkAutoLogin->setChecked(true);
  EXPECT_TRUE(p.miOptions[tag]->isChecked());
  EXPECT_TRUE(p.OptionChecked(OptionItem::AutoLogin));
  // trigger flips the check mark and emits triggered, the signal the form listens to; setChecked
  // would emit only toggled.
  p.miOptions[tag]->trigger();  // the menu item's own click
  EXPECT_FALSE(p.chkAutoLogin->isChecked());
  EXPECT_FALSE(OptionSettings(Config().settings).ReadAtStart().autoLogin);
}

TEST_F(SignIn, AnOptionUncheckedForThisRunKeepsTheSettingsFile) {
  // What a failed alarm sound does: the check mark goes, option.ini stays
  // as the operator set it, so the next start plays alarms again.
  const std::string file = "[option]\nplayalarmaudio=1\npopupalarmmsg=1\n";
  // The temporary stream closes at the end of this statement, so the text is on disk before Make
  // reads it.
  std::ofstream(folder.path() / "option.ini") << file;
  Make();
  auto& p = Panel();
  const int tag = static_cast<int>(OptionItem::PlayAlarmAudio);
  ASSERT_TRUE(p.OptionChecked(OptionItem::PlayAlarmAudio));
  p.UncheckOptionForThisRun(OptionItem::PlayAlarmAudio);
  EXPECT_FALSE(p.OptionChecked(OptionItem::PlayAlarmAudio));
  EXPECT_FALSE(p.miOptions[tag]->isChecked());
  EXPECT_TRUE(p.OptionChecked(OptionItem::PopupAlarmMsg));
  std::ostringstream now;
  now << std::ifstream(folder.path() / "option.ini").rdbuf();
  EXPECT_EQ(now.str(), file);
  EXPECT_TRUE(OptionSettings(Config().settings).ReadAtStart().playAlarmAudio);
}

}  // namespace
}  // namespace tessel::testing
