#pragma once

#include <array>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/invoke.hpp"
#include "common/state.hpp"
#include "common/thread_pool.hpp"
#include "decode/decode_lane.hpp"

// The twenty-three own commands of the backend and their dispatch. Plugin commands never come here.

struct CommandContext {
  StateRegistry& state;
  AppHandle& app;
  ThreadPool& pool;             // runs the asynchronous bodies
  decode::DecodeLane& decodes;  // runs the two decodes, apart from everything else
};

struct CommandEntry {
  std::string_view name;
  // Runs on the main thread. Each entry says itself where its body runs: a short one answers at
  // once, a longer one reads its arguments here and hands the body to the pool, and the two decodes
  // to the decode lane. Always answers through the responder, exactly once.
  void (*run)(const Invocation& call, CommandContext& ctx, Responder& respond);
};

const std::array<CommandEntry, 23>& command_table();

// Whether `name` is one of the table's commands. Any thread.
bool is_command(std::string_view name);

// Called on the main thread for every command that is not a plugin command. Returns false for a name
// outside the table (the caller then answers not-found); otherwise the call is answered.
bool command_dispatcher(const Invocation& call, CommandContext& ctx, Responder respond);
