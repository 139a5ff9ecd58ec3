/*
 * Reads, checks and durably replaces the JSON marker that sits next to the database. parse_marker
 * first checks the text's size and depth, then parses it with a callback that feeds DuplicateKeys,
 * then reads the fields through read_u64 and parse_warning. read_marker turns any failure into
 * none plus a log line. write_marker builds the next marker from the existing one and the new
 * incident, writes it to a flushed temporary file, moves the old marker to a backup, renames the
 * new one into place and flushes the folder. mark_database_initialized is just read_marker
 * followed by write_marker.
 */
#include "db_integrity/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/bounded_file.hpp"
#include "common/bounded_json.hpp"
#include "common/os_error.hpp"

namespace db_integrity {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The same five reasons that a Corrupt PreflightOutcome can carry; any other string makes the
// marker malformed.
bool known_reason(const std::string& r) {
  return r == "missing" || r == "truncated" || r == "bad-header" || r == "quick-check-failed" ||
         r == "migration-record-refused";
}

// is_number_unsigned is false for negative and fractional numbers, so -1 or 1.5 is a type error,
// not a range error. A version of 4294967296 passes the type test but exceeds the uint32 bound and
// is out of range.
Result<std::uint64_t> read_u64(const nlohmann::json& obj, const char* key, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_number_unsigned()) {
    return fail(std::string("invalid type for `") + key + "`: " + it->dump() + ", expected an unsigned integer");
  }
  auto v = it->get<std::uint64_t>();
  if (v > max) return fail(std::string("invalid value for `") + key + "`: " + it->dump() + " is out of range");
  return v;
}

Result<DbIntegrityWarning> parse_warning(const nlohmann::json& obj) {
  // An incident that is present but not an object, such as a number or an array, is refused with
  // this message.
  if (!obj.is_object()) return fail("invalid type for `lastIncident`: expected an object or null");
  DbIntegrityWarning w;
  auto reason = obj.find("reason");
  if (reason == obj.end()) return fail("missing field `reason`");
  if (!reason->is_string() || !known_reason(reason->get<std::string>())) {
    return fail("unknown variant " + reason->dump() +
                " for `reason`, expected one of `missing`, `truncated`, `bad-header`, `quick-check-failed`, "
                "`migration-record-refused`");
  }
  w.reason = reason->get<std::string>();
  auto dir = obj.find("quarantineDirName");
  // An absent or null quarantineDirName leaves the field empty; only a non-string value is
  // refused.
  if (dir != obj.end() && !dir->is_null()) {
    if (!dir->is_string()) return fail("invalid type for `quarantineDirName`: expected a string or null");
    w.quarantine_dir_name = dir->get<std::string>();
  }
  // The record keeps the time as a signed number; a larger one cannot have come from this clock.
  QUILLORA_TRY(at, read_u64(obj, "detectedAtMs", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // The bound above keeps the value within int64, so this cast does not change it.
  w.detected_at_ms = static_cast<std::int64_t>(at);
  return w;
}

// Tracks the keys of the marker object and of its incident object while parsing, so a repeated
// known key is refused instead of silently taking the last value.
struct DuplicateKeys {
  // One entry per open object or array, innermost last; kind decides which keys are tracked for
  // duplicates.
  struct Level {
    enum Kind { Marker, Incident, Other } kind;
    std::set<std::string> seen;
    // The key read most recently at this level, so open can tell that the next object is the value
    // of lastIncident.
    std::string last_key;
  };
  // Pushed by open and popped by the parse callback at each closing brace or bracket, so the top
  // always matches the container being read.
  std::vector<Level> stack;
  std::string duplicate;

  // Only these keys are tracked; an unknown key may repeat freely, and anything inside an Other
  // level is never checked.
  static bool known(Level::Kind kind, const std::string& key) {
    if (kind == Level::Marker) {
      return key == "version" || key == "createdAtMs" || key == "lastVerifiedAtMs" || key == "lastIncident";
    }
    if (kind == Level::Incident) return key == "reason" || key == "quarantineDirName" || key == "detectedAtMs";
    return false;
  }

  // The root object is Marker, and an object directly under the marker's lastIncident key is
  // Incident. Arrays, and objects inside arrays or other values, are Other. A root that is not an
  // object never reaches stack.back(), because is_object is false.
  void open(bool is_object) {
    auto kind = Level::Other;
    if (is_object && stack.empty()) {
      kind = Level::Marker;
    } else if (is_object && stack.back().kind == Level::Marker && stack.back().last_key == "lastIncident") {
      kind = Level::Incident;
    }
    stack.push_back(Level{kind, {}, {}});
  }

  void key(const std::string& k) {
    if (stack.empty()) return;
    auto& top = stack.back();
    top.last_key = k;
    // Only the first repeated known key is kept, so the error names the earliest duplicate.
    if (known(top.kind, k) && !top.seen.insert(k).second && duplicate.empty()) duplicate = k;
  }
};

Result<void> write_all_durably(const fs::path& path, const std::string& text) {
  // O_TRUNC overwrites a leftover file of the same name instead of failing on it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  // Loops over short writes and retries EINTR until every byte is written.
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename makes it the marker, or a crash could leave an
  // empty marker under the real name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> sync_folder(const fs::path& dir) {
  // A directory is opened read-only only so that fsync can flush its entries.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  // errno is copied before close, so a failure reported by fsync is not overwritten.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

std::string serialize_marker(const DbMarker& marker) {
  // ordered_json keeps insertion order, which gives the key order that readers of the file see.
  ojson j;
  j["version"] = marker.version;
  j["createdAtMs"] = marker.created_at_ms;
  j["lastVerifiedAtMs"] = marker.last_verified_at_ms;
  j["lastIncident"] = marker.last_incident ? to_json(*marker.last_incident) : ojson(nullptr);
  return j.dump(2);
}

Result<DbMarker> parse_marker(const std::string& text) {
  // Checks the size and nesting depth before nlohmann builds anything, so an oversized or deeply
  // nested file is refused cheaply.
  if (auto bounded = bounded_json::check_bounds(text, {kMaxMarkerBytes, bounded_json::default_max_depth}); !bounded) {
    return fail(bounded.error());
  }
  DuplicateKeys keys;
  nlohmann::json j;
  try {
    // The callback always returns true, so no value is dropped; it only watches structure and
    // keys.
    j = nlohmann::json::parse(text, [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) keys.open(true);
      if (event == E::array_start) keys.open(false);
      if ((event == E::object_end || event == E::array_end) && !keys.stack.empty()) keys.stack.pop_back();
      // For a key event, `parsed` holds the key itself as a JSON string.
      if (event == E::key) keys.key(parsed.get<std::string>());
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
  // A syntax error is reported first (through the catch); a duplicate is reported only for text
  // that parses completely.
  if (!keys.duplicate.empty()) return fail("duplicate field `" + keys.duplicate + "`");
  if (!j.is_object()) return fail("invalid type: expected a marker object");
  DbMarker m;
  // The range is only uint32 here; read_marker, not the parser, rejects versions other than 1.
  QUILLORA_TRY(version, read_u64(j, "version", std::numeric_limits<std::uint32_t>::max()));
  m.version = static_cast<std::uint32_t>(version);
  QUILLORA_TRY(created, read_u64(j, "createdAtMs", std::numeric_limits<std::uint64_t>::max()));
  m.created_at_ms = created;
  QUILLORA_TRY(verified, read_u64(j, "lastVerifiedAtMs", std::numeric_limits<std::uint64_t>::max()));
  m.last_verified_at_ms = verified;
  // An absent lastIncident and an explicit null both leave last_incident empty.
  auto incident = j.find("lastIncident");
  if (incident != j.end() && !incident->is_null()) {
    QUILLORA_TRY(w, parse_warning(*incident));
    m.last_incident = std::move(w);
  }
  return m;
}

std::optional<DbMarker> read_marker(const fs::path& path, const Env& env) {
  auto text = read_bounded_file(path, kMaxMarkerBytes);
  // Only too_large and unreadable errors produce a log line; any other error kind returns none
  // without one.
  if (!text) {
    using Kind = BoundedFileError::Kind;
    // A marker grown past any marker this program writes is damaged, as a malformed one is.
    if (text.error().kind == Kind::too_large) {
      env.line("[db-integrity] replacing a malformed database marker: " + text.error().text);
    } else if (text.error().kind == Kind::unreadable) {
      env.line("[db-integrity] unable to read database marker: " + text.error().text);
    }
    return std::nullopt;
  }
  auto marker = parse_marker(*text);
  if (!marker) {
    env.line("[db-integrity] replacing a malformed database marker: " + marker.error());
    return std::nullopt;
  }
  // A well-formed marker of another version is treated as unusable, so the next write replaces it
  // with a version 1 marker.
  if (marker->version != 1) {
    env.line("[db-integrity] replacing an unsupported database marker");
    return std::nullopt;
  }
  return *marker;
}

Result<void> write_marker(const fs::path& path, const std::optional<DbMarker>& existing,
                          const std::optional<DbIntegrityWarning>& incident, const Env& env) {
  // Read once, so the timestamps and the temporary names agree.
  auto now = env.now();
  DbMarker next;
  next.version = 1;
  // With no usable existing marker, creation and verification share the same time.
  next.created_at_ms = existing ? existing->created_at_ms : now;
  next.last_verified_at_ms = now;
  // A new incident replaces the recorded one; without one, a healthy rewrite keeps the previous
  // incident.
  next.last_incident = incident ? incident : (existing ? existing->last_incident : std::nullopt);
  auto text = serialize_marker(next);

  auto dir = path.parent_path();
  if (dir.empty()) return fail("database marker has no parent directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));

  auto name = path.filename().string();
  // The pid and time keep concurrent writers apart. For example, pid 42 at 5250 ms gives
  // ".viewer.db.meta.tmp-42-5250", hidden by the leading dot.
  auto suffix = "-" + std::to_string(::getpid()) + "-" + std::to_string(now);
  auto tmp = dir / ("." + name + ".tmp" + suffix);
  auto bak = dir / ("." + name + ".bak" + suffix);

  // A partly written temporary file is removed, so a failure leaves only the old marker.
  if (auto written = write_all_durably(tmp, text); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  bool backed_up = false;
  if (exists_following_links(path)) {
    // Env's rename returns an error_code, which is true only on failure; at this point the old
    // marker is still in place.
    if (auto moved = env.rename(path, bak)) {
      ::unlink(tmp.c_str());
      return fail(os_error_text(moved));
    }
    backed_up = true;
  }
  // When the install fails, the temporary file is dropped and the old marker is put back from the
  // backup. If that restore also fails, both errors are returned.
  if (auto installed = env.rename(tmp, path)) {
    ::unlink(tmp.c_str());
    if (backed_up) {
      if (auto restored = env.rename(bak, path)) {
        return fail("unable to install database marker (" + os_error_text(installed) +
                    ") and restore the previous marker (" + os_error_text(restored) + ")");
      }
    }
    return fail(os_error_text(installed));
  }
  // The rename is durable only once the folder entry is on disk.
  auto synced = sync_folder(dir);
  // A backup that cannot be removed is only logged and does not fail the write.
  if (backed_up && ::unlink(bak.c_str()) != 0) {
    env.line("[db-integrity] unable to remove stale marker backup: " + os_error_text(errno));
  }
  return synced;
}

// An unusable marker reads as none, so its creation time is replaced by now.
Result<void> mark_database_initialized(const fs::path& app_data_dir, const Env& env) {
  auto path = app_data_dir / kMarkerName;
  auto existing = read_marker(path, env);
  return write_marker(path, existing, std::nullopt, env);
}

Result<void> mark_database_initialized(const fs::path& app_data_dir) {
  // A default Env means the system clock, the real rename and logging to stderr.
  return mark_database_initialized(app_data_dir, Env{});
}

}  // namespace db_integrity
