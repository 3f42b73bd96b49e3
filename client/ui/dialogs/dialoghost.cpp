// dialoghost.cpp - message boxes, worker defaults and layout helpers shared by
// the dialogs.
#include "dialoghost.h"

#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "languagefile.h"
#include "unitnexa.h"

namespace tessel {

// A set ShowMessage hook replaces the box entirely. Without one the call blocks until the user
// closes the box, and a null MainWindow just leaves the box without a parent. Message ends up here
// too, so one hook catches both.
void TDialogUi::MessageText(const QString& text) const {
  if (ShowMessage) {
    ShowMessage(text);
    return;
  }
  QMessageBox::information(MainWindow, QString(), text);
}

void TDialogUi::Message(const char* key, const char* def) const {
  MessageText(GetLangConst(QString::fromUtf8(key), QString::fromUtf8(def)));
}

// Answers true only for Yes; any other result of the default box counts as a refusal.
bool TDialogUi::Ask(const char* key, const char* def) const {
  const QString text = GetLangConst(QString::fromUtf8(key), QString::fromUtf8(def));
  if (Confirm) return Confirm(text);
  return QMessageBox::question(MainWindow, QString(), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

int TDialogUi::Exec(QDialog* dialog) const {
  if (ExecModal) return ExecModal(dialog);
  return dialog->exec();
}

// Works on a copy, so hooks that are already set win and this object stays unchanged. The defaults
// capture nothing and test the camera and its Device at every call, because a camera can gain or
// lose its worker in between. Without a worker the requests do nothing, the queries give false and
// the version is empty.
TWorkerOps TWorkerOps::WithDefaults() const {
  TWorkerOps o = *this;
  if (!o.HasWorker) o.HasWorker = [](TZRCamera* c) { return c && c->Device; };
  if (!o.WorkerConnected) o.WorkerConnected = [](TZRCamera* c) { return c && c->Device && c->Device->IsConnected(); };
  if (!o.Call)
    o.Call = [](TZRCamera* c) {
      if (c && c->Device) c->Device->Call();
    };
  if (!o.Hangup)
    o.Hangup = [](TZRCamera* c) {
      if (c && c->Device) c->Device->hangup();
    };
  if (!o.SetFaceFeature)
    o.SetFaceFeature = [](TZRCamera* c, const std::string& n, const std::string& f, const std::string& t) {
      if (c && c->Device) c->Device->SetFaceFeature(n, f, t);
    };
  if (!o.FirmwareVersion)
    o.FirmwareVersion = [](TZRCamera* c) { return c && c->Device ? c->Device->FirmwareVersion() : std::string(); };
  if (!o.SetOSDString)
    o.SetOSDString = [](TZRCamera* c, const std::string& s) {
      if (c && c->Device) c->Device->SetOSDString(s);
    };
  if (!o.SetOSD)
    o.SetOSD = [](TZRCamera* c) {
      if (c && c->Device) c->Device->SetOSD();
    };
  return o;
}

void SetPicture(QLabel* label, const QPixmap& pixmap, const char* name) {
  label->setPixmap(pixmap);
  label->setProperty("picture", QString::fromLatin1(name));
}

// A label that never went through SetPicture has no such property and gives an empty string.
QString PictureName(const QLabel* label) { return label->property("picture").toString(); }

QWidget* MakeLoadingCover(QWidget* dialog, const char* indicatorName) {
  auto* cover = new QWidget(dialog);
  cover->setObjectName(QStringLiteral("rectLoading"));
  cover->setAttribute(Qt::WA_StyledBackground, true);
  // The selector by object name keeps the tint off the progress bar inside; alpha 51 of 255 is 20
  // percent.
  cover->setStyleSheet(QStringLiteral("#rectLoading { background-color: rgba(224, 224, 224, 51); }"));
  auto* layout = new QVBoxLayout(cover);
  auto* busy = new QProgressBar(cover);
  busy->setObjectName(QString::fromLatin1(indicatorName));
  busy->setRange(0, 0);  // busy: no progress figure
  busy->setTextVisible(false);
  busy->setFixedWidth(120);
  layout->addWidget(busy, 0, Qt::AlignCenter);
  // The size is taken once and does not follow the dialog, so the dialog needs its final size
  // before this call. Widgets added to the dialog later stack above the cover unless it is raised.
  cover->setGeometry(0, 0, dialog->width(), dialog->height());
  cover->hide();
  return cover;
}

void SetupFixedDialog(QDialog* dialog, int width, int height, const QString& caption, bool systemMenu) {
  dialog->setModal(true);
  dialog->setFixedSize(width, height);
  dialog->setWindowTitle(caption);
  // CustomizeWindowHint turns off the default title bar hints, so without systemMenu no title,
  // menu or close button is asked for.
  Qt::WindowFlags f = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint;
  if (systemMenu) f |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  // Changing the flags hides a window that is already visible, so this belongs before the dialog
  // is shown.
  dialog->setWindowFlags(f);
}

void CentreOn(QWidget* dialog, QWidget* mainWindow) {
  QRect area;
  if (mainWindow) {
    area = mainWindow->frameGeometry();
  } else if (QScreen* s = QGuiApplication::primaryScreen()) {
    area = s->availableGeometry();
  }
  // Uses the dialog's current size, so size it first. A 400 x 200 dialog over an area centred at
  // 599,399 goes to 399,299. With neither a main window nor a screen the area is invalid and the
  // dialog stays put.
  if (area.isValid()) dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
}

// Index counts from 0: tile 7 is column 2 of row 1, so it goes to 240,80.
void PlaceTile(QWidget* tile, int index) {
  tile->setGeometry((index % kTilesPerRow) * kTileWidth, (index / kTilesPerRow) * kTileHeight, kTileWidth, kTileHeight);
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(geometry);
  return b;
}

TTileDialogFrame MakeTileDialogFrame(QDialog* dialog, int tabHeight, int gridWidth, const QString& tabText,
                                     int buttonsY) {
  TTileDialogFrame f;
  // The whole layout derives from the dialog's size at this moment, so the dialog must be sized
  // beforehand.
  const int w = dialog->width(), h = dialog->height();
  f.scrollBox = new QScrollArea(dialog);
  f.scrollBox->setObjectName(QStringLiteral("VertScrollBox1"));
  f.scrollBox->setGeometry(0, 0, w, h - tabHeight);
  f.scrollBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Made without a parent because setWidget below hands it to the scroll area, which then owns it;
  // addTab does the same for the page.
  f.grid = new QWidget;
  f.grid->setObjectName(QStringLiteral("grdlaydevlist"));
  f.grid->setFixedSize(gridWidth, kTileHeight);
  f.scrollBox->setWidget(f.grid);
  f.tabs = new QTabWidget(dialog);
  f.tabs->setObjectName(QStringLiteral("TabControl1"));
  f.tabs->setGeometry(0, h - tabHeight, w, tabHeight);
  f.page = new QWidget;
  f.page->setObjectName(QStringLiteral("TabItem1"));
  f.tabs->addTab(f.page, tabText);
  f.selectAll = MakeButton(f.page, "btnSelectAll", QStringLiteral("选择全部"), QRect(8, buttonsY, 93, 22));
  f.selectNone = MakeButton(f.page, "btnSelectNone", QStringLiteral("取消全部"), QRect(105, buttonsY, 93, 22));
  return f;
}

TTilePanel::TTilePanel(QWidget* parent, const TDialogPictures& pictures) : QFrame(parent) {
  resize(kTileWidth, kTileHeight);
  FImage = new QLabel(this);
  FImage->setGeometry(40, 6, 40, 40);
  FImage->setScaledContents(true);
  SetPicture(FImage, pictures.cameraConnecting, "imgcameraconnecting");
  FCheck = new QCheckBox(QStringLiteral("Camera"), this);
  FCheck->setGeometry(6, 56, 108, 18);
}

// The picture and the check box are child widgets, still alive here; the base class deletes them
// after this body.
TTilePanel::~TTilePanel() {
  FImage->hide();
  FCheck->hide();
}

// The division rounds down before one row is added: 0 to 4 tiles give 80, while 5 already give
// 160, leaving an empty row below a full one.
int TileGridHeight(int count) { return (count / kTilesPerRow + 1) * kTileHeight; }

// Indent -1 puts everything on one line, and false leaves non-ASCII text as UTF-8 instead of
// escaping it. The replace handler substitutes invalid bytes where the default one would throw.
std::string DumpJson(const TDialogJson& v) { return v.dump(-1, ' ', false, TDialogJson::error_handler_t::replace); }

// Recurses through objects and arrays, dropping each member whose key is exactly "pwd" along with
// its whole value: {"a":[{"pwd":"x","id":1}]} becomes {"a":[{"id":1}]}. Key order is kept.
TDialogJson WithoutPasswords(const TDialogJson& v) {
  if (v.is_object()) {
    TDialogJson out = TDialogJson::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "pwd") out[it.key()] = WithoutPasswords(it.value());
    return out;
  }
  if (v.is_array()) {
    TDialogJson out = TDialogJson::array();
    for (const auto& e : v) out.push_back(WithoutPasswords(e));
    return out;
  }
  // Strings, numbers, booleans and null have no members, so they end the recursion as plain
  // copies.
  return v;
}

}  // namespace tessel
