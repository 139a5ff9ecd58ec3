/*
 * Turns the helper messages into packets and back, and moves them over the socket. Every packet is
 * an 8-byte header (magic, version, type) followed by the alternative's fields, little-endian, in
 * a fixed order. encode runs BodyWriter over a Writer. decode_message checks the header, then has
 * read_body pull the same fields through a Reader. encode_stopped_report writes the StoppedReport
 * layout by hand so a signal handler needs no allocation. send_message and receive_message carry
 * one packet and at most one descriptor, and the receive can wait on poll until a deadline.
 */
#include "decode/helper_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/fd_send.hpp"
#include "common/os_error.hpp"

namespace decode::helper {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'D', 'H', 'P'};
// Four magic bytes, then a two-byte version, then a two-byte type.
constexpr std::size_t kHeaderBytes = 8;

class Writer {
 public:
  explicit Writer(std::size_t type) {
    bytes_.insert(bytes_.end(), std::begin(kMagic), std::end(kMagic));
    u16(kProtocolVersion);
    // The type goes out as the variant index plus one, so a zero type is never valid. OpenRequest,
    // index 1, goes out as 2; decode_message rejects 0 and subtracts the one back.
    u16(static_cast<std::uint16_t>(type + 1));
  }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void i32(std::int32_t v) { little(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void maybe_text(const std::optional<std::string>& s) {
    flag(s.has_value());
    if (s) text(*s);
  }
  void maybe_f64(const std::optional<double>& v) {
    flag(v.has_value());
    if (v) u64(std::bit_cast<std::uint64_t>(*v));
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Low byte first: the u16 0x0102 goes out as 02 01.
  void little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  // Reading starts past the header, so the caller must have checked that size is at least
  // kHeaderBytes; decode_message does this first.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), pos_(kHeaderBytes) {}
  bool good() const { return good_; }
  bool at_end() const { return pos_ == size_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4))); }
  std::uint64_t u64() { return little(8); }
  bool flag() {
    std::uint8_t v = u8();
    // Only 0 and 1 are accepted; any other byte marks the message malformed, though reading goes
    // on.
    if (v > 1) good_ = false;
    return v == 1;
  }
  std::string text() {
    std::uint32_t n = u32();
    // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge length cannot wrap. Once
    // good_ is false, every later read returns zero or empty, so the caller checks good() just
    // once, at the end.
    if (!good_ || n > size_ - pos_) {
      good_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::optional<std::string> maybe_text() {
    if (!flag()) return std::nullopt;
    return text();
  }
  std::optional<double> maybe_f64() {
    if (!flag()) return std::nullopt;
    return std::bit_cast<double>(u64());
  }

 private:
  std::uint64_t little(std::size_t n) {
    // Same bound as text(); pos_ never passes size_.
    if (!good_ || n > size_ - pos_) {
      good_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  bool good_ = true;
};

// The field order here must match read_body's case by case; a change to one side alone makes the
// other misread every later field.
struct BodyWriter {
  Writer& w;
  void operator()(const Hello& m) const {
    w.u16(m.version);
    w.i32(m.pid);
  }
  void operator()(const OpenRequest&) const {}
  void operator()(const OpenReply& m) const {
    w.flag(m.ok);
    w.text(m.error);
    w.maybe_text(m.sop_instance_uid);
    w.text(m.transfer_syntax_uid);
  }
  void operator()(const DecodeRequest& m) const {
    w.u32(m.frame_index);
    w.text(m.path_for_messages);
  }
  // A failed reply carries only the error's stage and message, with no frame fields; read_body
  // returns early to match. The samples themselves never travel in the packet, only their length.
  void operator()(const FrameReply& m) const {
    w.flag(m.ok);
    if (!m.ok) {
      w.text(m.error.stage);
      w.text(m.error.message);
      return;
    }
    const DecodedFrame& f = m.frame;
    for (std::uint16_t v :
         {f.rows, f.cols, f.bits_allocated, f.pixel_representation, f.samples_per_pixel, f.planar_configuration}) {
      w.u16(v);
    }
    w.text(f.photometric_interpretation);
    for (const auto* v : {&f.window_center, &f.window_width, &f.rescale_slope, &f.rescale_intercept}) w.maybe_f64(*v);
    w.u64(f.pixel_data_length);
  }
  void operator()(const CloseRequest&) const {}
  void operator()(const StoppedReport& m) const {
    w.i32(m.signal);
    w.i32(m.syscall);
    w.flag(m.stack_overflow);
    w.text(m.where);
  }
};

// type is already the variant index (0 to 6), bounded by decode_message, so default can only be
// index 6, StoppedReport.
Message read_body(std::size_t type, Reader& r) {
  switch (type) {
    case 0: {
      Hello m;
      m.version = r.u16();
      m.pid = r.i32();
      return m;
    }
    case 1:
      return OpenRequest{};
    case 2: {
      OpenReply m;
      m.ok = r.flag();
      m.error = r.text();
      m.sop_instance_uid = r.maybe_text();
      m.transfer_syntax_uid = r.text();
      return m;
    }
    case 3: {
      DecodeRequest m;
      m.frame_index = r.u32();
      m.path_for_messages = r.text();
      return m;
    }
    case 4: {
      FrameReply m;
      m.ok = r.flag();
      if (!m.ok) {
        m.error.stage = r.text();
        m.error.message = r.text();
        return m;
      }
      DecodedFrame& f = m.frame;
      for (std::uint16_t* v : {&f.rows, &f.cols, &f.bits_allocated, &f.pixel_representation, &f.samples_per_pixel,
                               &f.planar_configuration}) {
        *v = r.u16();
      }
      f.photometric_interpretation = r.text();
      for (auto* v : {&f.window_center, &f.window_width, &f.rescale_slope, &f.rescale_intercept}) *v = r.maybe_f64();
      f.pixel_data_length = static_cast<std::size_t>(r.u64());
      return m;
    }
    case 5:
      return CloseRequest{};
    default: {
      StoppedReport m;
      m.signal = r.i32();
      m.syscall = r.i32();
      m.stack_overflow = r.flag();
      m.where = r.text();
      return m;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encode(const Message& message) {
  Writer w(message.index());
  std::visit(BodyWriter{w}, message);
  return w.take();
}

Result<Message> decode_message(const std::uint8_t* data, std::size_t size) {
  // The size check comes first because the version and type are read from bytes 4 to 7.
  if (size < kHeaderBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail("not a helper message");
  std::uint16_t version = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
  if (version != kProtocolVersion) return fail("helper protocol version " + std::to_string(version));
  std::size_t type = static_cast<std::size_t>(data[6] | (data[7] << 8));
  // With seven alternatives, types 1 to 7 are accepted; 7 maps to index 6.
  if (type == 0 || type > std::variant_size_v<Message>) return fail("unknown helper message " + std::to_string(type));
  Reader r(data, size);
  Message m = read_body(type - 1, r);
  // at_end rejects trailing bytes, so a packet longer than its fields fails too.
  if (!r.good() || !r.at_end()) return fail("malformed helper message");
  return m;
}

std::size_t encode_stopped_report(std::uint8_t* out, std::size_t capacity, int signal, int syscall, bool stack_overflow,
                                  const char* where) {
  // 8 header bytes, then signal (4), syscall (4), the overflow flag (1) and the text length (4):
  // 21. With a 512-byte buffer, where is cut to at most 491 bytes.
  constexpr std::size_t kFixed = kHeaderBytes + 13;
  if (capacity < kFixed) return 0;
  std::size_t where_length = std::min(where ? std::strlen(where) : 0, capacity - kFixed);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = static_cast<std::uint8_t>(kProtocolVersion);
  out[5] = static_cast<std::uint8_t>(kProtocolVersion >> 8);
  // Index 6 plus one is 7, equal to the variant size; out[7] is the type's high byte.
  constexpr auto type = std::variant_size_v<Message>;  // StoppedReport is the last alternative
  out[6] = static_cast<std::uint8_t>(type);
  out[7] = 0;
  put(8, static_cast<std::uint32_t>(signal));
  put(12, static_cast<std::uint32_t>(syscall));
  out[16] = stack_overflow ? 1 : 0;
  put(17, static_cast<std::uint32_t>(where_length));
  // Only strlen and memcpy are used, no allocation; the layout matches BodyWriter's StoppedReport,
  // so decode_message reads it as one.
  if (where_length > 0) std::memcpy(out + kFixed, where, where_length);
  return kFixed + where_length;
}

Result<void> send_message(int socket, const Message& message, int fd) {
  std::vector<std::uint8_t> bytes = encode(message);
  // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE, which is mapped to "closed"
  // below.
  if (fd_send::send_with_fd(socket, bytes.data(), bytes.size(), fd, MSG_NOSIGNAL) >= 0) return {};
  if (errno == EPIPE || errno == ECONNRESET) return fail("closed");
  return fail(std::string("send: ") + os_error_description(errno));
}

Result<Received> receive_message(int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Without a deadline the receive itself blocks (the helper's loop needs no poll call).
  while (deadline) {
    // Each pass after EINTR works out the time left again, so interruptions never stretch the
    // deadline.
    int wait_ms = -1;
    {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Round up, so a wait never ends a little before its deadline and spins.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{socket, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("poll: ") + os_error_description(errno));
    if (ready == 0) return fail("timeout");
    break;
  }
  // A packet larger than this buffer comes back marked truncated and is refused below.
  std::vector<std::uint8_t> buffer(kMaxMessageBytes);
  fd_send::Received got = fd_send::receive_with_fds(socket, buffer.data(), buffer.size(), 0);
  ssize_t n = got.size;
  if (n < 0 && errno == ECONNRESET) return fail("closed");
  if (n < 0) return fail(std::string("receive: ") + os_error_description(errno));
  std::vector<OwnedFd>& fds = got.fds;
  // A zero-length read on the socket means the peer has closed it.
  if (n == 0) return fail("closed");
  if (got.truncated) return fail("oversized helper message");
  if (fds.size() > 1) return fail("more than one descriptor in a helper message");
  auto message = decode_message(buffer.data(), static_cast<std::size_t>(n));
  if (!message) return fail(message.error());
  Received out{std::move(*message), {}};
  // At most one descriptor is left by now; it moves into the result together with the message.
  if (!fds.empty()) out.fd = std::move(fds.front());
  return out;
}

}  // namespace decode::helper
