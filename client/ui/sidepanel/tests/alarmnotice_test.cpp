// Where the alarm notification opens on the program's maximised window: an
// alarm pushed while the window is up must not cover the banner with the
// options menu (under a window manager a title bar pushes the banner down,
// and a maximised pop-up window has its close button up there too) or the
// wall's tool bar, whose clicks it would otherwise take for itself.
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>

#include "alarmpush.h"
#include "panel_fixture.h"
#include "popupnotifier.h"

namespace tessel::testing {
namespace {

class AlarmNotice : public PanelFixture {};

QRect GlobalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TEST_F(AlarmNotice, OpensAboveTheToolBarClearOfTheOptionsMenu) {
  TfrmMain& w = Make();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  w.setGeometry(available);
  Process();
  TfrmUI& p = Panel();
  ASSERT_TRUE(p.mbOptions->isVisible());

  program->Push().mqttAlarmMQTTPublish("topic", R"({"orielid":"D1","time":1700000000,"warningMsg":"m"})");
  Process();
  TPopupNotifier* notice = program->Push().mvPopup();
  ASSERT_TRUE(notice->isVisible());
  const QRect shown = notice->frameGeometry();
  EXPECT_TRUE(available.contains(shown)) << shown.y() << " " << shown.height();
  EXPECT_FALSE(shown.intersects(GlobalRect(p.mbOptions)));
  EXPECT_FALSE(shown.intersects(GlobalRect(p.pnlBanner)));
  EXPECT_FALSE(shown.intersects(GlobalRect(p.pnlToolbar)));
  // The show step gave it the tool bar's height as its start position.
  EXPECT_EQ(notice->StartY(), static_cast<int>(p.ToolbarHeight()));
}

}  // namespace
}  // namespace tessel::testing
