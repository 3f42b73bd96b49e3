// A standard WebSocket client (Python's websockets package) against a ferry
// server: version 2 names its key in the query and sends one frame per
// message; version 1 greets, waits for the accept token and sends each
// message as a length frame and a payload frame. Its frames are masked, as
// every standard client's are.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "e2e_util.hpp"

using namespace ferry_e2e;

namespace
{

const char *kScript = R"PY(
import asyncio, struct, sys
import websockets

CONNECT = b"ARQ-CONNECT-v1.0"
ACCEPT = b"ARQ-ACCEPT-v1.0!"
MAGIC = 0xFEEFFACE

async def main(port, version, key):
    sizes = [0, 1, 16, 125, 126, 65535, 65536, 300000]
    msgs = [bytes((i * 7 + n) & 0xFF for i in range(n)) for n in sizes]
    if version == 2:
        uri = "ws://127.0.0.1:%d/?key=%d&version=2&timeout=60&TEST=true" % (port, key)
    else:
        uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, compression=None, max_size=None, ping_interval=None,
                                  close_timeout=0.2) as ws:
        if version == 1:
            await ws.send(CONNECT + struct.pack("<I", key))
            answer = await ws.recv()
            assert answer == ACCEPT, answer
        for m in msgs:
            if version == 1:
                await ws.send(struct.pack("<II", MAGIC, len(m)))
            await ws.send(m)
        for m in msgs:
            if version == 1:
                hdr = await ws.recv()
                magic, length = struct.unpack("<II", hdr)
                assert magic == MAGIC and length == len(m), (magic, length)
            got = await ws.recv()
            assert got == m, (len(got), len(m))
        # A ping, answered; then a message sent in fragments (the last one
        # empty), which comes back whole.
        await asyncio.wait_for(await ws.ping(b"are you there"), 5)
        if version == 1:
            await ws.send(struct.pack("<II", MAGIC, 10))
        await ws.send([b"frag", b"men", b"ted"])
        if version == 1:
            await ws.recv()
        got = await ws.recv()
        assert got == b"fragmented", got
    print("OK %d" % (len(msgs) + 1))

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
)PY";

std::string run_client(uint16_t port, int version, uint32_t key)
{
    const char *py = std::getenv("TESSEL_PYTHON");
    std::string python = py && *py ? py : "/usr/bin/python3";
    char path[] = "/tmp/ferry_ws_client_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "no script";
    std::string script = kScript;
    (void)!write(fd, script.data(), script.size());
    close(fd);
    std::string cmd = python + " " + path + " " + std::to_string(port) + " " + std::to_string(version) + " " +
                      std::to_string(key) + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    unlink(path);
    return out;
}

TEST(StandardClient, SpeaksBothVersionsToBothServerModes)
{
    for (uint8_t flags : {1, 3}) {
        for (int version : {1, 2}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " version " + std::to_string(version));
            Endpoint server(flags);
            server.echo = true;
            const uint32_t key = 700 + static_cast<uint32_t>(version);
            std::string out = run_client(server.tcp_port, version, key);
            EXPECT_NE(out.find("OK 9"), std::string::npos) << out;
            ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));
            // The client's ping and closing frame are answered, never
            // delivered: the nine messages are all the application sees.
            EXPECT_TRUE(server.wait_event(ArqConnClose, key));
            auto got = server.take_messages();
            ASSERT_EQ(got.size(), 9u);
            EXPECT_EQ(got[0].data.size(), 0u);
            EXPECT_EQ(got[7].data.size(), 300000u);
            EXPECT_EQ(got[7].info.key, key);
            EXPECT_EQ(got[8].data, "fragmented");
        }
    }
}

// A client frame as a standard client sends it: masked, final unless said.
std::string client_frame(const std::string &payload, int opcode, bool fin = true)
{
    static const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    f += static_cast<char>(0x80 | payload.size()); // up to 125 bytes here
    f.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Opcode and payload of one frame the server wrote (unmasked, short).
std::pair<int, std::string> server_frame(int fd)
{
    unsigned char head[2];
    if (recv(fd, head, 2, MSG_WAITALL) != 2)
        return {-1, ""};
    std::string body(head[1] & 0x7F, '\0');
    if (!body.empty() && recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
        return {-1, ""};
    return {head[0] & 0x0F, body};
}

// What a browser-grade client or a proxy does on a connection: header names
// in lower case, pings, a message split into fragments, an unasked pong and a
// closing handshake. The application sees only the two messages; the pings
// are answered with pongs and the close with a close.
TEST(StandardClient, ControlFramesAndLowerCaseHeaders)
{
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Endpoint server(flags);
        const uint32_t key = 710;
        int fd = tcp_connect(server.tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /?key=710&version=2&timeout=60&TEST=true HTTP/1.1\r\n"
                                 "host: 127.0.0.1\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                                 "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n"));
        std::string answer = read_header(fd);
        ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
        ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));

        ASSERT_TRUE(send_all(fd, client_frame("ping-1", 0x9) + client_frame("frag", 0x2, false) +
                                     client_frame("ping-2", 0x9) + client_frame("mented", 0x0) +
                                     client_frame("unasked", 0xA) + client_frame("whole", 0x2)));
        EXPECT_EQ(server_frame(fd), std::make_pair(0xA, std::string("ping-1")));
        EXPECT_EQ(server_frame(fd), std::make_pair(0xA, std::string("ping-2")));
        ASSERT_TRUE(server.wait_messages(2));

        ASSERT_TRUE(send_all(fd, client_frame(std::string("\x03\xe8", 2) + "done", 0x8)));
        EXPECT_EQ(server_frame(fd), std::make_pair(0x8, std::string("\x03\xe8", 2)));
        EXPECT_TRUE(server.wait_event(ArqConnClose, key));
        close(fd);
        auto got = server.take_messages();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].data, "fragmented");
        EXPECT_EQ(got[1].data, "whole");
    }
}

} // namespace
