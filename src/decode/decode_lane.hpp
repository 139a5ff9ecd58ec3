#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/invoke.hpp"
#include "common/thread_pool.hpp"
#include "decode/decode_runner.hpp"

// The decode commands' own lane. A decode must not wait behind the shared blocking pool's SQL
// statements, listings, header reads and copies, and the page must hear of it within its time
// limit counted from the request, however long it then waited for a worker or a helper. So the
// lane has workers of its own, and a watch thread answers every request still unanswered at its
// deadline with "decode-timeout". The work is not cut short by the watch: it ends on its worker
// (its helper killed at the same deadline), and its late answer is dropped.
namespace decode {

// One request's single answer, claimed either by its work or, at the deadline, by the watch.
class DecodeTicket {
 public:
  explicit DecodeTicket(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // True when the work answers: the watch has not answered first. It stays true once it is, so work
  // with a lasting effect (samples parked in the store) claims before making it. Any thread.
  bool claim_for_work();
  // The watch's claim: true only while nobody claimed. Any thread.
  bool claim_for_watch();

 private:
  enum State { Open, Work, Watch };
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<int> state_{Open};
};

class DecodeLane {
 public:
  // Runs on a lane worker and gives the request's answer; the ticket carries the deadline. Work that
  // throws is answered with stage "decode", "Native decode worker ended before producing a result: ...".
  using Work = std::function<Response(DecodeTicket&)>;

  // `workers` threads; the runtime's time limit bounds each request from its submission, and the
  // work decodes with that runtime.
  DecodeLane(std::size_t workers, DecodeRuntime runtime);
  ~DecodeLane();
  DecodeLane(const DecodeLane&) = delete;
  DecodeLane& operator=(const DecodeLane&) = delete;

  // Called on the main thread as the request arrives (any thread will do): the limit starts now.
  // `respond` is called exactly once, by a worker or by the watch.
  void submit(Work work, Responder respond);

  const DecodeRuntime& runtime() const { return runtime_; }

  // Main thread, once the program is quitting: the watch ends (no time-out is answered any more),
  // requests not yet started are dropped unanswered, and running ones are waited for, at most
  // `wait`. True when no work runs any more (as ThreadPool::stop).
  bool stop(std::chrono::milliseconds wait);

  // The lane of the real program: the decode time limit, a worker per helper and two more, so that
  // answers from the cache need not wait for a helper to be free.
  static DecodeLane& standard();

 private:
  struct Request;
  using WatchList = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Request>>;
  struct Request {
    explicit Request(std::chrono::steady_clock::time_point deadline, Responder r)
        : ticket(deadline), respond(std::move(r)) {}
    DecodeTicket ticket;
    Responder respond;
    WatchList::iterator entry;  // valid while `listed`; both guarded by the lane's mutex
    bool listed = false;
  };

  void watch();
  void forget(Request& request);
  static Response run_guarded(const Work& work, DecodeTicket& ticket);
  Response timed_out() const;

  DecodeRuntime runtime_;
  std::mutex mutex_;
  std::condition_variable changed_;
  WatchList watched_;
  bool stopping_ = false;
  std::thread watcher_;
  // Last, so that its workers are joined while the watch list they update still exists.
  ThreadPool workers_;
};

}  // namespace decode
