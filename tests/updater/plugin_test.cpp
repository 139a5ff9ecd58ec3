/*
 * Drives updater::Plugin through its command interface against a scripted fetcher, then calls
 * replace_executable directly. Each fixture test writes an "old program" file into a temporary
 * folder, serves a 600000-byte payload that begins with "new program", and builds a plugin with
 * the test's chosen endpoints, public key and fetch function. A "check" command turns a manifest
 * into an offer named by a "rid"; "download", "install" and "download_and_install" then act only
 * through that rid. The assertions read the program file's bytes and mode, the folder's entries,
 * the progress events and the URLs the fake service was asked for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/updater/install.hpp"
#include "shell/updater/updater_plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/test_signer.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so a payload can be compared byte for byte with what was
// installed.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scripted update service: URL to body; every other URL goes to the real fetcher, which refuses
// plain http before it touches the network.
struct FakeService {
  // Keyed by exact URL; a test can overwrite an entry between calls to change what an address
  // serves.
  std::map<std::string, std::string> bodies;
  // Every URL the plugin asked for, in order, including the ones that failed; tests clear it or
  // compare it whole.
  std::vector<std::string> requested;

  // The returned function captures this, so the FakeService must outlive every plugin built with
  // it; the fixture member does.
  updater::FetchFn fetch() {
    return [this](const std::string& url, const updater::FetchLimits& limits,
                  const updater::FetchProgress& progress) -> Result<std::vector<std::uint8_t>> {
      // Recorded before the lookup, so unreachable and refused addresses also appear in the list.
      requested.push_back(url);
      auto it = bodies.find(url);
      if (it == bodies.end()) {
        // An unscripted https address fails without touching the network; only other schemes fall
        // through to the real fetcher.
        if (url.rfind("https://", 0) == 0) return fail("unreachable: " + url);
        return updater::https_get(url, limits, progress);
      }
      // Applies the caller's size limit before any progress is reported, so an oversized body
      // produces no Started event.
      if (it->second.size() > limits.max_bytes) return fail("larger than the limit");
      if (progress.started) progress.started(it->second.size());
      // In chunks, as a transfer would arrive.
      for (std::size_t at = 0; at < it->second.size(); at += 100000) {
        // The last chunk is the remainder: the 600000-byte payload gives six chunks of 100000, and
        // a 250000-byte body would give 100000, 100000 and 50000.
        if (progress.chunk) progress.chunk(std::min<std::size_t>(100000, it->second.size() - at));
      }
      return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
  }
};

// Builds a manifest with exactly one platform entry; the signature is passed through as given, so
// a test can supply a placeholder where the check step does not read it.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& platform = "linux-x86_64") {
  nlohmann::json m = {{"version", version},
                      {"notes", "Notes of " + version},
                      {"pub_date", "2026-12-01T09:00:00Z"},
                      {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program file lives directly in the temporary folder, which is why folder_entries() must
    // list only "quillora" after an install.
    exe = dir.path() / "quillora";
    std::ofstream(exe) << "old program";
    fs::permissions(exe, fs::perms(0755));
    // Only the first 11 bytes differ from the filler, which is what the substr(0, 11) comparisons
    // below rely on.
    payload.assign(600000, 'n');
    payload.replace(0, 11, "new program");
    service.bodies[kPayloadUrl] = payload;
  }

  updater::Plugin make_plugin(std::string pubkey) {
    updater::Config config;
    // Two endpoints, tried in this order; a test that scripts only one leaves the other
    // unreachable.
    config.endpoints = {kFirst, kSecond};
    config.pubkey = std::move(pubkey);
    // A pre-release, so that both newer pre-releases and the final 1.1.0 count as upgrades.
    config.current_version = "1.1.0-rc.14";
    config.executable = exe;
    config.platform = "linux-x86_64";
    config.fetch = service.fetch();
    return updater::Plugin(std::move(config));
  }

  // A release signature as the release process makes it: prehashed, its trusted comment naming
  // the version.
  std::string release_signature(const std::string& data, const std::string& version = "1.1.0") const {
    // The trusted comment names the version, which the install step compares with the offered
    // version.
    return signer.sign_base64(bytes_of(data), true, "timestamp:1765000000\tfile:quillora\tversion:" + version);
  }

  // Lists every name in the temporary folder, so a leftover temporary or backup file from an
  // install shows up as an extra entry.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    return names;
  }

  static constexpr const char* kFirst = "https://downloads.test/quillora/latest.json";
  static constexpr const char* kSecond = "https://code.test/releases/latest/download/latest.json";
  static constexpr const char* kPayloadUrl = "https://downloads.test/quillora/quillora-1.1.0";

  TempDir dir;
  fs::path exe;
  std::string payload;
  FakeService service;
  TestSigner signer;
};

// The first endpoint is unscripted and fails, so the offer must come from the second, and the
// request log shows both were tried in order.
TEST_F(UpdaterPlugin, ChecksTheEndpointsInOrderAndOffersANewerRelease) {
  service.bodies[kSecond] = manifest("1.1.0", kPayloadUrl, signer.sign_base64(bytes_of(payload)));
  auto plugin = make_plugin(signer.public_key_base64());
  // The full "plugin:updater|check" name and the short "check" used below are both accepted.
  auto r = plugin.handle("plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(r.ok) << r.json.dump();
  EXPECT_EQ(service.requested, (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(r.json["version"], "1.1.0");
  EXPECT_EQ(r.json["currentVersion"], "1.1.0-rc.14");
  EXPECT_EQ(r.json["body"], "Notes of 1.1.0");
  EXPECT_EQ(r.json["date"], "2026-12-01T09:00:00Z");
  EXPECT_TRUE(r.json["rid"].is_number_unsigned());
}

TEST_F(UpdaterPlugin, NoOfferForTheSameOrAnOlderRelease) {
  // Each version is the running one or older; "v1.1.0-rc.14+rebuild" counts as equal because the
  // "v" prefix and build metadata do not affect ordering.
  for (const char* version : {"1.1.0-rc.14", "1.1.0-rc.9", "1.0.5", "v1.1.0-rc.14+rebuild"}) {
    // The signature "x" is never read, because a check makes no offer here and does not verify
    // signatures.
    service.bodies[kFirst] = manifest(version, kPayloadUrl, "x");
    auto plugin = make_plugin(signer.public_key_base64());
    auto r = plugin.handle("check", {});
    ASSERT_TRUE(r.ok) << version << ": " << r.json.dump();
    // No update is reported as success with a null result, not as an error.
    EXPECT_TRUE(r.json.is_null()) << version;
  }
}

TEST_F(UpdaterPlugin, CheckFailuresRejectWithEveryEndpointsReason) {
  // The first endpoint returns broken JSON and the second is unreachable, so the rejection text
  // must carry both reasons, each prefixed with its endpoint.
  service.bodies[kFirst] = "{not json";
  auto plugin = make_plugin(signer.public_key_base64());
  auto r = plugin.handle("check", {});
  ASSERT_FALSE(r.ok);
  std::string text = r.json.get<std::string>();
  EXPECT_NE(text.find(std::string(kFirst) + ": invalid release manifest"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kSecond) + ": unreachable"), std::string::npos) << text;

  // A valid manifest without this platform's build is still a failure, not a "no update" result.
  service.bodies[kFirst] = manifest("2.0.0", kPayloadUrl, "x", "windows-x86_64");
  r = plugin.handle("check", {});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.get<std::string>().find("no build for linux-x86_64"), std::string::npos) << r.json.dump();
}

TEST_F(UpdaterPlugin, DownloadAndInstallReplacesTheProgramAndReportsProgress) {
  service.bodies[kFirst] = manifest("1.1.0", kPayloadUrl, release_signature(payload));
  auto plugin = make_plugin(signer.public_key_base64());
  auto offer = plugin.handle("check", {});
  ASSERT_TRUE(offer.ok && offer.json.is_object()) << offer.json.dump();

  std::vector<nlohmann::json> events;
  // The third argument receives each progress event as JSON.
  auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]}},
                         [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(r.ok) << r.json.dump();
  EXPECT_EQ(read_text(exe), payload);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The replaced file keeps the old file's 0755 permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A single entry means no temporary or backup file is left behind.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillora"});

  ASSERT_GE(events.size(), 3u);
  // Started carries the full length, then one Progress event per fetched chunk, then Finished; the
  // chunk lengths must add up to the payload's size.
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", payload.size()}}}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, payload.size());
}

TEST_F(UpdaterPlugin, AVersionInTheTrustedCommentMustBeTheOfferedOne) {
  // reason defaults to the version-mismatch message; cases whose comment has no version key
  // override it.
  struct Case {
    std::string comment;
    bool installed;
    std::string reason = "not the offered version 1.1.0; the update is refused";
  };
  // Only the trusted comment changes between cases; the manifest always offers 1.1.0. A version
  // key may be tab- or space-separated, may carry a "v" prefix or build metadata, and must equal
  // 1.1.0 exactly.
  for (const auto& c : std::vector<Case>{
           {"timestamp:1765000000\tfile:quillora\tversion:1.1.0", true},
           {"timestamp:1765000000 version:v1.1.0", true},
           {"version:1.1.0+build.7", true},
           // minisign's default comment names no version: it could be any older signed build
           // replayed under the manifest's newer number
           {"timestamp:1765000000\tfile:quillora", false, "names no version"},
           {"timestamp:1765000000\tfile:quillora\tversion:1.0.9", false},
           {"timestamp:1765000000\tfile:quillora\tfileversion:1.1.0", false, "names no version"},
           {"version:1.1.0-rc.14", false},
           {"version:1.1", false},
           {"version:", false},
       }) {
    // Resets the program file, since an earlier case that installed has overwritten it.
    std::ofstream(exe) << "old program";
    service.bodies[kFirst] =
        manifest("1.1.0", kPayloadUrl, base64(signer.sign_file(bytes_of(payload), true, c.comment)));
    auto plugin = make_plugin(signer.public_key_base64());
    auto offer = plugin.handle("check", {});
    ASSERT_TRUE(offer.ok && offer.json.is_object()) << offer.json.dump();
    auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]}});
    EXPECT_EQ(r.ok, c.installed) << c.comment << ": " << r.json.dump();
    EXPECT_EQ(read_text(exe).substr(0, 11), c.installed ? "new program" : "old program") << c.comment;
    if (!c.installed) {
      EXPECT_NE(r.json.get<std::string>().find(c.reason), std::string::npos) << c.comment << ": " << r.json.dump();
    }
  }
}

TEST_F(UpdaterPlugin, SeparateDownloadThenInstall) {
  service.bodies[kFirst] = manifest("1.1.0", kPayloadUrl, release_signature(payload));
  auto plugin = make_plugin(signer.public_key_base64());
  auto offer = plugin.handle("check", {});
  nlohmann::json rid = {{"rid", offer.json["rid"]}};
  // Installing before a download has succeeded is refused and leaves the program untouched.
  auto early = plugin.handle("install", rid);
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(read_text(exe), "old program");
  // Download alone verifies and keeps the payload but does not write the program file.
  ASSERT_TRUE(plugin.handle("download", rid).ok);
  EXPECT_EQ(read_text(exe), "old program");
  // What is installed is the copy that verified, not whatever the address serves by then.
  service.bodies[kPayloadUrl] = "swapped after the check";
  // The install works from the kept copy, so the swapped body served by the address is never
  // fetched or written.
  ASSERT_TRUE(plugin.handle("install", rid).ok);
  EXPECT_TRUE(read_text(exe) == payload) << read_text(exe).substr(0, 40);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillora"});
}

// Each way a download can be untrustworthy leaves the old program in place and nothing beside it.
TEST_F(UpdaterPlugin, UnverifiedDownloadsAreNeverInstalled) {
  // A second, unrelated key pair whose signatures must not be accepted under signer's key.
  TestSigner stranger;
  std::string tampered = payload;
  // One byte well past the start, so the 11-byte "new program" prefix is unchanged and only
  // verification can catch it.
  tampered[500000] = 'X';
  service.bodies["https://downloads.test/tampered"] = tampered;
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::string pubkey;
    const char* reason;
  };
  const std::string good_sig = release_signature(payload);
  // A genuine signature relabelled as the legacy algorithm, with the payload's digest as the file.
  service.bodies["https://downloads.test/digest"] = blake2b_digest(bytes_of(payload));
  const std::string relabelled = base64(relabel_as_legacy(
      signer.sign_file(bytes_of(payload), true, "timestamp:1765000000\tfile:quillora\tversion:1.1.0")));
  // A fixed key whose secret the test does not hold, so good_sig, made by signer, must be refused
  // as coming from another key.
  const std::string placeholder_key =  // the application context's key, whose secret nobody has
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTg2RUM5RDMyQzM1MzEwNwpSV1FITVRVczA4bHVHQlpDMVIwSGF4RTVQ"
      "QWlnenhBbjhXNnQxSnQ5TW52cmp6RFdGWjFBVENkbQo=";
  // Every case passes the check step, since check reads neither the key nor the signature, and
  // must then fail at download_and_install with the given reason.
  for (const auto& c : std::vector<Case>{
           {"changed file", "https://downloads.test/tampered", good_sig, signer.public_key_base64(), "does not verify"},
           {"another key", kPayloadUrl, stranger.sign_base64(bytes_of(payload)), signer.public_key_base64(),
            "not with the updater's key"},
           {"relabelled legacy signature over the digest", "https://downloads.test/digest", relabelled,
            signer.public_key_base64(), "legacy signature"},
           {"placeholder key", kPayloadUrl, good_sig, placeholder_key, "not with the updater's key"},
           {"garbage signature", kPayloadUrl, "c2lnbmF0dXJl", signer.public_key_base64(), "not a minisign signature"},
           {"empty key", kPayloadUrl, good_sig, "", "no update can be installed"},
           {"malformed key", kPayloadUrl, good_sig, "bm90IGEga2V5", "no update can be installed"},
           {"plain http", "http://downloads.test/quillora", good_sig, signer.public_key_base64(),
            "only https:// addresses"},
       }) {
    service.bodies[kFirst] = manifest("1.1.0", c.url, c.signature);
    // Cleared per case so the request log below covers only this case's calls.
    service.requested.clear();
    auto plugin = make_plugin(c.pubkey);
    auto offer = plugin.handle("check", {});
    ASSERT_TRUE(offer.ok && offer.json.is_object()) << c.name << ": " << offer.json.dump();
    std::vector<std::string> events;
    auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]}},
                           [&](const nlohmann::json& e) { events.push_back(e["event"]); });
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.json.get<std::string>().find(c.reason), std::string::npos) << c.name << ": " << r.json.dump();
    EXPECT_EQ(read_text(exe), "old program") << c.name;
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillora"}) << c.name;
    // A refused download may have reported Started and Progress, but never Finished.
    EXPECT_EQ(std::count(events.begin(), events.end(), "Finished"), 0) << c.name;
    // An empty or undecodable key is rejected before the payload URL is fetched, so only the
    // check's manifest request is logged.
    if (c.pubkey.empty() || c.pubkey == "bm90IGEga2V5") {
      // Without a usable key the program is not even downloaded.
      EXPECT_EQ(service.requested, std::vector<std::string>{kFirst}) << c.name;
    }
  }
}

TEST_F(UpdaterPlugin, RefusesStaleOrMissingOffersAndUnknownCommands) {
  service.bodies[kFirst] = manifest("1.1.0", kPayloadUrl, release_signature(payload));
  auto plugin = make_plugin(signer.public_key_base64());
  // Each check issues a new rid; the earlier one becomes stale.
  auto first = plugin.handle("check", {});
  auto second = plugin.handle("check", {});
  ASSERT_NE(first.json["rid"], second.json["rid"]);
  // The stale rid, a missing rid, a rid given as text and a null argument are each refused.
  for (const nlohmann::json& args : {nlohmann::json{{"rid", first.json["rid"]}}, nlohmann::json::object(),
                                     nlohmann::json{{"rid", "1"}}, nlohmann::json(nullptr)}) {
    auto r = plugin.handle("download_and_install", args);
    EXPECT_FALSE(r.ok) << args.dump();
  }
  EXPECT_EQ(read_text(exe), "old program");
  // Commands outside the plugin's set are refused rather than ignored.
  EXPECT_FALSE(plugin.handle("plugin:updater|uninstall", {}).ok);
  // The failed calls above do not invalidate the current offer, which still installs.
  EXPECT_TRUE(plugin.handle("download_and_install", {{"rid", second.json["rid"]}}).ok);
}

// The page names an offer and nothing else: an address, key, signature or endpoint in the call is
// not used, so a page cannot have its own build installed under its own key.
TEST_F(UpdaterPlugin, TheCallCannotChooseTheAddressKeyOrSignature) {
  TestSigner page_signer;
  const std::string page_build = "the page's own build";
  service.bodies["https://evil.test/build"] = page_build;
  service.bodies["https://evil.test/latest.json"] =
      manifest("9.0.0", "https://evil.test/build", page_signer.sign_base64(bytes_of(page_build)));
  service.bodies[kFirst] = manifest("1.1.0", kPayloadUrl, release_signature(payload));
  auto plugin = make_plugin(signer.public_key_base64());
  // The endpoints and key in the call are ignored; the offer comes from the configured first
  // endpoint, so it is 1.1.0 and not 9.0.0.
  auto offer = plugin.handle(
      "check", {{"endpoints", {"https://evil.test/latest.json"}}, {"pubkey", page_signer.public_key_base64()}});
  ASSERT_TRUE(offer.ok && offer.json.is_object()) << offer.json.dump();
  EXPECT_EQ(offer.json["version"], "1.1.0");
  // The url, signature, pubkey and target arguments are ignored as well; the rid alone selects
  // what is installed and where.
  auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]},
                                                  {"url", "https://evil.test/build"},
                                                  {"signature", page_signer.sign_base64(bytes_of(page_build))},
                                                  {"pubkey", page_signer.public_key_base64()},
                                                  {"target", (dir.path() / "elsewhere").string()}});
  ASSERT_TRUE(r.ok) << r.json.dump();
  EXPECT_EQ(read_text(exe), payload);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillora"});
  // No request of any kind went to the page's host.
  for (const auto& url : service.requested) EXPECT_EQ(url.find("evil.test"), std::string::npos) << url;
}

TEST_F(UpdaterPlugin, APayloadOverTheSizeLimitIsRefused) {
  service.bodies[kFirst] = manifest("1.1.0", kPayloadUrl, release_signature(payload));
  // Built by hand instead of with make_plugin, so the payload size limit can be set.
  updater::Config config;
  config.endpoints = {kFirst};
  config.pubkey = signer.public_key_base64();
  config.current_version = "1.1.0-rc.14";
  config.executable = exe;
  config.platform = "linux-x86_64";
  config.fetch = service.fetch();
  // One byte short of the 600000-byte payload, so the fetch is refused while the small manifest
  // still fits.
  config.payload_limits.max_bytes = payload.size() - 1;
  updater::Plugin plugin(std::move(config));
  auto offer = plugin.handle("check", {});
  auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.get<std::string>().find("larger than"), std::string::npos) << r.json.dump();
  EXPECT_EQ(read_text(exe), "old program");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillora"});
}

}  // namespace

namespace {

// The install writes only the program file it is given (through a link, the linked file), and
// anything that is not a regular file is left alone with a clear error.
TEST(ReplaceExecutable, ReplacesOnlyARegularProgramFile) {
  // Standalone test of the file replacement, without a plugin or signature.
  TempDir dir;
  auto real = dir.path() / "bin" / "quillora";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "old program";
  // A mode other than the fixture's 0755, to show the replacement copies the old file's mode and
  // does not apply a fixed one.
  fs::permissions(real, fs::perms(0750));
  auto link = dir.path() / "quillora-link";
  fs::create_symlink(real, link);
  const std::string next = "new program";

  // Replaced through the link: the link stays a link and the file it points to receives the new
  // bytes.
  ASSERT_TRUE(updater::replace_executable(link, bytes_of(next)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), next);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // One entry in bin means the replacement left no temporary file beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

  // A directory and a missing path must each fail with their own reason, without creating anything
  // in bin.
  for (const auto& [target, reason] : std::vector<std::pair<fs::path, std::string>>{
           {dir.path() / "bin", "is not a regular file"},
           {dir.path() / "missing", "the program file"},
       }) {
    auto r = updater::replace_executable(target, bytes_of(next));
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
