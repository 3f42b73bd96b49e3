// alarmrows.h - the rows of the control pane's alarm list: each a picture
// 111 x 65 on the left, the time above the alarm text on its right (the text
// in red for face-list alarms), 75 high.
#pragma once

#include <QPixmap>
#include <QString>

#include <filesystem>

class QListWidget;
class QListWidgetItem;

namespace tessel {

struct TAlarmRow;

// The size of a row's picture.
inline constexpr int kAlarmThumbWidth = 111;
inline constexpr int kAlarmThumbHeight = 65;

// Makes list draw its items as alarm rows.
void SetUpAlarmList(QListWidget* list);

// Appends a row with row's time and alarm text (no picture yet).
QListWidgetItem* AddAlarmRow(QListWidget* list, const TAlarmRow& row);

// The time text a row shows.
QString AlarmRowTime(const QListWidgetItem* item);

// Gives the row its picture kept in file (the file also goes to the item's
// kThumbPathRole, where a download finds its row): the saved picture when it
// loads, true; otherwise placeholder, false (the picture is to be fetched).
bool SetAlarmRowPicture(QListWidgetItem* item, const std::filesystem::path& file, const QPixmap& placeholder);

}  // namespace tessel
