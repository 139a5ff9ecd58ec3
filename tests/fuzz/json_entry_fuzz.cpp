// libFuzzer target for the backend's JSON entry: the text of a page call's body (or of a file the
// page can write) goes through the bounded parse, and what the backend then does with call
// arguments (copies them into the task that runs the call, converts an event's payload, prints a
// reply) runs on a thread with a stack an eighth of the main thread's. Whatever the bytes: no
// crash, a text within the bounds parses exactly when the library alone would accept it, and
// nothing parsed is nested deeper than the bound.
//
// Input: [mode] ...
//   0  the rest is the text as it is
//   1  [count, 3 bytes LE] [opener] [inner text]: `count` openers ('[' or '{"k":' by the opener
//      byte's low bit), the inner text, and their closers: deep texts
//   2  [count, 3 bytes LE] [element text]: an array of `count` copies of the element: wide texts
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_json.hpp"
#include "common/invoke.hpp"

namespace {

constexpr bounded_json::Limits limits{256u << 10, bounded_json::default_max_depth};
constexpr std::size_t small_stack = 1u << 20;

std::string build_text(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 3 == 0 || rest.size() < 4) return std::string(rest);
  std::size_t count = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8 |
                      static_cast<std::size_t>(data[3]) << 16;
  bool object = (data[4] & 1) != 0;
  std::string_view inner = rest.substr(4);
  std::string text;
  if (data[0] % 3 == 1) {
    std::string_view open = object ? std::string_view("{\"k\":") : std::string_view("[");
    char close = object ? '}' : ']';
    // Deep past the size bound is as good as deep at it.
    count = std::min(count, limits.max_bytes / open.size() + 2);
    text.reserve(count * (open.size() + 1) + inner.size());
    for (std::size_t i = 0; i < count; ++i) text += open;
    text += inner;
    text.append(count, close);
  } else {
    std::string element = inner.empty() ? std::string("0") : std::string(inner);
    // Wide past the size bound is as good as wide at it: the text stops growing there.
    count = std::min(count, limits.max_bytes / (element.size() + 1) + 2);
    text.reserve(count * (element.size() + 1) + 2);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += ',';
      text += element;
    }
    text += ']';
  }
  return text;
}

// The deepest nesting of a parsed value, found without recursion.
std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void handle_call(const std::string& text) {
  auto parsed = bounded_json::parse(text, limits);
  bool within = static_cast<bool>(bounded_json::check_bounds(text, limits));
  if (!parsed) {
    // Refused for its bounds exactly when it is outside them; within them, only for what the
    // library itself refuses.
    if (parsed.error().past_bounds == within) std::abort();
    if (!parsed.error().past_bounds && nlohmann::json::accept(text)) std::abort();
    return;
  }
  if (!within) std::abort();
  if (depth_of(*parsed) > limits.max_depth) std::abort();
  // What the backend does with a call's arguments, each a recursion per level.
  Invocation call;
  call.args = std::move(*parsed);
  Invocation copied = call;
  nlohmann::ordered_json payload(copied.args);
  auto printed = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (copied.args != call.args) std::abort();
  if (printed.empty()) std::abort();
}

// One thread with the small stack, kept for the whole run; each input is handed to it in turn.
class SmallStackThread {
 public:
  SmallStackThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, small_stack);
    if (pthread_create(&thread_, &attr, &SmallStackThread::loop, this) != 0) std::abort();
    pthread_attr_destroy(&attr);
  }

  void run(const std::string& text) {
    std::unique_lock lock(mutex_);
    text_ = &text;
    changed_.notify_all();
    changed_.wait(lock, [this] { return text_ == nullptr; });
  }

 private:
  static void* loop(void* p) {
    auto* self = static_cast<SmallStackThread*>(p);
    for (;;) {
      std::unique_lock lock(self->mutex_);
      self->changed_.wait(lock, [self] { return self->text_ != nullptr; });
      handle_call(*self->text_);
      self->text_ = nullptr;
      self->changed_.notify_all();
    }
    return nullptr;
  }

  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::string* text_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its thread waits on it until the process ends.
  static auto* worker = new SmallStackThread;
  std::string text = build_text(data, size);
  worker->run(text);
  return 0;
}
