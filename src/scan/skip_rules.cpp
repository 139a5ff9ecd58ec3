#include "scan/skip_rules.hpp"

#include <array>
#include <string>

namespace scan {

namespace {

// The page's list (sources.js, SKIPPED_FOLDER_NAMES), lower case; the two must stay the same.
constexpr std::array<std::string_view, 7> kSkippedFolderNames{
    "$recycle.bin", "__macosx", "catapult", "ddv", "libraries", "reviewer", "system volume information",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto skipped : kSkippedFolderNames) {
    if (lower == skipped) return true;
  }
  return lower.ends_with(".app");
}

}  // namespace scan
