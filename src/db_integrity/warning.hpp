#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace db_integrity {

// What the start-up check found wrong with the library database.
struct DbIntegrityWarning {
  std::string reason;  // "missing", "truncated", "bad-header", "quick-check-failed" or
                       // "migration-record-refused"
  std::optional<std::string> quarantine_dir_name;
  std::int64_t detected_at_ms = 0;
  bool operator==(const DbIntegrityWarning&) const = default;
};

inline nlohmann::ordered_json to_json(const DbIntegrityWarning& w) {
  nlohmann::ordered_json j;
  j["reason"] = w.reason;
  j["quarantineDirName"] = w.quarantine_dir_name ? nlohmann::ordered_json(*w.quarantine_dir_name) : nullptr;
  j["detectedAtMs"] = w.detected_at_ms;
  return j;
}

}  // namespace db_integrity
