// Start-up over a temporary program folder: the settings read when the
// window is shown, the sign-in decision, caption and version, the logo and
// idle pictures, the older instance on the command line, and the look-ups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QGuiApplication>
#include <QDialog>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "mainwindow_fixture.h"
#include "unitnexa.h"

namespace tessel {
namespace {

using testing::MainWindowFixture;
using testing::WriteText;

class StartupTest : public MainWindowFixture {
 protected:
  // Process runs what show() left in the event queue, so that the checks also see start-up steps
  // put off until then.
  TfrmMain& Shown(std::vector<std::string> args = {}) {
    TfrmMain& w = Make(std::move(args));
    w.show();
    Process();
    return w;
  }

  // Stores a sign-in of "operator" in the folder the window will read, so it has to be called
  // before the window is shown. A failed ASSERT_TRUE leaves only this helper; the calling test
  // goes on.
  void SignedInBefore(bool autoLogin, const std::string& password) {
    OptionSettings settings(Config().settings);
    std::vector<RememberedUser> users;
    ASSERT_TRUE(settings.WriteAfterSignIn({"operator", password, autoLogin, true}, users));
  }
};

TEST_F(StartupTest, WithoutSettingsTheSignInBoxShowsWithDefaults) {
  TfrmMain& w = Make();
  // Before show() the caption is still the built-in one; the version in brackets is expected only
  // afterwards, which pins the reading of settings to the showing of the window.
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8(kDefaultCaption));
  w.show();
  Process();
  EXPECT_TRUE(Panel().loginBoxShown);
  EXPECT_EQ(Panel().loginClicks, 0);
  EXPECT_TRUE(Panel().saveUser);
  EXPECT_FALSE(Panel().autoLogin);
  EXPECT_TRUE(Panel().OptionChecked(OptionItem::PlayAlarmAudio));
  EXPECT_FALSE(Panel().OptionChecked(OptionItem::FullHD));
  EXPECT_EQ(w.PreConnectMax(), 512);
  EXPECT_EQ(w.windowTitle(), QStringLiteral("澜川应急广播视频监控平台(1.2.3.4)"));
  EXPECT_EQ(Panel().title, QStringLiteral("澜川应急广播视频监控平台"));
  EXPECT_EQ(w.Oriel().AppBundle(), Config().settings.appBundle);
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(w.pnlAll()->isVisible());
}

TEST_F(StartupTest, SettingsGiveCaptionLogoAndWindowValues) {
  // The file and the picture must exist before Shown, which reads them. The logo is named without
  // a folder and is looked for in the program folder.
  WriteText(folder / "option.ini",
            "[option]\ncaption=Harbour Wall\nlogo=brand.png\nroot=Site A\npreconnectmax=20\n"
            "fullhd=1\ndebug=1\n");
  QImage logo(8, 6, QImage::Format_RGB32);
  logo.fill(Qt::yellow);
  ASSERT_TRUE(logo.save(QString::fromStdString((folder / "brand.png").string())));
  TfrmMain& w = Shown();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Harbour Wall(1.2.3.4)"));
  EXPECT_EQ(Panel().title, QStringLiteral("Harbour Wall"));
  // The unusual size of 8 by 6 shows that the picture came from brand.png.
  EXPECT_EQ(Panel().logo.size(), QSize(8, 6));
  EXPECT_EQ(w.RootCaption(), "Site A");
  EXPECT_EQ(w.PreConnectMax(), 20);
  EXPECT_EQ(w.Debug(), 1);
  EXPECT_TRUE(Panel().OptionChecked(OptionItem::FullHD));
}

TEST_F(StartupTest, NormalGeometryFillsTheAvailableScreen) {
  // Without a window manager the window shows at its normal geometry: it
  // must fill the screen's available area, not sit small in a corner.
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  TfrmMain& w = Shown();
  // The position is compared with the frame and the size without it; both can match the available
  // area only when no frame is added around the window.
  EXPECT_EQ(w.frameGeometry().topLeft(), available.topLeft());
  EXPECT_EQ(w.size(), available.size());
  w.showMaximized();
  Process();
  // Maximizing must not disturb the geometry that the window returns to.
  EXPECT_EQ(w.normalGeometry().size(), available.size());
}

TEST(QtTexts, QtsOwnTextsAreChineseToo) {
  // The application object of the program (and of these tests) sets them.
  QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes | QMessageBox::No);
  // Only part of the text is compared, since a button's text can also carry a shortcut marker.
  EXPECT_TRUE(box.button(QMessageBox::Yes)->text().contains(QStringLiteral("是")))
      << box.button(QMessageBox::Yes)->text().toStdString();
  EXPECT_TRUE(box.button(QMessageBox::No)->text().contains(QStringLiteral("否")));
  QCalendarWidget calendar;
  EXPECT_EQ(calendar.locale().standaloneMonthName(12).toStdString(), "十二月");
  // Qt counts weekdays from 1 for Monday, and months from 1, so 12 above is December.
  EXPECT_EQ(calendar.locale().dayName(1, QLocale::ShortFormat).toStdString(), "周一");
}

// A message box or question stands over the dialog the operator works in,
// else over the main window, so that none opens out of sight under a dialog.
TEST_F(StartupTest, MessageBoxesStandOverTheDialogInUse) {
  Make();
  window->show();
  // The dialog has the window as its parent but lives on the stack: it is destroyed when the test
  // body ends, before TearDown deletes the window, so the window does not delete it a second time.
  QDialog dialog(window.get());
  for (bool inDialog : {false, true}) {
    SCOPED_TRACE(inDialog ? "a dialog open" : "no dialog");
    // In the first pass the dialog exists but is closed, and must not be taken as the parent.
    // open() is used because it returns at once, where exec() would block the test.
    if (inDialog) dialog.open();
    std::vector<QWidget*> parents;
    // Closes each visible message box after noting its parent, which has to be read before done()
    // ends the box.
    auto answer = [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        parents.push_back(box->parentWidget());
        box->done(QMessageBox::Yes);
      }
    };
    // Queued before the call because ShowMessage waits for an answer: the timer fires inside the
    // box's own event loop. It fires once, so Confirm needs another.
    QTimer::singleShot(0, answer);
    window->ShowMessage(QStringLiteral("消息"));
    QTimer::singleShot(0, answer);
    window->Confirm(QStringLiteral("确认？"));
    QWidget* expected = inDialog ? static_cast<QWidget*>(&dialog) : window.get();
    EXPECT_EQ(parents, (std::vector<QWidget*>{expected, expected}));
  }
  dialog.reject();
}

TEST_F(StartupTest, MissingLogoKeepsThePanelsOwn) {
  WriteText(folder / "option.ini", "[option]\nlogo=none.png\n");
  Shown();
  EXPECT_TRUE(Panel().logo.isNull());
}

TEST_F(StartupTest, AutomaticSignInNeedsAStoredPassword) {
  struct Case {
    const char* what;
    bool autoLogin;
    std::string password;
    int logins;
    bool box;
  };
  const Case cases[] = {
      {"auto sign-in with a password", true, "secret", 1, false},
      {"auto sign-in without a password", true, "", 0, true},
      {"no auto sign-in", false, "secret", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the settings of the one before; in the first pass there is no file,
    // and remove() then does nothing.
    std::filesystem::remove(folder / "option.ini");
    SignedInBefore(c.autoLogin, c.password);
    Shown();
    // Sign-in and box exclude each other: each case expects either one login or the box.
    EXPECT_EQ(Panel().loginClicks, c.logins);
    EXPECT_EQ(Panel().loginBoxShown, c.box);
    EXPECT_EQ(Panel().user, "operator");
    // Make builds the new window before the assignment destroys the old one, so without this two
    // windows would exist at once.
    window.reset();
  }
}

TEST_F(StartupTest, OneArgumentEndsTheOlderInstance) {
  struct Case {
    std::vector<std::string> args;
    pid_t expected;  // 0: nothing ended
  };
  // Only a single argument that is a number, not zero and not the own process ID, counts. The
  // fixture's killTask just records the call, so no real process 4242 is ended.
  const Case cases[] = {
      {{"4242"}, 4242}, {{"abc"}, 0}, {{"4242", "1"}, 0},
      {{}, 0},          {{"0"}, 0},   {{std::to_string(::getpid())}, 0},  // never the own process
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    // The list belongs to the fixture and would otherwise keep the entry of the first case.
    ended.clear();
    Shown(c.args);
    if (c.expected == 0) {
      EXPECT_TRUE(ended.empty());
    } else {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].exeName, "Tessel");
      EXPECT_EQ(ended[0].pid, c.expected);
    }
    window.reset();
  }
}

TEST_F(StartupTest, ChannelListModeReadsNoSettingsAndSignsNothingIn) {
  // These settings would sign in automatically if they were read, so the zero logins and the empty
  // user below show that they were not.
  SignedInBefore(true, "secret");
  WriteText(folder / "channelListForTSL.json", "[]");
  TfrmMain& w = Shown({"-s", "9"});
  EXPECT_EQ(Panel().loginClicks, 0);
  EXPECT_FALSE(Panel().loginBoxShown);
  EXPECT_TRUE(Panel().user.empty());
  // No caption was read, so only the version in brackets is left.
  EXPECT_EQ(w.windowTitle(), QStringLiteral("(1.2.3.4)"));
}

TEST_F(StartupTest, IdlePictureFromLogoBgOrBlack) {
  {
    TfrmMain& w = Make();
    // With no picture file in the folder the tiles get a black one of 640 by 360; the first and a
    // far tile stand for the rest.
    EXPECT_EQ(w.Video(0)->Picture().size(), QSize(640, 360));
    EXPECT_EQ(QColor(w.Video(63)->Picture().pixel(10, 10)), QColor(Qt::black));
    window.reset();
  }
  QImage bg(32, 18, QImage::Format_RGB32);
  bg.fill(qRgb(0, 0, 128));
  ASSERT_TRUE(bg.save(QString::fromStdString((folder / "logo_bg.bmp").string()), "BMP"));
  // The window is not shown here: the idle picture is already in place after construction, so the
  // file has to be saved before Make.
  TfrmMain& w = Make();
  EXPECT_EQ(w.Video(17)->Picture().size(), QSize(32, 18));
  EXPECT_EQ(w.Video(17)->Picture().pixel(3, 3), qRgb(0, 0, 128));
}

TEST_F(StartupTest, LookUpsOverTheCameraList) {
  TfrmMain& w = Make();
  auto make = [](std::string id, int channel, std::string caption, bool online, bool pre) {
    auto c = std::make_unique<TZRCamera>();
    c->ID = std::move(id);
    c->Channel = channel;
    c->Caption = std::move(caption);
    c->IsConnected = online;
    c->IsPreConnect = pre;
    return c;
  };
  // The window takes over each camera and hands back a plain pointer, which the look-ups are
  // compared with. Both recorder channels share the key NVR1, so only the channel number tells
  // them apart.
  TZRCamera* nvr1 = w.AddCamera("NVR1", make("NVR1", 1, "Gate", true, false));
  TZRCamera* nvr2 = w.AddCamera("NVR1", make("NVR1", 2, "Yard", false, false));
  TZRCamera* cam = w.AddCamera("CAM9", make("CAM9", 1, "Hall", false, false));
  // A pre-connected camera counts by its own worker, which is not connected.
  w.AddCamera("PRE1", make("PRE1", 1, "Dock", true, true));
  auto recorder = std::make_unique<TZRNVR>();
  recorder->ID = "NVR1";
  TZRNVR* nvr = w.AddNVR(std::move(recorder));

  EXPECT_EQ(w.GetCamera("NVR1", 2), nvr2);
  EXPECT_EQ(w.GetCamera("NVR1", 1), nvr1);
  // IDs are compared with regard to case.
  EXPECT_EQ(w.GetCamera("nvr1", 1), nullptr);
  EXPECT_EQ(w.GetCamera("NVR1", 3), nullptr);
  EXPECT_EQ(w.GetCamera("CAM9", 1), cam);
  // Of several cameras with the same ID, the first added gives the name: "Gate", not "Yard".
  EXPECT_EQ(w.GetCameraName("NVR1"), "Gate");
  EXPECT_EQ(w.GetCameraName("none"), "");
  EXPECT_EQ(w.GetNVR("NVR1"), nvr);
  EXPECT_EQ(w.GetNVR("CAM9"), nullptr);
  // Gate and Dock are both marked connected, but Dock is pre-connected and does not count, which
  // leaves 1.
  EXPECT_EQ(w.GetAllOnlineCamera(), 1);
  EXPECT_TRUE(w.CheckIDIsPreconnect("PRE1"));
  EXPECT_FALSE(w.CheckIDIsPreconnect("NVR1"));
  // The four cameras are listed in the order they were added, so index 1 is the second channel;
  // the recorder adds no entry.
  ASSERT_EQ(w.IDList().size(), 4u);
  EXPECT_EQ(w.IDList()[1].key, "NVR1");
}

TEST(ZRNVR, AddingAChannelTwiceKeepsTheFirst) {
  TZRNVR nvr;
  TZRCamera a, b, c;
  a.CameraID = 7;
  b.CameraID = 7;
  c.CameraID = 8;
  nvr.AddCamera(&a);
  nvr.AddCamera(&b);
  nvr.AddCamera(&c);
  // Channels are told apart by CameraID, kept as text: 7, 7 and 8 leave the entries "7" and "8",
  // and "7" still points to a.
  ASSERT_EQ(nvr.CameraList.size(), 2u);
  EXPECT_EQ(nvr.CameraList[0].second, &a);
  EXPECT_EQ(nvr.CameraList[1].first, "8");
}

}  // namespace
}  // namespace tessel
