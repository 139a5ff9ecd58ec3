#pragma once

// Raised once, on the main thread, when the program is quitting: long work on the workers (a
// page statement, above all) checks it and stops early instead of holding up the exit. Any thread.
namespace quit_signal {

void raise();
bool raised();

}  // namespace quit_signal
