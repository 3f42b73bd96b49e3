/*
 * Encodes and decodes the messages exchanged with a device and moves them over TCP. Writer leaves
 * room for a header, appends little-endian fields and fills the header in last; Reader takes the
 * fields out in the same order and remembers the first failure. readMessage fetches a single
 * message, while MessageReader reads ahead into large buffers and returns payloads in place. A
 * Hold keeps such a buffer from being overwritten, and may be released on another thread than the
 * one that reads.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace nexawire {

// Zero marks an unknown type, which decodeHeader refuses.
size_t maxPayload(uint8_t type) {
  switch (static_cast<MsgType>(type)) {
    case MsgType::Frame:
    case MsgType::PlayFrame: return kMaxFramePayload;
    case MsgType::Setup:
    case MsgType::SetupReply: return kMaxSetupPayload;
    // The fixed fields nexa_vop2p_send writes before the audio take 20 bytes, which leaves 44 for
    // the codec name.
    case MsgType::TalkData: return kMaxTalkBytes + 64;
    // Eight bytes for the id and the count, then five 32-bit fields for each record.
    case MsgType::FindBlock: return 8 + kMaxBlockRecords * 20;
    default: return (type >= 1 && type <= kMaxMsgType) ? kMaxControlPayload : 0;
  }
}

// Lowest byte first on any machine: 27900, or 0x6CFC, becomes FC 6C 00 00.
static void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
static uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Bytes 0 and 1 hold the marker, 2 the version, 3 the type, 4 to 7 the payload length and 8 to 11
// the request number.
void encodeHeader(uint8_t* out, MsgType type, uint32_t length, uint32_t request) {
  out[0] = 'N';
  out[1] = 'X';
  out[2] = kWireVersion;
  out[3] = static_cast<uint8_t>(type);
  putU32(out + 4, length);
  putU32(out + 8, request);
}

bool decodeHeader(const uint8_t* in, Header& h, std::string& error) {
  if (in[0] != 'N' || in[1] != 'X') {
    error = "bad frame marker";
    return false;
  }
  if (in[2] != kWireVersion) {
    error = "unsupported protocol version " + std::to_string(in[2]);
    return false;
  }
  h.type = in[3];
  h.length = getU32(in + 4);
  h.request = getU32(in + 8);
  // Checked before a caller makes room for the payload, so a wrong length cannot cause a huge
  // allocation.
  size_t limit = maxPayload(h.type);
  if (limit == 0) {
    error = "unknown message type " + std::to_string(h.type);
    return false;
  }
  if (h.length > limit) {
    error = "message type " + std::to_string(h.type) + " of " + std::to_string(h.length) +
            " bytes exceeds the limit of " + std::to_string(limit);
    return false;
  }
  return true;
}

Writer::Writer(MsgType type, uint32_t request) : buf_(kHeaderSize), type_(type), request_(request) {}

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}
Writer& Writer::u16(uint16_t v) {
  buf_.push_back(uint8_t(v));
  buf_.push_back(uint8_t(v >> 8));
  return *this;
}
Writer& Writer::u32(uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}
Writer& Writer::i64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  u32(uint32_t(u));
  return u32(uint32_t(u >> 32));
}
Writer& Writer::f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u32(u);
}
// A 16-bit length and then the bytes, without a terminating zero; anything beyond 65535 bytes is
// cut off.
Writer& Writer::str(std::string_view s) {
  u16(static_cast<uint16_t>(s.size() > 0xFFFF ? 0xFFFF : s.size()));
  buf_.insert(buf_.end(), s.begin(), s.begin() + (s.size() > 0xFFFF ? 0xFFFF : s.size()));
  return *this;
}
Writer& Writer::bytes(const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
  return *this;
}
// The length is known only now. The returned buffer belongs to the Writer and must not be used
// after it is gone.
const std::vector<uint8_t>& Writer::finish() {
  encodeHeader(buf_.data(), type_, static_cast<uint32_t>(buf_.size() - kHeaderSize), request_);
  return buf_;
}

// Failure sticks: later reads yield 0 or empty values without moving on, so callers can read a
// group of fields and test ok() once.
bool Reader::need(size_t n) {
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    return false;
  }
  return true;
}
uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return *p_++;
}
uint16_t Reader::u16() {
  if (!need(2)) return 0;
  uint16_t v = uint16_t(p_[0] | p_[1] << 8);
  p_ += 2;
  return v;
}
uint32_t Reader::u32() {
  if (!need(4)) return 0;
  uint32_t v = getU32(p_);
  p_ += 4;
  return v;
}
int64_t Reader::i64() {
  // Two statements, because the order of two reads within one expression would not be fixed.
  uint64_t lo = u32();
  uint64_t hi = u32();
  return static_cast<int64_t>(lo | hi << 32);
}
float Reader::f32() {
  uint32_t u = u32();
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}
std::string Reader::str(size_t limit) {
  uint16_t n = u16();
  if (n > limit) {
    ok_ = false;
    return {};
  }
  if (!need(n)) return {};
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}
// Gives a pointer into the payload, not a copy. After a failure the size is 0, so dispatch refuses
// a cut-off frame as empty.
const uint8_t* Reader::rest(size_t& size) {
  size = ok_ ? static_cast<size_t>(end_ - p_) : 0;
  const uint8_t* p = p_;
  p_ = end_;
  return p;
}

void writeFrameInfo(Writer& w, const FrameInfo& f) {
  w.u8(f.frameType).u32(f.channel).u8(f.stream).i64(f.timestamp).u16(f.width).u16(f.height);
  w.u32(f.sampleRate).u8(f.sampleWidth).u8(f.sampleChannels).str(f.codec);
}

bool readFrameInfo(Reader& r, FrameInfo& f) {
  f.frameType = r.u8();
  f.channel = r.u32();
  f.stream = r.u8();
  f.timestamp = r.i64();
  f.width = r.u16();
  f.height = r.u16();
  f.sampleRate = r.u32();
  f.sampleWidth = r.u8();
  f.sampleChannels = r.u8();
  f.codec = r.str(kMaxCodecLength);
  // Channels stay below 256 because queueFrame packs them into eight bits.
  if (!r.ok() || f.frameType > 2 || f.channel >= 256 || f.width > kMaxPictureSide || f.height > kMaxPictureSide ||
      f.codec.empty())
    return false;
  for (char c : f.codec)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void writeChannels(Writer& w, const uint8_t* channels, size_t count) {
  w.u8(static_cast<uint8_t>(count));
  w.bytes(channels, count);
}

bool readChannels(Reader& r, std::vector<uint8_t>& channels) {
  uint8_t n = r.u8();
  if (n == 0 || n > kMaxChannels) {
    r.fail();
    return false;
  }
  channels.resize(n);
  for (auto& c : channels) c = r.u8();
  return r.ok();
}

// Tries each resolved address in turn and returns a blocking socket, -4 if an attempt timed out,
// or -3. The time-out applies per address, so two silent ones at 5000 ms take ten seconds.
int connectTcp(const std::string& host, int port, int timeoutMs) {
  if (port <= 0 || port > 65535 || host.empty()) return -3;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return -3;
  int result = -3;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int n;
      do n = poll(&pfd, 1, timeoutMs);
      while (n < 0 && errno == EINTR);
      if (n == 0) {
        ::close(fd);
        result = -4;
        continue;
      }
      // poll() also reports a failed attempt as ready; only SO_ERROR tells whether the connection
      // stands.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = (n > 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
      ::close(fd);
      continue;
    }
    // Back to blocking mode, which sendAll relies on: it takes EAGAIN for a failure.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    result = fd;
    break;
  }
  freeaddrinfo(res);
  return result;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that could
// end the process.
bool sendAll(int fd, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns 1 when all bytes came, 0 if the peer closed before the first, and -1 on an error or a
// close part-way, such as after 5 of 12 bytes.
int recvExact(int fd, void* data, size_t size) {
  auto p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, p + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return got == 0 ? 0 : -1;
    if (n < 0) return -1;
    got += static_cast<size_t>(n);
  }
  return 1;
}

// 1500 becomes 1 s and 500000 µs; 0 lets recv wait without limit.
void setRecvTimeout(int fd, int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int readMessage(int fd, Header& h, std::vector<uint8_t>& payload, std::string& error) {
  uint8_t head[kHeaderSize];
  int rc = recvExact(fd, head, kHeaderSize);
  if (rc <= 0) return rc;
  if (!decodeHeader(head, h, error)) return -2;
  payload.resize(h.length);
  // A close between header and payload gives 0 here and is reported as -1, since the message is
  // incomplete.
  if (h.length > 0 && recvExact(fd, payload.data(), h.length) != 1) return -1;
  return 1;
}

ssize_t SocketSource::read(uint8_t* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

struct MessageReader::Buffer {
  explicit Buffer(size_t size) : bytes(new uint8_t[size]), cap(size) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap;
  std::atomic<uint32_t> holds{0};
  // Acquire pairs with the release in Hold::release(): once this sees zero, the holder's reads are
  // over and the bytes may be overwritten.
  bool held() const { return holds.load(std::memory_order_acquire) != 0; }
};

MessageReader::Hold::Hold(Buffer* b) : buf_(b) { buf_->holds.fetch_add(1, std::memory_order_relaxed); }

MessageReader::Hold& MessageReader::Hold::operator=(Hold&& o) noexcept {
  // Without this test, moving a Hold onto itself would release it and lose the buffer.
  if (this != &o) {
    release();
    buf_ = o.buf_;
    o.buf_ = nullptr;
  }
  return *this;
}

void MessageReader::Hold::release() {
  // Release order: the holder's last reads of the bytes come before the
  // reader's next writes into them.
  if (buf_) buf_->holds.fetch_sub(1, std::memory_order_release);
  buf_ = nullptr;
}

// At least a header must fit, or next() could not learn a message's length.
MessageReader::MessageReader(size_t bufferSize) : bufferSize_(std::max(bufferSize, kHeaderSize)) {}

MessageReader::~MessageReader() = default;

MessageReader::Hold MessageReader::hold() { return last_ ? Hold(last_) : Hold(); }

// Returns 1 with a message, 0 on a close between messages, -1 on an error or a close inside one,
// and -2 on a bad header. The payload stays valid until the following call unless hold() is taken.
// If one read brought several messages, later calls return them without reading.
int MessageReader::next(ByteSource& src, Header& h, const uint8_t*& payload, std::string& error) {
  last_ = nullptr;
  for (;;) {
    size_t have = end_ - begin_;
    size_t need = kHeaderSize;
    if (have >= kHeaderSize) {
      if (!decodeHeader(cur_->bytes.get() + begin_, h, error)) return -2;
      need = kHeaderSize + h.length;
      if (have >= need) {
        payload = cur_->bytes.get() + begin_ + kHeaderSize;
        begin_ += need;
        last_ = cur_;
        return 1;
      }
    }
    makeRoom(need);
    // makeRoom leaves space beyond the bytes already there, so the size is not 0 and a result of 0
    // really means the peer closed.
    ssize_t n = src.read(cur_->bytes.get() + end_, cur_->cap - end_);
    if (n == 0) return have == 0 ? 0 : -1;
    if (n < 0) return -1;
    end_ += static_cast<size_t>(n);
  }
}

// Afterwards cur_ has at least need bytes from begin_ on, with the unread bytes kept.
void MessageReader::makeRoom(size_t need) {
  // Below this much free space a read is not worth a system call; a new
  // message's header alone asks for little, its payload usually follows.
  constexpr size_t kLeastRead = 16u << 10;
  size_t want = std::max(need, std::min(kLeastRead, bufferSize_ / 4));
  // Buffers released since the last call go back (all but the spares), so
  // that bufferBytes() soon counts only what is held.
  if (buffers_.size() > kSpares + 1) trimSpares();
  if (cur_ && !cur_->held()) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (cur_->cap >= need) {
      if (cur_->cap - begin_ < want && begin_ > 0) {
        // Allowed only because nobody holds this buffer: a held payload would change under its
        // reader. The ranges may overlap, hence memmove.
        std::memmove(cur_->bytes.get(), cur_->bytes.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      return;
    }
  } else if (cur_ && cur_->cap - begin_ >= want) {
    return;  // room after the held bytes
  }
  // The unread part of a message moves to another buffer; held bytes stay.
  Buffer* next = spareOrNew(need);
  size_t have = end_ - begin_;
  // The old buffer stays in buffers_ and becomes a spare once its holds are gone. On the first
  // call there is no cur_, but have is 0 then.
  if (have) std::memcpy(next->bytes.get(), cur_->bytes.get() + begin_, have);
  cur_ = next;
  begin_ = 0;
  end_ = have;
}

MessageReader::Buffer* MessageReader::spareOrNew(size_t need) {
  for (auto& b : buffers_)
    if (b.get() != cur_ && b->cap >= need && !b->held()) return b.get();
  // A message larger than bufferSize_ gets a buffer of exactly its size. The buffers are owned
  // through pointers, so cur_ and Holds survive the vector's growth.
  buffers_.push_back(std::make_unique<Buffer>(std::max(bufferSize_, need)));
  bufferBytes_ += buffers_.back()->cap;
  return buffers_.back().get();
}

// Frees the smallest spare first, as larger ones can serve more messages. The current buffer and
// held ones are left alone.
void MessageReader::trimSpares() {
  for (;;) {
    Buffer* smallest = nullptr;
    size_t spares = 0;
    for (auto& b : buffers_)
      if (b.get() != cur_ && !b->held()) {
        ++spares;
        if (!smallest || b->cap < smallest->cap) smallest = b.get();
      }
    if (spares <= kSpares) return;
    bufferBytes_ -= smallest->cap;
    std::erase_if(buffers_, [&](const std::unique_ptr<Buffer>& b) { return b.get() == smallest; });
  }
}

}  // namespace nexawire
