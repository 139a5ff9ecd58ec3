#include "decode/decode_lane.hpp"

#include <exception>
#include <string>

#include "common/decode_error.hpp"
#include "decode/helper_pool.hpp"

namespace decode {

bool DecodeTicket::claim_for_work() {
  int expected = Open;
  return state_.compare_exchange_strong(expected, Work) || expected == Work;
}

bool DecodeTicket::claim_for_watch() {
  int expected = Open;
  return state_.compare_exchange_strong(expected, Watch);
}

DecodeLane::DecodeLane(std::size_t workers, DecodeRuntime runtime)
    : runtime_(runtime), watcher_([this] { watch(); }), workers_(workers) {}

DecodeLane::~DecodeLane() { stop(std::chrono::milliseconds::max()); }

bool DecodeLane::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  return workers_.stop(wait);
}

DecodeLane& DecodeLane::standard() {
  static DecodeLane lane(HelperPool::standard().size() + 2, DecodeRuntime::standard());
  return lane;
}

// Work that throws ends without a result; the page is told so, and the worker lives on.
Response DecodeLane::run_guarded(const Work& work, DecodeTicket& ticket) {
  std::string reason;
  try {
    return work(ticket);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "an unknown exception";
  }
  return Response::reject(
      to_json(DecodeError{"decode", "Native decode worker ended before producing a result: " + reason}));
}

Response DecodeLane::timed_out() const {
  return Response::reject(to_json(decode_timeout_error(limit_text(runtime_.timeout))));
}

void DecodeLane::submit(Work work, Responder respond) {
  auto request = std::make_shared<Request>(std::chrono::steady_clock::now() + runtime_.timeout, std::move(respond));
  {
    std::lock_guard lock(mutex_);
    request->entry = watched_.emplace(request->ticket.deadline(), request);
    request->listed = true;
  }
  changed_.notify_all();
  workers_.submit(
      [this, request, work = std::move(work)] {
        DecodeTicket& ticket = request->ticket;
        // Forgotten however this ends, so the watch never answers a request its worker answered.
        struct Forget {
          DecodeLane& lane;
          Request& request;
          ~Forget() { lane.forget(request); }
        } forget_on_exit{*this, *request};
        // A request that waited out its limit for a worker is not started.
        if (std::chrono::steady_clock::now() < ticket.deadline()) {
          Response answer = run_guarded(work, ticket);
          if (ticket.claim_for_work()) request->respond(std::move(answer));
        } else if (ticket.claim_for_work()) {
          request->respond(timed_out());
        }
      },
      // What throws outside the work (its answer on the way out) still answers the request, unless
      // the watch answered it first.
      [request](Response failed) {
        if (request->ticket.claim_for_work()) request->respond(std::move(failed));
      });
}

void DecodeLane::forget(Request& request) {
  std::lock_guard lock(mutex_);
  if (!request.listed) return;
  watched_.erase(request.entry);
  request.listed = false;
}

void DecodeLane::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (watched_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = watched_.begin();
    // A copy: the wait reads its deadline again after waking, and the entry may have been
    // forgotten (erased by the worker that answered it) while the lock was released.
    const auto deadline = first->first;
    if (std::chrono::steady_clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<Request> due = std::move(first->second);
    watched_.erase(first);
    due->listed = false;
    lock.unlock();
    if (due->ticket.claim_for_watch()) due->respond(timed_out());
    lock.lock();
  }
}

}  // namespace decode
