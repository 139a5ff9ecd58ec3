#pragma once

#include <filesystem>
#include <string>

// The single-instance lock: an exclusive, non-blocking advisory lock on
// "<application identifier>.single-instance.lock", held for the life of the process.
namespace single_instance {

enum class Outcome { Locked, AlreadyRunning, CannotVerify };

struct LockResult {
  Outcome outcome;
  int fd = -1;          // held open while Locked
  std::string message;  // the diagnostic of CannotVerify
};

std::filesystem::path lock_file_path(const std::filesystem::path& temp_dir, const std::string& app_identifier);

// Opens (creating with 0666, never truncating) and locks the file. The descriptor is close-on-exec,
// so a restarted copy does not inherit the lock.
LockResult acquire_single_instance_lock(const std::filesystem::path& lock_path);

inline constexpr const char* already_running_text = "quillora is already running.";
inline constexpr const char* cannot_verify_text =
    "quillora could not verify that another copy is not already running, so it will close safely.";

}  // namespace single_instance
