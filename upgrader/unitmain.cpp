#include "unitmain.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QScreen>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "inifile.h"
#include "optionsettings.h"
#include "process.h"
#include "tracelog.h"
#include "unzipupdate.h"

namespace tessel::upgrader {

TfrmMain* frmMain = nullptr;

namespace {

void ShowMessage(const UpgraderOptions& options, const QString& text) {
  if (options.messageBox)
    options.messageBox(text);
  else
    QMessageBox::information(nullptr, QString::fromLatin1(kApplicationTitle), text);
}

}  // namespace

TfrmMain::TfrmMain(pid_t clientPid, std::string fileName, UpgraderOptions options)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      options_(std::move(options)),
      folder_(options_.programFolder.empty() ? ini::ProgramFolder() : options_.programFolder),
      fileName_(std::move(fileName)) {
  setObjectName("frmMain");
  setWindowTitle(QString::fromLatin1(kWindowCaption));
  setFixedSize(564, 51);
  pbProgress = new QProgressBar(this);
  pbProgress->setObjectName("pbProgress");
  pbProgress->setGeometry(14, 14, 540, 26);
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());

  // FormCreate: the client first, so it no longer holds its files.
  const int ended = process::KillTask(kClientFileName, clientPid);
  tracelog("end client " + std::to_string(clientPid) + (ended ? ": ended" : ": not running"), 1);
  const UpdaterSettings settings = ReadUpdaterSettings(folder_);
  mvDebug = settings.debug;
  mvCheckUpdateURL = settings.updateUrl;
}

TfrmMain::~TfrmMain() {
  worker_.reset();
  if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!worker_) worker_ = std::make_unique<TZRCheckUpgrade>(this);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted()) emit closed();
}

void TfrmMain::httpUpgradeWorkBegin(std::int64_t expected) {
  const std::int64_t kib = expected / 1024;
  pbProgress->setRange(0, static_cast<int>(std::min<std::int64_t>(kib, INT32_MAX)));
  pbProgress->setValue(0);
}

void TfrmMain::httpUpgradeWork(std::int64_t done) {
  // Clamped to the maximum: a reply without a length leaves the bar at 0.
  pbProgress->setValue(static_cast<int>(std::min<std::int64_t>(done / 1024, pbProgress->maximum())));
}

void TfrmMain::killSelf() {
  if (options_.killSelf)
    options_.killSelf();
  else
    process::KillSelf();
}

void TfrmMain::tracelog(const std::string& msg, int /*level*/) { TraceLog(msg, 1); }

void TfrmMain::UpdateFail() {
  ShowMessage(options_, QString::fromLatin1(kUpdateFail));
  close();
}

TZRCheckUpgrade::TZRCheckUpgrade(TfrmMain* form) : form_(form), thread_([this] { Execute(); }) {}

TZRCheckUpgrade::~TZRCheckUpgrade() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// False with the reason when a request failed or did not answer 200.
bool Answered(const update::HttpResult& r, const char* method, std::string& why) {
  if (!r.transferred)
    why = std::string(method) + " failed: " + r.error;
  else if (r.status != 200)
    why = std::string(method) + " status " + std::to_string(r.status);
  return why.empty();
}

}  // namespace

update::HttpProgress TZRCheckUpgrade::Progress() {
  update::HttpProgress p;
  p.begin = [this](std::int64_t expected) {
    lastKiB_ = 0;
    QMetaObject::invokeMethod(
        form_, [f = form_, expected] { f->httpUpgradeWorkBegin(expected); }, Qt::QueuedConnection);
  };
  p.work = [this](std::int64_t done) {
    // Only a change of the bar is handed over.
    if (done / 1024 == lastKiB_) return;
    lastKiB_ = done / 1024;
    QMetaObject::invokeMethod(
        form_, [f = form_, done] { f->httpUpgradeWork(done); }, Qt::QueuedConnection);
  };
  return p;
}

bool TZRCheckUpgrade::Upgrade(std::string& why) {
  const std::string& base = form_->mvCheckUpdateURL;
  const std::string& fileName = form_->FileName();
  const UpgraderOptions& options = form_->Options();
  const std::filesystem::path folder = form_->ProgramFolder();
  // The client is ended: an earlier installation that was ended part-way is
  // put back before anything else (under the installation lock, which a
  // client started by hand meanwhile may hold while it does the same).
  {
    const InstallLock lock(folder, InstallLock::Wait::Yes);
    if (!RecoverInterruptedInstall(folder, why)) {
      why = "an interrupted update cannot be put back: " + why;
      return false;
    }
  }
  // The name comes from the service through the client; it must not name
  // anything but a file in "tmp".
  if (!update::IsPlainFileName(fileName)) {
    why = "refused update file name " + fileName;
    return false;
  }

  // 1-2. Nonce.
  std::string body;
  update::HttpResult r = update::HttpGetText(update::NonceUrl(base), body, Progress(), options.http);
  if (!Answered(r, "getnonce", why)) return false;
  form_->tracelog(body, 1);
  const auto nonce = update::ParseNonceReply(body);
  if (!nonce) {
    why = "getnonce reply without request_id and nonce";
    return false;
  }

  // 3-5. The archive into tmp/<file name>, created or overwritten.
  const std::filesystem::path tmp = folder / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) {
    why = "cannot create " + tmp.string() + ": " + ec.message();
    return false;
  }
  const std::filesystem::path archive = tmp / fileName;
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "cannot create " + archive.string() + ": " + std::strerror(errno);
    return false;
  }
  bool writeFailed = false;
  r = update::HttpGet(
      update::DownloadUrl(base, nonce->requestId, nonce->nonce, fileName, options.signKey),
      [&](const char* data, size_t n) {
        while (n > 0) {
          const ssize_t w = ::write(fd, data, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return !(writeFailed = true);
          data += w;
          n -= static_cast<size_t>(w);
        }
        return true;
      },
      Progress(), options.http);
  if (::close(fd) != 0) writeFailed = true;
  if (writeFailed) {
    why = "cannot write " + archive.string();
    return false;
  }
  if (!Answered(r, "downloadfile", why)) return false;

  // 6. Unpack over the program folder.
  // The client comes last, its path holding the helper meanwhile, so that
  // it can be started whenever the installation ends.
  InstallOptions install = options.install;
  install.program = kClientFileName;
  install.helper = kRecoverFileName;
  const ExtractResult x = ExtractZip(archive, folder, install);
  if (!x.ok) {
    why = "extraction failed: " + x.error;
    return false;
  }
  form_->tracelog("extracted " + std::to_string(x.files) + " files", 1);
  return true;
}

void TZRCheckUpgrade::Execute() {
  std::string why;
  bool ok = false;
  try {
    ok = Upgrade(why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (ok) {
    // 7. The client again, then the upgrader ends.
    const auto client = form_->ProgramFolder() / kClientFileName;
    const process::ExecResult started = process::StartProgram(client, {});
    if (started.started) {
      form_->tracelog("started " + client.string(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(form_->Options().restartDelayMs));
      form_->killSelf();
      return;
    }
    why = started.error;
  }
  form_->tracelog("update failed: " + why, 1);
  QMetaObject::invokeMethod(
      form_, [f = form_] { f->UpdateFail(); }, Qt::QueuedConnection);
}

int RunUpgrader(int& argc, char** argv, const std::vector<std::string>& args, UpgraderOptions options) {
  std::unique_ptr<QApplication> app;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);
  if (args.size() < 2) {
    ShowMessage(options, QString::fromLatin1(kErrorParameter));
    return 1;
  }
  TfrmMain form(process::ParsePid(args[0]), args[1], std::move(options));
  frmMain = &form;
  QEventLoop loop;
  QObject::connect(&form, &TfrmMain::closed, &loop, &QEventLoop::quit);
  form.show();
  loop.exec();
  return 1;  // the window closes only when the upgrade failed
}

}  // namespace tessel::upgrader
