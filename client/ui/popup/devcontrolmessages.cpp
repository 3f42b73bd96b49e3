// devcontrolmessages.cpp - the control pane's alarm list: asking for pages,
// showing a page's rows with their pictures, the picture pop-up of a row
// with face labelling, and the people count.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <chrono>

#include "alarmrows.h"
#include "languagefile.h"
#include "timeutil.h"
#include "unitdevcontrol.h"
#include "unitnexa.h"
#include "unitoss.h"
#include "unitpopupvideo.h"
#include "zrcamera.h"

namespace tessel {

namespace {

// Fetches alarm messages page by page through the host's hooks and keeps them in step with the
// visible rows. RequestPage sends the request, UpdateMessage parses the reply, and ShowAlarmPage
// appends rows whose pictures come from disk or a download. mvMsgList holds one message per row of
// FMessages in the same order, so a row's index also finds its message. mvLastTime is the cursor
// for the next page, and FMsgIndex remembers the clicked row for the pop-up's later actions.
std::chrono::year_month_day DayOfLocalSeconds(int64_t local) {
  return std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local))));
}

}  // namespace

std::chrono::year_month_day TfrmDevControl::SelectedDay() const {
  // An empty selection gives index -1, which counts as today. Index 2 at 15:00 local time on 10
  // May goes back 172800 seconds and yields 8 May.
  const int back = std::max(FSelectDay->currentIndex(), 0);
  return DayOfLocalSeconds(LocalNowSeconds() - int64_t(back) * 86400);
}

void TfrmDevControl::ClearMsg() {
  FMessages->clear();
  // Cleared together with the rows, since a row's index is used to look up its message here.
  mvMsgList = nlohmann::json::array();
  FMsgIndex = -1;
  // The next page follows the rows shown: without rows there is none.
  mvLastTime = 0;
  ShowNoAlarmNote(false);
}

void TfrmDevControl::ShowNoAlarmNote(bool show) {
  if (show) {
    FNoAlarm->setText(GetLangConst("NOALARM", QString::fromUtf8("这一天没有报警信息")));
    FNoAlarm->setGeometry(FMessages->viewport()->rect());
  }
  FNoAlarm->setVisible(show);
}

// ---- pages ----

void TfrmDevControl::RequestPage(bool first) {
  if (!FPopupVideo) return;
  const auto& host = FPopupVideo->Host();
  FLoadingCover->setGeometry(FList->rect());
  FLoadingCover->show();
  FLoadingCover->raise();
  if (first) {
    // Must come before the request: ShowAlarmPage appends, so old rows would otherwise stay above
    // the new day's.
    ClearMsg();
    if (host.GetMessageFirst) host.GetMessageFirst(FPopupVideo->mvID, SelectedDay());
  } else {
    if (host.GetMessageNext) host.GetMessageNext(FPopupVideo->mvID, SelectedDay(), mvLastTime);
    // Stays disabled until UpdateMessage or MessageListEnded runs. A second click before then
    // would send the same mvLastTime and could append the same page twice.
    FGetNext->setEnabled(false);
  }
}

void TfrmDevControl::cbbSelectDayChange() { RequestPage(true); }

void TfrmDevControl::btnGetNextClick() {
  // Zero means that no page has supplied a cursor since the list was cleared.
  if (mvLastTime == 0) return;
  RequestPage(false);
}

void TfrmDevControl::UpdateMessage(const nlohmann::json& pJSON) {
  FGetNext->setEnabled(true);
  if (isVisible()) {
    FLoadingCover->hide();
    const auto page = ParseAlarmPage(pJSON, GetUTCOffsetSeconds(), GetLangConst);
    // A reply with data but no page is one of count "0": a list still empty
    // then says the day has no alarms. An unreadable reply claims nothing.
    const bool answered = page || (pJSON.is_object() && pJSON.contains("data") && pJSON["data"].is_object());
    // Rows go in before the note is decided, because the note depends on the list's final row
    // count.
    if (page) ShowAlarmPage(*page);
    if (answered) ShowNoAlarmNote(FMessages->count() == 0);
    // An empty or unreadable reply leaves the list and the people count alone.
    if (!page) return;
  }
  RequestPeopleCount();
}

void TfrmDevControl::MessageListEnded(bool noMessages) {
  FGetNext->setEnabled(true);
  FLoadingCover->hide();
  if (noMessages) ShowNoAlarmNote(FMessages->count() == 0);
}

void TfrmDevControl::ShowAlarmPage(const TAlarmPage& page) {
  mvMsgCount = page.count;
  // The rows follow those of the pages before.
  const int first = static_cast<int>(mvMsgList.size());
  for (size_t i = 0; i < page.rows.size(); ++i) {
    const TAlarmRow& row = page.rows[i];
    QListWidgetItem* item = AddAlarmRow(FMessages, row);
    // Stored for rows without a picture too; skipping one would shift every later index.
    mvMsgList.push_back(row.message);
    // The index counts over the whole list, not the page: with 20 rows already shown, the new
    // page's third row (i = 2) gets 22.
    if (row.hasPicture) LoadRowPicture(item, first + static_cast<int>(i), row, page.readToken);
  }
  // A page without a last time leaves the earlier cursor in place.
  if (page.lastTime) mvLastTime = static_cast<uint32_t>(*page.lastTime);
}

void TfrmDevControl::LoadRowPicture(QListWidgetItem* item, int index, const TAlarmRow& row,
                                    const TAlarmReadToken& token) {
  const auto file = PrepareAlarmPictureFile(FPopupVideo->Host().programFolder, FPopupVideo->mvID, row);
  if (!file) return;
  // The saved picture is the cache: no download for it.
  if (SetAlarmRowPicture(item, *file, FNull->pixmap())) return;
  StartPictureDownload(AlarmPictureUrl(row, token), *file, index);
}

void TfrmDevControl::StartPictureDownload(const std::string& url, const std::filesystem::path& file, int index) {
  if (const auto& start = FPopupVideo->Host().StartThumbDownload) {
    start(url, file, FMessages, index);
  } else {
    TZRMessageThumbDownloader::CreateThread(url, file, FMessages, index);
  }
}

void TfrmDevControl::RequestPeopleCount() {
  // The people count of a camera that counts faces.
  if (!FPopupVideo || !FPopupVideo->Host().GetCamera) return;
  TZRCamera* c1 = FPopupVideo->Host().GetCamera(FPopupVideo->mvID, 1);
  if (c1 && c1->Device && c1->Device->Model() == "IPC-740") c1->Device->GetFaceCount();
}

// ---- a row's picture ----

const nlohmann::json* TfrmDevControl::RememberedMessage() const {
  // Covers both the -1 set by ClearMsg and an index beyond the current list. The returned pointer
  // goes into mvMsgList, so use it before the list is changed.
  if (FMsgIndex < 0 || FMsgIndex >= static_cast<int>(mvMsgList.size())) return nullptr;
  return &mvMsgList[static_cast<size_t>(FMsgIndex)];
}

void TfrmDevControl::lvMessageItemClick(int index) {
  // Set before the early returns below, so the footer button and the playback from the picture
  // refer to this row.
  FMsgIndex = index;
  if (FPopup->IsOpen()) FPopup->hide();
  const nlohmann::json* msg = RememberedMessage();
  if (!msg) return;
  const auto file =
      AlarmImageFile(FPopupVideo->Host().programFolder, FPopupVideo->mvID, MessageField(*msg, "dev_time"));
  // A picture that is not on disk yet opens no pop-up; the click starts no download.
  if (!file || !std::filesystem::exists(*file)) return;
  QPixmap pic;
  if (!pic.load(QString::fromStdString(file->string()))) return;
  FPopup->HeaderButton()->setText(GetLangConst("CLOSETIPS", QString::fromUtf8("关闭")));
  FPopup->HeaderText()->setText(AlarmRowTime(FMessages->item(index)));
  // The tag set here decides what ppMsgFooterButtonClick does: 1 opens face labelling, 0 opens the
  // picture folder. Tag and button text must change together.
  if (MessageField(*msg, "type") == "fd") {
    FPopup->SetTag(1);
    FPopup->FooterButton()->setText(GetLangConst("FACEMEMO", QString::fromUtf8("人脸标注")));
  } else {
    FPopup->SetTag(0);
    FPopup->FooterButton()->setText(GetLangConst("OPENFOLDER", QString::fromUtf8("打开图片目录")));
  }
  FPopup->SetPicture(pic);
  QWidget* host = FPopup->parentWidget();
  // The list's top right corner in the coordinates of the pop-up's parent, which move() expects. A
  // 240 wide list at (10, 50) in that parent puts the pop-up at (250, 50).
  const QPoint at = FMessages->mapTo(host, QPoint(FMessages->width(), 0));
  FPopup->move(at);
  FPopup->show();
  FPopup->raise();
}

void TfrmDevControl::ppMsgHeaderButtonClick() { FPopup->hide(); }

void TfrmDevControl::ppMsgFooterButtonClick() {
  const auto& host = FPopupVideo->Host();
  // The folder branch leaves the pop-up open, while face labelling hides it first.
  if (FPopup->Tag() == 0) {
    if (auto folder = AlarmImageFolder(host.programFolder, FPopupVideo->mvID); folder && host.OpenFolder)
      host.OpenFolder(*folder);
    return;
  }
  const nlohmann::json* msg = RememberedMessage();
  if (!msg) return;
  FPopup->hide();
  const auto file = AlarmImageFile(host.programFolder, FPopupVideo->mvID, MessageField(*msg, "dev_time"));
  if (file && host.ShowFaceSetup) host.ShowFaceSetup(*msg, *file);
}

void TfrmDevControl::btnShowChartClick() {
  if (!FPopupVideo) return;
  FPopupVideo->pnlChart()->show();
  FPopupVideo->pnlChart()->raise();
}

}  // namespace tessel
