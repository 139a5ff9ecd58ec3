// The decodes' own lane, reached through the command dispatcher as the page reaches it: a shared
// blocking pool full of slow work holds no decode up, the time limit counts from the request (a
// wait for a worker included), the limit's stage and text stand however the limit stopped the
// decode, and each request is answered exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>

#include "decode/decode_lane.hpp"
#include "decode_test_support.hpp"
#include "helper_faults.hpp"
#include "main/command_table.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using decode_test::frame_of;
using decode_test::split_reply;

// Answers of one request, however many arrive.
struct Answers {
  std::promise<Response> first;
  std::atomic<int> count{0};

  Responder responder() {
    return [this](Response r) {
      if (count.fetch_add(1) == 0) first.set_value(std::move(r));
    };
  }
};

struct LaneEnv {
  TempDir tmp;
  FakeApp app;
  StateRegistry state;
  std::filesystem::path root;
  fixture::Spec spec;
  std::string file;
  decode::HelperPool helpers{small_pool()};
  // The shared blocking pool, whose workers the tests hold on a gate.
  ThreadPool shared{2};
  std::latch gate{1};
  bool gate_open = false;

  LaneEnv() {
    root = std::filesystem::canonical(tmp.path());
    app.data_dir = root / "appdata";
    auto allowed = std::make_shared<AllowedPaths>();
    allowed->add_root(root);
    state.manage(allowed);
    state.manage(std::make_shared<DebugSettings>());
    state.manage(std::make_shared<DecodeStore>());
    spec.name = "ct";
    std::filesystem::path path;
    decode_test::write_fixture(root, spec, &path);
    file = path.string();
  }

  ~LaneEnv() { open_gate(); }

  void open_gate() {
    if (!gate_open) gate.count_down();
    gate_open = true;
  }

  static decode::HelperSettings small_pool() {
    decode::HelperSettings s;
    s.size = 1;
    return s;
  }

  decode::DecodeRuntime runtime(std::chrono::milliseconds limit) {
    decode::DecodeRuntime r;
    r.timeout = limit;
    r.helpers = &helpers;
    return r;
  }

  // Every worker of the shared pool busy and more work queued behind them, all until the gate opens.
  void fill_shared_pool() {
    for (int i = 0; i < 6; ++i) shared.submit([this] { gate.wait(); });
  }

  void dispatch(decode::DecodeLane& lane, const std::string& command, std::uint32_t frame, Answers& answers) {
    CommandContext ctx{state, app, shared, lane};
    Invocation call{command, {{"path", file}, {"frameIndex", frame}}, {}, {}};
    ASSERT_TRUE(command_dispatcher(call, ctx, answers.responder()));
  }
};

nlohmann::ordered_json timed_out(const std::string& limit) {
  return {{"stage", "decode-timeout"},
          {"message", "Native decode timed out after " + limit + " while waiting on the bounded blocking pool."}};
}

TEST(DecodeLane, ADecodeAnswersWithinItsLimitWhileTheBlockingPoolIsFull) {
  LaneEnv env;
  env.fill_shared_pool();
  // A header read waits behind the slow work, as everything of the shared pool does.
  std::promise<void> header_read;
  auto header_done = header_read.get_future();
  env.shared.submit([&] { header_read.set_value(); });

  // A helper still at work when the limit comes is killed: the page hears of the time-out.
  auto short_lane = std::make_unique<decode::DecodeLane>(2, env.runtime(std::chrono::milliseconds(300)));
  Answers stalled;
  env.dispatch(*short_lane, "decode_frame_with_pixels", frame_of(decode_test::Fault::Spin), stalled);
  Response r = stalled.first.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, timed_out("300ms"));
  short_lane.reset();  // its workers are done
  EXPECT_EQ(env.helpers.live_count(), 0u) << "the helper at work at the limit was not stopped";

  // The killed helper is replaced, and a frame is decoded with the shared pool still held.
  decode::DecodeLane lane(2, env.runtime(std::chrono::seconds(30)));
  Answers normal;
  env.dispatch(lane, "decode_frame_with_pixels", 0, normal);
  Response ok = normal.first.get_future().get();
  ASSERT_TRUE(ok.ok) << ok.json.dump();
  EXPECT_EQ(split_reply(ok.bytes).pixels, fixture::frame_samples(env.spec, 0));
  EXPECT_EQ(env.helpers.live_count(), 1u);

  EXPECT_EQ(header_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the shared pool was not full, so the test showed nothing";
  env.open_gate();
  header_done.get();
  EXPECT_EQ(stalled.count, 1);
  EXPECT_EQ(normal.count, 1);
}

TEST(DecodeLane, TheLimitCountsFromTheRequestAndCoversTheWaitForAWorker) {
  LaneEnv env;
  auto lane = std::make_unique<decode::DecodeLane>(1, env.runtime(std::chrono::milliseconds(200)));
  // The lane's one worker is held: the requests below get no worker before their limit.
  std::latch held{1};
  Answers holder;
  lane->submit(
      [&](decode::DecodeTicket&) {
        held.wait();
        return Response::value("late");
      },
      holder.responder());
  Answers two_step;
  Answers with_pixels;
  env.dispatch(*lane, "decode_frame", 0, two_step);
  env.dispatch(*lane, "decode_frame_with_pixels", 0, with_pixels);
  for (Answers* a : {&holder, &two_step, &with_pixels}) {
    Response r = a->first.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, timed_out("200ms"));
  }
  held.count_down();
  // Its worker ends the held work and the queued requests; their late answers are dropped.
  lane.reset();
  EXPECT_EQ(holder.count, 1);
  EXPECT_EQ(two_step.count, 1);
  EXPECT_EQ(with_pixels.count, 1);
  EXPECT_EQ(env.state.get<DecodeStore>()->pending_count_live(), 0u) << "a timed-out request parked its samples";
}

TEST(DecodeLane, WorkThatThrowsIsAnsweredAndTheWorkerServesTheNextRequest) {
  LaneEnv env;
  decode::DecodeLane lane(1, env.runtime(std::chrono::seconds(30)));
  Answers thrown;
  lane.submit([](decode::DecodeTicket&) -> Response { throw std::runtime_error("out of words"); }, thrown.responder());
  Response r = thrown.first.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, (nlohmann::ordered_json{
                        {"stage", "decode"},
                        {"message", "Native decode worker ended before producing a result: out of words"}}));
  Answers next;
  env.dispatch(lane, "decode_frame_with_pixels", 0, next);
  Response ok = next.first.get_future().get();
  ASSERT_TRUE(ok.ok) << ok.json.dump();
  EXPECT_EQ(split_reply(ok.bytes).pixels, fixture::frame_samples(env.spec, 0));
}

TEST(DecodeLane, AnAnswerThatThrowsOnItsWayOutIsFollowedByTheCallsRejection) {
  LaneEnv env;
  decode::DecodeLane lane(1, env.runtime(std::chrono::seconds(30)));
  std::vector<Response> told;
  lane.submit([](decode::DecodeTicket&) { return Response::value("frame"); },
              [&told](Response r) {
                told.push_back(std::move(r));
                if (told.size() == 1) throw std::runtime_error("the reply could not be sent");
              });
  // One worker: once the next request is answered, the first one's task has ended.
  Answers next;
  lane.submit([](decode::DecodeTicket&) { return Response::value("next"); }, next.responder());
  EXPECT_TRUE(next.first.get_future().get().ok);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0].ok);
  EXPECT_FALSE(told[1].ok);
  EXPECT_EQ(told[1].json, ThreadPool::failure_text("the reply could not be sent"));
}

}  // namespace
