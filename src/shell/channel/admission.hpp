#pragma once

// The one decision on every call the page makes, whichever road carried it (the IPC scheme, a user
// message, the page's socket, or the extension before it sends): a call from anywhere but the main
// frame of the main window's own page, without the run's key, with a name that is not UTF-8 text,
// a body past its limit or unreadable, or a command no one serves is refused with the text the
// page knows; anything else becomes the invocation the router runs. The roads only say what they
// saw and carry the answer back. Pure: no platform type, any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/invoke.hpp"
#include "common/result.hpp"

namespace channel {

// The page's refusal texts.
inline constexpr const char* refused_page = "IPC is accepted only from the main window's page";
inline constexpr const char* refused_key = "IPC request without the page's invoke key";
inline constexpr const char* refused_name = "invalid command name";
inline constexpr const char* refused_body = "the request body is too large or could not be read";
inline constexpr const char* refused_json = "the request body is not valid JSON";
inline constexpr const char* refused_bounds = "the request body is refused: ";

struct Refusal {
  // forbidden: the caller is not the program's page (the scheme answers 403 with bare text);
  // rejected: the page's call is refused as a command's error would be.
  enum class Kind { forbidden, rejected };
  Kind kind = Kind::rejected;
  std::string text;
};

// Where a call came from, as the road that carried it saw it.
struct CallOrigin {
  bool main_view = false;   // the main window's web view, and the window object the call was bound to
  bool main_frame = false;  // its main frame, not a frame inside the page
  std::string_view uri;     // the address that view (or frame) shows
};

// How large a call's body may be: arguments (JSON text) or an upload (bytes).
struct BodyLimits {
  std::size_t json = 0;
  std::size_t raw = 0;
};

// What the program admits: fixed for the run.
struct Gate {
  std::string key;                     // the run's key; an empty key admits nothing
  std::vector<std::string> own_pages;  // address prefixes of the program's own page
  BodyLimits limits;
  // Whether a command is served; empty: every well-formed name is (the router answers the rest).
  std::function<bool(std::string_view)> known;
};

// What a road hands the gate. `body_ok` is false when the road could not read the body, or found it
// larger than it reads.
struct CallIn {
  CallOrigin origin;
  std::string key;
  std::string command;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::uint8_t> body;
  bool body_ok = true;
};

// The program's own page: an address under one of `prefixes`.
bool is_own_page(std::string_view uri, const std::vector<std::string>& prefixes);

// An upload's bytes are taken as they are; any other body is the call's JSON arguments.
inline bool is_raw_body(const std::map<std::string, std::string>& headers) {
  auto type = headers.find("content-type");
  return type != headers.end() && type->second.rfind("application/octet-stream", 0) == 0;
}

// The body limit of a call with these headers.
inline std::size_t body_limit_for(const std::map<std::string, std::string>& headers, BodyLimits limits) {
  return is_raw_body(headers) ? limits.raw : limits.json;
}

// The checks without the body itself, for a road that sends the call on (the extension): the
// refusal, or an empty text when the call may go on. `body_size` is the body's length; `raw` says
// which of the limits holds.
Refusal check_call(const CallOrigin& origin, std::string_view key, std::string_view command, bool raw,
                   std::size_t body_size, bool body_ok, const Gate& gate);

// The whole decision: the invocation to route, or the refusal to answer.
Result<Invocation, Refusal> admit(CallIn call, const Gate& gate);

}  // namespace channel
