// nexa-devsim: serves simulated cameras and recorders to the NexaClient SDK.
//
//   nexa-devsim --config FILE [--bind ADDRESS] [--relay-port N]
//               [--control-port N] [--quiet]
//
// Prints the ports it listens on, then "ready", and runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <semaphore.h>

#include "simulator.hpp"

namespace {
// Reads the options, loads the configuration, starts the simulator and sleeps on a semaphore until
// SIGINT or SIGTERM. Ports given as options replace those from the file. The exit code is 2 for
// bad usage, 1 when loading or starting fails and 0 after a stop. The handler only posts g_quit,
// which is allowed in a signal handler, so the semaphore is initialised before the handlers are
// installed.
sem_t g_quit;
void onSignal(int) { sem_post(&g_quit); }

int usage() {
  std::fprintf(stderr,
               "usage: nexa-devsim --config FILE [--bind ADDRESS] [--relay-port N] [--control-port N] [--quiet]\n");
  return 2;
}

// Accepts -1 to 65535; empty text or trailing characters, as in "80x", fail and leave out
// unchanged.
bool portArg(const char* v, int& out) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (!*v || *end || n < -1 || n > 65535) return false;
  out = static_cast<int>(n);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::string configPath, bind = "127.0.0.1";
  // -2 means "not given": portArg rejects it, so no option can produce it.
  int relayPort = -2, controlPort = -2;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--config" && hasValue)
      configPath = argv[++i];
    else if (a == "--bind" && hasValue)
      bind = argv[++i];
    else if (a == "--relay-port" && hasValue) {
      if (!portArg(argv[++i], relayPort)) return usage();
    } else if (a == "--control-port" && hasValue) {
      if (!portArg(argv[++i], controlPort)) return usage();
    } else if (a == "--quiet")
      quiet = true;
    else
      return usage();
  }
  if (configPath.empty()) return usage();
  devsim::SimConfig cfg;
  std::string error;
  if (!devsim::loadConfigFile(configPath, static_cast<int64_t>(std::time(nullptr)), cfg, error)) {
    std::fprintf(stderr, "nexa-devsim: %s\n", error.c_str());
    return 1;
  }
  if (relayPort != -2) cfg.relayPort = relayPort;
  if (controlPort != -2) cfg.controlPort = controlPort;
  sem_init(&g_quit, 0, 0);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  devsim::Simulator sim(cfg);
  sim.setVerbose(!quiet);
  if (!sim.start(error, bind)) {
    std::fprintf(stderr, "nexa-devsim: %s\n", error.c_str());
    return 1;
  }
  if (sim.relayPort() >= 0) std::printf("relay port %d\n", sim.relayPort());
  if (sim.controlPort() >= 0) std::printf("control port %d\n", sim.controlPort());
  for (const auto& d : cfg.devices) {
    int port = sim.devicePort(d.id);
    std::printf("device %s: %s, %d channel(s), %s%s%s\n", d.id.c_str(), d.recorder ? "recorder" : "camera", d.channels,
                d.relay ? "via relay" : "", d.relay && port >= 0 ? ", " : "",
                port >= 0 ? ("port " + std::to_string(port)).c_str() : "");
  }
  std::printf("ready\n");
  // Stdout is fully buffered when piped, so a program waiting for "ready" would not see it without
  // this.
  std::fflush(stdout);
  // sem_wait also fails when a signal interrupts it, hence the retry; a post made earlier is still
  // counted.
  while (sem_wait(&g_quit) != 0) {}
  sim.stop();
  return 0;
}
