#include "scan/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "common/os_error.hpp"
#include "path_util/beneath.hpp"
#include "path_util/path_util.hpp"
#include "scan/header_read.hpp"
#include "scan/index_changes.hpp"
#include "scan/manifest.hpp"

namespace scan {

Result<std::vector<std::uint8_t>, decode::DecodeError> read_scan_header(const std::string& path, std::size_t max_bytes,
                                                                        const AllowedPaths& allowed, const AppHandle&) {
  auto canonical = path_util::resolve_within_scope(path, "scan-header", allowed);
  if (!canonical) return fail(decode::DecodeError{"scan-header", canonical.error()});
  // The root it is opened beneath; none only if the roots changed since (they never shrink).
  auto root = allowed.covering_root(*canonical);
  if (!root) {
    return fail(decode::DecodeError{"scan-header", "Failed to open DICOM file: " + os_error_text(EXDEV)});
  }
  // The body already runs on a blocking worker; the read happens here, without a time limit.
  try {
    return read_header_beneath(*root, *canonical, max_bytes);
  } catch (const std::exception& e) {
    return fail(decode::DecodeError{
        "scan-header", std::string("Native scan header worker ended before producing a result: ") + e.what()});
  }
}

namespace {

// Each root becomes readable the moment it is authorised, even when a later root is refused. The
// managed library is listed as the page would walk it; a folder the user granted is listed whole.
Result<std::vector<ListedRoot>> authorize_scan_roots(const std::vector<std::string>& roots, AllowedPaths& allowed,
                                                     const AppHandle& app) {
  std::vector<ListedRoot> canonical;
  for (const auto& root : roots) {
    auto resolved = resolve_authorized_root(root, allowed, app);
    if (!resolved) return fail(resolved.error());
    Folders folders = is_managed_library(*resolved, app) ? Folders::WalkSkips : Folders::All;
    canonical.push_back(ListedRoot{std::move(*resolved), folders});
  }
  return canonical;
}

constexpr const char* kScanJoinFailure = "Native scan manifest worker failed to join: ";

}  // namespace

Result<std::string> read_scan_manifest(const std::vector<std::string>& roots, std::size_t max_depth,
                                       AllowedPaths& allowed, const AppHandle& app) {
  auto canonical = authorize_scan_roots(roots, allowed, app);
  if (!canonical) return fail(canonical.error());
  try {
    return manifest_of_roots(*canonical, max_depth);
  } catch (const std::exception& e) {
    return fail(std::string(kScanJoinFailure) + e.what());
  }
}

Result<std::vector<std::uint8_t>> read_scan_manifest_packed(const std::vector<std::string>& roots,
                                                            std::size_t max_depth, AllowedPaths& allowed,
                                                            const AppHandle& app) {
  auto canonical = authorize_scan_roots(roots, allowed, app);
  if (!canonical) return fail(canonical.error());
  try {
    ManifestCollector collector(std::nullopt);
    auto walked = collect_scan_manifest(*canonical, max_depth, collector);
    if (!walked) return fail(walked.error());
    return finish_manifest_packed(collector);
  } catch (const std::exception& e) {
    return fail(std::string(kScanJoinFailure) + e.what());
  }
}

Result<std::vector<std::uint8_t>> read_scan_changes(const std::vector<std::string>& roots, std::size_t max_depth,
                                                    const std::vector<std::string>& reread, AllowedPaths& allowed,
                                                    const AppHandle& app, persistence::LoadedDatabases* databases) {
  auto canonical = authorize_scan_roots(roots, allowed, app);
  if (!canonical) return fail(canonical.error());
  auto database = databases ? databases->find(kScanIndexDatabase) : nullptr;
  if (!database) return fail(std::string("read_scan_changes: the scan index is not loaded"));
  try {
    ManifestCollector collector(std::nullopt);
    auto walked = collect_scan_manifest(*canonical, max_depth, collector);
    if (!walked) return fail(walked.error());
    // Rows carry the listing's root, the canonical one, and the page files and prunes them under
    // its own as well; where the two differ (a root reached through a link) both are compared.
    std::vector<std::string> index_roots = roots;
    for (const auto& root : collector.roots()) {
      if (std::find(index_roots.begin(), index_roots.end(), root) == index_roots.end()) index_roots.push_back(root);
    }
    // A connection of its own: the read never waits behind the page's statements, nor they behind it.
    auto lease = database->acquire_isolated();
    if (!lease) return fail("read_scan_changes: " + lease.error());
    auto rows = load_index_rows((*lease)->handle(), index_roots);
    if (!rows) return fail("read_scan_changes: " + rows.error());
    std::unordered_set<std::string> again(reread.begin(), reread.end());
    auto changes = compare_listing_with_index(std::move(collector.entries()), std::move(*rows), again);
    return pack_scan_changes(changes, collector.roots());
  } catch (const std::exception& e) {
    return fail(std::string(kScanJoinFailure) + e.what());
  }
}

Result<std::string> read_import_manifest(const std::vector<std::string>& roots, std::size_t max_depth,
                                         AllowedPaths& allowed, const AppHandle& app) {
  try {
    return read_authorized_import_manifest_with_cap(roots, max_depth, kImportCap, allowed, app);
  } catch (const std::exception& e) {
    return fail(std::string("Native import manifest worker failed to join: ") + e.what());
  }
}

}  // namespace scan
