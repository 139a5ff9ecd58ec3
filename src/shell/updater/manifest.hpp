#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/core/app_context.hpp"

namespace updater {

// The release manifest ("latest.json") that the update endpoints serve (read on the worker that
// checks for an update; pure):
//
//   {
//     "version":  "1.2.0",                        semantic version, a leading "v" allowed
//     "notes":    "What changed.",                optional text
//     "pub_date": "2026-12-01T09:00:00Z",         optional text, passed on as it is
//     "platforms": {
//       "linux-x86_64": {
//         "url":       "https://.../quillora",    the new executable; https only
//         "signature": "dW50cnVzdGVk..."          base64 of the whole minisign signature file
//       }                                         of that executable
//     }
//   }
//
// Unknown members are ignored, so later manifests can add some. The signature is what decides
// whether a download is installed; the manifest itself is not trusted beyond naming a version.
// The signature is minisign's default prehashed one ("ED") whose trusted comment names the
// release's version as a field ("minisign -S -t 'timestamp:1765000000 file:quillora version:1.2.0'"):
// a build is installed only when that version is the one the manifest offers.
struct PlatformRelease {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;  // as written in the manifest
  SemVer semver;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformRelease> platforms;
};

Result<ReleaseManifest> parse_manifest(std::string_view json_text);

// The platform key of this build ("linux-x86_64").
std::string current_platform();

}  // namespace updater
