// The client's language texts: "language.dat" in the program's folder, an INI
// file read as UTF-8 and never written by the program.
//
//   - One section per window, named after the window's object name. The key of
//     the window's own name is its title (ignored for "frmMain" and "frmUI",
//     whose titles come from the settings); the key of a control's object
//     name is that control's text.
//   - Section "const" holds the message texts, looked up by key each time a
//     message is shown, with a built-in text as default.
//
// Missing files, sections and keys leave the built-in texts. The file is read
// anew on every look-up, so edits take effect with the next message.
#pragma once

#include <QString>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class QCoreApplication;
class QWidget;

namespace tessel {

// Dynamic property of a table or tree view: the column names (a QStringList,
// in column order) under which the language file holds the column headers.
inline constexpr char kColumnNamesProperty[] = "columnNames";

class LanguageFile {
 public:
  // folder: the folder holding language.dat.
  explicit LanguageFile(std::filesystem::path folder);

  std::filesystem::path File() const;

  // The text of key in section "const", or def when the file, the section or
  // the key is missing.
  QString GetLangConst(const QString& key, const QString& def) const;

  // Applies the file to a window and the controls inside it, found by object
  // name: labels, buttons, check boxes, radio buttons and tool buttons (text),
  // group boxes and menus (title), actions (text), combo boxes (items, through
  // the keys <name>_count and <name>_item<j>; existing items only), tab and
  // tool-box pages (their tab or item text), line edits (prompt text), views
  // carrying column names (column headers) and chart views (chart title).
  // A form inside the form (a widget whose name begins with "frm") has its
  // own section: it and its controls are left alone.
  void LoadLanguage(QWidget* form) const;

 private:
  std::filesystem::path folder_;
};

// The language file of the running program: in its folder, unless another
// folder is set (an empty path goes back to the program's folder).
void SetLanguageFolder(const std::filesystem::path& folder);
LanguageFile ProgramLanguage();
QString GetLangConst(const QString& key, const QString& def);
void LoadLanguage(QWidget* form);
// The same look-up for code that works on UTF-8 strings (the settings).
std::string GetLangConstUtf8(const std::string& key, const std::string& def);

// Qt's own texts (standard buttons, calendar month and day names, ...) in the
// interface's language, Chinese: the default locale becomes Chinese (China)
// and Qt's translations for it (qtbase_zh_CN.qm in Qt's translation folder)
// are installed. False when the translations could not be loaded; the
// locale is set either way.
bool InstallQtTranslations(QCoreApplication& app);

// Puts values in place of the placeholders of a language text ("%s", "%d"):
// the first occurrence of each placeholder is replaced, in one pass, so a
// value that itself holds a placeholder is never expanded again. Nothing else
// in the text is interpreted: a language text is never used as a format.
QString FillPlaceholders(const QString& text, const std::vector<std::pair<QString, QString>>& values);

}  // namespace tessel
