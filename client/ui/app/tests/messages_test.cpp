// What the program tells the operator, end to end against the device
// simulator, the fake cloud services and the fake object storage: the
// snapshot pop-up shows where the picture was saved.
//
// TESSEL_TEST_TRACE=1 shows the program's trace lines.
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>

#include "program_fixture.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

// Whether a label shows the whole of its text: laid out the way the label
// lays it out, the text fits inside it.
bool ShowsWholeText(const QLabel* label) {
  const QRect room = label->contentsRect();
  const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
  const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
  return needed.width() <= room.width() && needed.height() <= room.height();
}

// Whether a widget lies wholly inside the window it belongs to.
bool InsideItsWindow(const QWidget* w) {
  const QRect inWindow(w->mapTo(w->window(), QPoint(0, 0)), w->size());
  return w->window()->rect().contains(inWindow);
}

TEST_F(ProgramTest, TheSnapshotPopupShowsTheWholePathOfThePicture) {
  SignIn(true);
  ASSERT_TRUE(WaitFor([&] { return AllOwnWorkersConnected(); }));
  TZRCamera* door = Cam("EXCL01");
  door->OnVideoPlayClick();
  ASSERT_TRUE(TilePlays(0, door));
  TfrmUI& p = Panel();
  ASSERT_TRUE(p.btnSnap->isEnabled());
  p.btnSnap->click();
  ASSERT_TRUE(WaitFor([&] { return p.ppMsg->isVisible(); }));
  Process();

  // The footer names the saved picture by its whole path...
  const fs::path shown = p.ppMsgFooter->text().toStdString();
  EXPECT_EQ(shown.parent_path(), folder.path() / "download" / "EXCL01");
  EXPECT_TRUE(fs::exists(shown)) << shown;
  // ... and all of it can be read: none of it is cut off by the footer, the
  // pop-up or the window.
  EXPECT_TRUE(ShowsWholeText(p.ppMsgFooter)) << p.ppMsgFooter->width() << " x " << p.ppMsgFooter->height();
  EXPECT_TRUE(p.ppMsg->rect().contains(p.ppMsgFooter->geometry()));
  EXPECT_TRUE(InsideItsWindow(p.ppMsg));
  // The picture is still shown above it, and opens from there.
  EXPECT_GT(p.imgSnapView->height(), 100);
}

}  // namespace
}  // namespace tessel::testing
