#pragma once

#include <array>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/invoke.hpp"
#include "common/state.hpp"
#include "common/thread_pool.hpp"
#include "decode/decode_lane.hpp"

// The nineteen own commands of the backend and their dispatch. Plugin commands never come here.

enum class CommandKind { Sync, Async };

struct CommandContext {
  StateRegistry& state;
  AppHandle& app;
  ThreadPool& pool;              // runs the asynchronous bodies
  decode::DecodeLane& decodes;   // runs the two decodes, apart from everything else
};

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // Runs on the main thread; an asynchronous entry reads its arguments there and then hands the
  // body to the pool. Always answers through the responder, exactly once.
  void (*run)(const Invocation& call, CommandContext& ctx, Responder& respond);
};

const std::array<CommandEntry, 19>& command_table();

// Whether `name` is one of the table's commands. Any thread.
bool is_command(std::string_view name);

// Called on the main thread for every command that is not a plugin command. Returns false for a name
// outside the table (the caller then answers not-found); otherwise the call is answered.
bool command_dispatcher(const Invocation& call, CommandContext& ctx, Responder respond);
