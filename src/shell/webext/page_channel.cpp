// The program's web-process extension: it gives the main frame of the program's own page a native
// function through which the page's bridge sends calls to the program, and turns the replies into
// page values. Calls travel on a socket of the page's own that the program accepted (or as user
// messages until it has, and for a call too large for one datagram). Large bodies go both ways as
// shared memory, and a byte reply reaches the page as an ArrayBuffer filled straight from that
// memory, never through text.
//
// The same gate as on the program's roads (admission.hpp): only the main frame, only while it shows
// the program's own page, only with the run's key. The program asks the gate again on its side.

#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/channel/admission.hpp"
#include "shell/channel/channel_protocol.hpp"
#include "shell/channel/frame_socket.hpp"
#include "shell/reuse/engine_memory.hpp"
#include "shell/reuse/spare_buffers.hpp"

namespace {

struct ExtensionState {
  WebKitWebExtension* extension = nullptr;
  // The run's key and the own page's prefixes; the bodies' limit is the bridge's, the program
  // holds each call to its own.
  channel::Gate gate;
  // Per page: how many times its main frame got a new window object. A call or a reply that
  // belongs to an earlier one (the page has navigated since) is dropped.
  std::unordered_map<guint64, guint64> generation;
};

ExtensionState* state = nullptr;

struct Binding {
  guint64 page_id;
  guint64 generation;
  // Unique to the window object over the process's life (a page's generation is not).
  guint64 window;
};

guint64 next_window = 1;

bool binding_current(const Binding& b) {
  auto it = state->generation.find(b.page_id);
  return it != state->generation.end() && it->second == b.generation;
}

struct PendingCall {
  Binding binding;
  JSCValue* resolve;
  JSCValue* reject;
  PendingCall(const Binding& b, JSCValue* resolve_fn, JSCValue* reject_fn)
      : binding(b), resolve(resolve_fn), reject(reject_fn) {
    reuse::call_sent();
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    g_object_unref(resolve);
    g_object_unref(reject);
    reuse::call_ended();
  }
};

void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void settle_text(JSCValue* fn, const char* text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(fn), text);
  settle(fn, v);
  g_object_unref(v);
}

// The page's direct socket to the program (see frame_socket.hpp), once the program has taken it;
// until then, and if it ever closes, calls take WebKit's message road.
struct PageLink {
  std::unique_ptr<channel::FrameSocket> socket;
  bool ready = false;
  guint64 next_call = 1;
  // Calls sent as user messages and not answered yet. The socket is taken only when there are
  // none, so a later call never overtakes an earlier one on the slower road (the page's calls are
  // carried out in the order it made them).
  std::size_t on_message_road = 0;
  std::unordered_map<guint64, std::unique_ptr<PendingCall>> pending;
};

std::unordered_map<guint64, std::unique_ptr<PageLink>>& links() {
  static std::unordered_map<guint64, std::unique_ptr<PageLink>> map;
  return map;
}

PageLink* ready_link(guint64 page_id) {
  auto it = links().find(page_id);
  return it != links().end() && it->second->ready && it->second->socket && it->second->socket->open() ? it->second.get()
                                                                                                      : nullptr;
}

// The program is told that a pooled reply buffer has been copied out, so it may write it again.
void release_buffer(WebKitWebPage* page, guint64 buffer) {
  if (buffer == 0 || !page) return;
  if (PageLink* link = ready_link(webkit_web_page_get_id(page))) {
    channel::FrameHeader h;
    h.type = channel::FrameType::release;
    h.buffer = buffer;
    if (link->socket->send(h, {}, -1)) return;
  }
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(channel::release_message, g_variant_new(channel::release_type, buffer)), nullptr,
      nullptr, nullptr);
}

// The reply body as a page value: parsed JSON, or an ArrayBuffer. A descriptor in the reply (-1 if
// none) is read here and closed; the bytes the page gets are its own copy either way.
JSCValue* reply_value(JSCContext* ctx, guint64 window, const char* kind, const void* inline_data,
                      std::size_t inline_size, std::size_t size, guint64 buffer, int fd) {
  bool bytes = std::strncmp(kind, "bytes", 5) == 0;
  if (fd >= 0) {
    JSCValue* value = nullptr;
    std::size_t held = 0;
    bool readable =
        buffer != 0 ? channel::pooled_memfd_holds(fd, size) : channel::sealed_memfd_size(fd, held) && held == size;
    if (readable) {
      const void* view = bytes && buffer != 0 ? reuse::pooled_view(fd, buffer, size) : nullptr;
      if (view) {
        value = reuse::reply_buffer(ctx, window, size, [&](void* dst) {
          std::memcpy(dst, view, size);
          return true;
        });
      } else if (bytes) {
        value = reuse::reply_buffer(ctx, window, size, [&](void* dst) { return channel::read_all(fd, dst, size); });
      } else {
        std::string text(size, '\0');
        if (channel::read_all(fd, text.data(), size)) value = jsc_value_new_from_json(ctx, text.c_str());
      }
    }
    close(fd);
    return value;
  }
  if (bytes) {
    return reuse::reply_buffer(ctx, window, inline_size, [&](void* dst) {
      std::memcpy(dst, inline_data, inline_size);
      return true;
    });
  }
  std::string text(static_cast<const char*>(inline_data), inline_size);
  if (text.empty()) return jsc_value_new_null(ctx);
  return jsc_value_new_from_json(ctx, text.c_str());
}

// The engine takes back an ArrayBuffer the page has let go only in a full collection, and its own
// schedule puts that off for as long as the heap has not grown by a share of its size: with frames
// of 8192 x 8192 pixels (128 MiB each) the heap is large, and the frames the page had let go stayed,
// about 110 MiB more for each frame stepped on. After every `collect_hint_bytes` of large replies
// the engine is told that memory was let go, which brings its next full collection forward.
// Smaller replies (a 512 x 512 slice is half a MiB) let go the same way, and once they stop nothing
// allocates any more: what the page had let go stayed until some later allocation, after a closed
// viewer often for good, and a hint alone was not always taken up (a closed viewer's frames were
// still held 45 s later, one run in a few). So once byte replies have stopped for
// `quiet_before_collect_ms`, when at least `quiet_hint_bytes` of them came since the last
// collection, the page is collected at once: the page is quiet then, and the pause is one
// collection's. That is after the spare buffers made ahead for replies are let go, so that they are
// collected too.
constexpr std::size_t large_reply_bytes = 16u * 1024 * 1024;
constexpr std::size_t collect_hint_bytes = 256u * 1024 * 1024;
constexpr std::size_t quiet_hint_bytes = 32u * 1024 * 1024;
constexpr gint64 quiet_before_collect_ms = reuse::SpareBuffers::idle_us / 1000 + 1500;
std::size_t large_replies_since_hint = 0;
std::size_t replies_since_hint = 0;
gint64 last_reply_us = 0;
guint quiet_timer = 0;
GWeakRef quiet_page;

JSGlobalContextRef page_global_context(WebKitWebPage* page) {
  // The engine's own calls for it take the C context, which only these accessors give.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef global = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return global;
}

void tell_engine_memory_let_go(WebKitWebPage* page) {
  large_replies_since_hint = 0;
  replies_since_hint = 0;
  if (JSGlobalContextRef global = page_global_context(page)) JSGarbageCollect(global);
}

// The engine's synchronous full collection is exported but not in its public headers; where an
// engine lacks it, the hint above is all there is.
using CollectNow = void (*)(JSContextRef);
CollectNow collect_now() {
  static auto* found = reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  return found;
}

void collect_page(WebKitWebPage* page) {
  large_replies_since_hint = 0;
  replies_since_hint = 0;
  JSGlobalContextRef global = page_global_context(page);
  if (!global) return;
  if (CollectNow collect = collect_now())
    collect(global);
  else
    JSGarbageCollect(global);
}

gboolean on_replies_quiet(gpointer) {
  if (g_get_monotonic_time() - last_reply_us < quiet_before_collect_ms * 1000) return G_SOURCE_CONTINUE;
  quiet_timer = 0;
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&quiet_page));
  if (page && replies_since_hint >= quiet_hint_bytes) collect_page(page);
  if (page) g_object_unref(page);
  replies_since_hint = 0;
  return G_SOURCE_REMOVE;
}

void hint_collection(WebKitWebPage* page, std::size_t size) {
  replies_since_hint += size;
  last_reply_us = g_get_monotonic_time();
  g_weak_ref_set(&quiet_page, page);
  if (quiet_timer == 0)
    quiet_timer = g_timeout_add(static_cast<guint>(quiet_before_collect_ms), &on_replies_quiet, nullptr);
  if (size < large_reply_bytes) return;
  large_replies_since_hint += size;
  if (large_replies_since_hint >= collect_hint_bytes) tell_engine_memory_let_go(page);
}

// Settles a call with its reply, whichever road it came by; `fd` is taken. A reply for a page that
// has navigated away has nobody to go to: it is dropped, its buffer released.
void deliver(WebKitWebPage* page, PendingCall& call, bool ok, const char* kind, const void* inline_data,
             std::size_t inline_size, guint64 size, guint64 buffer, int fd) {
  if (!binding_current(call.binding)) {
    if (fd >= 0) close(fd);
    release_buffer(page, buffer);
    return;
  }
  JSCContext* ctx = jsc_value_get_context(call.resolve);
  JSCValue* value = nullptr;
  if (size <= channel::max_body) {
    value = reply_value(ctx, call.binding.window, kind, inline_data, inline_size, static_cast<std::size_t>(size),
                        buffer, fd);
  } else if (fd >= 0) {
    close(fd);
  }
  // Copied out (or refused): the program may write the buffer again, before the page's script runs.
  release_buffer(page, buffer);
  if (!value) {
    settle_text(call.reject, "the reply could not be received");
    return;
  }
  // A page asset comes with its content type as a second value.
  const char* type = std::strncmp(kind, "bytes;", 6) == 0 ? kind + 6 : nullptr;
  if (ok && type) {
    JSCValue* r = jsc_value_function_call(call.resolve, JSC_TYPE_VALUE, value, G_TYPE_STRING, type, G_TYPE_NONE);
    if (r) g_object_unref(r);
  } else {
    settle(ok ? call.resolve : call.reject, value);
  }
  g_object_unref(value);
  if (std::strncmp(kind, "bytes", 5) == 0) hint_collection(page, static_cast<std::size_t>(size));
  // Handed over; the next reply of this size may find a spare made meanwhile.
  if (std::strncmp(kind, "bytes", 5) == 0 && size <= channel::max_body) {
    reuse::replied(ctx, call.binding.window, static_cast<std::size_t>(size));
  }
}

// Replies are handed to the page a few at a time, one slice of the page's main loop each, not as
// they arrive: the program answers the page's parallel requests together, and turning a burst of
// large replies into page values (fresh memory for each) and running the page's handlers back to
// back held the page for a tenth of a second and more, with no input or drawing in between.
constexpr gint64 delivery_slice_us = 4000;

std::deque<std::function<void()>>& received() {
  static std::deque<std::function<void()>> queue;
  return queue;
}

guint delivery_source = 0;

gboolean deliver_some(gpointer) {
  gint64 until = g_get_monotonic_time() + delivery_slice_us;
  auto& queue = received();
  do {
    auto next = std::move(queue.front());
    queue.pop_front();
    next();
  } while (!queue.empty() && g_get_monotonic_time() < until);
  if (!queue.empty()) return G_SOURCE_CONTINUE;
  delivery_source = 0;
  return G_SOURCE_REMOVE;
}

void enqueue_delivery(std::function<void()> task) {
  received().push_back(std::move(task));
  // The engine's own timers, its drawing and its message dispatch run at this priority, so the
  // loop takes turns between them and the replies.
  if (!delivery_source) delivery_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, deliver_some, nullptr, nullptr);
}

// Hands one reply that came as a user message to the page. `reply` is null when the call failed
// with `error`.
void deliver_message(std::unique_ptr<PendingCall> call, WebKitWebPage* page, WebKitUserMessage* reply, GError* error) {
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!reply) {
    if (binding_current(call->binding)) {
      settle_text(call->reject, error ? error->message : "the program did not answer the call");
    }
  } else if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::reply_type))) {
    if (binding_current(call->binding)) settle_text(call->reject, "the program's reply is malformed");
  } else {
    gboolean ok = FALSE;
    const char* kind = nullptr;
    GVariant* body = nullptr;
    guint64 size = 0;
    guint64 buffer = 0;
    g_variant_get(params, "(b&s@aytt)", &ok, &kind, &body, &size, &buffer);
    gsize inline_size = 0;
    const void* inline_data = g_variant_get_fixed_array(body, &inline_size, 1);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    deliver(page, *call, ok, kind, inline_data, inline_size, size, buffer, fd);
    g_variant_unref(body);
  }
  g_clear_error(&error);
  if (reply) g_object_unref(reply);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto call = std::make_shared<std::unique_ptr<PendingCall>>(static_cast<PendingCall*>(user_data));
  auto it = links().find((*call)->binding.page_id);
  if (it != links().end() && it->second->on_message_road > 0) --it->second->on_message_road;
  // A reference, so a pooled buffer can still be released through the page.
  auto page = std::shared_ptr<WebKitWebPage>(WEBKIT_WEB_PAGE(g_object_ref(source)), g_object_unref);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page.get(), result, &error);
  enqueue_delivery([call, page, reply, error] { deliver_message(std::move(*call), page.get(), reply, error); });
}

void on_socket_frame(guint64 page_id, const channel::FrameHeader& h, const channel::FrameParts& parts, int fd) {
  auto it = links().find(page_id);
  std::unique_ptr<PendingCall> call;
  if (it != links().end() && h.type == channel::FrameType::reply) {
    auto found = it->second->pending.find(h.call);
    if (found != it->second->pending.end()) {
      call = std::move(found->second);
      it->second->pending.erase(found);
    }
  }
  if (!call) {
    if (fd >= 0) close(fd);
    return;
  }
  auto pending = std::make_shared<std::unique_ptr<PendingCall>>(std::move(call));
  auto kind = std::make_shared<std::string>(parts[0]);
  auto inline_body = std::make_shared<std::string>(parts[1]);
  bool ok = h.ok;
  guint64 size = h.body_size;
  guint64 buffer = h.buffer;
  enqueue_delivery([page_id, pending, kind, inline_body, ok, size, buffer, fd] {
    WebKitWebPage* page = webkit_web_extension_get_page(state->extension, page_id);
    if (!page) {
      if (fd >= 0) close(fd);
      return;
    }
    deliver(page, **pending, ok, kind->c_str(), inline_body->data(), inline_body->size(), size, buffer, fd);
  });
}

// The program has gone (or the socket failed): calls waiting on it are not answered.
void on_socket_closed(guint64 page_id) {
  auto it = links().find(page_id);
  if (it == links().end()) return;
  auto pending = std::move(it->second->pending);
  it->second->ready = false;
  // The buffers mapped are the program's, which is gone or no longer talks on this socket.
  reuse::forget_pooled_views();
  for (auto& [id, call] : pending) {
    if (binding_current(call->binding)) settle_text(call->reject, "the program did not answer the call");
  }
}

// Hands the program one end of a new socket pair for this page, once per page.
void connect_page(WebKitWebPage* page) {
  guint64 id = webkit_web_page_get_id(page);
  if (links().count(id)) return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  auto link = std::make_unique<PageLink>();
  link->socket = std::make_unique<channel::FrameSocket>(
      pair[0],
      [id](const channel::FrameHeader& h, const channel::FrameParts& parts, int fd) {
        on_socket_frame(id, h, parts, fd);
      },
      [id] { on_socket_closed(id); });
  links().emplace(id, std::move(link));
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[1], 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      channel::connect_message, g_variant_new(channel::connect_type, state->gate.key.c_str()), fds);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(
      page, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer page_id) {
        WebKitUserMessage* reply =
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
        auto it = links().find(GPOINTER_TO_SIZE(page_id));
        GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        gboolean accepted = FALSE;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &accepted);
        if (it != links().end()) {
          if (accepted) {
            it->second->ready = true;
          } else {
            links().erase(it);
          }
        }
        if (reply) g_object_unref(reply);
      },
      GSIZE_TO_POINTER(id));
}

// Sends a call over the page's socket; false (nothing sent, `fd` still the caller's) when the
// page has no socket yet or the frame does not fit one datagram.
bool send_on_socket(guint64 page_id, std::unique_ptr<PendingCall>& call, const char* command, const char* headers,
                    const void* inline_data, std::size_t inline_size, int& fd) {
  PageLink* link = ready_link(page_id);
  if (!link || link->on_message_road > 0) return false;
  std::size_t total =
      channel::frame_header_size + state->gate.key.size() + std::strlen(command) + std::strlen(headers) + inline_size;
  if (total > channel::max_frame) return false;
  channel::FrameHeader h;
  h.type = channel::FrameType::invoke;
  h.call = link->next_call++;
  std::string_view body(static_cast<const char*>(inline_data), inline_data ? inline_size : 0);
  int given = std::exchange(fd, -1);
  if (!link->socket->send(h, {state->gate.key, command, headers, body}, given)) return true;  // rejected when closed
  link->pending.emplace(h.call, std::move(call));
  return true;
}

// send(key, command, body, headersJson, resolve, reject): body is the JSON text of the arguments or
// the bytes of an upload (ArrayBuffer or typed array); the headers decide which (as on the scheme).
void send(GPtrArray* args, gpointer user_data) {
  const auto* binding = static_cast<const Binding*>(user_data);
  if (args->len != 6) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  JSCValue* resolve = arg(4);
  JSCValue* reject = arg(5);
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;

  WebKitWebPage* page = webkit_web_extension_get_page(state->extension, binding->page_id);
  char* key = jsc_value_is_string(arg(0)) ? jsc_value_to_string(arg(0)) : nullptr;
  char* command = jsc_value_to_string(arg(1));
  char* headers = jsc_value_to_string(arg(3));

  JSCValue* body = arg(2);
  std::string text;
  const void* data = nullptr;
  std::size_t size = 0;
  bool readable = true;
  if (jsc_value_is_string(body)) {
    char* s = jsc_value_to_string(body);
    text = s ? s : "";
    g_free(s);
    data = text.data();
    size = text.size();
  } else if (jsc_value_is_array_buffer(body)) {
    gsize n = 0;
    data = jsc_value_array_buffer_get_data(body, &n);
    size = n;
  } else if (jsc_value_is_typed_array(body)) {
    gsize length = 0;
    data = jsc_value_typed_array_get_data(body, &length);
    size = jsc_value_typed_array_get_size(body);
  } else if (!jsc_value_is_undefined(body) && !jsc_value_is_null(body)) {
    readable = false;
  }
  // The window object the call was bound to must still be the page's, in its main frame (the only
  // frame the bridge is bound in).
  const char* page_uri = page && binding_current(*binding) ? webkit_web_page_get_uri(page) : nullptr;
  const channel::CallOrigin origin{page_uri != nullptr, true, page_uri ? page_uri : ""};
  const auto refusal =
      channel::check_call(origin, key ? key : "", command ? command : "", false, size, readable, state->gate);
  g_free(key);
  if (!refusal.text.empty()) {
    g_free(command);
    g_free(headers);
    settle_text(reject, refusal.text.c_str());
    return;
  }
  int fd = -1;
  if (size > channel::inline_body_limit) {
    fd = channel::make_sealed_memfd(data, size);
    if (fd < 0) {
      g_free(command);
      g_free(headers);
      settle_text(reject, channel::refused_body);
      return;
    }
  }
  const void* inline_data = fd >= 0 ? nullptr : data;
  std::size_t inline_size = fd >= 0 ? 0 : size;
  const char* command_text = command ? command : "";
  const char* headers_text = headers ? headers : "{}";
  std::unique_ptr<PendingCall> call(
      new PendingCall(*binding, JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))));
  bool sent = send_on_socket(binding->page_id, call, command_text, headers_text, inline_data, inline_size, fd);
  if (sent && call) {
    // The socket closed under the call.
    settle_text(reject, "the program did not answer the call");
  } else if (!sent) {
    GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;  // takes the descriptor
    GVariant* params = g_variant_new(channel::invoke_format, state->gate.key.c_str(), command_text, headers_text,
                                     channel::bytes_variant(inline_data, inline_size));
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(channel::invoke_message, params, fds);
    if (fds) g_object_unref(fds);
    auto it = links().find(binding->page_id);
    if (it != links().end()) ++it->second->on_message_road;
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
  }
  g_free(command);
  g_free(headers);
}

// giveBack(buffer): the page lets a large byte reply go for good (nothing of it is read again), so
// a later reply of its size may be copied into it (see given_back.hpp). Anything else is ignored.
void give_back(GPtrArray* args, gpointer user_data) {
  const auto* binding = static_cast<const Binding*>(user_data);
  if (args->len != 1 || !binding_current(*binding)) return;
  auto* buffer = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  reuse::give_back(jsc_value_get_context(buffer), binding->window, buffer);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 id = webkit_web_page_get_id(page);
  guint64 generation = ++state->generation[id];
  // Spares of the window that went are not handed to the next one.
  reuse::forget_windows();
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !channel::is_own_page(uri, state->gate.own_pages)) return;
  connect_page(page);
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* binding = new Binding{id, generation, next_window++};
  JSCValue* fn = jsc_value_new_function_variadic(
      ctx, "send", G_CALLBACK(send), binding, [](gpointer p) { delete static_cast<Binding*>(p); }, G_TYPE_NONE);
  JSCValue* back = jsc_value_new_function_variadic(
      ctx, "giveBack", G_CALLBACK(give_back), new Binding(*binding),
      [](gpointer p) { delete static_cast<Binding*>(p); }, G_TYPE_NONE);
  jsc_value_object_define_property_data(fn, "giveBack", JSC_VALUE_PROPERTY_CONFIGURABLE, back);
  g_object_unref(back);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, channel::page_global, JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  guint64 id = webkit_web_page_get_id(page);
  state->generation.emplace(id, 0);
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer page_id, GObject*) {
        state->generation.erase(GPOINTER_TO_SIZE(page_id));
        links().erase(GPOINTER_TO_SIZE(page_id));
        reuse::forget_windows();
      },
      GSIZE_TO_POINTER(id));
}

// Answered on the page's own thread, so an answer says the page is not held there.
gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), channel::probe_message) != 0) return FALSE;
  webkit_user_message_send_reply(message, webkit_user_message_new(channel::probe_message, nullptr));
  return TRUE;
}

void answer_probes(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  g_signal_connect(extension, "page-created", G_CALLBACK(answer_probes), nullptr);
  // An extension of another build binds nothing: the page then calls over the IPC scheme.
  auto init = channel::decode_init(const_cast<GVariant*>(user_data));
  if (!init) {
    g_warning("quillora page channel: %s; the page calls over the IPC scheme", init.error().c_str());
    return;
  }
  state = new ExtensionState();
  state->extension = extension;
  state->gate.key = std::move(init->key);
  state->gate.own_pages = std::move(init->own_pages);
  state->gate.limits = {channel::max_body, channel::max_body};
  if (state->gate.key.empty() || state->gate.own_pages.empty()) return;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
