/*
 * Reads texts from an INI file and either returns one message by its key or puts a whole section
 * onto the controls of a window. For a window, LoadLanguage parses the file, wraps the window's
 * section in a FormTexts and walks the object tree with ApplyChildren, which hands each object to
 * ApplyObject to be set according to its type. The free functions go through ProgramLanguage,
 * which picks the folder from an override shared by the whole process and guarded by a mutex. No
 * parsed file is kept between calls.
 */
#include "languagefile.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QStringList>
#include <QTabWidget>
#include <QToolBox>
#include <QTranslator>
#include <QVariant>
#include <QWidget>

#include <mutex>
#include <optional>
#include <vector>

#include "inifile.h"

namespace tessel {
namespace {

constexpr char kFileName[] = "language.dat";
constexpr char kConstSection[] = "const";

// Windows whose title the file does not set.
bool TitleFromSettings(const QString& name) { return name == "frmMain" || name == "frmUI"; }

// A form hosted inside another (the side panel in the main window, the
// control pane in the pop-up window, a dialog parented to a window) has a
// section of its own: the outer form's keys must not reach its controls,
// which often share their names with the outer form's.
bool IsFormOfItsOwn(const QObject* object) {
  return qobject_cast<const QWidget*>(object) && object->objectName().startsWith(QLatin1String("frm"));
}

// The texts of one section. It holds a reference to the document, which must outlive it, but its
// own copy of the section name.
class FormTexts {
 public:
  FormTexts(const ini::Document& doc, const QString& section) : doc_(doc), section_(section.toStdString()) {}

  std::optional<QString> Text(const QString& key) const {
    // Tab and tool-box pages and column names may be empty; they count as having no text.
    if (key.isEmpty()) return std::nullopt;
    auto v = doc_.Get(section_, key.toStdString());
    if (!v) return std::nullopt;
    return QString::fromStdString(*v);
  }

  int Integer(const QString& key, int def) const { return doc_.ReadInteger(section_, key.toStdString(), def); }

 private:
  const ini::Document& doc_;
  std::string section_;
};

// Without a readable count all the items are tried. For a combo box of three items, a count of 5
// is cut to 3, a count of 2 leaves the third item alone, and -1 changes nothing.
void ApplyCombo(const FormTexts& texts, QComboBox* combo) {
  const QString name = combo->objectName();
  // The file can rename items but not add any.
  const int n = std::min(texts.Integer(name + "_count", combo->count()), combo->count());
  for (int j = 0; j < n; ++j) {
    if (auto t = texts.Text(name + "_item" + QString::number(j))) combo->setItemText(j, *t);
  }
}

// Column j takes the text whose key is the j-th name in the property. A view without the property
// gives an empty list, so its headers stay; an empty name skips its column.
void ApplyColumns(const FormTexts& texts, QAbstractItemView* view) {
  const QStringList columns = view->property(kColumnNamesProperty).toStringList();
  QAbstractItemModel* model = view->model();
  if (!model) return;
  for (int j = 0; j < columns.size() && j < model->columnCount(); ++j) {
    if (auto t = texts.Text(columns[j])) model->setHeaderData(j, Qt::Horizontal, *t);
  }
}

void ApplyObject(const FormTexts& texts, QObject* object) {
  const QString name = object->objectName();
  // Pages are named controls of their own: their container shows the text.
  if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
    for (int i = 0; i < tabs->count(); ++i) {
      if (auto t = texts.Text(tabs->widget(i)->objectName())) tabs->setTabText(i, *t);
    }
  }
  if (auto* box = qobject_cast<QToolBox*>(object)) {
    for (int i = 0; i < box->count(); ++i) {
      if (auto t = texts.Text(box->widget(i)->objectName())) box->setItemText(i, *t);
    }
  }
  if (auto* view = qobject_cast<QAbstractItemView*>(object)) ApplyColumns(texts, view);
  // The containers and views above need no name of their own, as their texts are found through
  // page or column names. Everything below is looked up by the object's name.
  if (name.isEmpty()) return;
  if (auto* combo = qobject_cast<QComboBox*>(object)) {
    ApplyCombo(texts, combo);
    return;
  }
  const std::optional<QString> t = texts.Text(name);
  if (!t) return;
  // Check boxes, radio buttons and tool buttons are all QAbstractButtons and share that branch. A
  // type not listed here, such as a plain text editor, keeps its content even if the file has a
  // key for it.
  if (auto* label = qobject_cast<QLabel*>(object)) {
    label->setText(*t);
  } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    button->setText(*t);
  } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
    group->setTitle(*t);
  } else if (auto* menu = qobject_cast<QMenu*>(object)) {
    menu->setTitle(*t);
  } else if (auto* action = qobject_cast<QAction*>(object)) {
    action->setText(*t);
  } else if (auto* edit = qobject_cast<QLineEdit*>(object)) {
    edit->setPlaceholderText(*t);
  } else if (auto* chart = qobject_cast<QChartView*>(object)) {
    if (chart->chart()) chart->chart()->setTitle(*t);
  }
}

// The objects under parent, depth first in child order, leaving out the
// forms inside it with everything they hold.
void ApplyChildren(const FormTexts& texts, QObject* parent) {
  const QObjectList children = parent->children();  // a copy: applying a text may add children
  for (QObject* child : children) {
    if (IsFormOfItsOwn(child)) continue;
    ApplyObject(texts, child);
    ApplyChildren(texts, child);
  }
}

// A local static is built on first use, so the mutex is ready even for a call made while other
// globals are still being initialised.
std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}

// Callers must hold FolderMutex for as long as they use the reference.
std::optional<std::filesystem::path>& FolderOverride() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

}  // namespace

LanguageFile::LanguageFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path LanguageFile::File() const { return folder_ / kFileName; }

QString LanguageFile::GetLangConst(const QString& key, const QString& def) const {
  const ini::Document doc = ini::ReadFile(File());
  auto v = doc.Get(kConstSection, key.toStdString());
  return v ? QString::fromStdString(*v) : def;
}

void LanguageFile::LoadLanguage(QWidget* form) const {
  if (!form || form->objectName().isEmpty()) return;
  const ini::Document doc = ini::ReadFile(File());
  const QString formName = form->objectName();
  if (!doc.HasSection(formName.toStdString())) return;
  const FormTexts texts(doc, formName);
  if (!TitleFromSettings(formName)) {
    if (auto t = texts.Text(formName)) form->setWindowTitle(*t);
  }
  // The walk starts at the form's children: the form's own name usually begins with "frm", and the
  // test for inner forms would leave it out.
  ApplyChildren(texts, form);
}

void SetLanguageFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  if (folder.empty()) {
    FolderOverride().reset();
  } else {
    FolderOverride() = folder;
  }
}

LanguageFile ProgramLanguage() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  // The lock covers only the choice of the folder. The returned object has its own copy of the
  // path, so the file is read later without the lock.
  return LanguageFile(FolderOverride().value_or(ini::ProgramFolder()));
}

QString GetLangConst(const QString& key, const QString& def) { return ProgramLanguage().GetLangConst(key, def); }

void LoadLanguage(QWidget* form) { ProgramLanguage().LoadLanguage(form); }

std::string GetLangConstUtf8(const std::string& key, const std::string& def) {
  return GetLangConst(QString::fromStdString(key), QString::fromStdString(def)).toStdString();
}

bool InstallQtTranslations(QCoreApplication& app) {
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  // The application owns the translator once it is installed, and it must stay alive for as long
  // as it is in use. On failure it is deleted here.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}

// At each position the pairs not yet used are tried in list order, and each pair serves once.
// "%s/%s" with the pairs (%s, a) and (%s, b) gives "a/b"; with only the first pair it gives
// "a/%s".
QString FillPlaceholders(const QString& text, const std::vector<std::pair<QString, QString>>& pending) {
  std::vector<bool> used(pending.size(), false);
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (size_t k = 0; k < pending.size() && !matched; ++k) {
      const QString& placeholder = pending[k].first;
      // An empty placeholder would match at any position and put its value where the text has no
      // mark for it.
      if (used[k] || placeholder.isEmpty()) continue;
      if (QStringView(text).mid(i).startsWith(placeholder)) {
        out += pending[k].second;
        used[k] = true;
        i += placeholder.size();
        matched = true;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

}  // namespace tessel
