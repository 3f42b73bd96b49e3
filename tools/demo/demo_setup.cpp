// tessel-demo-setup: prepares a local demo of the client.
//
// Writes option.ini beside the client (this program sits in the same folder)
// so that it signs in automatically to a local fake cloud, and writes the fake
// cloud's scenario with the application values this build of the client
// sends, so the two always agree.
//
//   tessel-demo-setup --user NAME --password TEXT
//                     --scenario-in FILE --scenario-out FILE
//   tessel-demo-setup --rest URL --status URL --node URL --cafile PEM
//
// The first form remembers the user and writes the scenario; the second,
// once the fake cloud has picked its ports, points the client at it.
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "inifile.h"
#include "optionsettings.h"
#include "unitorielapi.h"

namespace {

int Usage(const char* why) {
  std::cerr << "tessel-demo-setup: " << why << "\n"
            << "usage: tessel-demo-setup --user NAME --password TEXT --scenario-in FILE --scenario-out FILE\n"
               "       tessel-demo-setup --rest URL --status URL --node URL --cafile PEM\n";
  return 2;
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

  tessel::OptionSettings settings(tessel::SettingsConfig::Defaults());
  const auto optionIni = settings.File();
  std::string error;

  if (given({"rest", "status", "node", "cafile"})) {
    // The service addresses, in the "option" section where the client reads them.
    const std::vector<tessel::ini::Document::Entry> services = {
        {"option", "resturl", arg["rest"]},
        {"option", "statusurl", arg["status"]},
        {"option", "nodeurl", arg["node"]},
        {"option", "cafile", arg["cafile"]},
    };
    tessel::ini::WriteOptions ownerOnly;
    ownerOnly.ownerOnly = true;
    if (!tessel::ini::WriteValues(optionIni, services, ownerOnly, &error))
      return std::cerr << "tessel-demo-setup: " << error << "\n", 1;
    std::cout << "services written to " << optionIni.string() << "\n";
    return 0;
  }
  if (!given({"user", "password", "scenario-in", "scenario-out"})) return Usage("missing arguments");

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

  // The values the client will send, read back the way it reads them.
  const tessel::StartSettings start = settings.ReadAtStart();
  const tessel::ini::Document doc = tessel::ini::ReadFile(optionIni);
  const tessel::OrielConfig oriel = tessel::OrielConfig::FromLookup(
      [&doc](const std::string& key) { return doc.Get("option", key); });

  std::ifstream in(arg["scenario-in"]);
  nlohmann::json scenario = nlohmann::json::parse(in, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object())
    return std::cerr << "tessel-demo-setup: " << arg["scenario-in"] << " is not a JSON object\n", 1;
  scenario["app_bundle"] = start.appBundle;
  scenario["api_code"] = start.apiCode;
  scenario["status_app_id"] = oriel.statusAppId;
  if (!oriel.statusSalt.empty()) scenario["status_salt"] = oriel.statusSalt;
  std::ofstream out(arg["scenario-out"]);
  out << scenario.dump(2) << "\n";
  if (!out) return std::cerr << "tessel-demo-setup: cannot write " << arg["scenario-out"] << "\n", 1;

  std::cout << "demo user written to " << optionIni.string() << "\n";
  return 0;
}
