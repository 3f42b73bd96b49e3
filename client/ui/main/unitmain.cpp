#include "unitmain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "clock.h"
#include "inifile.h"
#include "languagefile.h"
#include "nexahost.h"
#include "p2pconnect.h"
#include "process.h"
#include "tracelog.h"
#include "uithread.h"
#include "unitnexa.h"
#include "unitzrmedia.h"
#include "appexception.h"
#include "groupvideo.h"

namespace tessel {

TfrmMain* frmMain = nullptr;

namespace {

std::string ToUpperAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ReadTextFile(const std::filesystem::path& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

}  // namespace

int VirtualKeyCode(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Escape: return 27;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    default: break;
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return 112 + (qtKey - Qt::Key_F1);
  // Letters and digits share their codes with the virtual keys.
  if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)) return qtKey;
  return qtKey;
}

TMainWindowConfig TMainWindowConfig::Defaults(std::vector<std::string> args) {
  TMainWindowConfig c;
  c.settings = SettingsConfig::Defaults();
  c.settings.langConst = GetLangConstUtf8;
  c.programFolder = c.settings.folder;
  // The cloud services' addresses and values may be set in option.ini's
  // "option" section; what it leaves out keeps the built-in defaults.
  const ini::Document doc = ini::ReadFile(c.settings.folder / "option.ini");
  c.oriel = OrielConfig::FromLookup([&doc](const std::string& key) { return doc.Get("option", key); });
  c.ossConfig = OssConfig::FromLookup([&doc](const std::string& key) { return doc.Get("option", key); });
  c.args = std::move(args);
  c.killSelf = [] { process::KillSelf(); };
  c.killTask = [](const std::string& exeName, pid_t pid) { return process::KillTask(exeName, pid); };
  c.exeName = process::OwnFileName();
  c.appVersion = [] { return process::GetAppVersion(); };
  return c;
}

TfrmMain::TfrmMain(TMainWindowConfig config)
    : QMainWindow(nullptr), FConfig(std::move(config)), FSettings(FConfig.settings) {
  frmMain = this;
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // The program itself never gets here (it ends its own process); tests do,
  // and everything is released in order: the live watch lets go of the
  // tiles, then the parts made around the window, the rotation, the model
  // with its loaders and workers, the workers' view of the window, then the
  // decoder threads, then the tiles with the window.
  FTakingDown = true;
  if (FLiveWatch) FLiveWatch->Clear();
  if (OnTakeDown) OnTakeDown();
  delete mvGroupDisplay;
  mvGroupDisplay = nullptr;
  FModel->EndWorkers();
  FModel.reset();
  // Only now that no worker is left to read it.
  NexaHost() = TNexaHost{};
  for (auto& dd : mvFDD) dd.reset();
  mvOriel.reset();
  if (frmMain == this) frmMain = nullptr;
}

// ---------------------------------------------------------------- start-up

void TfrmMain::FormCreate() {
  // Exceptions of UI event handlers are traced by the application object
  // (TApplication); the rest reach the terminate hook.
  InstallTerminateHook();

  setObjectName("frmMain");
  setWindowTitle(QString::fromUtf8(kDefaultCaption));
  QFont f(QStringLiteral("Segoe UI"));
  f.setPixelSize(12);
  setFont(f);
  // The window is shown maximised; without a window manager nothing
  // maximises it and its normal geometry is what shows: the screen's
  // available area.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().topLeft());
    resize(screen->availableGeometry().size());
  }

  FClientArea = new QWidget(this);
  setCentralWidget(FClientArea);
  FClientArea->installEventFilter(this);
  FireMonkeyContainer1 = new QWidget(FClientArea);
  FireMonkeyContainer1->setObjectName("FireMonkeyContainer1");
  // The account model comes before the side panel, which reads its lists.
  MakeModel();
  FSidePanel = FConfig.makeSidePanel ? FConfig.makeSidePanel(*this, FireMonkeyContainer1)
                                     : std::make_unique<TSidePanelArea>(FireMonkeyContainer1);
  FModel->mvRootItem = FSidePanel->DeviceRootItem();
  FModel->mvGroupRootItem = FSidePanel->GroupRootItem();

  FpnlAll = new QWidget(FClientArea);
  FpnlAll->setObjectName("pnlAll");
  FpnlAll->installEventFilter(this);
  FpnlAll->hide();
  FpnlCon = new QFrame(FpnlAll);
  FpnlCon->setObjectName("pnlCon");
  FpnlCon->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  FpnlCon->setLineWidth(1);
  FpnlCon->setAutoFillBackground(true);
  QPalette pal = FpnlCon->palette();
  pal.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  FpnlCon->setPalette(pal);
  FpnlCon->installEventFilter(this);

  FpmOptions = new QMenu(this);
  FpmOptions->setObjectName("pmOptions");
  FmiFullscreen = FpmOptions->addAction(GetLangConst("ENTERFULL", QStringLiteral("进入全屏")));
  FmiFullscreen->setObjectName("miFullscreen");
  QObject::connect(FmiFullscreen, &QAction::triggered, this, [this] { miFullscreenClick(); });

  FtmrRefreshVideo = new QTimer(this);
  FtmrRefreshVideo->setObjectName("tmrRefreshVideo");
  FtmrRefreshVideo->setInterval(1000);
  QObject::connect(FtmrRefreshVideo, &QTimer::timeout, this, [this] { tmrRefreshVideoTimer(); });

  // 2. The language file's texts for this window.
  LoadLanguage(this);

  // 3. to 5. The alarm pop-up notifier and the talk audio devices are made
  // here by the parts that bring them.

  // 7. The cloud client; its thread starts at once.
  mvOriel = std::make_unique<TOrielAPI>(FConfig.oriel);
  mvOriel->SetOnResponse([this](TOrielAPI&, const std::string& body, int status, const std::string& cmd) {
    OnOrielAPIResponse(body, status, cmd);
  });
  // A request lost in the client's single slot is placed again (from any
  // thread that placed the newer one: handled on the UI thread).
  mvOriel->SetOnReplaced([this](const TOrielRequest& request) {
    QMetaObject::invokeMethod(
        this, [this, request] { OnRequestReplaced(request); }, Qt::QueuedConnection);
  });

  // 8. The tiles, each with its decoder and display thread. The device SDK
  // is started once per process (a test may have installed its own first);
  // the decoder library was started with the program (BuildProgram).
  if (!ConnectorManager) P2PConnectStartup();
  const std::filesystem::path idleFile = FConfig.programFolder / "logo_bg.bmp";
  QImage idle;
  if (std::filesystem::exists(idleFile)) idle.load(QString::fromStdString(idleFile.string()));
  if (idle.isNull()) {
    idle = QImage(640, 360, QImage::Format_RGB32);
    idle.fill(Qt::black);
  }
  for (int i = 0; i < kTileCount; ++i) {
    auto* tile = new TVideoCtrl(FpnlCon);
    mvVideo[i] = tile;
    tile->SetTag(i);
    tile->Picture() = idle;
    tile->SetColor(Qt::black);
    tile->show();
    tile->OnClick = [this](TVideoCtrl* t) { pnlVideo1Click(t); };
    tile->OnDblClick = [this](TVideoCtrl* t) { pnlVideo1DblClick(t); };
    tile->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tile, &QWidget::customContextMenuRequested, this, [this, tile](const QPoint& pos) {
      pmOptionsPopup();
      FpmOptions->popup(tile->mapToGlobal(pos));
    });
    tile->InitCtrl();
    tile->OnRetryDecoder = [this](TVideoCtrl* t, TShowRetryButtonType tip) -> TZRDecoderDisplay* {
      if (tip == sbServerLimited && PopupDecoder) {
        if (TZRDecoderDisplay* popup = PopupDecoder()) return popup;
      }
      return mvFDD[t->Tag()].get();
    };
    mvFDD[i] = std::make_unique<TZRDecoderDisplay>();
    mvFDD[i]->SetHandle(tile->Handle());
  }

  // Tiles whose camera delivers no pictures say so.
  FLiveWatch = new TLiveWatch(this);
  for (int i = 0; i < kTileCount; ++i) FLiveWatch->AddTile(mvVideo[i], mvFDD[i].get());
  FLiveWatch->OnReconnecting = [this](TZRCamera* cam, bool on) { FSidePanel->ShowReconnecting(cam, on); };

  // 9. Tile 0 is the selected one.
  mvSelected = 0;
  mvVideo[0]->SetSelected(true);

  // 10. The SIM-traffic and battery look-ups are made by their own part.
  FillNexaHost();
  LayoutClientArea();
}

void TfrmMain::FillNexaHost() {
  TNexaHost& h = NexaHost();
  h.mvMode = [this] { return mvMode.load(); };
  h.mvDebug = [this] { return mvDebug.load(); };
  h.AudioListenOn = [this] { return FSidePanel->ListenOn(); };
  h.UpdateNVRStatus = [this](TZRNVR* nvr) { FSidePanel->UpdateNVRStatus(nvr); };
  h.miFullHD = [this] { return FSidePanel->OptionChecked(OptionItem::FullHD); };
  h.miBatteryIPCWakeup = [this] { return FSidePanel->OptionChecked(OptionItem::BatteryIPCWakeup); };
  h.miUpdateOSD = [this] { return FSidePanel->OptionChecked(OptionItem::UpdateOSD); };
  h.IsNVRCamera = [](TZRCamera* camera) { return camera && camera->IsNVRCamera; };
  h.GetNVR = [this](const std::string& id) { return GetNVR(id); };
  h.NVRCameraCount = [](TZRNVR* nvr) { return nvr ? static_cast<int>(nvr->CameraList.size()) : 0; };
  h.SetAddtoNVR = [](TZRNVR* nvr, int index, bool on) {
    if (nvr && index >= 0 && index < static_cast<int>(nvr->CameraList.size()))
      nvr->CameraList[index].second->AddtoNVR = on;
  };
  h.SetConnectToNVR = [](TZRNVR* nvr, int index, bool on) {
    if (nvr && index >= 0 && index < static_cast<int>(nvr->CameraList.size()))
      nvr->CameraList[index].second->ConnectToNVR = on;
  };
}

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (FShown) return;
  FShown = true;
  TraceLog("main window shown", 1);
  FormShow();
}

void TfrmMain::FormShow() {
  const auto& args = FConfig.args;
  // 1. The alarm notification opens above the wall's tool bar.
  if (SetPopupStartY) SetPopupStartY(static_cast<int>(FSidePanel->ToolbarHeight()));
  // 2. A channel list beside the program starts the library loop instead of
  // signing in.
  const std::filesystem::path channelList = FConfig.programFolder / "channelListForTSL.json";
  std::string listText;
  if (std::filesystem::exists(channelList) && ReadTextFile(channelList, listText)) {
    int split = 4;
    if (args.size() >= 2 && ToUpperAscii(args[0]) == "-S") {
      // The whole argument must be a number; anything else keeps 4.
      int value = 0;
      const std::string& text = args[1];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) split = value;
    }
    StartLibraryLoop(listText, split);
  } else {
    // 3. The settings.
    const StartSettings s = FSettings.ReadAtStart();
    for (const auto& problem : s.problems) TraceLog("option.ini: " + problem, 1);
    mvUserList = s.userList;
    FModel->SetPreConnectMax(s.preConnectMax);
    mvCaption = s.caption;
    mvLogoFile = s.logoFile;
    mvRootCaption = s.rootCaption;
    mvDebug.store(s.debug);
    mvCheckUpdateURL = s.checkUpdateUrl;
    mvOriel->SetOrgin(s.origin);
    mvOriel->SetAppBundle(s.appBundle);
    mvOriel->SetAPI_Code(s.apiCode);
    mvOriel->SetAlarmLanguage(s.alarmLanguage);
    SetDisplayOSD(s.displayOsd);
    // The panel reads the root caption and the remembered users too.
    FSidePanel->ApplyStartSettings(s);

    // 4. Automatic sign-in, or the sign-in box.
    if (FSidePanel->AutoLoginReady()) {
      FSidePanel->Login();
    } else {
      FSidePanel->ShowLoginBox();
    }
  }

  // 5. Titles and logo.
  const QString caption = QString::fromStdString(mvCaption);
  QCoreApplication::setApplicationName(caption);
  const std::string version = FConfig.appVersion ? FConfig.appVersion() : std::string("0.0.0.0");
  setWindowTitle(caption + "(" + QString::fromStdString(version) + ")");
  FSidePanel->SetTitle(caption);
  if (!mvLogoFile.empty()) {
    const std::filesystem::path logo = FConfig.programFolder / mvLogoFile;
    QImage image;
    if (std::filesystem::is_regular_file(logo) && image.load(QString::fromStdString(logo.string())))
      FSidePanel->SetLogo(image);
  }

  // 6. One argument: the identifier of an older instance to end. The own
  // process is never taken for the older one.
  if (args.size() == 1) {
    const pid_t pid = process::ParsePid(args[0]);
    if (pid > 0 && pid != getpid() && FConfig.killTask) {
      const int ended = FConfig.killTask(FConfig.exeName, pid);
      TraceLog("end older instance " + std::to_string(pid) + ": " + (ended ? "ended" : "not found"), 1);
    }
  }
}

void TfrmMain::StartLibraryLoop(const std::string& channelList, int split) {
  // The library loop belongs to the group rotation, which starts it with no
  // groups; the list text and the split number are not used by it.
  TraceLog("channelListForTSL.json found (" + std::to_string(channelList.size()) + " bytes, split " +
               std::to_string(split) + "): library loop mode",
           1);
  InitLibraryLoop(channelList, split);
  StartRotation();
}

// ---------------------------------------------------------------- ending

bool TfrmMain::FormCloseQuery() {
  if (!FSidePanel->PlainLoopRunning()) {
    KillSelf();
    return true;
  }
  // Stop the loop first; its stop repaints the tiles, and the repaint
  // message closes the window again. The repaint is asked for here too, so
  // the second close comes even when the stop found no rotation to end.
  mvWillClose = true;
  FSidePanel->ClickLoop();
  if (!FtmrRefreshVideo->isActive()) FtmrRefreshVideo->start();
  return false;
}

void TfrmMain::KillSelf() {
  if (FConfig.killSelf) FConfig.killSelf();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery()) {
    event->accept();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------- look-ups

TZRCamera* TfrmMain::GetCamera(const std::string& orielid, int channel) const {
  return FModel->GetCamera(orielid, channel);
}

TZRNVR* TfrmMain::GetNVR(const std::string& id) const { return FModel->GetNVR(id); }

std::string TfrmMain::GetCameraName(const std::string& orielid) const { return FModel->GetCameraName(orielid); }

int TfrmMain::GetAllOnlineCamera() const {
  int online = 0;
  for (const auto& e : FModel->mvIDList) {
    const TZRCamera* c = e.camera;
    if (!c) continue;
    const bool on = c->IsPreConnect ? (c->Device && c->Device->IsConnected()) : c->IsConnected;
    if (on) ++online;
  }
  return online;
}

bool TfrmMain::CheckIDIsPreconnect(const std::string& id) const { return FModel->CheckIDIsPreconnect(id); }

bool TfrmMain::TileHasCamera(int i) const { return mvFDD[i]->Camera() != nullptr; }

int TfrmMain::GetCanUseIndex() const {
  return CanUseIndex(mvSelected, mvMode.load(), [this](int i) { return !TileHasCamera(i); });
}

int TfrmMain::TileOf(const TZRCamera* camera) const {
  if (!camera) return -1;
  const int mode = mvMode.load();
  for (int i = 0; i < mode * mode && i < kTileCount; ++i) {
    if (mvFDD[i]->Camera() == camera || (mvVideo[i]->ShowTips() && mvVideo[i]->Camera() == camera)) return i;
  }
  return -1;
}

TZRCamera* TfrmMain::AddCamera(const std::string& key, std::unique_ptr<TZRCamera> camera) {
  return FModel->AppendCamera(key, std::move(camera));
}

TZRNVR* TfrmMain::AddNVR(std::unique_ptr<TZRNVR> nvr) { return FModel->AddNVR(std::move(nvr)); }

// ---------------------------------------------------------------- wall

void TfrmMain::SetScreen(int mode) {
  if (mode < 1) return;
  mvMode.store(mode);
  const int w = FpnlCon->width();
  const int h = FpnlCon->height();
  for (int i = 0; i < kTileCount; ++i) {
    const TileGeometry g = TileGeometryFor(i, mode, w, h);
    if (g.visible) {
      mvVideo[i]->setGeometry(g.left, g.top, g.width, g.height);
      mvVideo[i]->show();
    } else {
      mvVideo[i]->hide();
    }
  }
  FSidePanel->SetScreenMode(mode);
  // A hidden tile shows no frame, and a camera placed in it would play where
  // nobody sees it: the selection moves to the first tile.
  if (mvSelected >= mode * mode) SelectTile(0);
}

void TfrmMain::SetScreenReopening(int mode) {
  if (mode < 1) return;
  std::vector<TNexaCamera*> reopen;
  for (int i = 0; i < kTileCount; ++i) {
    TZRCamera* cam = mvFDD[i]->Camera();
    if (!cam) continue;
    TNexaCamera* w = cam->Device;
    if (w) {
      w->CloseStream();
      TraceLog("CloseStream:" + w->OSDString(), 1);
    }
    if (i < mode * mode && w && w->Camera() == cam && w->DD() == mvFDD[i].get())
      reopen.push_back(w);
    else
      mvFDD[i]->SetCamera(nullptr);
  }
  // The workers read the layout when they carry the open out, which comes
  // after the close asked for above.
  SetScreen(mode);
  for (TNexaCamera* w : reopen) w->OpenStream(1);
  UpdateSelectionButtons();
}

void TfrmMain::pnlConResize() { SetScreen(mvMode.load()); }

void TfrmMain::PlaceWall() {
  const WallGeometry g =
      WallGeometryFor(FSidePanel->LeftPanelWidth(), FSidePanel->SplitterWidth(), FSidePanel->BannerHeight(),
                      FSidePanel->ToolbarHeight(), FClientArea->width(), FClientArea->height());
  SetWallGeometry(QRect(g.left, g.top, std::max(0, g.width), std::max(0, g.height)));
  FWallPlaced = true;
}

void TfrmMain::SetWallGeometry(const QRect& rect) {
  FpnlAll->setGeometry(rect);
  // pnlCon fills pnlAll; set at once too, since a hidden panel only gets
  // its resize events when it is shown.
  FpnlCon->setGeometry(0, 0, rect.width(), rect.height());
}

void TfrmMain::LayoutClientArea() {
  FireMonkeyContainer1->setGeometry(FClientArea->rect());
  FSidePanel->Form()->setGeometry(FireMonkeyContainer1->rect());
  if (FFullScreen) {
    SetWallGeometry(FClientArea->rect());
  } else if (FWallPlaced) {
    // The wall keeps its place beside the side panel as the window resizes.
    PlaceWall();
  }
  FpnlAll->raise();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == FClientArea) {
      LayoutClientArea();
    } else if (watched == FpnlAll) {
      FpnlCon->setGeometry(FpnlAll->rect());
    } else if (watched == FpnlCon) {
      pnlConResize();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }

void TfrmMain::pnlVideo1Click(TVideoCtrl* sender) {
  const int t = sender->Tag();
  TraceLog(std::to_string(t), 1);
  FSidePanel->HideSnapshotPopup();
  SelectTile(t);
}

void TfrmMain::SelectTile(int t) {
  mvSelected = t;
  UpdateSelectionButtons();
  // One tile carries the red frame, also while a rotation runs: placing and
  // the tool bar act on this tile.
  for (int i = 0; i < kTileCount; ++i)
    if (i != t && mvVideo[i]->Selected()) mvVideo[i]->SetSelected(false);
  mvVideo[t]->SetSelected(true);
  if (mvGroupDisplay) {
    // The rotation marks the workers; the tile's camera of the group on the
    // wall is selected in the tree.
    mvGroupDisplay->SetSelected(t);
    const std::vector<TZRCamera*> cams = CurrentGroupCameras();
    if (t < static_cast<int>(cams.size()) && cams[t]) FSidePanel->MakeSelected(cams[t]);
    return;
  }
  for (int i = 0; i < kTileCount; ++i) {
    TZRCamera* shown = mvFDD[i]->Camera();
    if (shown && shown->Device) shown->Device->SetSelected(false);
  }
  TZRCamera* camera = mvFDD[t]->Camera();
  if (camera && camera->Device) {
    camera->Device->SetSelected(true);
    FSidePanel->MakeSelected(camera);
  }
}

void TfrmMain::UpdateSelectionButtons() { FSidePanel->SetSnapAudioEnabled(TileHasCamera(mvSelected)); }

void TfrmMain::pnlVideo1DblClick(TVideoCtrl* sender) {
  const int t = sender->Tag();
  TZRCamera* camera = mvFDD[t]->Camera();
  if (!camera) return;
  if (!OnShowPopupVideo) {
    TraceLog("no pop-up window to open tile " + std::to_string(t) + " in", 1);
    return;
  }
  // The pop-up window's owner lends the camera to it and gives it back
  // (PopupOpening, PopupClosed).
  OnShowPopupVideo(camera);
}

TfrmMain::TPopupLoan TfrmMain::LendToPopup(TZRCamera* camera) {
  TPopupLoan loan;
  // Its wall tile keeps the camera without pictures meanwhile, which is no
  // sign of a dead camera.
  FLiveWatch->Lend(camera);
  if (!camera) return loan;
  loan.camera = camera;
  loan.worker = camera->Device;
  for (int i = 0; i < kTileCount; ++i) {
    if (mvFDD[i]->Camera() == camera) {
      loan.tile = i;
      break;
    }
  }
  // The wall's stream ends before the window opens its own (through the
  // same worker for a camera with a worker of its own).
  if (loan.worker) CloseStreamAndWait(loan.worker, 50);
  return loan;
}

void TfrmMain::GiveBackFromPopup(const TPopupLoan& loan) {
  TZRCamera* camera = loan.camera;
  if (!camera) return;
  // The pop-up window gives a camera it served with its own worker no worker
  // back; a worker the camera borrowed from the tile's pool serves it again.
  if (!camera->Device && loan.worker && !camera->IsPreConnect && loan.worker->Camera() == camera)
    camera->Device = loan.worker;
  if (loan.tile < 0 || mvFDD[loan.tile]->Camera() != camera || !camera->Device) return;
  // The tile keeps its camera and its stream is opened again, once a close
  // the window asked for is carried out (it would end an open asked for
  // before it).
  TNexaCamera* w = camera->Device;
  CloseStreamAndWait(w, 0);
  w->SetDD(mvFDD[loan.tile].get());
  w->SetCamera(camera);
  if (w->IsHibernate()) {
    // It fell asleep in the window: the tile keeps it with the sleep tip,
    // whose retry wakes it here.
    TVideoCtrl* tile = mvVideo[loan.tile];
    tile->SetCamera(camera);
    mvFDD[loan.tile]->SetCamera(nullptr);
    tile->SetShowTipsType(sbHibernate);
    tile->SetShowTips(true);
    return;
  }
  w->OpenStream(1);
}

void TfrmMain::PopupOpening(TZRCamera* camera) {
  // A running rotation is paused around the pop-up.
  FPopupPausedRotation = mvGroupDisplay != nullptr;
  if (mvGroupDisplay) mvGroupDisplay->PauseLoop();
  FPopupLast = nullptr;
  FPopupLoan = LendToPopup(camera);
}

void TfrmMain::PopupSwitching(TZRCamera* camera, const std::function<void()>& switchWindow) {
  if (mvGroupDisplay) {
    // The rotation's tiles are handed over by the window's switch itself.
    FLiveWatch->Lend(camera);
    switchWindow();
    return;
  }
  const TPopupLoan before = FPopupLoan;
  FPopupLoan = LendToPopup(camera);
  switchWindow();
  GiveBackFromPopup(before);
}

void TfrmMain::PopupClosed() {
  const TPopupLoan loan = FPopupLoan;
  FPopupLoan = {};
  FLiveWatch->Lend(nullptr);
  if (mvGroupDisplay && FPopupPausedRotation) {
    FPopupPausedRotation = false;
    TZRCamera* camera = loan.camera;
    if (camera && !camera->Device && loan.worker && !camera->IsPreConnect && loan.worker->Camera() == camera)
      camera->Device = loan.worker;
    // The camera the pop-up showed last goes back to its tile in the group
    // on the wall, then the rotation goes on.
    TZRCamera* shown = FPopupLast ? FPopupLast : camera;
    const std::vector<TZRCamera*> cams = CurrentGroupCameras();
    for (size_t i = 0; shown && i < cams.size() && i < static_cast<size_t>(kTileCount); ++i) {
      TZRCamera* c = cams[i];
      if (!c || c->ID != shown->ID || c->Channel != shown->Channel) continue;
      mvFDD[i]->SetCamera(c);
      if (c->Device) {
        c->Device->SetDD(mvFDD[i].get());
        c->Device->OpenStream(1);
      }
      break;
    }
    mvGroupDisplay->ResumeLoop();
    return;
  }
  FPopupPausedRotation = false;
  GiveBackFromPopup(loan);
}

void TfrmMain::CloseStreamAndWait(TNexaCamera* worker, int minMs) {
  if (!worker || !worker->IsOpenStream()) return;
  worker->CloseStream();
  const int64_t start = NowMs();
  for (;;) {
    const int64_t waited = NowMs() - start;
    if (waited >= minMs && !worker->IsOpenStream()) return;
    if (waited >= 1000) {
      TraceLog("stream of " + worker->OSDString() + " not closed after 1 s", 1);
      return;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
    SleepMs(2);
  }
}

void TfrmMain::WMRefreshVideo(qintptr wParam) {
  // The tiles left without a camera show their idle picture again; a tile
  // that shows a camera (placed there since, or fed by the group a tour
  // switched to) keeps its pictures: dropping them would show it idle until
  // its next picture.
  auto refresh = [this](int i) {
    if (!mvFDD[i]->Camera()) mvVideo[i]->Invalidate();
  };
  if (wParam == 0) {
    for (int i = 0; i < kTileCount; ++i) refresh(i);
  } else if (wParam >= 1 && wParam <= kTileCount) {
    refresh(static_cast<int>(wParam) - 1);
  }
  if (mvWillClose) close();
}

void TfrmMain::tmrRefreshVideoTimer() {
  FtmrRefreshVideo->stop();
  PostWindowMessage(this, WM_REFRESHVIDEO, 0);
}

void TfrmMain::miFullscreenClick() {
  if (!FFullScreen) {
    FFullScreen = true;
    setWindowFlag(Qt::FramelessWindowHint, true);
    showFullScreen();
    SetWallGeometry(FClientArea->rect());
    FpnlAll->raise();
    return;
  }
  FFullScreen = false;
  setWindowFlag(Qt::FramelessWindowHint, false);
  showMaximized();
  PlaceWall();
  FSidePanel->ContainerResize();
  FSidePanel->FocusDeviceTree();
  pnlVideo1Click(mvVideo[mvSelected]);
}

void TfrmMain::pmOptionsPopup() {
  FmiFullscreen->setText(FFullScreen ? GetLangConst("EXITFULL", QStringLiteral("退出全屏"))
                                     : GetLangConst("ENTERFULL", QStringLiteral("进入全屏")));
}

void TfrmMain::FormKeyDown(int key) {
  TraceLog("key down ----- " + std::to_string(key), 1);
  if (key == 27 && FFullScreen) FmiFullscreen->trigger();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) { FormKeyDown(VirtualKeyCode(event->key())); }

void TfrmMain::wheelEvent(QWheelEvent* event) { event->accept(); }

// ---------------------------------------------------------------- messages

bool TfrmMain::event(QEvent* e) {
  if (e->type() != WindowMessageEvent::EventType()) return QMainWindow::event(e);
  const auto* m = static_cast<WindowMessageEvent*>(e);
  // Messages still queued while the window is taken down (the parts going
  // serve the event queue) are dropped.
  if (!mvOriel || FTakingDown) return true;
  switch (m->Msg()) {
    case WM_GETDEVLIST: WMGetDevList(); break;
    case WM_BINDALARM: WMBindAlarm(); break;
    case WM_REFRESHVIDEO: WMRefreshVideo(m->WParam()); break;
    case WM_GETDEVSTATUS: WMGetDevStatus(); break;
    case WM_DATALOADCOMPLETED: WMDataLoadCompleted(); break;
    case WM_GETCAMERAINFO: WMGetCameraInfo(m->WParam()); break;
    case WM_GETGROUPLIST: WMGetGroupList(); break;
    case WM_SETPRIVATEDATA: WMSetPrivateData(); break;
    default: TraceLog("unknown window message " + std::to_string(m->Msg()), 1); break;
  }
  return true;
}

void TfrmMain::WMGetDevList() { mvOriel->GetDevListV4(); }

void TfrmMain::WMBindAlarm() { mvOriel->BindAlarm(); }

void TfrmMain::WMGetDevStatus() {
  // With every camera pre-connected, each worker reports its own state.
  const auto& ids = FModel->mvIDList;
  if (static_cast<int>(ids.size()) < FModel->Config().PreConnectMax) {
    PostWindowMessage(this, WM_DATALOADCOMPLETED, 0);
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& e : ids) keys.push_back(e.key);
  // Unknown until the status service tells them.
  ShowStatesUnknown(0);
  // Nothing to ask about (no device in the cloud): the wall comes up.
  if (!mvOriel->GetDevStatus(keys)) PostWindowMessage(this, WM_DATALOADCOMPLETED, 0);
}

void TfrmMain::WMGetCameraInfo(qintptr deviceId) {
  // The camera list goes under the add's tag: its reply adds what the add sent.
  uint64_t tag = 0;
  if (const auto it = FAddsAwaitingCameras.find(static_cast<uint32_t>(deviceId)); it != FAddsAwaitingCameras.end()) {
    tag = it->second;
    FAddsAwaitingCameras.erase(it);
  }
  if (!mvOriel->GetCameraInfo(static_cast<int64_t>(deviceId), tag)) EndDeviceRequest(tag, false);
}

void TfrmMain::WMGetGroupList() {
  // The cloud client has one request slot: while the private store's reply
  // is outstanding, the group list waits for it (its reply posts this again).
  if (FPrivateStorePending) {
    TraceLog("group list: waits for the private store's reply", 1);
    FGroupListWaiting = true;
    return;
  }
  mvOriel->GetGroupList();
}

}  // namespace tessel
