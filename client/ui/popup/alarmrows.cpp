// alarmrows.cpp - the rows of the control pane's alarm list.
#include "alarmrows.h"

#include <QApplication>
#include <QIcon>
#include <QListWidget>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include "alarmpage.h"
#include "unitoss.h"

namespace tessel {

namespace {

// Item roles besides kThumbPathRole.
constexpr int kTimeRole = Qt::UserRole + 2;
// These roles hold the texts and the red flag that the delegate paints from; AddAlarmRow fills
// them.
constexpr int kDetailRole = Qt::UserRole + 3;
constexpr int kDetailRedRole = Qt::UserRole + 4;

// Leaves (75 - 65) / 2 = 5 pixels above and below the picture.
constexpr int kRowHeight = 75;

// Draws an alarm item: the picture on the left, the time above the alarm
// text on its right; the alarm text in red for face-list alarms.
class TMessageDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // Text and icon are taken out of the option because the style draws only the item's background
    // and selection here; both are painted by hand below.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, w);
    const QRect r = option.rect;
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect pic(r.left() + 4, r.top() + (r.height() - kAlarmThumbHeight) / 2, kAlarmThumbWidth, kAlarmThumbHeight);
    if (!icon.isNull()) icon.paint(p, pic);
    // QRect::right() is left + width - 1, so with r.left() 0 the picture ends at 114 and the text
    // starts at 120. Time and alarm text share this rectangle, one aligned to its top, the other
    // to its bottom; a long wrapped text can grow up towards the time.
    const QRect text(pic.right() + 6, r.top() + 4, r.right() - pic.right() - 8, r.height() - 8);
    // The view uses one painter for its items, so the red pen must not carry over to the next row.
    p->save();
    p->drawText(text, Qt::AlignLeft | Qt::AlignTop, index.data(kTimeRole).toString());
    if (index.data(kDetailRedRole).toBool()) p->setPen(QColor(255, 0, 0));
    p->drawText(text, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, index.data(kDetailRole).toString());
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(kRowHeight);
    return s;
  }
};

}  // namespace

void SetUpAlarmList(QListWidget* list) {
  list->setIconSize(QSize(kAlarmThumbWidth, kAlarmThumbHeight));
  // A view does not take ownership of its delegate; the list as parent frees it.
  list->setItemDelegate(new TMessageDelegate(list));
}

QListWidgetItem* AddAlarmRow(QListWidget* list, const TAlarmRow& row) {
  auto* item = new QListWidgetItem(list);
  item->setData(kTimeRole, row.when);
  item->setData(kDetailRole, row.detail);
  item->setData(kDetailRedRole, row.faceList);
  item->setText(row.when + "\n" + row.detail);
  // The zero width lets a row follow the list's width instead of asking for its own.
  item->setSizeHint(QSize(0, kRowHeight));
  return item;
}

QString AlarmRowTime(const QListWidgetItem* item) { return item->data(kTimeRole).toString(); }

bool SetAlarmRowPicture(QListWidgetItem* item, const std::filesystem::path& file, const QPixmap& placeholder) {
  const QString path = QString::fromStdString(file.string());
  // Stored even when the file is not there yet, so that a finished download can find this row by
  // its path.
  item->setData(kThumbPathRole, path);
  QPixmap saved;
  // A file that exists but does not load as a picture also gets the placeholder and false, and so
  // is fetched again.
  if (std::filesystem::exists(file) && saved.load(path)) {
    item->setIcon(QIcon(saved));
    return true;
  }
  item->setIcon(QIcon(placeholder));
  return false;
}

}  // namespace tessel
