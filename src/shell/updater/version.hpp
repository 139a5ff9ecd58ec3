#pragma once

#include <string_view>

#include "common/result.hpp"
#include "shell/core/app_context.hpp"

namespace updater {

// Semantic-version precedence: negative when a < b, 0 when equal, positive when a > b. Build
// metadata is ignored (parse_semver drops it); a pre-release ranks below its release; pre-release
// identifiers compare numerically when both are numbers, as ASCII text otherwise, a number below
// a text, and a shorter list below a longer one that starts with it. Pure; any thread.
int compare_versions(const SemVer& a, const SemVer& b);

// A version text from outside (a release manifest): the strict form, pre-release identifiers
// of [0-9A-Za-z-] only and numeric ones without leading zeros. A leading "v" is accepted, since
// release tags often carry one.
Result<SemVer> parse_release_version(std::string_view text);

}  // namespace updater
