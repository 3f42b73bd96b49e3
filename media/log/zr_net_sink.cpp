/*
 * Sends each log line over UDP as a header datagram followed by a text datagram. The constructor
 * settles the destination and prepares the socket, and sink_it_ then uses both for each message.
 * Socket and send failures are printed to standard output rather than thrown, so logging goes on
 * without the network.
 */
#include "zr_net_sink.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

bool ParseLogTarget(const char* text, sockaddr_in& out) {
  if (text == nullptr) return false;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text || colon[1] == '\0') return false;
  std::string host(text, colon);
  char* end = nullptr;
  // strtoul reports overflow only through errno, so an older error must be cleared first.
  errno = 0;
  unsigned long port = std::strtoul(colon + 1, &end, 10);
  // The range is checked before narrowing: 65536 would become 0 in 16 bits.
  if (errno != 0 || *end != '\0' || port == 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  // Assigned only after every check, so a rejected text leaves the caller's address as it was.
  out = addr;
  return true;
}

zr_net_sink::zr_net_sink() {
  m_target.sin_family = AF_INET;
  m_target.sin_port = htons(kLogBroadcastPort);
  m_target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const char* override_target = std::getenv(kLogTargetEnv);
  // Broadcast is already set, so an unset, empty or malformed override keeps it.
  if (override_target != nullptr && *override_target != '\0' && !ParseLogTarget(override_target, m_target))
    std::printf("ignoring malformed %s=%s\n", kLogTargetEnv, override_target);

  bool ok = true;
  m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m_socket < 0) ok = false;
  int buffer_size = 65536;
  int yes = 1;
  if (ok && ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size) != 0) ok = false;
  if (ok && ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size) != 0) ok = false;
  // Without this option the system refuses sends to the broadcast address.
  if (ok && ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) ok = false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (ok && ::bind(m_socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) ok = false;
  if (!ok) std::printf("error init socket!\n");
}

// Shifting fixes the byte order whatever the host's: 300 becomes 2C 01 00 00.
static void PutLe32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// base_sink calls this with its mutex held, so threads sharing the sink can't split a header from
// its line.
void zr_net_sink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  unsigned char header[8];
  PutLe32(header, static_cast<uint32_t>(static_cast<int32_t>(msg.level)));
  PutLe32(header + 4, static_cast<uint32_t>(line.size()));
  const auto* to = reinterpret_cast<const sockaddr*>(&m_target);
  // If the header fails, the line is not sent.
  if (::sendto(m_socket, header, sizeof header, 0, to, sizeof m_target) < 0 ||
      ::sendto(m_socket, line.data(), line.size(), 0, to, sizeof m_target) < 0)
    std::printf("error send data %d\n", errno);
}
