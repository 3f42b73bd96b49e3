// Upgrade request parsing, the 101 answer, frame headers and the client's
// request text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newferry/websocket/websocket.h"
#include "test_util.hpp"

namespace
{

// Checks the WebSocket helpers on memory buffers alone, with no socket opened. One good upgrade
// request is the base text: parser cases cut it short or swap a piece of it and compare the frame
// type that comes back. The answer test passes a parsed record on to the answer builder, so it
// depends on parsing, while the digest and frame header tests stand alone with fixed inputs and
// outputs. The request test closes the circle by handing the client's own text to the server's
// parser. A handshake record is reset before its first parse.
const std::string kGood = "GET /index.html?key=7&version=2 HTTP/1.1\r\n"
                          "Connection: Upgrade\r\n"
                          "Host: 127-0-0-1.example\r\n"
                          "Origin: http://127.0.0.1\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Upgrade: websocket\r\n"
                          "\r\n";

// Works on its own copy and changes only the first match, so kGood stays whole for later rows. If
// from does not occur, the text comes back unchanged, so a pattern has to match kGood byte for
// byte, case included.
std::string replace(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

int parse(const std::string &text, ws_handshake *hs) { return ws_handshake_parse(text.c_str(), text.size(), hs); }

TEST(WsHandshake, ParserTable)
{
    // Incomplete and refused are different results. Dropping the last 2 bytes of kGood leaves one
    // line break where the blank line should be, so the parser asks for more input; the rows that
    // expect WS_ERROR_FRAME all end in their blank line and fail on content.
    struct Case {
        const char *name;
        std::string text;
        int result;
    } cases[] = {
        {"good", kGood, WS_OPENING_FRAME},
        {"missing blank line", kGood.substr(0, kGood.size() - 2), WS_INCOMPLETE_FRAME},
        {"nothing yet", "", WS_INCOMPLETE_FRAME},
        // Header names are compared without regard to case (RFC 7230, 3.2).
        {"lower-case host name", replace(kGood, "Host: ", "host: "), WS_OPENING_FRAME},
        {"lower-case key name", replace(kGood, "Sec-WebSocket-Key: ", "sec-websocket-key: "), WS_OPENING_FRAME},
        {"every name in lower case",
         "GET /?key=3&version=2 HTTP/1.1\r\nhost: a\r\nconnection: Upgrade\r\nsec-websocket-key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\nupgrade: websocket\r\n\r\n",
         WS_OPENING_FRAME},
        {"lower-case version 8 still refused", replace(kGood, "Sec-WebSocket-Version: 13", "sec-websocket-version: 8"),
         WS_ERROR_FRAME},
        {"no blank after the colon", replace(kGood, "Host: ", "Host:"), WS_OPENING_FRAME},
        {"name only as a prefix", replace(kGood, "Host: ", "Hostname: "), WS_ERROR_FRAME},
        {"no host", replace(kGood, "Host: 127-0-0-1.example\r\n", ""), WS_ERROR_FRAME},
        {"empty host counts as present", replace(kGood, "Host: 127-0-0-1.example", "Host: "), WS_OPENING_FRAME},
        {"keep-alive, Upgrade", replace(kGood, "Connection: Upgrade", "Connection: keep-alive, Upgrade"),
         WS_OPENING_FRAME},
        {"no upgrade in Connection", replace(kGood, "Connection: Upgrade", "Connection: keep-alive"), WS_ERROR_FRAME},
        {"Upgrade value in capitals", replace(kGood, "Upgrade: websocket", "Upgrade: WebSocket"), WS_OPENING_FRAME},
        {"Upgrade not websocket", replace(kGood, "Upgrade: websocket", "Upgrade: h2c"), WS_ERROR_FRAME},
        {"version 8", replace(kGood, "Version: 13", "Version: 8"), WS_ERROR_FRAME},
        {"no version header", replace(kGood, "Sec-WebSocket-Version: 13\r\n", ""), WS_OPENING_FRAME},
        {"subprotocol asked", replace(kGood, "\r\n\r\n", "\r\nSec-WebSocket-Protocol: chat\r\n\r\n"), WS_OPENING_FRAME},
        {"POST", replace(kGood, "GET ", "POST "), WS_ERROR_FRAME},
        {"no space after target", "GET /index.html\r\nHost: a\r\n\r\n", WS_ERROR_FRAME},
        {"extra spaces before target", replace(kGood, "GET /", "GET   /"), WS_OPENING_FRAME},
    };
    for (const Case &c : cases) {
        ws_handshake hs{};
        ws_handshake_reset(&hs);
        EXPECT_EQ(parse(c.text, &hs), c.result) << c.name;
        // The outcome is both returned and kept in the record, and the two must agree:
        // ws_handshake_answer() is given only the record, not the return value.
        EXPECT_EQ(hs.frameType, c.result) << c.name;
        ws_handshake_reset(&hs);
    }
}

TEST(WsHandshake, FieldsAndOversizeRequest)
{
    ws_handshake hs{};
    ws_handshake_reset(&hs);
    ASSERT_EQ(parse(kGood, &hs), WS_OPENING_FRAME);
    EXPECT_STREQ(hs.resource, "/index.html?key=7&version=2");
    EXPECT_STREQ(hs.host, "127-0-0-1.example");
    EXPECT_STREQ(hs.origin, "http://127.0.0.1");
    EXPECT_STREQ(hs.key, "dGhlIHNhbXBsZSBub25jZQ==");
    // A reset takes the record back to its empty state, with no old host pointer left behind,
    // which lets the same hs take the next request.
    ws_handshake_reset(&hs);
    EXPECT_EQ(hs.host, nullptr);
    EXPECT_EQ(hs.frameType, WS_EMPTY_FRAME);

    // A header block far larger than any buffer of the server: parsed within
    // the given length, long values kept whole.
    std::string big = replace(kGood, "\r\n\r\n", "\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n");
    big = replace(big, "Host: 127-0-0-1.example", "Host: " + std::string(6000, 'h'));
    ASSERT_EQ(parse(big, &hs), WS_OPENING_FRAME);
    EXPECT_EQ(std::string(hs.host).size(), 6000u);
    // The same text cut short of its blank line is incomplete.
    EXPECT_EQ(ws_handshake_parse(big.c_str(), big.size() - 4, &hs), WS_INCOMPLETE_FRAME);
    ws_handshake_reset(&hs);
}

TEST(WsHandshake, AnswerCarriesTheSampleAcceptValue)
{
    ws_handshake hs{};
    ws_handshake_reset(&hs);
    ASSERT_EQ(parse(kGood, &hs), WS_OPENING_FRAME);
    char out[5120];
    // len goes in as the room in out and comes back as the number of bytes written, so it has to
    // be set again before another call.
    size_t len = sizeof(out);
    ASSERT_EQ(ws_handshake_answer(&hs, out, &len), 0);
    EXPECT_EQ(len, 129u);
    EXPECT_EQ(std::string(out, len), "HTTP/1.1 101 Switching Protocols\r\n"
                                     "Upgrade: websocket\r\n"
                                     "Connection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                     "\r\n");
    // One byte less than the answer needs: the call must fail rather than cut the text short.
    size_t small = 128;
    EXPECT_EQ(ws_handshake_answer(&hs, out, &small), -1);
    ws_handshake_reset(&hs);
    // Full room again, so that the failure below can come only from the record that was just
    // reset.
    len = sizeof(out);
    EXPECT_EQ(ws_handshake_answer(&hs, out, &len), -1); // not an opening record
}

TEST(WsDigest, Sha1AndBase64Vectors)
{
    // The inputs run through the three possible remainders of a length divided by 3. For "f",
    // 0x66, the first six bits are 25, 'Z', the last two padded with zeros are 32, 'g', and two
    // '=' fill the group of four.
    struct Case {
        std::string in;
        const char *b64;
    } b64[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
    for (const Case &c : b64) {
        char out[16];
        // The return value is the encoded length without any terminator, so the text is compared
        // by that length.
        size_t need = ws_base64_encode(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), out, sizeof(out));
        EXPECT_EQ(need, std::string(c.b64).size());
        EXPECT_EQ(std::string(out, need), c.b64);
    }
    char tiny[3] = {'#', '#', '#'};
    // Three bytes encode to four characters. With room for only 3, the call still returns the 4 it
    // needs, so a result larger than the room given means failure.
    EXPECT_EQ(ws_base64_encode(reinterpret_cast<const uint8_t *>("foo"), 3, tiny, sizeof(tiny)), 4u);
    EXPECT_EQ(tiny[0], '#'); // too small: nothing written

    auto hex = [](const std::string &s) {
        uint8_t d[20];
        ws_sha1(s.data(), s.size(), d);
        // Two digits for each of 20 bytes plus a terminator. Each snprintf ends its pair with a
        // zero that the next pair overwrites; the last one lands on out[40].
        char out[41];
        for (int i = 0; i < 20; ++i)
            snprintf(out + 2 * i, 3, "%02x", d[i]);
        return std::string(out);
    };
    EXPECT_EQ(hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // 56 bytes plus the padding byte and the 8-byte length make 65, one more than a 64-byte block,
    // so the padding has to spill into a second block.
    EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // Exactly 15625 full blocks, so the padding fills a block of its own, and the length of
    // 8000000 bits needs more than two bytes.
    EXPECT_EQ(hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(WsFrame, HeaderBytes)
{
    // The lengths sit on both sides of each change of form: up to 125 in the second byte itself,
    // up to 65535 as 0x7E and two bytes, beyond that as 0x7F and eight bytes, high byte first. The
    // last row has eight different bytes, so any swap in their order shows.
    struct Case {
        uint64_t len;
        std::vector<uint8_t> head;
    } cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {0x0102030405060708ull, {0x82, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        uint8_t head[20];
        size_t len = sizeof(head);
        ASSERT_EQ(ws_frame_head_make(head, &len, c.len, WS_OPCODE_BINARY), 0);
        EXPECT_EQ(std::vector<uint8_t>(head, head + len), c.head) << c.len;
    }
    uint8_t head[10];
    // 70000 needs the 10-byte header, so room for 9 must be refused.
    size_t len = 9;
    EXPECT_EQ(ws_frame_head_make(head, &len, 70000, 2), -1);
    len = sizeof(head);
    // An opcode has four bits; 16 would spill into the flag bits above them. The room is restored
    // first so that only the opcode can be at fault.
    EXPECT_EQ(ws_frame_head_make(head, &len, 1, 16), -1);

    // Five bytes under a four-byte mask: the fifth is paired with mask[0] again, which shows that
    // the index wraps round.
    uint8_t data[] = {0x7F ^ 1, 0x7F ^ 2, 0x7F ^ 3, 0x7F ^ 4, 0x7F ^ 1};
    const uint8_t mask[4] = {1, 2, 3, 4};
    ws_unmask(data, sizeof(data), mask);
    for (uint8_t b : data)
        EXPECT_EQ(b, 0x7F);
}

TEST(WsRequest, PlainAndParameterisedForms)
{
    arq_addr v4 = ferry_test::ipv4(0xC0A80A05); // 192.168.10.5
    char out[WS_REQUEST_SIZE];
    // Without a query the request takes the plain form, and the key 42 travels in the clientid
    // header instead of the target.
    ASSERT_GT(ws_build_request(out, sizeof(out), &v4, 42, nullptr, 0), 0);
    EXPECT_EQ(std::string(out), "GET /index.html HTTP/1.1\r\n"
                                "Connection: Upgrade\r\n"
                                "Host: 192-168-10-5." WS_HOST_SUFFIX "\r\n"
                                "Origin: http://192.168.10.5\r\n"
                                "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"
                                "Sec-WebSocket-Key: " WS_CLIENT_KEY "\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Upgrade: websocket\r\n"
                                "clientid: 42\r\n"
                                "\r\n");
    // A query switches to the long target with the key in it. A timeout of 0 stands for the
    // default of 10 here, while the 60 given further down is used as it is.
    ASSERT_GT(ws_build_request(out, sizeof(out), &v4, 7, "TEST=true", 0), 0);
    EXPECT_EQ(std::string(out).substr(0, std::string(out).find("\r\n")),
              "GET /index.html?key=7&version=2&timeout=10&TEST=true HTTP/1.1");
    ASSERT_GT(ws_build_request(out, sizeof(out), &v4, 7, "a=b", 60), 0);
    EXPECT_NE(std::string(out).find("?key=7&version=2&timeout=60&a=b HTTP/1.1\r\n"), std::string::npos);

    arq_addr v6{};
    v6.family = ARQ_AF_INET6;
    // Only IPv4 addresses are spelled out in Host and Origin; for IPv6 both headers are sent with
    // empty values.
    ASSERT_GT(ws_build_request(out, sizeof(out), &v6, 1, nullptr, 0), 0);
    EXPECT_NE(std::string(out).find("\r\nHost: \r\nOrigin: \r\n"), std::string::npos);

    // The built key is a valid 16-byte key, and a request is accepted by the parser.
    ws_handshake hs{};
    ws_handshake_reset(&hs);
    // out still holds the IPv6 request, so this passes only because the parser counts an empty
    // Host as present.
    EXPECT_EQ(ws_handshake_parse(out, strlen(out), &hs), WS_OPENING_FRAME);
    ws_handshake_reset(&hs);

    // A query that does not fit is refused, never cut short or overflowed.
    std::string long_query(1000, 'q');
    EXPECT_EQ(ws_build_request(out, sizeof(out), &v4, 7, long_query.c_str(), 0), -1);
    std::string fits(700, 'q');
    EXPECT_GT(ws_build_request(out, sizeof(out), &v4, 7, fits.c_str(), 0), 0);
    char small[100];
    // Even without a query the fixed headers are longer than 100 bytes, so the size check has to
    // cover the plain form too.
    EXPECT_EQ(ws_build_request(small, sizeof(small), &v4, 7, nullptr, 0), -1);
}

} // namespace
