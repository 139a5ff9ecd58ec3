#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

// The single-instance lock: an exclusive, non-blocking advisory lock on
// "<application identifier>.single-instance.lock", held for the life of the process. Main thread, at start-up.
namespace single_instance {

enum class Outcome { Locked, AlreadyRunning, CannotVerify };

struct LockResult {
  Outcome outcome;
  int fd = -1;          // held open while Locked
  std::string message;  // the diagnostic of CannotVerify
};

std::filesystem::path lock_file_path(const std::filesystem::path& temp_dir, const std::string& app_identifier);

// A folder of this user's own for the lock inside a temporary folder that all users share:
// "<temp>/<application identifier>-<uid>", created 0700, and used only when it is a real folder
// (not a link) owned by this user and closed to everyone else. The error is the reason. Like the
// lock file in it, the folder is left in place when the process ends: a copy that had opened the
// file just before another removed it would go on to lock a file that no later copy can see, and
// the two would run side by side.
Result<std::filesystem::path> private_lock_folder(const std::filesystem::path& shared_temp_dir,
                                                  const std::string& app_identifier);

// The lock in `temp_dir` itself when that folder is the user's own (the session's runtime folder),
// else in `private_lock_folder` of it.
LockResult acquire_single_instance_lock_in(const std::filesystem::path& temp_dir, bool temp_dir_is_private,
                                           const std::string& app_identifier);

// Opens (creating with 0666, never truncating, never following a link) and locks the file. The
// descriptor is close-on-exec, so a restarted copy does not inherit the lock.
LockResult acquire_single_instance_lock(const std::filesystem::path& lock_path);

inline constexpr const char* already_running_text = "quillora is already running.";
inline constexpr const char* cannot_verify_text =
    "quillora could not verify that another copy is not already running, so it will close safely.";

}  // namespace single_instance
