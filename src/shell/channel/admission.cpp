#include "shell/channel/admission.hpp"

#include <utility>

#include "common/bounded_json.hpp"
#include "common/command_text.hpp"
#include "common/utf8.hpp"

namespace channel {

namespace {

// Compared in full whatever the first difference, so the time taken says nothing about the key.
bool same_key(std::string_view given, std::string_view key) {
  unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ key[i % (key.empty() ? 1 : key.size())]);
  }
  return diff == 0 && !key.empty();
}

// UTF-8 text without NUL: the scheme and the message road cannot carry a NUL, and the socket must
// not let one through to the routing either.
bool valid_command_name(std::string_view command) {
  return !command.empty() && command.find('\0') == std::string_view::npos && utf8::is_valid(command);
}

Refusal refuse(Refusal::Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

}  // namespace

bool is_own_page(std::string_view uri, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes) {
    if (!prefix.empty() && uri.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Refusal check_call(const CallOrigin& origin, std::string_view key, std::string_view command, bool raw,
                   std::size_t body_size, bool body_ok, const Gate& gate) {
  if (!origin.main_view || !origin.main_frame || !is_own_page(origin.uri, gate.own_pages)) {
    return refuse(Refusal::Kind::forbidden, refused_page);
  }
  if (!same_key(key, gate.key)) return refuse(Refusal::Kind::forbidden, refused_key);
  if (!valid_command_name(command)) return refuse(Refusal::Kind::rejected, refused_name);
  if (!body_ok || body_size > (raw ? gate.limits.raw : gate.limits.json)) {
    return refuse(Refusal::Kind::rejected, refused_body);
  }
  if (gate.known && !gate.known(command)) return refuse(Refusal::Kind::rejected, command_not_found_text(command));
  return {};
}

Result<Invocation, Refusal> admit(CallIn call, const Gate& gate) {
  bool raw = is_raw_body(call.headers);
  Refusal refusal = check_call(call.origin, call.key, call.command, raw, call.body.size(), call.body_ok, gate);
  if (!refusal.text.empty()) return fail(std::move(refusal));
  Invocation out;
  out.command = std::move(call.command);
  out.headers = std::move(call.headers);
  if (raw) {
    out.body = std::move(call.body);
  } else if (!call.body.empty()) {
    // Bounded before anything is built from it: a value nested past the bound would be copied,
    // printed and converted by a recursion per level, on the main thread.
    auto parsed =
        bounded_json::parse(std::string_view(reinterpret_cast<const char*>(call.body.data()), call.body.size()),
                            {gate.limits.json, bounded_json::default_max_depth});
    if (!parsed) {
      return fail(refuse(Refusal::Kind::rejected, parsed.error().past_bounds
                                                      ? std::string(refused_bounds) + parsed.error().text
                                                      : std::string(refused_json)));
    }
    out.args = std::move(*parsed);
  }
  return out;
}

}  // namespace channel
