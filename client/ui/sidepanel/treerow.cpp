/*
 * Builds the widget that draws one tree row and gives access to its parts by object name. The
 * constructor lays out the children that the kind of row calls for, and the picture, text and
 * visibility calls then find them through Element. A name the row merely lacks makes a setter do
 * nothing and a getter return empty or false; a name outside the known list is reported as well.
 * Those reports gather in one list shared by all rows until ClearUnknownRowNames empties it.
 */
#include "treerow.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <array>

#include "tracelog.h"

namespace tessel {

namespace {

// Element checks names against this list before it searches. A new element must be added here too,
// or it is reported as unknown and read as null even when the row has the child.
constexpr std::array<const char*, 9> kElementNames = {kRowImage, kRowText, kRowName,        kRowId,        kRowNet,
                                                      kRowBusy,  kRowPlay, kRowStatusGroup, kRowStatusText};

bool KnownElement(const QString& name) {
  return std::any_of(kElementNames.begin(), kElementNames.end(),
                     [&](const char* known) { return name == QLatin1String(known); });
}

std::vector<std::string>& UnknownNames() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

const std::vector<std::string>& UnknownRowNames() { return UnknownNames(); }

void ClearUnknownRowNames() { UnknownNames().clear(); }

void ReportUnknownRowName(const std::string& what) {
  TraceLog("side panel: unknown " + what, 1);
  UnknownNames().push_back(what);
}

QString TTreeRow::StyleOf(TRowKind kind) {
  switch (kind) {
    case TRowKind::Root: return QStringLiteral("homeitem");
    case TRowKind::NVR: return QStringLiteral("nvritem");
    case TRowKind::AloneCamera: return QStringLiteral("alonecameraitem");
    case TRowKind::Camera: return QStringLiteral("cameraitem");
    case TRowKind::Group: return QStringLiteral("groupitem");
    case TRowKind::GroupCamera: return QStringLiteral("groupcamera");
  }
  return {};
}

// Elements appear from left to right in the order they are added. They are children of the row,
// directly or through the status group, so findChild reaches them and Qt deletes them with the
// row.
TTreeRow::TTreeRow(TRowKind kind, QWidget* parent) : QWidget(parent), FStyle(StyleOf(kind)) {
  setObjectName(FStyle);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(2, 0, 4, 0);
  lay->setSpacing(4);
  auto label = [&](const char* name) {
    auto* l = new QLabel(this);
    l->setObjectName(name);
    lay->addWidget(l);
    return l;
  };
  auto* image = label(kRowImage);
  image->setFixedSize(24, 24);
  image->setScaledContents(true);
  if (kind == TRowKind::Root) {
    label(kRowText);
    lay->addStretch(1);
    return;
  }
  auto* name = label(kRowName);
  name->setStyleSheet("color: white;");
  if (kind == TRowKind::NVR || kind == TRowKind::AloneCamera || kind == TRowKind::GroupCamera) {
    auto* id = label(kRowId);
    id->setStyleSheet("color: #9aa4b2; font-size: 10px;");
  }
  lay->addStretch(1);
  if (kind == TRowKind::AloneCamera) {
    // The text sits inside the group, so showing the text alone has no visible effect while the
    // group is hidden.
    auto* group = new QWidget(this);
    group->setObjectName(kRowStatusGroup);
    auto* gl = new QHBoxLayout(group);
    gl->setContentsMargins(0, 0, 0, 0);
    auto* txt = new QLabel(group);
    txt->setObjectName(kRowStatusText);
    txt->setStyleSheet("color: #ff6b6b;");
    gl->addWidget(txt);
    group->hide();
    lay->addWidget(group);
    auto* net = label(kRowNet);
    net->setFixedSize(16, 16);
    net->setScaledContents(true);
    net->hide();
  }
  if (kind == TRowKind::NVR || kind == TRowKind::AloneCamera) {
    auto* ani = label(kRowBusy);
    ani->setText(QStringLiteral("…"));
    ani->setStyleSheet("color: #f0b400;");
    ani->hide();
  }
  if (kind != TRowKind::GroupCamera) {
    auto* play = new QToolButton(this);
    play->setObjectName(kRowPlay);
    play->setAutoRaise(true);
    play->setIconSize(QSize(18, 18));
    lay->addWidget(play);
  }
}

QWidget* TTreeRow::Element(const QString& name) const {
  if (!KnownElement(name)) {
    ReportUnknownRowName("element \"" + name.toStdString() + "\" (" + FStyle.toStdString() + " row)");
    return nullptr;
  }
  // The search covers nested children, which is how the status text is found. Asking a camera row
  // for kRowNet gives null without a report.
  return findChild<QWidget*>(name);
}

void TTreeRow::SetPicture(const QString& element, const QString& holder, const QPixmap& pixmap) {
  QWidget* w = Element(element);
  if (!w) return;
  // A pixmap does not know its holder's name, so the name is kept as a property for Picture to
  // read. An element that is neither a label nor a tool button gets the property only.
  w->setProperty("picture", holder);
  if (auto* l = qobject_cast<QLabel*>(w)) l->setPixmap(pixmap);
  if (auto* b = qobject_cast<QToolButton*>(w)) b->setIcon(QIcon(pixmap));
}

QString TTreeRow::Picture(const QString& element) const {
  QWidget* w = Element(element);
  return w ? w->property("picture").toString() : QString();
}

void TTreeRow::SetText(const QString& element, const QString& text) {
  // qobject_cast passes null through, so a missing element needs no check of its own.
  if (auto* l = qobject_cast<QLabel*>(Element(element))) l->setText(text);
}

QString TTreeRow::Text(const QString& element) const {
  auto* l = qobject_cast<QLabel*>(Element(element));
  return l ? l->text() : QString();
}

void TTreeRow::SetVisible(const QString& element, bool visible) {
  if (QWidget* w = Element(element)) w->setVisible(visible);
}

bool TTreeRow::IsVisible(const QString& element) const {
  QWidget* w = Element(element);
  return w && !w->isHidden();
}

}  // namespace tessel
