#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/decode_error.hpp"
#include "common/owned_fd.hpp"
#include "common/result.hpp"
#include "decode/decoded_frame.hpp"

// The messages between the backend and a decode helper process, the one place that defines them.
// The helper is this same executable started with kHelperArgument; it talks over one
// SOCK_SEQPACKET socket at kHelperSocketFd, one message per packet. The backend owns every file:
// it opens the file and passes the descriptor with Open; the helper passes the decoded samples
// back as a sealed memfd with FrameReply. Every packet starts with the magic, the version and the
// type, so a helper of another build is refused at its Hello instead of misread.
namespace decode::helper {

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr const char* kHelperArgument = "--decode-helper";
inline constexpr int kHelperSocketFd = 3;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// helper → backend, once, as soon as the helper is ready.
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::int32_t pid = 0;
};
// backend → helper, with the file's descriptor: parse it (whatever was open before is dropped).
struct OpenRequest {};
// helper → backend: the parse's outcome and what the cache key needs from the data set.
struct OpenReply {
  bool ok = false;
  std::string error;  // the reason after "Failed to open DICOM file: "
  std::optional<std::string> sop_instance_uid;
  std::string transfer_syntax_uid;
};
// backend → helper: decode one frame of the open file. The path only names the file in messages.
struct DecodeRequest {
  std::uint32_t frame_index = 0;
  std::string path_for_messages;
};
// helper → backend: the frame without its samples (they come as the packet's memfd), or the error.
struct FrameReply {
  bool ok = false;
  DecodeError error;
  DecodedFrame frame;
};
// backend → helper: forget the open file. No reply.
struct CloseRequest {};
// helper → backend, from the helper's fault handler just before it dies.
struct StoppedReport {
  std::int32_t signal = 0;
  std::int32_t syscall = -1;  // the blocked system call of a SIGSYS
  bool stack_overflow = false;
  std::string where;  // the library the fault was in (its file name), empty when unknown
};

using Message = std::variant<Hello, OpenRequest, OpenReply, DecodeRequest, FrameReply, CloseRequest, StoppedReport>;

std::vector<std::uint8_t> encode(const Message& message);
// Anything malformed (another magic or version, a short or overlong field, trailing bytes) is an error.
Result<Message> decode_message(const std::uint8_t* data, std::size_t size);

// The StoppedReport packet built without allocating, for a signal handler. Returns its length.
std::size_t encode_stopped_report(std::uint8_t* out, std::size_t capacity, int signal, int syscall, bool stack_overflow,
                                  const char* where);

struct Received {
  Message message;
  OwnedFd fd;  // the descriptor passed with the packet, if any
};

// Sends one packet, with at most one descriptor. Never raises SIGPIPE.
Result<void> send_message(int socket, const Message& message, int fd = -1);

// Waits for one packet until `deadline` (nullopt: no limit). The error is "timeout", "closed" (the
// peer is gone) or a description; a packet with more than one descriptor is refused.
Result<Received> receive_message(int socket, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace decode::helper
