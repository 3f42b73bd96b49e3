// treerow.h - TTreeRow, the look of one row of the side panel's trees.
//
// A row is a QTreeWidgetItem whose look is a TTreeRow holding named
// elements. The kind of row decides its style (its object name) and which
// elements it has:
//
//   homeitem         image, text
//   nvritem          image, name, id, ani, btnplay
//   alonecameraitem  image, name, id, statusgroup (with txtstatus), imgNet, ani, btnplay
//   cameraitem       image, name, btnplay
//   groupitem        image, name, btnplay
//   groupcamera      image, name, id
//
// Code names the elements by the kRow... constants below. An element the
// row's style lacks reads as null (handlers serve several kinds of row); a
// name no style has is a mistake: it is traced as an error and kept in
// UnknownRowNames, which the side-panel tests check stays empty.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace tessel {

// What a tree row shows.
enum class TRowKind { Root = 1, NVR, AloneCamera, Camera, Group, GroupCamera };

// The elements of a row, by their object names.
inline constexpr char kRowImage[] = "image";  // the status picture
inline constexpr char kRowText[] = "text";    // the root row's caption
inline constexpr char kRowName[] = "name";
inline constexpr char kRowId[] = "id";
inline constexpr char kRowNet[] = "imgNet";  // the 4G / Wi-Fi mark
inline constexpr char kRowBusy[] = "ani";    // the busy indicator
inline constexpr char kRowPlay[] = "btnplay";
inline constexpr char kRowStatusGroup[] = "statusgroup";  // holds kRowStatusText
inline constexpr char kRowStatusText[] = "txtstatus";

// The look of one tree row: its named elements.
class TTreeRow : public QWidget {
 public:
  explicit TTreeRow(TRowKind kind, QWidget* parent = nullptr);
  // The style of a kind of row ("nvritem", ...).
  static QString StyleOf(TRowKind kind);
  QString Style() const { return FStyle; }
  // A named element; null when the style has none.
  QWidget* Element(const QString& name) const;
  // Sets the picture of an element (kRowImage, kRowNet, kRowPlay) from a
  // picture holder; Picture reads back the holder's name.
  void SetPicture(const QString& element, const QString& holder, const QPixmap& pixmap);
  QString Picture(const QString& element) const;
  void SetText(const QString& element, const QString& text);
  QString Text(const QString& element) const;
  void SetVisible(const QString& element, bool visible);
  // Visible as set (not as drawn: rows of a hidden tree are not drawn).
  bool IsVisible(const QString& element) const;

 private:
  QString FStyle;
};

// The names asked for that no row element or picture holder bears, in the
// order asked ("element ..." / "picture ..."). UI thread.
const std::vector<std::string>& UnknownRowNames();
void ClearUnknownRowNames();
// Traces an unknown name as an error and keeps it in UnknownRowNames.
void ReportUnknownRowName(const std::string& what);

}  // namespace tessel
