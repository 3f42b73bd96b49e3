// Test helper: a UDP receiver on 127.0.0.1 with a system-picked port, for
// pointing the log's datagrams at instead of the broadcast address.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class UdpReceiver {
 public:
  UdpReceiver() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    timeval guard{10, 0};  // only keeps a broken test from hanging
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~UdpReceiver() { ::close(m_fd); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  unsigned short Port() const { return m_port; }
  std::string Target() const { return "127.0.0.1:" + std::to_string(m_port); }

  // One datagram, or "<nothing received>".
  std::string Receive() {
    std::string buf(70000, '\0');
    ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
    if (n < 0) return "<nothing received>";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // The little-endian int32 at `at` of a datagram.
  static int32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(v);
  }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};
