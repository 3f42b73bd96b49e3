/*
 * Runs one update check on a detached thread: it fetches a nonce, sends a signed query built from
 * that nonce and reads the JSON answer into the F fields. DoCheckResult then picks the outcome on
 * the UI thread from those fields alone: a version that is not empty means an upgrade, otherwise a
 * failure text means a failed check, and both empty mean no update. The fields must therefore be
 * complete before the report is requested. The two free functions at the end serve the prompt that
 * follows an upgrade result.
 */
#include "unitcheckupgrade.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "inifile.h"
#include "jsonguard.h"
#include "tracelog.h"
#include "uithread.h"

namespace tessel::update {

void TZRCheckUpgrade::CreateThread(CheckUpgradeConfig config, CheckUpgradeHooks hooks) {
  // The constructor is private, which rules out std::make_unique here. The pointer moves into the
  // closure, so the thread is the object's sole owner.
  std::unique_ptr<TZRCheckUpgrade> self(new TZRCheckUpgrade(std::move(config), std::move(hooks)));
  std::thread([self = std::move(self)]() mutable {
    self->Execute();
    // The hook is moved out first because reset destroys hooks_ along with the object.
    auto finished = std::move(self->hooks_.finished);
    self.reset();  // freed before it reports that it is done
    if (finished) finished();
  }).detach();
}

TZRCheckUpgrade::TZRCheckUpgrade(CheckUpgradeConfig config, CheckUpgradeHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {}

void TZRCheckUpgrade::Execute() {
  bool report = false;
  // An exception leaving the thread's function would end the whole process, so one derived from
  // std::exception becomes an ordinary failed check.
  try {
    report = Check();
  } catch (const std::exception& e) {
    report = Failed(e.what());
  }
  if (report) RunOnUiThread([this] { DoCheckResult(); });
}

// The constant result lets a failing step in Check simply return Failed(...). An empty why is
// replaced because DoCheckResult reads an empty FFailure as "no update".
bool TZRCheckUpgrade::Failed(const std::string& why) {
  TraceLog("check upgrade failed: " + why, 1);
  FVersion.clear();
  FFailure = why.empty() ? std::string("unknown error") : why;
  return true;
}

bool TZRCheckUpgrade::Check() {
  const std::string& base = config_.baseUrl;
  std::string body;
  HttpResult r = HttpGetText(NonceUrl(base), body, {}, config_.http);
  if (!r.transferred) return Failed("getnonce: " + r.error);
  // An error status fails the request; another status than 200 ends the check.
  if (r.status >= 400) return Failed("getnonce: HTTP status " + std::to_string(r.status));
  if (r.status != 200) return false;
  TraceLog(body, 1);
  const std::optional<Nonce> nonce = ParseNonceReply(body);
  if (!nonce) return Failed("getnonce: a reply without request_id and nonce");

  // body is reused: HttpGetText empties it before the second transfer.
  r = HttpGetText(
      CheckUpgradeUrl(base, nonce->requestId, nonce->nonce, config_.appBundle, config_.version, config_.signKey), body,
      {}, config_.http);
  if (!r.transferred) return Failed("checkupgrade: " + r.error);
  if (r.status != 200) return Failed("checkupgrade: HTTP status " + std::to_string(r.status));
  TraceLog(body, 1);
  // The gate comes before anything that walks the tree (the trace below
  // writes it back as text).
  const nlohmann::json j = ParseOutsideJson(body, "checkupgrade reply").value_or(nlohmann::json());
  // A body that was not accepted as JSON has become a null value above, so it fails here together
  // with arrays and bare values.
  if (!j.is_object()) return Failed("checkupgrade: the reply is not a JSON object");
  TraceLog("----" + j.dump(), 1);
  auto found = j.find("code");
  const std::optional<int64_t> code = found == j.end() ? std::nullopt : JsonNumberAs<int64_t>(*found);
  if (!code) return Failed("checkupgrade: the reply has no code");

  if (*code != 200) {
    // The service refused the check: a failure, not an answer.
    auto msg = j.find("msg");
    // A msg that is not a string is shown as its JSON text; a missing one leaves why empty, which
    // also drops the comma below.
    const std::string why = msg == j.end() ? std::string() : msg->is_string() ? msg->get<std::string>() : msg->dump();
    FVersion.clear();
    FFailure = "checkupgrade: code " + std::to_string(*code) + (why.empty() ? "" : ", " + why);
    // This branch asks for the report itself and returns false, so Execute does not show the
    // message a second time. Code 403 with msg "expired" reads "checkupgrade: code 403, expired".
    RunOnUiThread([this] { DoCheckResult(); });
    TraceLog("check upgrade fail ....." + why, 1);
    return false;
  }
  TraceLog("parse json ok & code=200", 1);
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return false;
  auto have = data->find("havenewversion");
  if (have == data->end()) return false;
  TraceLog("find data.havenewversion", 1);
  if (!have->is_boolean()) return Failed("checkupgrade: havenewversion is not true or false");
  // FFailure is still empty at this point, so returning true leads to the text NOUPGRADE.
  if (!have->get<bool>()) {
    FVersion.clear();
    return true;
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = data->find(name);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text("version"), description = text("description"), file = text("filename");
  if (!version || !description || !file)
    return Failed("checkupgrade: the new version lacks version, description or filename");
  // The name becomes a path in the upgrader's "tmp" folder.
  if (!IsPlainFileName(*file)) return Failed("checkupgrade: refused update file name " + *file);
  // The fields are set only after the checks above have passed, so a rejected reply leaves no
  // version for DoCheckResult to offer.
  FVersion = *version;
  FDescription = *description;
  FUpgradeFileName = *file;
  TraceLog("have new version!!!!-----" + FUpgradeFileName, 1);
  return true;
}

void TZRCheckUpgrade::DoCheckResult() {
  if (!FVersion.empty()) {
    if (hooks_.upgrade) hooks_.upgrade(FVersion, FDescription, FUpgradeFileName);
    return;
  }
  // A check that failed says so, with the reason, rather than "no update".
  const QString text = FFailure.empty() ? TextOf(hooks_.text, "NOUPGRADE", QStringLiteral("没有可用的版本更新"))
                                        : TextOf(hooks_.text, "CHECKUPGRADEFAIL", QStringLiteral("检查更新失败")) +
                                              QStringLiteral("\r\n") + QString::fromStdString(FFailure);
  if (hooks_.showMessage)
    hooks_.showMessage(text);
  else
    QMessageBox::information(nullptr, QApplication::applicationDisplayName(), text);
}

QString UpgradePromptText(const std::string& version, const std::string& description, const LangText& lang) {
  const QString crlf = QStringLiteral("\r\n");
  // With the built-in texts, version "2.1" and description "Fixes", the lines are "有新版本2.1",
  // "更新点：", "Fixes" and "是否确认更新?"; the last has no line break after it.
  return TextOf(lang, "HAVEUPGRADE", QStringLiteral("有新版本")) + QString::fromStdString(version) + crlf +
         TextOf(lang, "UPDATEPOINT", QStringLiteral("更新点：")) + crlf + QString::fromStdString(description) + crlf +
         TextOf(lang, "CONFIRMUPDATE", QStringLiteral("是否确认更新?"));
}

process::ExecResult StartUpgrader(const std::string& fileName, const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? ini::ProgramFolder() : folder;
  return process::StartProgram(dir / kUpgraderFileName, {std::to_string(::getpid()), fileName});
}

}  // namespace tessel::update
