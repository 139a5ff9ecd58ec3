#pragma once

#include <string>

namespace db_integrity {

// The verdict of the start-up checks on "viewer.db".
struct PreflightOutcome {
  enum class Kind { Fresh, Healthy, Corrupt, Inconclusive };
  Kind kind;
  std::string reason;   // Corrupt: "missing", "truncated", "bad-header", "quick-check-failed" or
                        // "migration-record-refused"
  std::string message;  // Inconclusive: why no verdict could be reached

  static PreflightOutcome fresh() { return {Kind::Fresh, {}, {}}; }
  static PreflightOutcome healthy() { return {Kind::Healthy, {}, {}}; }
  static PreflightOutcome corrupt(std::string r) { return {Kind::Corrupt, std::move(r), {}}; }
  static PreflightOutcome inconclusive(std::string m) { return {Kind::Inconclusive, {}, std::move(m)}; }
  bool operator==(const PreflightOutcome&) const = default;
};

}  // namespace db_integrity
