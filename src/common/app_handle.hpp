#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

// What command bodies may ask of the running application, without any platform type. The shell
// implements it; tests use a fake.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data directory (not created, not made canonical).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // The user's home directory.
  virtual Result<std::filesystem::path> home_dir() const = 0;

  // True when a folder or file the user picked or dropped (in this run or restored from an earlier
  // one) covers `canonical`. The fixed grant of the application data directory does not count.
  virtual bool runtime_grants_cover(const std::filesystem::path& canonical) const = 0;

  // Shows `canonical` in the file manager: a folder opened, a file selected in its folder. Called on
  // the main thread; returns at once and answers `done` later on the main thread, once the file
  // manager has taken the request or it is known that nothing could show it.
  using RevealDone = std::function<void(Result<void>)>;
  virtual void reveal_in_file_manager(const std::filesystem::path& canonical, bool is_directory, RevealDone done) = 0;
};
