/*
 * Tests that PluginRouter hands each invocation either to the shell's own handler or to the single
 * plugin added for the group in "plugin:<group>|<command>", and that every other call still gets
 * an answer. A plugin receives the text after the bar, or an empty command when there is no bar.
 * The checks draw on the FakeShell context. In these cases a call reaches a plugin only when the
 * window label is among the capability's windows and the full command string appears in the
 * permissions.
 */
#include "shell/core/plugin_router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/command_text.hpp"
#include "test_support/fake_shell.hpp"

namespace {

// Filled by whichever handler runs and by the responder. It is reset before each case, so a
// refused call leaves who and command empty.
struct Routed {
  std::string who;      // which handler took the call ("" for none)
  std::string command;  // the command as the plugin got it
  std::optional<Response> answer;
};

}  // namespace

TEST(PluginRouter, EachCallGoesToItsOneHandlerOrIsRefusedWithItsText) {
  FakeShell shell("/nonexistent");
  shell.ctx.window.label = "main";
  shell.ctx.capability = "main-capability";
  shell.ctx.capability_windows = {"main"};
  shell.ctx.permissions = {"plugin:fs|stat", "plugin:sql|select", "plugin:gone|x", "plugin:fs"};
  Routed routed;
  // Returning false for any other command lets the router go on to the plugins.
  PluginRouter router(shell, [&](Shell&, const Invocation& call, Responder respond) {
    if (call.command != "get_debug_settings") return false;
    routed.who = "own";
    respond(Response::value("settings"));
    return true;
  });
  auto plugin = [&](std::string name) {
    // The name is captured by value because the returned lambda outlives the parameter, while
    // routed is shared by reference.
    return [&routed, name](Shell&, const std::string& command, const Invocation&, Responder respond) {
      routed.who = name;
      routed.command = command;
      respond(Response::value(name));
    };
  };
  ASSERT_TRUE(router.add("fs", plugin("fs")));
  ASSERT_TRUE(router.add("sql", plugin("sql")));
  // The refused second add keeps the first handler, which is why "plugin:fs|stat" still answers
  // "fs".
  EXPECT_FALSE(router.add("fs", plugin("second fs"))) << "a group has one handler";

  struct Case {
    const char* command;
    std::string who;
    std::string plugin_command;
    bool ok;
    std::string text;  // the answer's value or rejection
  };
  // "plugin:gone|x" is permitted but has no plugin, so its refusal says it is unsupported rather
  // than not allowed.
  const Case cases[] = {
      {"get_debug_settings", "own", "", true, "settings"},
      {"no_such_command", "", "", false, command_not_found_text("no_such_command")},
      {"plugin:fs|stat", "fs", "stat", true, "fs"},
      {"plugin:sql|select", "sql", "select", true, "sql"},
      {"plugin:fs", "fs", "", true, "fs"},
      {"plugin:fs|read_file", "", "", false,
       "plugin:fs|read_file not allowed. Permissions associated with this command: main-capability does not grant "
       "it"},
      {"plugin:gone|x", "", "", false, "plugin:gone|x is not supported by this program"},
  };
  for (const auto& c : cases) {
    routed = Routed{};
    Invocation call;
    call.command = c.command;
    router.route(call, [&](Response r) { routed.answer = std::move(r); });
    EXPECT_EQ(routed.who, c.who) << c.command;
    EXPECT_EQ(routed.command, c.plugin_command) << c.command;
    // Every case, refused or not, must call the responder exactly as a handled one does.
    ASSERT_TRUE(routed.answer) << c.command;
    EXPECT_EQ(routed.answer->ok, c.ok) << c.command;
    EXPECT_EQ(routed.answer->json, c.text) << c.command;
  }
}

TEST(PluginRouter, AWindowTheCapabilityIsNotBoundToReachesNoPlugin) {
  FakeShell shell("/nonexistent");
  shell.ctx.window.label = "other";
  shell.ctx.capability_windows = {"main"};
  shell.ctx.permissions = {"plugin:fs|stat"};
  bool reached = false;
  // With no own handler, every call goes straight to the plugin lookup.
  PluginRouter router(shell, nullptr);
  router.add("fs", [&](Shell&, const std::string&, const Invocation&, Responder respond) {
    reached = true;
    respond(Response::value(nullptr));
  });
  std::optional<Response> answer;
  Invocation call;
  call.command = "plugin:fs|stat";
  router.route(call, [&](Response r) { answer = std::move(r); });
  // The permission is present, but the window "other" is not one the capability names, so the
  // plugin never runs and a refusal is still sent.
  EXPECT_FALSE(reached);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
}
