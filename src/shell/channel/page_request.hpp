#pragma once

// The program's reading of a call from the web process, on the page's socket or as a user message.
// The web process runs the page's scripts, so whatever it sends is read as coming from a page that
// may have been taken over: every length, size and descriptor is checked here before anything is
// allocated, and whether the call is admitted is then the gate's (admission.hpp) to say.
// Program side only; GLib and the C library, so the fuzz build takes it without the web view.

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_json.hpp"
#include "shell/channel/admission.hpp"
#include "shell/channel/channel_protocol.hpp"
#include "shell/channel/frame_socket.hpp"

namespace channel {

// A call as it came from the web process, before the gate (admission.hpp) has seen it.
struct PageCall {
  std::uint64_t call = 0;  // the socket's call number, echoed in the reply
  std::string key;
  std::string command;
  std::map<std::string, std::string> headers;  // names lower-cased, string values only
  std::vector<std::uint8_t> body;
  bool body_ok = true;  // false: the body was too large, or its descriptor not one the program reads
};

// The call's headers: a JSON object's string members, names lower-cased; anything else is none.
inline std::map<std::string, std::string> parse_call_headers(std::string_view json) {
  std::map<std::string, std::string> out;
  // A few short names and values; nothing deeper than one object.
  auto headers = bounded_json::parse(json, {64u * 1024, 2});
  if (!headers || !headers->is_object()) return out;
  for (auto& [name, value] : headers->items()) {
    if (!value.is_string()) continue;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    out[lower] = value.get<std::string>();
  }
  return out;
}

// Reads a call's body into `out`: the descriptor `fd` (taken, -1 for none) or else the inline
// bytes. A descriptor must be a sealed memfd no larger than `max`, and comes alone: beside inline
// bytes it is refused, as the two cannot both be the body. The size is checked before any memory
// is taken for it.
inline bool read_request_body(int fd, std::string_view inline_body, std::size_t max, std::vector<std::uint8_t>& out) {
  out.clear();
  if (fd < 0) {
    if (inline_body.size() > max) return false;
    out.assign(inline_body.begin(), inline_body.end());
    return true;
  }
  std::size_t size = 0;
  bool ok = inline_body.empty() && sealed_memfd_size(fd, size) && size <= max;
  if (ok) {
    out.resize(size);
    ok = read_all(fd, out.data(), size);
    if (!ok) out.clear();
  }
  close(fd);
  return ok;
}

// What a frame of the page's socket asks of the program.
struct PageFrame {
  enum class Kind { invoke, release, ignored };
  Kind kind = Kind::ignored;
  std::uint64_t buffer = 0;  // release: the reply-pool buffer the web process is done with
  PageCall call;             // invoke
};

// Reads a well-formed frame (as `decode_frame` delivers it) from the web process; `fd` (or -1) is
// taken. Only an invoke carries a descriptor, and only as its body; a release is the bare header.
// Anything else is ignored: the program sends the replies, so a reply frame from the web process,
// or a type no one sends, asks for nothing.
inline PageFrame decode_page_frame(const FrameHeader& h, const FrameParts& parts, int fd, BodyLimits limits) {
  PageFrame frame;
  if (h.type == FrameType::release) {
    bool bare = fd < 0;
    for (auto part : parts) bare = bare && part.empty();
    if (fd >= 0) close(fd);
    if (bare) {
      frame.kind = PageFrame::Kind::release;
      frame.buffer = h.buffer;
    }
    return frame;
  }
  if (h.type != FrameType::invoke) {
    if (fd >= 0) close(fd);
    return frame;
  }
  frame.kind = PageFrame::Kind::invoke;
  PageCall& call = frame.call;
  call.call = h.call;
  call.key.assign(parts[0]);
  call.command.assign(parts[1]);
  call.headers = parse_call_headers(parts[2]);
  call.body_ok = read_request_body(fd, parts[3], body_limit_for(call.headers, limits), call.body);
  return frame;
}

}  // namespace channel
