// Loopback sockets and bare connection records for the transport tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "arq_transport.h"
#include "arq_types.h"

namespace ferry_test {

inline arq_addr ipv4(uint32_t host_order)
{
    arq_addr a;
    std::memset(&a, 0, sizeof(a));
    a.family = ARQ_AF_INET;
    arq_addr_set_ipv4(&a, host_order);
    return a;
}

inline arq_addr loopback() { return ipv4(INADDR_LOOPBACK); }

inline uint16_t port_of(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A socket of the given type bound to 127.0.0.1 with a system-picked port.
inline int loopback_socket(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    return fd;
}

// A listening TCP socket on 127.0.0.1 with a system-picked port.
inline int tcp_listener()
{
    int fd = loopback_socket(SOCK_STREAM);
    listen(fd, 8);
    return fd;
}

// A connected loopback TCP pair: {client, server}.
inline std::pair<int, int> tcp_pair()
{
    int lfd = tcp_listener();
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_of(lfd));
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {c, s};
}

// A UDP socket bound to 127.0.0.1 with a system-picked port.
inline int udp_socket() { return loopback_socket(SOCK_DGRAM); }

// Writes all bytes with plain blocking sends.
inline void write_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

inline void write_all(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

// Reads exactly len bytes (blocking); returns what arrived.
inline std::string read_exact(int fd, size_t len)
{
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, &out[got], len - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// An instance and connection record filled just enough for a transport.
struct Conn {
    arq_handle handle{};
    arq_conn conn{};
    Conn(uint32_t key, uint32_t istcp)
    {
        handle.listen_sockfd = -1;
        handle._udp_sockfd = -1;
        conn.key = key;
        conn.istcp = istcp;
        conn.sockfd = -1;
        conn.handle = &handle;
        conn.ops = arq_transport_for(istcp);
        conn.peer_addr = loopback();
    }
};

}  // namespace ferry_test
