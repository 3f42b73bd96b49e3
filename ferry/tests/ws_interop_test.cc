// The server side of the upgrade and the frame reader/writer against an
// independent WebSocket client (Debian's python3-websockets): the client
// checks the accept value, sends masked frames of the three length forms and
// expects them back unmasked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "arq_sock.h"
#include "newferry/websocket/websocket.h"
#include "test_util.hpp"

namespace
{

// Runs a Python client as a child process against a listener of this process and compares what
// both sides saw. The test opens the listener, starts serve() on a second thread and then the
// client, which sends messages of eight sizes and checks each echo byte by byte. serve() answers
// the upgrade by hand, then gives the socket to the transport for the frames and notes their sizes
// and mask bits in a Served record. The test reads that record only after the client has ended and
// the thread was joined.
const char *kClient = R"PY(
import asyncio, sys
import websockets

async def main(port):
    uri = "ws://127.0.0.1:%d/index.html?key=5&version=2" % port
    async with websockets.connect(uri, compression=None, close_timeout=5, max_size=1 << 20) as ws:
        for n in (0, 5, 125, 126, 300, 65535, 65536, 70000):
            data = bytes((i * 13 + n) & 0xFF for i in range(n))
            await ws.send(data)
            back = await ws.recv()
            if back != data:
                print("MISMATCH", n, len(back))
                sys.exit(1)
    print("ECHO-OK")

asyncio.run(main(int(sys.argv[1])))
)PY";

std::string python()
{
    // An empty variable counts as unset, so the default interpreter is used in both cases.
    const char *p = std::getenv("TESSEL_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

bool have_websockets()
{
    std::string cmd = python() + " -c 'import websockets' 2>/dev/null";
    // The exit status is 0 only if the import worked; a missing interpreter and a missing module
    // look the same and both lead to a skip.
    return std::system(cmd.c_str()) == 0;
}

// sizes and masked grow together, one entry per data frame. If serve() gives up early, the flags
// stay false and the test's checks fail.
struct Served {
    std::string request;
    std::vector<size_t> sizes;
    std::vector<bool> masked;
    bool answered = false;
    bool closed_by_client = false;
};

// Serves one client: upgrade, then echoes every binary frame until a close
// frame arrives.
Served serve(int lfd)
{
    Served out;
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
        return out;
    char req[5120];
    size_t got = 0;
    // Reads no further than the blank line, so a frame sent right behind the request stays in the
    // socket for the transport.
    if (arq_recv_header_n(s, req, sizeof(req), &got) != 0) {
        close(s);
        return out;
    }
    out.request.assign(req, got);
    ws_handshake hs{};
    ws_handshake_reset(&hs);
    if (ws_handshake_parse(req, got, &hs) == WS_OPENING_FRAME) {
        char answer[5120];
        size_t len = sizeof(answer);
        if (ws_handshake_answer(&hs, answer, &len) == 0 && _ws_safesend(s, answer, len) == 0)
            out.answered = true;
    }
    ws_handshake_reset(&hs);

    // From here the record owns s, and the transport's close() at the end closes it.
    ferry_test::Conn c(5, 1);
    c.conn.sockfd = s;
    c.conn.wsframe = 1;
    std::vector<char> buf(1 << 20);
    // Without a sent answer no frame is read. The limit of 32 leaves room for the eight messages
    // and the close, yet ends the loop if a client never stops.
    for (int i = 0; out.answered && i < 32; ++i) {
        // Peek at the frame's first two bytes to learn the opcode and mask bit.
        unsigned char head[2];
        // The peeked bytes stay in the stream, because the transport has to read the same header
        // itself.
        if (recv(s, head, 2, MSG_PEEK | MSG_WAITALL) != 2)
            break;
        int cap = static_cast<int>(buf.size());
        // The client's close frame is answered by the transport itself, which
        // then reports the end of the stream.
        int32_t n = c.conn.ops->recv(&c.conn, buf.data(), 0, nullptr, &cap, 0);
        // Zero is a valid result, an empty message that must be echoed too; only negative values
        // end the loop.
        if (n < 0) {
            out.closed_by_client = n == ARQ_ERR_CLOSED;
            break;
        }
        out.sizes.push_back(static_cast<size_t>(n));
        // The top bit of the second byte is the mask flag, the rest the length: a masked 5-byte
        // frame has 0x85 there.
        out.masked.push_back((head[1] & 0x80) != 0);
        if (c.conn.ops->send(&c.conn, buf.data(), static_cast<uint32_t>(n), 0) != n)
            break;
    }
    c.conn.ops->close(&c.conn);
    return out;
}

TEST(WsInterop, StandardClientAgainstTheServerPath)
{
    if (!have_websockets())
        GTEST_SKIP() << "python3-websockets is not installed";
    ferry_test::Conn l(ARQ_KEY_LISTENER, 1);
    ASSERT_EQ(l.conn.ops->init(&l.conn), 0);
    ASSERT_EQ(l.conn.ops->listen(&l.conn), 0);
    // The port is known only after listen(). From then on the kernel queues connections, so the
    // client may start before serve() reaches accept4().
    uint16_t port = arq_bound_port(l.conn.sockfd);

    char script[] = "/tmp/ferry_ws_clientXXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kClient, strlen(kClient)), static_cast<ssize_t>(strlen(kClient)));
    close(fd);

    auto server = std::async(std::launch::async, [fd = l.conn.sockfd] { return serve(fd); });
    std::string cmd = python() + " " + script + " " + std::to_string(port) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char line[512];
    // Reads to the end before pclose(), since a client blocked on a full pipe would never exit.
    while (fgets(line, sizeof(line), p))
        output += line;
    int status = pclose(p);
    unlink(script);
    // The thread uses the listener's descriptor, so it must finish before the listener is closed.
    Served served = server.get();
    l.conn.ops->close(&l.conn);

    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ECHO-OK"), std::string::npos) << output;
    EXPECT_TRUE(served.answered) << served.request;
    EXPECT_TRUE(served.closed_by_client);
    EXPECT_EQ(served.sizes, (std::vector<size_t>{0, 5, 125, 126, 300, 65535, 65536, 70000}));
    for (bool m : served.masked)
        EXPECT_TRUE(m) << "client frames arrive masked";
    // Searching backwards from position 0 can match only at the start, so 0 means the request
    // begins with this line.
    EXPECT_EQ(served.request.rfind("GET /index.html?key=5&version=2 HTTP/1.1\r\n", 0), 0u) << served.request;
}

} // namespace
