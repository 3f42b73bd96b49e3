// unitfacesetup.cpp - the face labelling dialog.
#include "unitfacesetup.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

#include "jsonguard.h"
#include "languagefile.h"
#include "tracelog.h"

namespace tessel {

// Turns the operator's name and list choice, plus the feature text of the selected alarm message,
// into one store request to the camera's worker. Each showing clears the form first. Saving then
// checks the name, the camera and its worker, the feature and the list type, in that order, and
// covers the dialog only once all of them hold. The request's result does not come back here: the
// cover stays until HideCover is called or the dialog is shown again. The combo box order set in
// FormCreate and the index mapping in FaceListType must stay in step.
std::string FaceListType(int index) {
  switch (index) {
    case 0: return "Normal";
    case 1: return "White";
    case 2: return "Black";
    default: return {};
  }
}

std::optional<std::string> FaceFeatureOf(const TDialogJson& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("extraParam");
  if (it == message.end()) return std::nullopt;
  // Works on a copy, because JSON text is replaced below by its parsed form while the message
  // itself is const. Text that does not parse becomes a null value and falls through to the "no
  // feature" result.
  TDialogJson extra = *it;
  if (extra.is_string()) {
    // Some messages carry their extra parameters as JSON text.
    extra = ParseOutsideJson<TDialogJson>(extra.get<std::string>(), "face alarm extraParam").value_or(TDialogJson());
  }
  // For a non-object, end() stands in for "not found", so one test covers both cases. The end
  // check must come first, as the iterator is dereferenced right after it.
  auto f = extra.is_object() ? extra.find("feature") : extra.end();
  if (f == extra.end() || !f->is_string() || f->get<std::string>().empty()) {
    TraceLog("face alarm: extraParam carries no feature text", 1);
    return std::nullopt;
  }
  return f->get<std::string>();
}

TfrmFaceSetup::TfrmFaceSetup(TFaceSetupHooks hooks, QWidget* parent)
    : QDialog(parent), FHooks(std::move(hooks)), FWorkers(FHooks.Workers.WithDefaults()) {
  setObjectName(QStringLiteral("frmFaceSetup"));
  SetupFixedDialog(this, 370, 394, QStringLiteral("人脸标注"), true);

  imgFace = new QLabel(this);
  imgFace->setObjectName(QStringLiteral("imgFace"));
  imgFace->setGeometry(60, 16, 249, 233);
  imgFace->setScaledContents(true);
  lblName = new QLabel(QStringLiteral("标注名称"), this);
  lblName->setObjectName(QStringLiteral("lblName"));
  lblName->setGeometry(24, 264, 90, 24);
  edtName = new QLineEdit(this);
  edtName->setObjectName(QStringLiteral("edtName"));
  edtName->setGeometry(120, 264, 226, 24);
  lblType = new QLabel(QStringLiteral("标注类型"), this);
  lblType->setObjectName(QStringLiteral("lblType"));
  lblType->setGeometry(24, 302, 90, 24);
  cbbType = new QComboBox(this);
  cbbType->setObjectName(QStringLiteral("cbbType"));
  cbbType->setGeometry(120, 302, 226, 24);
  btnSave = new QPushButton(QStringLiteral("保存"), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  btnSave->setGeometry(135, 346, 100, 30);
  rectLoading = MakeLoadingCover(this, "aniSaving");

  connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
  FormCreate();
}

// Entries are added in the order FaceListType expects: row 2, the black list, is sent as "Black".
void TfrmFaceSetup::FormCreate() {
  LoadLanguage(this);
  cbbType->clear();
  cbbType->addItem(GetLangConst(QStringLiteral("NORMALFACE"), QStringLiteral("普通人脸")));
  cbbType->addItem(GetLangConst(QStringLiteral("WHITEFACE"), QStringLiteral("白名单")));
  cbbType->addItem(GetLangConst(QStringLiteral("BLACKFACE"), QStringLiteral("黑名单")));
  cbbType->setCurrentIndex(0);
}

void TfrmFaceSetup::FormShow() {
  // A result that never came (the camera went away) must not leave the
  // next showing covered.
  HideCover();
  edtName->clear();
  cbbType->setCurrentIndex(0);
  edtName->setFocus();
}

void TfrmFaceSetup::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A spontaneous show comes from the window system, for example on restoring a minimised window;
  // resetting then would wipe a half-typed name.
  if (!e->spontaneous()) {
    CentreOn(this, FHooks.Ui.MainWindow);
    FormShow();
  }
}

void TfrmFaceSetup::SetFacePicture(const QPixmap& picture) { imgFace->setPixmap(picture); }

void TfrmFaceSetup::HideCover() { rectLoading->hide(); }

// Reads the cover's own hidden flag; isVisible() would also be false whenever the dialog itself is
// not on screen.
bool TfrmFaceSetup::CoverShown() const { return !rectLoading->isHidden(); }

void TfrmFaceSetup::btnSaveClick() {
  const std::string name = edtName->text().trimmed().toStdString();
  if (name.empty()) {
    FHooks.Ui.Message("MUSTINPUTFACENAME", "必须输入人脸名称");
    return;
  }
  TZRCamera* cam = FHooks.PopupCamera ? FHooks.PopupCamera() : nullptr;
  if (!cam || !FWorkers.HasWorker(cam)) return;
  const std::optional<TDialogJson> message = FHooks.SelectedMessage ? FHooks.SelectedMessage() : std::nullopt;
  const std::optional<std::string> feature = message ? FaceFeatureOf(*message) : std::nullopt;
  if (!feature) {
    // Without a feature the camera has nothing to store (the cover would
    // wait for a result that never comes): the operator is told why.
    TraceLog("SetFaceFeature: the selected message carries no face feature", 1);
    FHooks.Ui.Message("NOFACEFEATURE", "这条报警没有人脸特征，无法保存人脸标注");
    return;
  }
  const std::string type = FaceListType(cbbType->currentIndex());
  if (type.empty()) return;
  // Sized at each save and raised, so that the cover lies over all the controls and blocks a
  // second save while the first is pending.
  rectLoading->setGeometry(0, 0, width(), height());
  rectLoading->show();
  rectLoading->raise();
  FWorkers.SetFaceFeature(cam, name, *feature, type);
}

}  // namespace tessel
