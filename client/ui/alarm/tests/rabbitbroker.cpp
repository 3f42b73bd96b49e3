/*
 * Runs a private RabbitMQ broker, with MQTT over WebSocket, and its own epmd as child processes on
 * loopback. Start retries StartOnce, which makes a temporary folder, picks ports, writes the
 * configuration, starts epmd, then starts the broker and probes it with a real MQTT connect. The
 * folder, ports, environment and child pids stay in the object for the later calls: StopBroker and
 * StartAgain cycle the broker alone, Ctl addresses the same node, and Stop ends both children
 * before it removes the folder. Failing steps leave their reason in error_.
 */
#include "rabbitbroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "mqttpublisher.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// These go to execve, which does not search PATH, so they must be full paths. A missing program
// shows up as a child that exits with 127, not as a failed Spawn.
constexpr char kRabbitServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr char kRabbitCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr char kEpmd[] = "/usr/bin/epmd";

// Tells whether something accepts TCP connections on this loopback port. It proves only that the
// port is open, so WaitReady follows it with an MQTT connect.
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Reaps the child when it has ended, after which the system may reuse the pid. Callers therefore
// set their copy to -1 once this returns true.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Sends SIGTERM, waits up to graceSeconds for the child, then kills it.
void EndChild(pid_t& pid, int graceSeconds) {
  // The guard matters because kill treats 0 and negative values as process groups or, for -1, as
  // every process it may signal. Resetting pid to -1 at the end makes a repeated call harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited(pid)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Starts argv with env, output to logFile, input from /dev/null; the child
// gets SIGTERM when this process ends. Everything the child needs is prepared
// before fork, which then only calls async-signal-safe functions.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logFile) {
  // Both arrays only borrow the strings' buffers, so args and env must stay unchanged until the
  // fork. execve needs the closing null pointer in each.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Opened for appending, so output from a restarted broker or a further rabbitmqctl run follows
  // the earlier text. The close-on-exec flag does not carry over to the dup2 copies, which leaves
  // the child just its standard streams.
  const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come. A changed
    // parent pid reveals that case, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  return pid;
}

// Counts starts in this process, so that each one gets its own node name.
std::atomic<int> instance{0};

// A test program that was killed leaves its broker folder behind (its broker
// and port mapper end with it). Folders of programs no longer running go.
void RemoveFoldersOfEndedRuns() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    const std::string prefix = "tessel-rabbit-";
    if (name.rfind(prefix, 0) != 0) continue;
    // For "tessel-rabbit-1234-Ab12Cd" the prefix is 14 characters long, the next dash is at 18,
    // and the digits between them are "1234", the owner's process id.
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    // Nine digits at most keep the value below 2^31, so it fits a pid_t and stol cannot throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only tests for existence. ESRCH alone proves the process is gone; a failure such as
    // EPERM means it exists under another user, and its folder stays.
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the number is not reserved. Returns 0 on failure.
int PickLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

RabbitBroker::~RabbitBroker() { Stop(); }

std::string RabbitBroker::WebMqttUrl() const { return "ws://127.0.0.1:" + std::to_string(webMqttPort_) + "/mqtt"; }

// Needs dir_ and the ports to be set already, as the paths and listener lines are built from them.
bool RabbitBroker::WriteFiles() {
  std::ofstream conf(dir_ + "/rabbitmq.conf");
  conf << "listeners.tcp.1 = 127.0.0.1:" << amqpPort_ << "\n"
       << "mqtt.listeners.tcp.1 = 127.0.0.1:" << mqttPort_ << "\n"
       << "web_mqtt.tcp.ip = 127.0.0.1\n"
       << "web_mqtt.tcp.port = " << webMqttPort_ << "\n"
       << "web_mqtt.ws_path = /mqtt\n"
       // The WebSocket's own idle limit (60 s by default) would close a
       // subscriber that only sends its keep-alive every 300 s.
       << "web_mqtt.ws_opts.idle_timeout = 900000\n"
       << "mqtt.allow_anonymous = true\n"
       << "log.console = false\n"
       << "log.file.level = info\n";
  std::ofstream plugins(dir_ + "/enabled_plugins");
  // This is an Erlang term, so the final period is required. The web plugin brings in the plain
  // MQTT plugin it depends on, which is why that one's listener is configured too.
  plugins << "[rabbitmq_web_mqtt].\n";
  // An empty environment file, so that the system's one is not read.
  std::ofstream envConf(dir_ + "/rabbitmq-env.conf");
  return conf.good() && plugins.good() && envConf.good();
}

bool RabbitBroker::Start(int readyLimitSeconds) {
  for (int attempt = 1;; ++attempt) {
    if (StartOnce(readyLimitSeconds)) return true;
    // The ports are picked free, but another program may bind one of them
    // before the broker or epmd does: the start fails early, and new ports
    // are picked.
    const bool early = error_ == "the broker ended while starting" || error_ == "epmd did not listen";
    // Other errors, such as a readiness timeout, are not retried, and the third attempt is the
    // last. The comparison uses the exact texts set in StartOnce and WaitReady, so they must be
    // changed together.
    if (!early || attempt == 3) return false;
  }
}

bool RabbitBroker::StartOnce(int readyLimitSeconds) {
  // Ends a previous run first, while dir_ and the pids still refer to it; the lines below
  // overwrite them.
  Stop();
  error_.clear();
  const int n = ++instance;
  RemoveFoldersOfEndedRuns();
  // mkdtemp replaces the X characters in place, so the string then holds the real path. The
  // process id in the name is what RemoveFoldersOfEndedRuns reads later.
  std::string pattern = "/tmp/tessel-rabbit-" + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = pattern;
  node_ = "tessel-test-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "@localhost";
  epmdPort_ = PickLoopbackPort();
  amqpPort_ = PickLoopbackPort();
  mqttPort_ = PickLoopbackPort();
  webMqttPort_ = PickLoopbackPort();
  distPort_ = PickLoopbackPort();
  const std::vector<int> ports{epmdPort_, amqpPort_, mqttPort_, webMqttPort_, distPort_};
  // Each pick releases its port before the next one, so the kernel may hand out the same number
  // twice. Comparing each port with those before it catches that.
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (ports[i] == 0 || ports[i] == ports[j]) {
        error_ = "could not pick distinct free ports";
        return false;
      }
  if (!WriteFiles()) {
    error_ = "could not write the broker's files in " + dir_;
    return false;
  }

  // The inherited environment without anything that would point Erlang or
  // RabbitMQ elsewhere.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("RABBITMQ_", 0) == 0 || v.rfind("ERL_", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
        v.rfind("NOTIFY_SOCKET=", 0) == 0)
      continue;
    env.push_back(v);
  }
  const std::string epmd = "ERL_EPMD_PORT=" + std::to_string(epmdPort_);
  env.push_back(epmd);
  env.push_back("ERL_EPMD_ADDRESS=127.0.0.1");
  // Erlang keeps its authentication cookie in HOME. With the folder as HOME, the broker and
  // rabbitmqctl share a cookie of their own and leave the user's alone.
  env.push_back("HOME=" + dir_);

  epmdPid_ = Spawn({kEpmd, "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}, env, dir_ + "/epmd.log");
  if (epmdPid_ < 0) {
    error_ = "epmd did not start";
    return false;
  }
  const auto epmdDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The broker registers its node name with epmd while booting and is told below not to start one
  // itself, so epmd must be accepting connections first.
  while (!CanConnect(epmdPort_)) {
    if (Exited(epmdPid_) || std::chrono::steady_clock::now() > epmdDeadline) {
      epmdPid_ = -1;
      error_ = "epmd did not listen";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  env.push_back("RABBITMQ_NODENAME=" + node_);
  env.push_back("RABBITMQ_NODE_IP_ADDRESS=127.0.0.1");
  env.push_back("RABBITMQ_NODE_PORT=" + std::to_string(amqpPort_));
  env.push_back("RABBITMQ_DIST_PORT=" + std::to_string(distPort_));
  env.push_back("RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia");
  env.push_back("RABBITMQ_LOG_BASE=" + dir_ + "/log");
  env.push_back("RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf");
  env.push_back("RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins");
  env.push_back("RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf");
  env.push_back("RABBITMQ_PID_FILE=" + dir_ + "/broker.pid");
  // The start script replaces itself with the Erlang VM, so the child we
  // know is the broker itself and SIGTERM stops it cleanly.
  env.push_back("RUNNING_UNDER_SYSTEMD=true");
  env.push_back("RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}");

  // Kept for StartAgain and Ctl, which need the same node, folders and epmd port as this start.
  env_ = std::move(env);
  return SpawnBroker() && WaitReady(readyLimitSeconds);
}

bool RabbitBroker::SpawnBroker() {
  brokerPid_ = Spawn({kRabbitServer}, env_, dir_ + "/broker.out");
  if (brokerPid_ < 0) {
    error_ = "the broker did not start";
    return false;
  }
  return true;
}

// An open port may come before a working MQTT service, so success needs a completed connect. The
// limit is checked between rounds, so a probe under way can exceed it by about its own 2 seconds.
// On a timeout the broker keeps running until it is stopped.
bool RabbitBroker::WaitReady(int readyLimitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(readyLimitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited(brokerPid_)) {
      brokerPid_ = -1;
      error_ = "the broker ended while starting";
      return false;
    }
    if (CanConnect(webMqttPort_)) {
      MqttPublisher probe;
      if (probe.Connect(WebMqttUrl(), 2000)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error_ = "the broker was not ready in time";
  return false;
}

// Joins the output files and then the broker's log folder, and keeps the end: of 5000 bytes with a
// limit of 2000, the last 2000 remain. Files that do not exist add nothing. Call it before Stop,
// which removes the folder and clears dir_.
std::string RabbitBroker::LogTail(size_t maxBytes) const {
  std::string all;
  for (const char* name : {"/broker.out", "/epmd.log", "/ctl.out"}) {
    std::ifstream f(dir_ + name);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ + "/log", ec)) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

// Leaves epmd, the folder and the ports in place, so StartAgain can bring back the same node with
// its stored data.
void RabbitBroker::StopBroker() { EndChild(brokerPid_, 30); }

bool RabbitBroker::StartAgain() {
  error_.clear();
  // Both are empty after Stop; env_ alone is empty when a start failed before its environment was
  // complete.
  if (dir_.empty() || env_.empty()) {
    error_ = "the broker was never started";
    return false;
  }
  StopBroker();
  // Returns once the process is spawned, without waiting until clients can connect.
  return SpawnBroker();
}

bool RabbitBroker::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kRabbitCtl, "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, env_, dir_ + "/ctl.out");
  if (pid < 0) {
    error_ = "rabbitmqctl did not start";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // Polls waitpid directly rather than through Exited, because the exit status is needed
  // afterwards.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      EndChild(pid, 1);
      error_ = "rabbitmqctl did not finish";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An end by signal counts as failure too, since WEXITSTATUS has meaning only after a normal
  // exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "rabbitmqctl failed";
    return false;
  }
  return true;
}

void RabbitBroker::Stop() {
  // The broker goes first, while its epmd still runs, and the folder goes last because both
  // children write their output there.
  EndChild(brokerPid_, 30);
  EndChild(epmdPid_, 5);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  env_.clear();
}
