// tessel-demo-alarms: the alarm push of the local demo.
//
//   tessel-demo-alarms --cloud URL --devices ID[,ID...] [--every SECONDS] [--first SECONDS]
//
// Starts a push broker of its own (RabbitMQ with web MQTT on 127.0.0.1, the
// same set-up the alarm tests use), prints "pushhost 127.0.0.1:<port>" and
// then "ready" on a line of its own, and from then on, every SECONDS (20 by
// default; the first after --first, 5 by default), publishes an alarm for the
// next of the devices, in turn, to every account signed in to the fake cloud
// at URL (its node server, whose /_fake/state lists the issued tokens): on
// the account's topic, the lower-case MD5 of its token, as the cloud pushes
// it: {"orielid", "time", "warningMsg"}, after recording it in the fake
// cloud's message list (/_fake/messages), as the cloud keeps each alarm it
// pushes. Runs until SIGINT or SIGTERM, then stops the broker.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <semaphore.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mqttpublisher.h"
#include "rabbitbroker.h"
#include "updateprotocol.h"

namespace {

sem_t g_quit;
void OnSignal(int) { sem_post(&g_quit); }

// Waits up to seconds; false when asked to quit meanwhile.
bool Pause(double seconds) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const long long ns = until.tv_nsec + static_cast<long long>(seconds * 1e9);
  until.tv_sec += static_cast<time_t>(ns / 1000000000);
  until.tv_nsec = static_cast<long>(ns % 1000000000);
  for (;;) {
    if (sem_timedwait(&g_quit, &until) == 0) return false;
    if (errno == ETIMEDOUT) return true;
  }
}

// Computed here rather than with the client's own routine, as the cloud would.
std::string Md5LowerHex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
  for (unsigned int i = 0; i < size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// The access tokens the fake cloud has issued, newest last.
std::vector<std::string> Tokens(const std::string& cloud) {
  std::string body;
  tessel::update::HttpConfig http;
  http.connectTimeoutMs = 2000;
  const auto r = tessel::update::HttpGetText(cloud + "/_fake/state", body, {}, http);
  std::vector<std::string> tokens;
  if (!r.transferred || r.status != 200) return tokens;
  const auto state = nlohmann::json::parse(body, nullptr, false);
  if (!state.is_object() || !state.contains("tokens") || !state["tokens"].is_array()) return tokens;
  for (const auto& t : state["tokens"])
    if (t.is_string()) tokens.push_back(t.get<std::string>());
  return tokens;
}

// Records the alarm in the fake cloud's message list, as the cloud keeps each
// alarm it pushes, so that the alarm list of the device shows it too.
bool Record(const std::string& cloud, const nlohmann::json& message) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = cloud + "/_fake/messages";
  const std::string body = message.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  const bool sent = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return sent;
}

int Usage() {
  std::cerr << "usage: tessel-demo-alarms --cloud URL --devices ID[,ID...] [--every SECONDS] [--first SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cloud;
  std::vector<std::string> devices;
  double every = 20, first = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    try {
      if (name == "--cloud") {
        cloud = value;
      } else if (name == "--devices") {
        std::stringstream ss(value);
        for (std::string id; std::getline(ss, id, ',');)
          if (!id.empty()) devices.push_back(id);
      } else if (name == "--every") {
        every = std::stod(value);
      } else if (name == "--first") {
        first = std::stod(value);
      } else {
        return Usage();
      }
    } catch (const std::exception&) {
      return Usage();
    }
  }
  if (argc % 2 != 1 || cloud.empty() || devices.empty() || every <= 0 || first < 0) return Usage();

  sem_init(&g_quit, 0, 0);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  RabbitBroker broker;
  if (!broker.Start()) {
    std::cerr << "tessel-demo-alarms: " << broker.Error() << "\n" << broker.LogTail() << "\n";
    return 1;
  }
  std::printf("pushhost 127.0.0.1:%d\nready\n", broker.WebMqttPort());
  std::fflush(stdout);

  MqttPublisher publisher;
  bool connected = false;
  // The pushed text and the type of the message the cloud keeps for it.
  struct Warning {
    const char* text;
    const char* type;
  };
  static const Warning kWarnings[] = {{"有人活动", "hd"}, {"画面变化", "md"}};
  size_t next = 0;
  for (double wait = first; Pause(wait);) {
    const std::vector<std::string> tokens = Tokens(cloud);
    if (tokens.empty()) {  // nobody signed in yet
      wait = 1;
      continue;
    }
    wait = every;
    if (!connected) connected = publisher.Connect(broker.WebMqttUrl());
    if (!connected) {
      std::fprintf(stderr, "tessel-demo-alarms: cannot connect to the broker\n");
      continue;
    }
    const std::string& id = devices[next % devices.size()];
    const Warning& warning = kWarnings[next % 2];
    const long long now = static_cast<long long>(std::time(nullptr));
    const nlohmann::json alarm = {{"orielid", id}, {"time", now}, {"warningMsg", warning.text}};
    ++next;
    if (!Record(cloud, {{"orielid", id}, {"time", now}, {"type", warning.type}}))
      std::fprintf(stderr, "tessel-demo-alarms: the cloud did not record the alarm for %s\n", id.c_str());
    int sent = 0;
    for (const std::string& token : tokens)
      if (publisher.Publish(Md5LowerHex(token), alarm.dump())) ++sent;
    if (sent < static_cast<int>(tokens.size())) {
      publisher.Disconnect();
      connected = false;
    }
    std::printf("alarm %s to %d of %zu account(s)\n", alarm.dump().c_str(), sent, tokens.size());
    std::fflush(stdout);
  }
  publisher.Disconnect();
  broker.Stop();
  return 0;
}
