#include "scan/commands.hpp"

// Placeholder bodies until the header read and listings land.
namespace scan {

Result<std::vector<std::uint8_t>, decode::DecodeError> read_scan_header(const std::string&, std::size_t,
                                                                        const AllowedPaths&, const AppHandle&) {
  return tl::unexpected(decode::DecodeError{"scan-header", "header reads are not available in this build"});
}

Result<std::string> read_scan_manifest(const std::vector<std::string>&, std::size_t, AllowedPaths&,
                                       const AppHandle&) {
  return fail("scan-manifest: folder listings are not available in this build");
}

Result<std::string> read_import_manifest(const std::vector<std::string>&, std::size_t, AllowedPaths&,
                                         const AppHandle&) {
  return fail("scan-manifest: folder listings are not available in this build");
}

}  // namespace scan
