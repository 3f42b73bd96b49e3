// zr_net_sink: a spdlog sink that sends each formatted line as two UDP
// datagrams: an 8-byte header (int32 level, int32 text length, both
// little-endian) and then the line itself, end of line included.
#pragma once

#include <netinet/in.h>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

// Environment variable that redirects the datagrams to "address:port"
// (IPv4) instead of the broadcast address; read when the sink is made.
inline constexpr const char* kLogTargetEnv = "ZR_LOG_UDP_TARGET";
inline constexpr unsigned short kLogBroadcastPort = 9128;

class zr_net_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  zr_net_sink();
  // The socket stays open for the life of the process, as the sink may be
  // referenced by loggers until the very end.

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int m_socket = -1;
  sockaddr_in m_target{};
};

// Parses "a.b.c.d:port" into an IPv4 socket address; false when malformed.
bool ParseLogTarget(const char* text, sockaddr_in& out);
