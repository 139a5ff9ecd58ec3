#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

// Workers: "apply_desktop_migration" parses its batch on the main thread and applies it on the
// pool.
namespace persistence {

struct StudyNoteRow {
  std::string study_uid;
  std::string description;
  std::int64_t updated_at = 0;
};

struct SeriesNoteRow {
  std::string study_uid;
  std::string series_uid;
  std::string description;
  std::int64_t updated_at = 0;
};

struct CommentRow {
  std::string study_uid;
  std::string series_uid;  // empty for a study-level comment
  std::string text;
  std::int64_t time = 0;
};

struct ReportRow {
  std::string id;
  std::string study_uid;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::string file_path;
  std::int64_t added_at = 0;
  std::int64_t updated_at = 0;
};

struct AppConfigRow {
  std::string key;
  std::string value;
  std::int64_t updated_at = 0;
};

// The rows of one one-time import, as the page prepared them.
struct DesktopMigrationBatch {
  std::vector<StudyNoteRow> study_notes;
  std::vector<SeriesNoteRow> series_notes;
  std::vector<CommentRow> comments;
  std::vector<ReportRow> reports;
  std::vector<AppConfigRow> app_config;
};

// Reads the page's `batch` argument: all five lists required, every field of every row required,
// texts as JSON strings, numbers as integers that fit 64 bits; unknown keys are ignored. The error
// says which row and field is wrong.
Result<DesktopMigrationBatch> parse_desktop_migration_batch(const nlohmann::json& batch);

// True when `file_path` names a file below `reports_dir` (after resolving "..", "." and the
// symbolic links of the parts that exist). The empty text, a report without a file, is accepted.
bool report_path_allowed(const std::string& file_path, const std::filesystem::path& reports_dir);

}  // namespace persistence
