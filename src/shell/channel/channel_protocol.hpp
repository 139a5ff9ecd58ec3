#pragma once

// The messages between the program and its web-process extension, the one place that defines them.
// Both sides build from this module (the extension is loaded from beside the program, but an
// installed extension of another build can still be found there), so each side states the protocol
// version it speaks and refuses the other's messages when they differ: the version travels in the
// extension's initialisation data and in the header of every socket frame.
//
// Two roads carry the same calls and replies:
//   user messages (WebKit's message road)
//     page -> program  "quillora.invoke"  (key s, command s, headers-json s, inline-body ay)
//     program -> page  reply              (ok b, kind s, inline-body ay, body-size t, buffer t)
//     page -> program  "quillora.release" (buffer t)
//     page -> program  "quillora.connect" (key s) with the program's end of the page's socket
//     program -> page  "quillora.probe"   () answered by an empty reply
//   the page's socket (frame_socket.hpp), one frame per datagram:
//     invoke  (call; parts: key, command, headers-json, inline body)
//     reply   (call, ok, body-size, buffer; parts: kind, inline body)
//     release (buffer)
//
// A body larger than `inline_body_limit` travels as the one descriptor of the message or datagram;
// the inline body is then empty. A request's descriptor is a sealed memfd holding exactly the body.
// A reply's is either such a memfd (buffer 0) or a buffer of the program's reply pool (buffer > 0,
// size sealed, holding body-size bytes at its start), which the web process names in a release
// once it has copied the bytes out. A reply's kind is "json" (the body is JSON text) or "bytes" (the
// body becomes an ArrayBuffer on the page).
//
// GLib and the C library only; every function may run on any thread.

#include <fcntl.h>
#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace channel {

inline constexpr std::uint16_t protocol_version = 1;

inline constexpr const char* invoke_message = "quillora.invoke";
// GVariant formats (for g_variant_new, the body given as a ready byte-array value) and the types.
inline constexpr const char* invoke_format = "(sss@ay)";
inline constexpr const char* invoke_type = "(sssay)";
inline constexpr const char* reply_format = "(bs@aytt)";
inline constexpr const char* reply_type = "(bsaytt)";
inline constexpr const char* release_message = "quillora.release";
inline constexpr const char* release_type = "(t)";
inline constexpr const char* connect_message = "quillora.connect";
inline constexpr const char* connect_type = "(s)";
// The program asks whether the page's thread still answers; the extension replies at once, with no
// parameters, from that thread.
inline constexpr const char* probe_message = "quillora.probe";
// The name under which the extension hands the page's bridge its native send function; the
// bridge takes it at document start and removes it from the window.
inline constexpr const char* page_global = "__QUILLORA_CHANNEL__";
// The call through which the page's own fetch of one of its addresses is answered from the asset
// table (arguments {path}); its reply kind is "bytes;" + the content type, and a miss is rejected
// with {status, text}. Not a command: no command table or capability ever sees it.
inline constexpr const char* asset_command = "quillora:page-asset";

// Initialisation data of the extension: the protocol version, the run's key and the own page's
// address prefixes.
struct ExtensionInit {
  std::uint16_t version = protocol_version;
  std::string key;
  std::vector<std::string> own_pages;
};
// A floating GVariant for webkit_web_context_set_web_extensions_initialization_user_data.
GVariant* encode_init(const ExtensionInit& init);
// Data of another shape or another version is an error; the extension then binds nothing.
Result<ExtensionInit> decode_init(GVariant* data);

// Bodies up to this size are copied into the message; larger ones go through shared memory, whose
// set-up (memfd, seals, mapping) costs more than copying a small body.
inline constexpr std::size_t inline_body_limit = 32u * 1024;
// The largest body either side accepts. An ArrayBuffer of the page is bounded well above this; the
// bound keeps one reply from taking the program's memory.
inline constexpr std::size_t max_body = std::size_t{1} << 30;

// --- socket frames ---

enum class FrameType : std::uint16_t { invoke = 1, reply = 2, release = 3 };

struct FrameHeader {
  FrameType type = FrameType::invoke;
  bool ok = false;
  std::uint64_t call = 0;
  std::uint64_t body_size = 0;
  std::uint64_t buffer = 0;
};

// A frame's four parts: what they hold depends on the type (see above); unused ones are empty.
using FrameParts = std::array<std::string_view, 4>;

// A frame read from a datagram; the parts view the datagram's bytes.
struct FrameView {
  FrameHeader header;
  FrameParts parts{};
};

// The encoded header's size: magic, version, type, ok, call, body size, buffer, four part lengths.
inline constexpr std::size_t frame_header_size = 4 + 2 + 2 + 1 + 8 + 8 + 8 + 4 * 4;
// The largest datagram either side sends or takes: an inline body and its headers fit well within.
inline constexpr std::size_t max_frame = 128u * 1024;

// One frame as the bytes of its datagram; empty when it is larger than `max_frame`.
std::vector<char> encode_frame(const FrameHeader& header, const FrameParts& parts);
// Reads one datagram as a frame. Another magic or version, a type no one sends, an ok that is not
// 0 or 1, a size beyond `max_frame`, or parts that do not fill the rest exactly are errors.
Result<FrameView> decode_frame(const char* data, std::size_t size);

// --- shared memory for large bodies ---

inline constexpr int body_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A sealed memfd holding `size` bytes from `data`; -1 with errno set on failure.
int make_sealed_memfd(const void* data, std::size_t size);
// The size of a sealed memfd received from the other side; false for a descriptor that is not one
// (its size could still change) or that holds more than either side accepts.
bool sealed_memfd_size(int fd, std::size_t& size);
// Whether a pooled reply buffer can hold `size` bytes: its size is sealed and at least that.
bool pooled_memfd_holds(int fd, std::size_t size);
// Reads exactly `size` bytes from the start of `fd` into `out`.
bool read_all(int fd, void* out, std::size_t size);
// A floating GVariant byte array holding a copy of `size` bytes.
GVariant* bytes_variant(const void* data, std::size_t size);

}  // namespace channel
