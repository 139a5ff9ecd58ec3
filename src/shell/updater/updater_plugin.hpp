#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/invoke.hpp"
#include "shell/updater/download.hpp"
#include "shell/updater/manifest.hpp"

// The updater plugin: finds a newer release in the update service's manifest, downloads it over
// verified HTTPS, and installs it only when its minisign signature verifies against the
// application's public key. Portable; the shell's IPC router hands it the "plugin:updater|..."
// calls and runs them on a worker, since they block on the network and the disk.
namespace updater {

struct Config {
  std::vector<std::string> endpoints;  // release-manifest URLs, tried in order
  std::string pubkey;                  // the context's key (base64 of a minisign public-key file)
  std::string current_version;         // the running version, "1.1.0-rc.14"
  std::filesystem::path executable;    // the program file an install replaces
  std::string platform = current_platform();
  FetchFn fetch = https_get;
  FetchLimits manifest_limits{1u << 20, 15, 30, 256, 20};
  FetchLimits payload_limits{512u << 20, 15, 1800, 1024, 60};
};

// Download progress, one JSON object per event:
//   {"event": "Started", "data": {"contentLength": <bytes or null>}}
//   {"event": "Progress", "data": {"chunkLength": <bytes since the last event>}}   (about every 256 KiB)
//   {"event": "Finished"}   the whole file is here and its signature has verified
// May be called on the worker thread that runs the call.
using EventSink = std::function<void(const nlohmann::json& event)>;

// Calls (arguments in one JSON object; rejections are message texts):
//   check {}                  -> null when no release newer than the running one is offered, else
//                                {rid, version, currentVersion, date, body}; `rid` names this offer
//                                in the calls below (only the latest offer is kept). A failure of
//                                every endpoint rejects with each endpoint's reason.
//   download {rid}            -> null; fetches the offer's file and verifies its signature.
//   install {rid}             -> null; replaces the program file with the verified download.
//   download_and_install {rid}-> null; both, reporting progress to `on_event`.
// Nothing is ever installed whose signature has not verified, or whose signed trusted comment
// names another version than the offered one; with an empty or malformed public key no download
// is even started. The page names an offer by its `rid` alone: the endpoints, the key and the
// download address are never taken from the call. One download or install at a time.
class Plugin {
 public:
  explicit Plugin(Config config);

  // `command` is the full name ("plugin:updater|check") or the part after the "|".
  Response handle(const std::string& command, const nlohmann::json& args, const EventSink& on_event = {});

 private:
  struct Offer {
    std::uint64_t rid = 0;
    std::string version;
    PlatformRelease release;
  };
  struct Verified {
    std::uint64_t rid = 0;
    std::vector<std::uint8_t> bytes;
  };

  Response check();
  Result<Offer> offer_for(const nlohmann::json& args, std::string_view command);
  Result<void> download(const Offer& offer, const EventSink& on_event);
  Result<void> install(std::uint64_t rid);

  Config config_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::optional<Offer> offer_;
  std::optional<Verified> verified_;
  bool busy_ = false;
};

}  // namespace updater
