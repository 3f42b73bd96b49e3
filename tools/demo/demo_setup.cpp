// tessel-demo-setup: prepares a local demo of the client.
//
// Writes option.ini beside the client (this program sits in the same folder)
// so that it signs in automatically to the local fake services, and writes
// the fakes' scenarios with the application values this build of the client
// uses, so the two always agree.
//
//   tessel-demo-setup --user NAME --password TEXT
//       remembers the user, signed in automatically
//   tessel-demo-setup --now T --scenario-in F --oss-in F --oss-out F --pictures DIR
//       the storage fake's scenario: the API code, the SIM-card service's
//       application identifier and salt, the log service's key and the
//       alarm pictures of the cloud scenario's messages
//   tessel-demo-setup --update-in F --update-out F
//       the update fake's scenario: signing constant and app bundle
//   tessel-demo-setup --now T --scenario-in F --scenario-out F --picture-endpoint HOST:PORT
//       the cloud fake's scenario: app values, and messages with their times
//       and picture objects
//   tessel-demo-setup --rest URL --status URL --node URL --cafile PEM
//                     [--update URL] [--ossendpoint HOST:PORT] [--ossbucket NAME]
//                     [--pushhost HOST:PORT] [--logproject URL] [--simurl URL]
//       points the client at the fakes once they have picked their ports
//
// Several forms may be given in one call. A message of the cloud scenario
// names "ago" (seconds before T) and optionally "picture" (a file in the
// pictures folder); T is the same in the calls that write the storage and
// the cloud scenarios, so their picture object names agree.
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "cloudhttp.h"
#include "inifile.h"
#include "optionsettings.h"
#include "unitBackendService.h"
#include "unitorielapi.h"
#include "unitoss.h"
#include "updateprotocol.h"

namespace {

using nlohmann::json;

int Usage(const char* why) {
  std::cerr << "tessel-demo-setup: " << why << "\n"
            << "usage: tessel-demo-setup --user NAME --password TEXT\n"
               "       tessel-demo-setup --now T --scenario-in F --oss-in F --oss-out F --pictures DIR\n"
               "       tessel-demo-setup --update-in F --update-out F\n"
               "       tessel-demo-setup --now T --scenario-in F --scenario-out F --picture-endpoint HOST:PORT\n"
               "       tessel-demo-setup --rest URL --status URL --node URL --cafile PEM [--update URL]\n"
               "                         [--ossendpoint HOST:PORT] [--ossbucket NAME] [--pushhost HOST:PORT]\n"
               "                         [--logproject URL] [--simurl URL]\n";
  return 2;
}

std::optional<json> ReadJson(const std::string& path) {
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  if (!in.is_open() || j.is_discarded() || !j.is_object()) {
    std::cerr << "tessel-demo-setup: " << path << " is not a JSON object\n";
    return std::nullopt;
  }
  return j;
}

bool WriteJson(const std::string& path, const json& j) {
  std::ofstream out(path);
  out << j.dump(2) << "\n";
  if (!out) std::cerr << "tessel-demo-setup: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One alarm message of the cloud scenario, placed in time.
struct DemoMessage {
  json message;         // as the message list carries it, without the endpoint
  std::string picture;  // file in the pictures folder; empty: none
};

// The scenario's messages with "time" and "dev_time" = now - "ago" and, for
// those with a picture, the bucket and object key of their picture.
std::optional<std::vector<DemoMessage>> PlaceMessages(const json& scenario, long long now) {
  std::vector<DemoMessage> out;
  const std::string bucket = scenario.value("picture_bucket", "");
  const json messages = scenario.value("messages", json::array());
  if (!messages.is_array()) return std::nullopt;
  int n = 0;
  for (const json& m : messages) {
    if (!m.is_object() || !m.contains("ago") || !m["ago"].is_number_integer() || !m.contains("orielid") ||
        !m["orielid"].is_string())
      return std::cerr << "tessel-demo-setup: a message needs orielid and ago\n", std::nullopt;
    DemoMessage d;
    d.message = m;
    d.message.erase("ago");
    d.message.erase("picture");
    const long long t = now - m["ago"].get<long long>();
    d.message["time"] = t;
    d.message["dev_time"] = std::to_string(t);
    if (m.contains("picture") && m["picture"].is_string()) {
      d.picture = m["picture"].get<std::string>();
      d.message["bucket"] = bucket;
      d.message["project_name"] =
          "alarms/" + m["orielid"].get<std::string>() + "/" + std::to_string(t) + "-" + std::to_string(n) + ".jpg";
    }
    out.push_back(std::move(d));
    ++n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> arg;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return Usage("arguments come in --name value pairs");
    arg[name.substr(2)] = argv[i + 1];
  }
  auto given = [&arg](std::initializer_list<const char*> keys) {
    for (const char* key : keys)
      if (arg[key].empty()) return false;
    return true;
  };
  long long now = static_cast<long long>(std::time(nullptr));
  if (given({"now"})) {
    try {
      now = std::stoll(arg["now"]);
    } catch (const std::exception&) {
      return Usage("--now takes Unix seconds");
    }
  }

  tessel::OptionSettings settings(tessel::SettingsConfig::Defaults());
  const auto optionIni = settings.File();
  std::string error;
  bool did = false;

  if (given({"user", "password"})) {
    // The demo user, remembered and signed in automatically, as a sign-in
    // with both boxes checked would leave it.
    std::vector<tessel::RememberedUser> users = settings.ReadAtStart().userList;
    tessel::SignInRecord signIn;
    signIn.user = arg["user"];
    signIn.password = arg["password"];
    signIn.autoLogin = true;
    signIn.saveUser = true;
    if (!settings.WriteAfterSignIn(signIn, users, &error))
      return std::cerr << "tessel-demo-setup: " << error << "\n", 1;
    std::cout << "demo user written to " << optionIni.string() << "\n";
    did = true;
  }

  // The values the client will send, read back the way it reads them.
  const tessel::StartSettings start = settings.ReadAtStart();
  const tessel::ini::Document doc = tessel::ini::ReadFile(optionIni);
  const auto lookup = [&doc](const std::string& key) { return doc.Get("option", key); };
  const tessel::OrielConfig oriel = tessel::OrielConfig::FromLookup(lookup);
  // The one API code the demo's services accept: the client signs in and
  // lists alarms with it (option.ini sets no other), and the storage-token
  // request always carries the built-in one.
  const std::string apiCode = tessel::OssConfig().apiCode;
  const bool needCode = given({"oss-in", "oss-out", "scenario-in", "pictures"}) ||
                        given({"scenario-in", "scenario-out", "picture-endpoint"});
  if (needCode && start.apiCode != apiCode)
    return std::cerr << "tessel-demo-setup: option.ini's appsecret is not the built-in API code; the group file "
                        "would be refused\n",
           1;

  if (given({"update-in", "update-out"})) {
    auto scenario = ReadJson(arg["update-in"]);
    if (!scenario) return 1;
    (*scenario)["sign_key"] = tessel::update::DefaultSignKey();
    (*scenario)["app_bundle"] = start.appBundle;
    if (!WriteJson(arg["update-out"], *scenario)) return 1;
    did = true;
  }

  if (given({"oss-in", "oss-out", "scenario-in", "pictures"})) {
    auto scenario = ReadJson(arg["oss-in"]);
    auto cloud = ReadJson(arg["scenario-in"]);
    if (!scenario || !cloud) return 1;
    const auto messages = PlaceMessages(*cloud, now);
    if (!messages) return 1;
    (*scenario)["api_code"] = apiCode;
    const tessel::BackendConfig backend = tessel::BackendConfig::FromLookup(lookup);
    (*scenario)["sim_app_id"] = backend.simAppId;
    (*scenario)["sim_salt"] = backend.simSalt;
    (*scenario)["log_key_id"] = backend.logKeyId;
    (*scenario)["log_key_secret"] = backend.logKeySecret;
    json& objects = (*scenario)["objects"];
    if (!objects.is_object()) objects = json::object();
    for (auto& [name, value] : objects.items())
      if (value.is_object() && value.contains("json")) value = {{"text", value["json"].dump()}};
    for (const DemoMessage& m : *messages) {
      if (m.picture.empty()) continue;
      const auto bytes = ReadBytes(arg["pictures"] + "/" + m.picture);
      if (!bytes) return std::cerr << "tessel-demo-setup: no picture " << m.picture << "\n", 1;
      objects[m.message["bucket"].get<std::string>() + "/" + m.message["project_name"].get<std::string>()] = {
          {"b64", tessel::Base64Encode(*bytes)}};
    }
    if (!WriteJson(arg["oss-out"], *scenario)) return 1;
    did = true;
  }

  if (given({"scenario-in", "scenario-out", "picture-endpoint"})) {
    auto scenario = ReadJson(arg["scenario-in"]);
    if (!scenario) return 1;
    const auto messages = PlaceMessages(*scenario, now);
    if (!messages) return 1;
    json list = json::array();
    for (const DemoMessage& m : *messages) {
      json message = m.message;
      if (!m.picture.empty()) message["endpoint"] = arg["picture-endpoint"];
      list.push_back(std::move(message));
    }
    (*scenario)["messages"] = std::move(list);
    (*scenario)["app_bundle"] = start.appBundle;
    (*scenario)["api_code"] = apiCode;
    (*scenario)["status_app_id"] = oriel.statusAppId;
    if (!oriel.statusSalt.empty()) (*scenario)["status_salt"] = oriel.statusSalt;
    if (!WriteJson(arg["scenario-out"], *scenario)) return 1;
    did = true;
  }

  if (given({"rest", "status", "node", "cafile"})) {
    // The service addresses, in the "option" section where the client reads them.
    std::vector<tessel::ini::Document::Entry> services = {
        {"option", "resturl", arg["rest"]},
        {"option", "statusurl", arg["status"]},
        {"option", "nodeurl", arg["node"]},
        {"option", "cafile", arg["cafile"]},
    };
    for (const char* key : {"ossendpoint", "ossbucket", "pushhost", "logproject", "simurl"})
      if (given({key})) services.push_back({"option", key, arg[key]});
    if (given({"update"})) services.push_back({"option", "updateurl", arg["update"]});
    tessel::ini::WriteOptions ownerOnly;
    ownerOnly.ownerOnly = true;
    if (!tessel::ini::WriteValues(optionIni, services, ownerOnly, &error))
      return std::cerr << "tessel-demo-setup: " << error << "\n", 1;
    std::cout << "services written to " << optionIni.string() << "\n";
    did = true;
  }

  return did ? 0 : Usage("missing arguments");
}
