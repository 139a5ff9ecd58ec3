#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "persistence/loaded_databases.hpp"

// The scan-index rows of files an import placed in the managed library, written by the backend
// beside its copies: the page then carries neither the rows nor their metadata texts, which a
// header worker hands to the copy call as they are. The rows are the ones the page's own save
// writes (scanner version 1, renderable, the write time per row), upserted by path.
namespace scan {

struct ImportIndexRow {
  std::string path;       // the file's destination
  std::string root_path;  // the managed library as the page names it
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
  std::string meta_json;
};

// Writes all of `rows` in one transaction on a connection of its own, or none of them: the error
// is the database's text ("error returned from database: (code: 13) database or disk is full").
// A busy database is waited for as the page's connection waits. Saves that come while another
// commits wait for it and are then committed together, each answered once its own rows are
// committed (or, when the database refuses the rows of one, each alone). Runs on a blocking worker.
Result<void> save_import_index_rows(persistence::LoadedDatabases* databases, const std::vector<ImportIndexRow>& rows);

}  // namespace scan
