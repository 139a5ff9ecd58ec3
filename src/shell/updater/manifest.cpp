/*
 * Turns the JSON text of a release manifest into a ReleaseManifest, or into a message that names
 * the member at fault. parse_manifest parses within size and depth bounds and reads the version,
 * which must parse as a release version. It then reads the optional notes and pub_date and
 * requires a platforms object in which every entry has a text url and a text signature.
 * text_member does each lookup and type check, and current_platform gives the key this build
 * belongs under.
 */
#include "shell/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"
#include "shell/updater/version.hpp"

namespace updater {

namespace {

// A missing or null member is an error only when required; otherwise it yields an empty text, so
// an absent "notes" and "notes": null both give "". Any other type that is not a text, such as a
// number, is an error.
Result<std::string> text_member(const nlohmann::json& object, const char* key, bool required,
                                const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return fail("invalid release manifest: " + where + " has no \"" + key + "\"");
    return std::string();
  }
  if (!it->is_string())
    return fail("invalid release manifest: \"" + std::string(key) + "\" of " + where + " is not a text");
  return it->get<std::string>();
}

}  // namespace

// Chosen at compile time from the target OS and architecture; any other combination gets
// "unknown".
std::string current_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#else
  return "unknown";
#endif
}

Result<ReleaseManifest> parse_manifest(std::string_view json_text) {
  // The manifest comes from the network: a few names, texts and signatures.
  auto parsed = bounded_json::parse(json_text, {1u << 20, bounded_json::default_max_depth});
  if (!parsed) {
    // Only a failure caused by the bounds carries its own text; every other parse failure is
    // reported as not valid JSON.
    return fail("invalid release manifest: " + (parsed.error().past_bounds ? parsed.error().text : "not valid JSON"));
  }
  const auto& doc = *parsed;
  if (!doc.is_object()) return fail("invalid release manifest: not a JSON object");

  ReleaseManifest m;
  // version must be present and must parse; the text as written is stored alongside the parsed
  // form.
  QUILLORA_TRY(version, text_member(doc, "version", true, "the manifest"));
  QUILLORA_TRY(semver, parse_release_version(version));
  m.version = version;
  m.semver = semver;
  QUILLORA_TRY(notes, text_member(doc, "notes", false, "the manifest"));
  m.notes = notes;
  QUILLORA_TRY(pub_date, text_member(doc, "pub_date", false, "the manifest"));
  m.pub_date = pub_date;

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return fail("invalid release manifest: \"platforms\" is missing or not an object");
  }
  // Every platform entry is checked, not only this build's, so one malformed entry rejects the
  // whole manifest.
  for (const auto& [name, entry] : platforms->items()) {
    std::string where = "platform " + name;
    if (!entry.is_object()) return fail("invalid release manifest: " + where + " is not an object");
    QUILLORA_TRY(url, text_member(entry, "url", true, where));
    QUILLORA_TRY(signature, text_member(entry, "signature", true, where));
    m.platforms[name] = PlatformRelease{url, signature};
  }
  return m;
}

}  // namespace updater
