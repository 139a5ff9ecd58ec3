/*
 * A single process-wide flag, read and set with relaxed order: it publishes no other data.
 */
#include "common/quit_signal.hpp"

#include <atomic>

namespace quit_signal {

namespace {

std::atomic<bool> quitting{false};

}  // namespace

void raise() { quitting.store(true, std::memory_order_relaxed); }

bool raised() { return quitting.load(std::memory_order_relaxed); }

}  // namespace quit_signal
