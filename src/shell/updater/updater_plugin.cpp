/*
 * Runs the updater's calls. A check reads the configured manifests in order and lets the first one
 * that parses decide: either nothing newer is offered, or an offer is recorded under a fresh rid.
 * A download fetches that offer's build, verifies its signature and the version its trusted
 * comment names, and keeps the bytes under the same rid. An install takes those bytes once and
 * replaces the program file. The mutex guards the offer, the verified bytes, the rid counter and
 * the busy flag, so only one download or install runs at a time while a check may run alongside.
 */
#include "shell/updater/updater_plugin.hpp"

#include "common/args.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/version.hpp"

namespace updater {

namespace {

constexpr std::string_view kPrefix = "plugin:updater|";
// Progress events are batched until at least 262144 bytes have arrived since the last one.
constexpr std::uint64_t kProgressStep = 256 * 1024;

std::string short_name(const std::string& command) {
  // rfind at position 0 tests for the prefix: "plugin:updater|check" becomes "check", and "check"
  // stays as it is.
  return command.rfind(kPrefix, 0) == 0 ? command.substr(kPrefix.size()) : command;
}

Response reject(const std::string& message) { return Response::reject(message); }

}  // namespace

Plugin::Plugin(Config config) : config_(std::move(config)) {
  // An empty fetch function is replaced so that check and download always have one to call.
  if (!config_.fetch) config_.fetch = https_get;
}

Response Plugin::handle(const std::string& full_command, const nlohmann::json& args, const EventSink& on_event) {
  auto command = short_name(full_command);
  if (command == "check") return check();
  if (command != "download" && command != "install" && command != "download_and_install") {
    return reject("plugin:updater|" + command + " is not supported by this program");
  }
  // The rid is looked up before the busy flag is taken, so a stale rid is refused without touching
  // it.
  auto offer = offer_for(args, command);
  if (!offer) return reject(offer.error());
  {
    std::lock_guard lock(mutex_);
    // The flag, not the lock, is held across the network and disk work, and it is cleared below
    // whatever the result.
    if (busy_) return reject("an update is already being downloaded or installed");
    busy_ = true;
  }
  // A default Result<void> is a success, so a plain install goes straight to install().
  Result<void> r;
  if (command == "download" || command == "download_and_install") r = download(*offer, on_event);
  if (r && (command == "install" || command == "download_and_install")) r = install(offer->rid);
  std::lock_guard lock(mutex_);
  busy_ = false;
  return r ? Response::value(nullptr) : reject(r.error());
}

Response Plugin::check() {
  auto current = parse_semver(config_.current_version);
  if (!current) return reject("the running version cannot be compared: " + current.error());
  if (config_.endpoints.empty()) return reject("no update endpoint is configured");

  std::string reasons;
  for (const auto& endpoint : config_.endpoints) {
    auto body = config_.fetch(endpoint, config_.manifest_limits, {});
    Result<ReleaseManifest> manifest =
        body ? parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()))
             : Result<ReleaseManifest>(tl::unexpected(body.error()));
    // A failing endpoint only adds its reason, and the next endpoint is tried.
    if (!manifest) {
      reasons += (reasons.empty() ? "" : "; ") + endpoint + ": " + manifest.error();
      continue;
    }
    // The first manifest that parses decides: a release that is not newer yields null without
    // asking the remaining endpoints.
    if (compare_versions(manifest->semver, *current) <= 0) return Response::value(nullptr);
    auto platform = manifest->platforms.find(config_.platform);
    if (platform == manifest->platforms.end()) {
      return reject("release " + manifest->version + " offers no build for " + config_.platform);
    }
    std::lock_guard lock(mutex_);
    // Each offer takes a new rid, so any earlier rid stops matching offer_for and install.
    Offer offer{next_rid_++, manifest->version, platform->second};
    offer_ = offer;
    // A download verified for an earlier offer can no longer be installed.
    verified_.reset();
    nlohmann::ordered_json reply;
    reply["rid"] = offer.rid;
    reply["version"] = manifest->version;
    reply["currentVersion"] = config_.current_version;
    reply["date"] =
        manifest->pub_date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(manifest->pub_date);
    reply["body"] = manifest->notes;
    return Response::value(std::move(reply));
  }
  // Reached only when every endpoint failed, with reasons such as "a: timeout; b: bad JSON".
  return reject("update check failed: " + reasons);
}

Result<Plugin::Offer> Plugin::offer_for(const nlohmann::json& args, std::string_view command) {
  QUILLORA_TRY(rid, Args(command, args).require<std::uint64_t>("rid", "expected the id of an update offer"));
  std::lock_guard lock(mutex_);
  if (!offer_ || offer_->rid != rid) return fail("this update offer is no longer current; check again");
  // A copy is returned, so a check that replaces the offer meanwhile does not change this call's
  // offer.
  return *offer_;
}

Result<void> Plugin::download(const Offer& offer, const EventSink& on_event) {
  // Without a usable key nothing could be verified, so nothing is downloaded.
  QUILLORA_TRY(key, minisign::parse_public_key(config_.pubkey));

  std::uint64_t pending = 0;
  FetchProgress progress;
  progress.started = [&](std::optional<std::uint64_t> length) {
    if (!on_event) return;
    nlohmann::json data;
    data["contentLength"] = length ? nlohmann::json(*length) : nlohmann::json(nullptr);
    on_event({{"event", "Started"}, {"data", data}});
  };
  // For example, chunks of 100 KiB: the third brings the total to 300 KiB, which sends one event
  // of 307200 bytes and resets the count.
  progress.chunk = [&](std::uint64_t n) {
    pending += n;
    if (pending < kProgressStep || !on_event) return;
    on_event({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
    pending = 0;
  };
  QUILLORA_TRY(bytes, config_.fetch(offer.release.url, config_.payload_limits, progress));
  // The remainder is sent as well, so the chunk lengths add up to the whole file.
  if (pending > 0 && on_event) on_event({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});

  QUILLORA_TRY(verified, minisign::verify(key, bytes, offer.release.signature));
  // The manifest is not signed; the trusted comment is. Its version binds the build to the number
  // the check compared, so an older signed build cannot be replayed under a newer number to take
  // the program back to a release with known faults. A signature that names no version is refused.
  auto named = minisign::trusted_comment_field(verified.trusted_comment, "version");
  if (!named) {
    return fail(
        "the update's signature names no version (its trusted comment has no \"version:\" field), so "
        "it could be an older build offered as " +
        offer.version + "; the update is refused");
  }
  auto signed_version = parse_release_version(*named);
  auto offered = parse_release_version(offer.version);
  // Both versions are parsed the same way (a leading "v" allowed, build metadata ignored), and any
  // parse failure also refuses the update.
  if (!signed_version || !offered || compare_versions(*signed_version, *offered) != 0) {
    return fail("the signed build is version " + *named + ", not the offered version " + offer.version +
                "; the update is refused");
  }
  {
    std::lock_guard lock(mutex_);
    verified_ = Verified{offer.rid, std::move(bytes)};
  }
  if (on_event) on_event({{"event", "Finished"}});
  return {};
}

Result<void> Plugin::install(std::uint64_t rid) {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    if (!verified_ || verified_->rid != rid) return fail("the update has not been downloaded and verified yet");
    // The bytes are moved out and the slot cleared, so each verified download can be installed at
    // most once.
    bytes = std::move(verified_->bytes);
    verified_.reset();
  }
  // The download is already consumed here, so a failed install needs a new download.
  if (config_.executable.empty()) return fail("could not install the update: the program's own file is unknown");
  return replace_executable(config_.executable, bytes);
}

}  // namespace updater
