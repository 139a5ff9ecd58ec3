/*
 * Tests channel::admit and channel::check_call against one gate built by test_gate. good_call
 * gives a call that passes every check, and each row of cases() alters one field of it through
 * with() or upload(). Each row states whether admit lets the call through and, if not, the refusal
 * kind and text it must give. Page and key faults are expected as forbidden, while faults in the
 * name, body, command or arguments are expected as rejected. Further tests cover what an admitted
 * invocation carries, a gate with an empty key, and check_call given only a body's size.
 */
#include "shell/channel/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command_text.hpp"

namespace {

using channel::Refusal;

// The gate and good_call hold this same value, so a call matches only when it sends it unchanged;
// the key rows alter its length or its last character.
constexpr const char* run_key = "0123456789abcdef0123456789abcdef";
constexpr std::size_t json_limit = 64;
// The upload row at raw_limit sends 128 bytes, twice json_limit, so it passes only because its
// content type marks the body as raw bytes rather than JSON.
constexpr std::size_t raw_limit = 128;

// Own pages include a development server origin beside the app's own scheme. known accepts any
// plugin: name, leaving those to the router, and exactly two plain names compared
// case-sensitively.
channel::Gate test_gate() {
  channel::Gate gate;
  gate.key = run_key;
  gate.own_pages = {"quillora://localhost/", "http://localhost:5173"};
  gate.limits = {json_limit, raw_limit};
  gate.known = [](std::string_view name) {
    return name.rfind("plugin:", 0) == 0 || name == "read_scan_header" || name == "get_debug_settings";
  };
  return gate;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A call every check lets through; each case below changes one thing about it.
channel::CallIn good_call() {
  channel::CallIn in;
  in.origin = {true, true, "quillora://localhost/index.html"};
  in.key = run_key;
  in.command = "read_scan_header";
  in.body = bytes(R"({"path":"/data/a.dcm"})");
  return in;
}

// The octet-stream content type is what makes admit take the body as raw bytes under raw_limit
// instead of parsing it as JSON under json_limit.
channel::CallIn upload(std::size_t size) {
  auto in = good_call();
  in.command = "plugin:fs|write_file";
  in.headers["content-type"] = "application/octet-stream";
  in.body.assign(size, 0x7b);  // '{': not JSON, and taken as bytes all the same
  return in;
}

// kind and text default to a rejection with empty text, so admitted rows leave them out and
// refused rows name both.
struct Case {
  const char* what;
  channel::CallIn in;
  bool admitted;
  Refusal::Kind kind = Refusal::Kind::rejected;
  std::string text = {};
};

// Applies change to a fresh good_call, so every row starts from the same passing call and differs
// from it in one respect only.
template <typename F>
channel::CallIn with(F change) {
  auto in = good_call();
  change(in);
  return in;
}

std::vector<Case> cases() {
  using K = Refusal::Kind;
  // Expected texts come from the channel's own constants, so the table stays valid if their
  // wording changes.
  const std::string page = channel::refused_page;
  const std::string key = channel::refused_key;
  const std::string name = channel::refused_name;
  const std::string body = channel::refused_body;
  return {
      {"a well-formed call", good_call(), true},
      {"the development server's page", with([](auto& c) { c.origin.uri = "http://localhost:5173/src/main.ts"; }),
       true},
      {"an empty body is no arguments", with([](auto& c) { c.body.clear(); }), true},
      {"a JSON body at its limit",
       with([](auto& c) { c.body = bytes("\"" + std::string(json_limit - 2, 'x') + "\""); }), true},
      {"an upload at its limit, past the JSON one", upload(raw_limit), true},
      {"a plugin command is the router's", with([](auto& c) { c.command = "plugin:nothing|here"; }), true},

      {"another web view", with([](auto& c) { c.origin.main_view = false; }), false, K::forbidden, page},
      {"a frame inside the page", with([](auto& c) { c.origin.main_frame = false; }), false, K::forbidden, page},
      {"another origin", with([](auto& c) { c.origin.uri = "https://example.org/index.html"; }), false, K::forbidden,
       page},
      {"the origin without its slash", with([](auto& c) { c.origin.uri = "quillora://localhost.example/"; }), false,
       K::forbidden, page},
      {"a data: page", with([](auto& c) { c.origin.uri = "data:text/html,<script>1</script>"; }), false, K::forbidden,
       page},
      {"a blob: page of the own origin", with([](auto& c) { c.origin.uri = "blob:quillora://localhost/5f0c"; }), false,
       K::forbidden, page},
      {"no page at all", with([](auto& c) { c.origin.uri = ""; }), false, K::forbidden, page},
      {"another page holding the key", with([](auto& c) { c.origin.uri = "about:blank"; }), false, K::forbidden, page},

      {"no key", with([](auto& c) { c.key.clear(); }), false, K::forbidden, key},
      {"a wrong key", with([](auto& c) { c.key = "0123456789abcdef0123456789abcdee"; }), false, K::forbidden, key},
      {"the key's first half", with([](auto& c) { c.key.resize(16); }), false, K::forbidden, key},
      {"the key twice", with([](auto& c) { c.key += run_key; }), false, K::forbidden, key},

      {"an empty name", with([](auto& c) { c.command.clear(); }), false, K::rejected, name},
      {"a NUL in the name", with([](auto& c) { c.command = std::string("plugin:fs|stat\0|write_file", 26); }), false,
       K::rejected, name},
      {"a name that is not UTF-8", with([](auto& c) { c.command = "plugin:fs|\xff"; }), false, K::rejected, name},

      {"a JSON body past its limit",
       with([](auto& c) { c.body = bytes("\"" + std::string(json_limit - 1, 'x') + "\""); }), false, K::rejected, body},
      {"an upload past its limit", upload(raw_limit + 1), false, K::rejected, body},
      {"a body the road could not read", with([](auto& c) { c.body_ok = false; }), false, K::rejected, body},

      {"an unknown command", with([](auto& c) { c.command = "read_scan_headerx"; }), false, K::rejected,
       command_not_found_text("read_scan_headerx")},
      {"a name known only in another case", with([](auto& c) { c.command = "Get_Debug_Settings"; }), false, K::rejected,
       command_not_found_text("Get_Debug_Settings")},
      {"arguments that are not JSON", with([](auto& c) { c.body = bytes("{\"path\":"); }), false, K::rejected,
       channel::refused_json},
  };
}

// Runs every row in order against one gate. ASSERT_EQ stops at the first row whose outcome differs
// and prints the refusal text, which shows the check that fired.
TEST(Admission, EveryRoadsCallIsAdmittedOrRefusedByOneTable) {
  const auto gate = test_gate();
  for (auto& c : cases()) {
    // Body and command are copied before c.in is moved into admit, because the admitted command is
    // afterwards compared with what was sent.
    auto sent_body = c.in.body;
    auto sent_command = c.in.command;
    auto out = channel::admit(std::move(c.in), gate);
    ASSERT_EQ(static_cast<bool>(out), c.admitted) << c.what << (out ? "" : ": " + out.error().text);
    if (c.admitted) {
      EXPECT_EQ(out->command, sent_command) << c.what;
      continue;
    }
    EXPECT_EQ(out.error().kind, c.kind) << c.what;
    EXPECT_EQ(out.error().text, c.text) << c.what;
  }
}

// A JSON body becomes parsed args with an empty body, an empty body becomes an empty object, and
// an upload keeps its bytes and headers as sent.
TEST(Admission, TheInvocationCarriesTheArgumentsOrTheUploadAsSent) {
  const auto gate = test_gate();
  auto json = channel::admit(good_call(), gate);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->args, nlohmann::json({{"path", "/data/a.dcm"}}));
  EXPECT_TRUE(json->body.empty());

  auto empty = channel::admit(with([](auto& c) { c.body.clear(); }), gate);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->args, nlohmann::json::object());

  auto raw = channel::admit(upload(raw_limit), gate);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, std::vector<std::uint8_t>(raw_limit, 0x7b));
  EXPECT_EQ(raw->headers.at("content-type"), "application/octet-stream");
}

// Clearing both keys shows that an empty gate key matches nothing, not even an empty key in the
// call.
TEST(Admission, AGateWithoutARunKeyAdmitsNothing) {
  auto gate = test_gate();
  gate.key.clear();
  auto in = good_call();
  in.key.clear();
  auto out = channel::admit(std::move(in), gate);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, channel::refused_key);
}

// With known cleared, check_call still passes any name, here anything. The fourth argument marks
// the body as raw, exempting it from json_limit, and the sixth says whether the body could be
// read.
TEST(Admission, TheBridgeAsksTheSameChecksWithoutTheBody) {
  // The extension's question: the body only by its size, the commands left to the program.
  channel::Gate gate = test_gate();
  gate.known = nullptr;
  const channel::CallOrigin own{true, true, "quillora://localhost/"};
  // An empty text means the call passed; a body of exactly json_limit is within bounds.
  EXPECT_EQ(channel::check_call(own, run_key, "anything", false, json_limit, true, gate).text, "");
  EXPECT_EQ(channel::check_call({true, false, "quillora://localhost/"}, run_key, "x", false, 0, true, gate).text,
            channel::refused_page);
  EXPECT_EQ(channel::check_call(own, "", "x", false, 0, true, gate).text, channel::refused_key);
  // json_limit + 1 fails as a JSON body, yet it passes on the next line once marked raw, because
  // 65 is under raw_limit.
  EXPECT_EQ(channel::check_call(own, run_key, "x", false, json_limit + 1, true, gate).text, channel::refused_body);
  EXPECT_EQ(channel::check_call(own, run_key, "x", true, json_limit + 1, true, gate).text, "");
  EXPECT_EQ(channel::check_call(own, run_key, "x", false, 0, false, gate).text, channel::refused_body);
}

}  // namespace
