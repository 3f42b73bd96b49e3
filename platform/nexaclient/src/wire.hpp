// Wire protocol between the NexaClient SDK and a device (or the relay in
// front of it). Every message is a 12-byte header followed by its payload:
//
//   +0  'N' 'X'      marker
//   +2  u8 version   kWireVersion
//   +3  u8 type      MsgType
//   +4  u32 length   payload bytes, at most maxPayload(type)
//   +8  u32 request  request number; a reply carries its request's number
//
// All integers are little-endian. Strings are a u16 length and the bytes,
// each with its own limit. A message that breaks any rule is rejected as a
// whole; the connection that carried it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace nexawire {

inline constexpr uint8_t kWireVersion = 1;
inline constexpr size_t kHeaderSize = 12;

enum class MsgType : uint8_t {
  Hello = 1,        // client -> device: u32 client version, str id
  HelloAck = 2,     // i32 status, u32 channels, str model
  Login = 3,        // str user, str password
  LoginAck = 4,     // i32 status
  OpenStream = 5,   // u32 channel, u32 stream
  CloseStream = 6,  // u32 channel, u32 stream
  Ptz = 7,          // u32 channel, i32 command, i32 param1, i32 param2
  Frame = 8,        // FrameInfo, data
  FindStart = 9,    // channels, i64 start, i64 end, i32 type
  FindAck = 10,     // i32 status, u32 search
  FindNext = 11,    // u32 search
  FindBlock = 12,   // u32 search, u32 count, count * 5 u32
  FindStop = 13,    // u32 search
  PlayStart = 14,   // channels, i64 start, i64 end, i32 type, i32 open type
  PlayAck = 15,     // i32 status, u32 playback
  PlayFrame = 16,   // u32 playback, u32 generation time, FrameInfo, data
  PlayStop = 17,    // u32 playback
  TalkCall = 18,    // u32 channel
  TalkResult = 19,  // i32 result
  TalkData = 20,    // i64 time stamp, u32 rate, u8 width, u8 channels, f32 ratio, str codec, data
  TalkHangup = 21,  // (empty)
  Setup = 22,       // UTF-8 JSON
  SetupReply = 23,  // UTF-8 JSON
};
inline constexpr uint8_t kMaxMsgType = 23;

// Hard limits.
inline constexpr size_t kMaxFramePayload = 4u << 20;  // one video frame
inline constexpr size_t kMaxSetupPayload = 256u << 10;
inline constexpr size_t kMaxTalkBytes = 4096;
inline constexpr size_t kMaxControlPayload = 4096;
inline constexpr size_t kMaxIdLength = 64;
inline constexpr size_t kMaxTextLength = 128;
inline constexpr size_t kMaxCodecLength = 15;
inline constexpr size_t kMaxChannels = 64;
inline constexpr uint32_t kMaxBlockRecords = 100;
inline constexpr int kMaxPictureSide = 8192;

// Largest payload accepted for a message type; 0 for an unknown type.
size_t maxPayload(uint8_t type);

struct Header {
  uint8_t type = 0;
  uint32_t length = 0;
  uint32_t request = 0;
};

void encodeHeader(uint8_t *out, MsgType type, uint32_t length, uint32_t request);
// Checks marker, version, type and length limit; on failure sets error.
bool decodeHeader(const uint8_t *in, Header &h, std::string &error);

class Writer {
 public:
  explicit Writer(MsgType type, uint32_t request = 0);
  Writer &u8(uint8_t v);
  Writer &u16(uint16_t v);
  Writer &u32(uint32_t v);
  Writer &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer &i64(int64_t v);
  Writer &f32(float v);
  Writer &str(std::string_view s);
  Writer &bytes(const void *data, size_t size);
  // The finished message, header included.
  const std::vector<uint8_t> &finish();

 private:
  std::vector<uint8_t> buf_;
  MsgType type_;
  uint32_t request_;
};

// Bounds-checked reading of one payload; any overrun makes ok() false.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64();
  float f32();
  std::string str(size_t limit);
  // The rest of the payload.
  const uint8_t *rest(size_t &size);
  bool ok() const { return ok_; }
  bool atEnd() const { return p_ == end_; }
  void fail() { ok_ = false; }

 private:
  bool need(size_t n);
  const uint8_t *p_;
  const uint8_t *end_;
  bool ok_ = true;
};

// Media frame description shared by live and playback frames.
struct FrameInfo {
  uint8_t frameType = 0;  // 0 audio, 1 key frame, 2 other video
  uint32_t channel = 0;
  uint8_t stream = 0;
  int64_t timestamp = 0;  // ms
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t sampleRate = 0;
  uint8_t sampleWidth = 0;
  uint8_t sampleChannels = 0;
  std::string codec;
};
void writeFrameInfo(Writer &w, const FrameInfo &f);
// Reads and validates (codec length and characters, picture size, type).
bool readFrameInfo(Reader &r, FrameInfo &f);

// Channel list of a search or playback: u8 count, then the bytes.
void writeChannels(Writer &w, const uint8_t *channels, size_t count);
bool readChannels(Reader &r, std::vector<uint8_t> &channels);

// Blocking socket helpers.
// Connects to host:port within timeoutMs; returns the socket or a negative
// NEXA_ERR_* style code (-3 unreachable, -4 timeout).
int connectTcp(const std::string &host, int port, int timeoutMs);
bool sendAll(int fd, const void *data, size_t size);
// Reads exactly size bytes. 1 ok, 0 orderly close, -1 error or timeout.
int recvExact(int fd, void *data, size_t size);
void setRecvTimeout(int fd, int timeoutMs);

// Reads one whole message into payload. Returns 1 ok, 0 peer closed,
// -1 I/O error, -2 protocol violation (error says which).
int readMessage(int fd, Header &h, std::vector<uint8_t> &payload, std::string &error);

// Where a MessageReader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to cap bytes into buf: the count, 0 at the end of the stream,
  // negative on an error.
  virtual ssize_t read(uint8_t *buf, size_t cap) = 0;
};

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  ssize_t read(uint8_t *buf, size_t cap) override;

 private:
  int fd_;
};

// Reads messages through buffers of its own: one read takes as much as the
// source has room for, and every complete message in it is handed out before
// the next read, so a stream of small messages costs one system call for
// many. A message's bytes stay where they were read; hold() keeps them
// unchanged past the next call, which then reads into other space (a spare
// buffer, or a new one) instead of moving them. Used by one thread; holds
// may be released on any thread.
class MessageReader {
  struct Buffer;

 public:
  // Keeps one message's bytes unchanged until it is released (destroyed).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold &&o) noexcept : buf_(o.buf_) { o.buf_ = nullptr; }
    Hold &operator=(Hold &&o) noexcept;
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    ~Hold() { release(); }
    void release();

   private:
    friend class MessageReader;
    explicit Hold(Buffer *b);
    Buffer *buf_ = nullptr;
  };

  static constexpr size_t kDefaultBufferSize = 256u << 10;
  explicit MessageReader(size_t bufferSize = kDefaultBufferSize);
  ~MessageReader();
  MessageReader(const MessageReader &) = delete;
  MessageReader &operator=(const MessageReader &) = delete;

  // The next message, with the same checks and results as readMessage: 1 ok
  // (payload points at h.length bytes, valid until the next call unless
  // held), 0 the stream ended between messages, -1 I/O error or the stream
  // ended inside a message, -2 protocol violation (error says which). A
  // header is checked as soon as it is complete, before its payload is
  // waited for; a buffer grows for a larger message only once its header
  // has passed.
  int next(ByteSource &src, Header &h, const uint8_t *&payload, std::string &error);
  // Keeps the bytes of the message last returned by next(). Every hold must
  // be released before the reader is destroyed.
  Hold hold();
  // Bytes of all buffers the reader keeps (held, in use and spare).
  size_t bufferBytes() const { return bufferBytes_; }

 private:
  // Makes room for need bytes from the start of the unread data, without
  // touching held bytes.
  void makeRoom(size_t need);
  Buffer *spareOrNew(size_t need);
  // Frees unheld buffers beyond kSpares, the smallest first.
  void trimSpares();
  // Spare buffers cover a frame or two still being handed on.
  static constexpr size_t kSpares = 2;

  size_t bufferSize_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  Buffer *cur_ = nullptr;
  size_t begin_ = 0;  // unread data in cur_: [begin_, end_)
  size_t end_ = 0;
  Buffer *last_ = nullptr;  // holds the message last returned
  size_t bufferBytes_ = 0;
};

}  // namespace nexawire
