/*
 * Tests the updater's HTTPS download against a local server: a suite-wide LocalHttpsServer makes a
 * self-signed certificate with openssl, starts a node script serving files from a folder, and
 * learns its port from the script's first output line. Each test fetches through a function that
 * trusts only that certificate, checking redirects, the refusal of other schemes, size and time
 * limits, and a full check, download and install through the updater plugin. When node or openssl
 * is not configured, or the server fails to start, SetUp skips every test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/updater/download.hpp"
#include "shell/updater/updater_plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "updater/test_signer.hpp"

// posix_spawn takes the environment explicitly; the child is given this process's own.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The local HTTPS server of https_server.js with a certificate made for this run.
class LocalHttpsServer {
 public:
  // Returns false if making the certificate, the pipe or the spawn fails, or if no positive port
  // number arrives.
  bool start(const fs::path& folder) {
    cert_ = folder / "cert.pem";
    auto key = folder / "key.pem";
    std::string cmd = std::string(QUILLORA_UPDATER_OPENSSL) +
                      " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    files_ = folder / "files";
    fs::create_directories(files_);

    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end and its copy of the read end is closed, so
    // the parent reads what the script prints.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = QUILLORA_UPDATER_NODE, script = QUILLORA_UPDATER_TEST_SERVER;
    std::string cert = cert_.string(), key_text = key.string(), dir = files_.string();
    char* argv[] = {node.data(), script.data(), cert.data(), key_text.data(), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // Reads one byte at a time up to the first newline, so nothing past the port line is consumed;
    // "43121\n" gives port 43121.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }

  // Stops the server with SIGTERM and reaps it, so no child process outlives the suite.
  ~LocalHttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const fs::path& ca_file() const { return cert_; }
  // Files written here are fetched by the tests under /file/<name>.
  void put(const std::string& name, const std::string& body) const {
    std::ofstream(files_ / name, std::ios::binary) << body;
  }

 private:
  fs::path cert_, files_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class Download : public ::testing::Test {
 protected:
  // Runs once for the suite; on a failed start the server is dropped but the folder kept, and
  // SetUp then skips each test.
  static void SetUpTestSuite() {
    if (std::string(QUILLORA_UPDATER_NODE).empty() || std::string(QUILLORA_UPDATER_OPENSSL).empty()) return;
    dir_ = new TempDir();
    server_ = new LocalHttpsServer();
    if (!server_->start(dir_->path())) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "node or openssl is not available for the local HTTPS server";
  }

  // Only the test certificate is trusted, with default limits unless a test narrows them and an
  // empty progress argument.
  Result<std::vector<std::uint8_t>> get(const std::string& url, updater::FetchLimits limits = {}) {
    return updater::https_get_trusting_for_tests(server_->ca_file(), url, limits, {});
  }

  static TempDir* dir_;
  static LocalHttpsServer* server_;
};

TempDir* Download::dir_ = nullptr;
LocalHttpsServer* Download::server_ = nullptr;

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(Download, FetchesOverVerifiedTlsAndFollowsHttpsRedirects) {
  server_->put("hello.txt", "hello over tls");
  auto direct = get(server_->url("/file/hello.txt"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(text_of(*direct), "hello over tls");
  auto redirected = get(server_->url("/redirect?to=" + server_->url("/file/hello.txt")));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(text_of(*redirected), "hello over tls");
  auto missing = get(server_->url("/file/nothing-here"));
  EXPECT_FALSE(missing);
}

// The same server fetched through plain https_get must fail on the certificate, so the trust used
// elsewhere comes only from the test CA file.
TEST_F(Download, TheSystemStoreDoesNotTrustTheTestCertificate) {
  server_->put("hello.txt", "hello over tls");
  auto r = updater::https_get(server_->url("/file/hello.txt"), {}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

TEST_F(Download, RefusesPlainHttpAlsoThroughARedirect) {
  auto plain = get("http://127.0.0.1:9/latest.json");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("only https://"), std::string::npos) << plain.error();
  auto upper = get("HTTP://127.0.0.1:9/latest.json");
  EXPECT_FALSE(upper);
  auto downgrade = get(server_->url("/redirect?to=http://127.0.0.1:9/file/hello.txt"));
  ASSERT_FALSE(downgrade);
  // Refused by the transfer's protocol list, before any connection to the plain-http address.
  EXPECT_NE(downgrade.error().find("Protocol \"http\" not supported"), std::string::npos) << downgrade.error();
  // The address a redirect hands out, with its token, never reaches the error text that the page
  // logs.
  for (const char* scheme : {"http", "https"}) {
    // Both schemes of the signed redirect must fail, and the token in its target must not appear
    // in the error.
    auto r = get(server_->url(std::string("/signed-redirect?scheme=") + scheme));
    ASSERT_FALSE(r) << scheme;
    EXPECT_EQ(r.error().find("server-token-42"), std::string::npos) << r.error();
  }
  for (const char* other : {"file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    EXPECT_FALSE(get(server_->url(std::string("/redirect?to=") + other))) << other;
    EXPECT_FALSE(get(other)) << other;
  }
}

// Both an announced 300000-byte file and an endless body are cut off at the 100000-byte limit, and
// a stalled reply fails under a two-second total timeout.
TEST_F(Download, SizeAndTimeAreBounded) {
  server_->put("big.bin", std::string(300000, 'b'));
  updater::FetchLimits small;
  small.max_bytes = 100000;
  auto announced = get(server_->url("/file/big.bin"), small);
  ASSERT_FALSE(announced);
  EXPECT_NE(announced.error().find("larger than 100000 bytes"), std::string::npos) << announced.error();
  auto endless = get(server_->url("/endless"), small);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().find("larger than 100000 bytes"), std::string::npos) << endless.error();

  updater::FetchLimits quick;
  quick.total_timeout_s = 2;
  auto stalled = get(server_->url("/stall"), quick);
  ASSERT_FALSE(stalled);
}

// The whole road: manifest, offer, signed download, install, over the local server.
TEST_F(Download, PluginInstallsASignedReleaseFromTheServer) {
  TestSigner signer;
  std::string program(200000, 'p');
  server_->put("quillora-1.2.0", program);
  // The manifest points the platform entry at the served program and carries its signature, with
  // the version in the trusted comment.
  nlohmann::json m = {
      {"version", "1.2.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server_->url("/file/quillora-1.2.0")},
          {"signature", signer.sign_base64(bytes_of(program), true, "timestamp:1765000000\tversion:1.2.0")}}}}}};
  server_->put("latest.json", m.dump());

  TempDir install_dir;
  auto exe = install_dir.path() / "quillora";
  std::ofstream(exe) << "old";
  updater::Config config;
  // The first endpoint serves nothing, so a successful check shows the second one was tried.
  config.endpoints = {server_->url("/file/missing.json"), server_->url("/file/latest.json")};
  config.pubkey = signer.public_key_base64();
  config.current_version = "1.1.0-rc.14";
  config.executable = exe;
  config.platform = "linux-x86_64";
  auto ca = server_->ca_file();
  // Every fetch the plugin makes trusts the test certificate, which the system store would refuse.
  config.fetch = [ca](const std::string& url, const updater::FetchLimits& limits, const updater::FetchProgress& p) {
    return updater::https_get_trusting_for_tests(ca, url, limits, p);
  };
  updater::Plugin plugin(std::move(config));
  auto offer = plugin.handle("check", {});
  ASSERT_TRUE(offer.ok && offer.json.is_object()) << offer.json.dump();
  std::vector<std::string> events;
  // The rid from the check's reply names the offer to install; the callback records each event
  // name in order.
  auto r = plugin.handle("download_and_install", {{"rid", offer.json["rid"]}},
                         [&](const nlohmann::json& e) { events.push_back(e["event"]); });
  ASSERT_TRUE(r.ok) << r.json.dump();
  std::ifstream in(exe, std::ios::binary);
  std::string installed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(installed, program);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");
}

}  // namespace
