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

namespace {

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
    print("OK %d" % len(msgs))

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
            EXPECT_NE(out.find("OK 8"), std::string::npos) << out;
            ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));
            auto got = server.take_messages();
            // The client's closing frame, if read before the stream ends,
            // comes last; the eight messages come first and whole.
            ASSERT_GE(got.size(), 8u);
            EXPECT_EQ(got[0].data.size(), 0u);
            EXPECT_EQ(got[7].data.size(), 300000u);
            EXPECT_EQ(got[7].info.key, key);
            EXPECT_TRUE(server.wait_event(ArqConnClose, key));
        }
    }
}

} // namespace
