// The decode boundary: every way a helper can fail (a crash, a blocked system call, a stall, the
// CPU and memory limits, a deep nesting that overflows its stack) fails only its own request with
// stage "decode" ("decode-timeout" when the time limit stopped it), writes nothing to the cache, and the next request
// is served by a new helper. Also the message set itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "crafted.hpp"
#include "decode/commands.hpp"
#include "decode/helper_protocol.hpp"
#include "decode/helper_sandbox.hpp"
#include "decode_test_support.hpp"
#include "helper_faults.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using decode_test::Fault;
using decode_test::frame_of;
using decode_test::split_reply;

struct BoundaryEnv {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  DebugSettings settings;
  std::filesystem::path root;
  std::unique_ptr<decode::HelperPool> pool;
  decode::DecodeRuntime runtime;
  fixture::Spec spec;
  std::string file;

  explicit BoundaryEnv(decode::HelperSettings helpers = small_pool()) {
    root = std::filesystem::canonical(tmp.path());
    app.data_dir = root / "appdata";
    allowed.add_root(root);
    pool = std::make_unique<decode::HelperPool>(std::move(helpers));
    runtime.helpers = pool.get();
    spec.name = "ct";
    spec.pixel_representation = 1;
    spec.bits_stored = 12;
    file = write(spec.name, decode_test::write_fixture(root, spec).file);
  }

  static decode::HelperSettings small_pool() {
    decode::HelperSettings s;
    s.size = 2;
    return s;
  }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = root / (name + ".dcm");
    decode_test::write_file(path, bytes);
    return path.string();
  }

  Result<std::vector<std::uint8_t>, decode::DecodeError> decode(const std::string& path, std::uint32_t frame) {
    return decode::decode_frame_with_pixels(path, frame, settings, allowed, app, runtime);
  }

  std::size_t cache_entries() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app.data_dir / "decode-cache", ec)) {
      if (e.path().extension() == ".raw") ++n;
    }
    return n;
  }

  // The normal file decodes with its exact samples: the pool is serving again.
  void expect_normal_decode() {
    auto r = decode(file, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(split_reply(*r).pixels, fixture::frame_samples(spec, 0));
  }
};

std::string stopped(const std::string& detail) { return "Native decoder stopped on this file (" + detail + ")."; }

TEST(DecodeHelper, EachFaultFailsOnlyItsOwnRequest) {
  struct Case {
    Fault fault;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Fault::Segv, "SIGSEGV in the program's own code"},
      {Fault::OpenFile, "SIGSYS, blocked system call openat in the program's own code"},
      {Fault::Socket, "SIGSYS, blocked system call socket in the program's own code"},
      {Fault::Exec, "SIGSYS, blocked system call execve in the program's own code"},
      {Fault::Fork, "SIGSYS, blocked system call clone in the program's own code"},
  };
  BoundaryEnv env;
  for (const auto& c : cases) {
    auto r = env.decode(env.file, frame_of(c.fault));
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().stage, "decode");
    EXPECT_EQ(r.error().message, stopped(c.detail));
    EXPECT_EQ(env.cache_entries(), 0u) << "a stopped decode wrote to the cache";
  }
  env.expect_normal_decode();
  EXPECT_EQ(env.cache_entries(), 1u);
  EXPECT_LE(env.pool->live_count(), env.pool->size());
}

TEST(DecodeHelper, HelperStillWorkingAtTheLimitIsKilledAndReplaced) {
  BoundaryEnv env;
  env.runtime.timeout = std::chrono::milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  auto r = env.decode(env.file, frame_of(Fault::Spin));
  ASSERT_FALSE(r);
  // The limit stopped it, not the file: the page is told of the time-out.
  EXPECT_EQ(r.error().stage, "decode-timeout");
  EXPECT_EQ(r.error().message, "Native decode timed out after 400ms while waiting on the bounded blocking pool.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(env.pool->live_count(), 0u) << "the killed helper still counts as alive";
  env.runtime.timeout = std::chrono::seconds(30);
  env.expect_normal_decode();
  EXPECT_EQ(env.pool->live_count(), 1u);
}

TEST(DecodeHelper, RequestThatGetsNoFreeHelperInTimeIsADecodeTimeout) {
  decode::HelperSettings one;
  one.size = 1;
  BoundaryEnv env(one);
  env.expect_normal_decode();  // the one helper is running and idle
  std::thread busy([&] {
    decode::DecodeRuntime slow = env.runtime;
    slow.timeout = std::chrono::seconds(5);
    auto r =
        decode::decode_frame_with_pixels(env.file, frame_of(Fault::Spin), env.settings, env.allowed, env.app, slow);
    EXPECT_FALSE(r);
  });
  // Until the spinning request holds the one helper (it keeps it for its whole limit).
  while (env.pool->idle_count() != 0) std::this_thread::yield();
  env.runtime.timeout = std::chrono::milliseconds(200);
  // A cached frame of an unchanged file needs no helper; without its cache entry it waits for one.
  std::filesystem::remove_all(env.app.data_dir / "decode-cache");
  auto r = env.decode(env.file, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "decode-timeout");
  EXPECT_EQ(r.error().message, "Native decode timed out after 200ms while waiting on the bounded blocking pool.");
  busy.join();
  env.runtime.timeout = std::chrono::seconds(30);
  env.expect_normal_decode();
}

TEST(DecodeHelper, CpuLimitEndsAHelperThatSpins) {
  decode::HelperSettings s = BoundaryEnv::small_pool();
  s.limits.cpu_seconds_per_request = 1;
  BoundaryEnv env(s);
  auto r = env.decode(env.file, frame_of(Fault::Spin));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, stopped("SIGXCPU in the program's own code"));
  env.expect_normal_decode();
}

TEST(DecodeHelper, MemoryLimitTurnsAnOversizedAllocationIntoAnError) {
  if (decode::helper::built_with_address_sanitizer()) GTEST_SKIP() << "no address-space limit beside the sanitizer";
  BoundaryEnv env;
  auto r = env.decode(env.file, frame_of(Fault::Allocate));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "decode");
  EXPECT_EQ(r.error().message.rfind("Failed to decode frame 4000000007 from " + env.file + ": ", 0), 0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find("bad_alloc"), std::string::npos) << r.error().message;
  env.expect_normal_decode();
}

TEST(DecodeHelper, IdleHelperThatDiedIsReplacedUnnoticed) {
  BoundaryEnv env;
  pid_t pid;
  {
    auto lease = env.pool->acquire(std::chrono::steady_clock::now() + std::chrono::seconds(20), "20s");
    ASSERT_TRUE(lease) << lease.error().message;
    pid = lease->pid();
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dead before the next request: a zombie (until the pool reaps it) with none of its threads
  // left. The leader turns zombie while its other threads still exit, and until the last one is
  // gone the process keeps its end of the socket open.
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  auto gone = [&] {
    auto text = decode_test::read_file(proc / "stat");
    auto close = std::find(text.rbegin(), text.rend(), ')');
    if (close == text.rend() || close - text.rbegin() < 2 || *(close - 2) != 'Z') return false;
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator(proc / "task", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      ++threads;
    }
    return !ec && threads == 1;
  };
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(gone());
  env.expect_normal_decode();
  env.expect_normal_decode();
}

TEST(DecodeHelper, DeepNestingOverflowsOnlyAHelperWithASmallStack) {
  decode::HelperSettings small = BoundaryEnv::small_pool();
  small.limits.stack_bytes = 512 * 1024;
  BoundaryEnv cramped(small);
  BoundaryEnv roomy;
  for (bool after : {false, true}) {
    auto bytes = crafted::deep_nesting(6000, after);
    auto r = cramped.decode(cramped.write(after ? "after" : "before", bytes), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, "decode");
    EXPECT_EQ(
        r.error().message.rfind("Native decoder stopped on this file (SIGSEGV, stack overflow in libdcmdata.so", 0), 0u)
        << r.error().message;
    cramped.expect_normal_decode();

    // With the helpers' real stack the same nesting is read like any other file.
    auto ok = roomy.decode(roomy.write(after ? "after" : "before", bytes), 0);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(split_reply(*ok).pixels.size(), 128u);
  }
}

// The HTJ2K codestream that makes the system OpenJPEG fail an assertion in its HT block decoder
// (when it decodes on several threads, as the program once did).
TEST(DecodeHelper, CodecAssertionStopsOnlyTheHelper) {
  decode::HelperSettings threaded = BoundaryEnv::small_pool();
  threaded.codec_threads = 4;
  BoundaryEnv env(threaded);
  auto bytes = decode_test::read_file(std::filesystem::path(QUILLORA_REGRESSION_CORPUS) / "htj2k-mel-init-abort.dcm");
  ASSERT_FALSE(bytes.empty());
  std::string file = env.write("mel", bytes);
  std::vector<std::string> messages;
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    auto r = env.decode(file, frame);
    if (r) continue;
    messages.push_back(r.error().message);
    if (r.error().message.find("stopped") != std::string::npos) break;
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), stopped("SIGABRT in libopenjp2.so.7")) << ::testing::PrintToString(messages);
  EXPECT_EQ(env.cache_entries(), 0u);
  env.expect_normal_decode();
}

TEST(DecodeHelper, StartsNoHelperInAnExecutableWithoutHelperMode) {
  decode::HelperSettings other = BoundaryEnv::small_pool();
  other.executable = "/bin/true";
  BoundaryEnv env(other);
  auto r = env.decode(env.file, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "decode");
  EXPECT_EQ(r.error().message.rfind("Native decoder could not be started: ", 0), 0u) << r.error().message;
  EXPECT_EQ(env.pool->live_count(), 0u);
}

TEST(HelperProtocol, MessagesSurviveTheRoundTripAndDamageIsRefused) {
  using namespace decode::helper;
  decode::DecodedFrame f;
  f.rows = 3;
  f.cols = 5;
  f.bits_allocated = 16;
  f.pixel_representation = 1;
  f.photometric_interpretation = "MONOCHROME1";
  f.window_center = 40.5;
  f.rescale_intercept = -1024;
  f.pixel_data_length = 30;
  auto bytes = encode(FrameReply{true, {}, f});
  auto back = decode_message(bytes.data(), bytes.size());
  ASSERT_TRUE(back) << back.error();
  const auto& g = std::get<FrameReply>(*back).frame;
  EXPECT_EQ(decode::page_metadata_json(g).dump(), decode::page_metadata_json(f).dump());

  auto open = encode(OpenReply{true, "", std::nullopt, "1.2.840.10008.1.2.1"});
  auto open_back = decode_message(open.data(), open.size());
  ASSERT_TRUE(open_back);
  EXPECT_FALSE(std::get<OpenReply>(*open_back).sop_instance_uid.has_value());

  std::vector<std::uint8_t> other_version = bytes;
  other_version[4] = 2;
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  std::vector<std::uint8_t> short_text = open;
  short_text.resize(short_text.size() - 3);
  std::vector<std::uint8_t> unknown = bytes;
  unknown[6] = 99;
  for (const auto* damaged : {&other_version, &trailing, &short_text, &unknown}) {
    EXPECT_FALSE(decode_message(damaged->data(), damaged->size()));
  }

  std::uint8_t packet[64];
  std::size_t n = encode_stopped_report(packet, sizeof packet, SIGSYS, 257, true, "libopenjp2.so.7");
  auto report = decode_message(packet, n);
  ASSERT_TRUE(report) << report.error();
  const auto& r = std::get<StoppedReport>(*report);
  EXPECT_EQ(r.signal, SIGSYS);
  EXPECT_EQ(r.syscall, 257);
  EXPECT_TRUE(r.stack_overflow);
  EXPECT_EQ(r.where, "libopenjp2.so.7");
}

}  // namespace
