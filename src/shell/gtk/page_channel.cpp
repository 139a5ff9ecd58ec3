#include <malloc.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "common/os_error.hpp"
#include "common/startup_trace.hpp"
#include "common/thread_pool.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/assets/entry_cache.hpp"
#include "shell/channel/channel_protocol.hpp"
#include "shell/channel/frame_socket.hpp"
#include "shell/channel/page_request.hpp"
#include "shell/core/plugin_router.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/page_transport.hpp"
#include "shell/reuse/reply_memory.hpp"

using namespace gtk_shell;

namespace {

constexpr const char* extension_file = "libquillora-webext.so";

// Lets memory kept for replies go once it has been idle (below); checked this often.
constexpr guint reply_memory_check_seconds = 5;
gboolean trim_reply_memory(gpointer pool);

// The extension's folder: beside the program in the build tree, or where the installation put it
// relative to the installed program.
std::optional<std::filesystem::path> find_extension_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto dir = exe.parent_path();
  for (const auto& candidate : {dir / "webext", dir / QUILLORA_WEBEXT_FROM_BIN}) {
    auto lib = candidate / extension_file;
    if (std::filesystem::is_regular_file(lib, ec)) return std::filesystem::weakly_canonical(candidate, ec);
  }
  return std::nullopt;
}

}  // namespace

PageTransport::PageTransport(Shell& shell, const PluginRouter& router, channel::Gate gate)
    : shell_(shell),
      router_(router),
      gate_(std::move(gate)),
      reply_pool_(std::make_shared<reuse::ReplyPool>(reply_pool_largest, reply_pool_bound)) {}

void PageTransport::attach_context(WebKitWebContext* context, const std::vector<std::string>& extension_pages) {
  configure_extension(context, extension_pages);
  webkit_web_context_register_uri_scheme(context, ipc_scheme, &PageTransport::on_ipc_request, this, nullptr);
}

void PageTransport::attach_view(WebKitWebView* view) {
  view_ = view;
  if (view) g_signal_connect(view, "user-message-received", G_CALLBACK(&PageTransport::on_user_message), this);
}

void PageTransport::configure_extension(WebKitWebContext* context, const std::vector<std::string>& extension_pages) {
  // The timer holds the pool weakly: it ends once the shell (and its pool) is gone.
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT_IDLE, reply_memory_check_seconds, &trim_reply_memory,
                             new std::weak_ptr<reuse::ReplyPool>(reply_pool_),
                             [](gpointer p) { delete static_cast<std::weak_ptr<reuse::ReplyPool>*>(p); });
  auto dir = find_extension_dir();
  if (!dir) {
    std::cerr << "[shell] the page channel extension was not found beside the program; the page calls over the "
                 "IPC scheme\n";
    return;
  }
  channel::ExtensionInit init;
  init.key = gate_.key;
  init.own_pages = extension_pages;
  webkit_web_context_set_web_extensions_directory(context, dir->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, channel::encode_init(init));
}

gboolean PageTransport::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  const char* name = webkit_user_message_get_name(message);
  if (!name) return FALSE;
  auto* transport = static_cast<PageTransport*>(self);
  if (std::strcmp(name, channel::release_message) == 0) {
    // Only the lender's own bookkeeping: a release of a buffer it holds merely lets the program
    // write that buffer again, which can change no reply the page has already copied.
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(channel::release_type))) {
      guint64 id = 0;
      g_variant_get(params, "(t)", &id);
      transport->reply_pool_->release(id);
    }
    return TRUE;
  }
  if (std::strcmp(name, channel::connect_message) == 0) {
    transport->accept_channel_socket(message);
    return TRUE;
  }
  if (std::strcmp(name, channel::invoke_message) != 0) return FALSE;
  transport->handle_channel_call(message);
  return TRUE;
}

void PageTransport::forget_web_process() {
  reply_pool_->forget_lent();
  page_socket_.reset();
}

namespace gtk_shell {

// A reply's body made ready to send, off the main thread when the answer comes from a worker: small
// bodies inline, larger ones in a buffer of the reply pool or else in a single-use sealed memfd.
struct ReplyBody {
  std::string kind = "json";
  std::vector<std::uint8_t> inline_bytes;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t buffer = 0;
  std::string error;
  bool failed = false;  // the body was replaced by the error the page gets

  ReplyBody() = default;
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  ~ReplyBody() {
    if (fd >= 0) close(fd);
  }
  int take_fd() { return std::exchange(fd, -1); }

  // A body that could not be put into shared memory becomes the error the page gets instead.
  bool ok_or_error(bool ok) {
    if (error.empty()) return ok && !failed;
    failed = true;
    std::string text =
        dump_json(nlohmann::ordered_json(std::string("the reply could not be passed to the page: ") + error));
    kind = "json";
    size = text.size();
    buffer = 0;
    inline_bytes.assign(text.begin(), text.end());
    error.clear();
    return false;
  }
};

}  // namespace gtk_shell

namespace {

std::shared_ptr<ReplyBody> prepare_body(reuse::ReplyPool* pool, const std::string& kind, const std::uint8_t* data,
                                        std::size_t size) {
  auto body = std::make_shared<ReplyBody>();
  body->kind = kind;
  body->size = size;
  if (size <= channel::inline_body_limit) {
    body->inline_bytes.assign(data, data + size);
    return body;
  }
  if (pool) {
    auto lease = pool->fill(data, size);
    if (lease.fd >= 0) {
      body->fd = lease.fd;
      body->buffer = lease.id;
      return body;
    }
  }
  body->fd = channel::make_sealed_memfd(data, size);
  if (body->fd < 0) body->error = os_error_description(errno);
  return body;
}

std::shared_ptr<ReplyBody> json_body(reuse::ReplyPool* pool, const std::string& text) {
  return prepare_body(pool, "json", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Refusals and errors are small; no pool is needed for them.
std::shared_ptr<ReplyBody> error_body(const std::string& text) { return json_body(nullptr, dump_json(text)); }

WebKitUserMessage* reply_message(bool ok, ReplyBody& body) {
  ok = body.ok_or_error(ok);
  int fd = body.take_fd();
  GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;  // takes the descriptor
  GVariant* inline_body = channel::bytes_variant(body.inline_bytes.data(), body.inline_bytes.size());
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(
      "reply",
      g_variant_new(channel::reply_format, ok, body.kind.c_str(), inline_body, static_cast<guint64>(body.size),
                    static_cast<guint64>(body.buffer)),
      fds);
  if (fds) g_object_unref(fds);
  return reply;
}

// Answers a call that came as a user message.
ReplySink message_sink(WebKitUserMessage* message) {
  auto held = std::shared_ptr<WebKitUserMessage>(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);
  return [held](bool ok, const std::shared_ptr<ReplyBody>& body) {
    webkit_user_message_send_reply(held.get(), reply_message(ok, *body));
  };
}

channel::FrameHeader reply_header(bool ok, std::uint64_t call, const ReplyBody& body) {
  channel::FrameHeader h;
  h.type = channel::FrameType::reply;
  h.ok = ok;
  h.call = call;
  h.body_size = body.size;
  h.buffer = body.buffer;
  return h;
}

std::string_view inline_part_of(const ReplyBody& body) {
  return {reinterpret_cast<const char*>(body.inline_bytes.data()), body.inline_bytes.size()};
}

// Answers a call that came on the page's socket; a reply for a socket that has closed since is
// dropped and its buffer released.
ReplySink socket_sink(const std::weak_ptr<channel::FrameSocket>& socket, std::uint64_t call,
                      const std::shared_ptr<reuse::ReplyPool>& pool) {
  return [socket, call, pool](bool ok, const std::shared_ptr<ReplyBody>& body) {
    ok = body->ok_or_error(ok);
    auto live = socket.lock();
    const channel::FrameHeader h = reply_header(ok, call, *body);
    if (!live || !live->send(h, {body->kind, inline_part_of(*body)}, body->take_fd())) {
      if (body->buffer) pool->release(body->buffer);
    }
  };
}

// Answers a call that came on the page's socket straight from the thread that has the answer,
// without waking the main loop; false when the socket cannot take it at once (the main loop then
// sends it).
DirectReply socket_direct(std::shared_ptr<channel::DirectSender> sender, std::uint64_t call) {
  if (!sender) return nullptr;
  return [sender, call](bool ok, const std::shared_ptr<ReplyBody>& body) {
    ok = body->ok_or_error(ok);
    return sender->try_send(reply_header(ok, call, *body), {body->kind, inline_part_of(*body)}, body->fd);
  };
}

}  // namespace

void PageTransport::accept_channel_socket(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  bool accepted = false;
  if (fd >= 0 && params && g_variant_is_of_type(params, G_VARIANT_TYPE(channel::connect_type))) {
    const char* key = nullptr;
    g_variant_get(params, "(&s)", &key);
    // The socket is taken on the same terms as a call: the main view's own page, with the run's key.
    const auto refusal = channel::check_call(call_origin(view_), key ? key : "", channel::connect_message, false, 0,
                                             true, channel::Gate{gate_.key, gate_.own_pages, gate_.limits, nullptr});
    // Only the local socket pair the extension makes: frames arrive whole, one per datagram.
    int type = 0;
    int domain = 0;
    socklen_t type_length = sizeof type;
    socklen_t domain_length = sizeof domain;
    accepted = refusal.text.empty() && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
               type == SOCK_SEQPACKET && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) == 0 &&
               domain == AF_UNIX;
  }
  if (accepted) {
    // One socket for the main view's page: a new one (a new web process) replaces the old, whose
    // frames then stop (only the current socket is watched).
    page_socket_ = std::make_shared<channel::FrameSocket>(
        fd,
        [this](const channel::FrameHeader& h, const channel::FrameParts& parts, int body_fd) {
          handle_socket_frame(page_socket_, h, parts, body_fd);
        },
        nullptr);
  } else if (fd >= 0) {
    close(fd);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("reply", g_variant_new("(b)", accepted)));
}

void PageTransport::handle_socket_frame(const std::weak_ptr<channel::FrameSocket>& socket,
                                        const channel::FrameHeader& h, const channel::FrameParts& parts, int fd) {
  auto frame = channel::decode_page_frame(h, parts, fd, gate_.limits);
  if (frame.kind == channel::PageFrame::Kind::release) {
    reply_pool_->release(frame.buffer);
    return;
  }
  if (frame.kind != channel::PageFrame::Kind::invoke) return;
  auto sink = socket_sink(socket, h.call, reply_pool_);
  auto live = socket.lock();
  auto direct = socket_direct(live ? live->direct_sender() : nullptr, h.call);
  handle_call(std::move(frame.call), std::move(sink), std::move(direct));
}

void PageTransport::handle_channel_call(WebKitUserMessage* message) {
  auto sink = message_sink(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::invoke_type))) {
    sink(false, error_body("the request is malformed"));
    return;
  }
  const char* key = nullptr;
  const char* command = nullptr;
  const char* headers_json = nullptr;
  GVariant* inline_body = nullptr;
  g_variant_get(params, "(&s&s&s@ay)", &key, &command, &headers_json, &inline_body);
  gsize inline_size = 0;
  const void* inline_data = g_variant_get_fixed_array(inline_body, &inline_size, 1);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  int fd_count = fds ? g_unix_fd_list_get_length(fds) : 0;
  int fd = fd_count == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  channel::PageCall call;
  call.key = key;
  call.command = command;
  call.headers = channel::parse_call_headers(headers_json);
  // A body is one descriptor at most; more cannot be one body.
  call.body_ok =
      fd_count <= 1 && channel::read_request_body(
                           fd, std::string_view(static_cast<const char*>(inline_data), inline_data ? inline_size : 0),
                           channel::body_limit_for(call.headers, gate_.limits), call.body);
  g_variant_unref(inline_body);
  handle_call(std::move(call), std::move(sink));
}

void PageTransport::handle_call(channel::PageCall page_call, ReplySink sink, DirectReply direct) {
  if (tracing_calls_) {
    common::startup_trace_call("call", page_call.command);
    sink = [sink = std::move(sink), command = page_call.command](bool ok, const std::shared_ptr<ReplyBody>& body) {
      common::startup_trace_call("reply", command);
      sink(ok, body);
    };
    if (direct) {
      direct = [direct = std::move(direct), command = page_call.command](bool ok,
                                                                         const std::shared_ptr<ReplyBody>& body) {
        bool sent = direct(ok, body);
        if (sent) common::startup_trace_call("reply", command);
        return sent;
      };
    }
  }
  channel::CallIn in;
  in.origin = call_origin(view_);
  in.key = std::move(page_call.key);
  in.command = std::move(page_call.command);
  in.headers = std::move(page_call.headers);
  in.body = std::move(page_call.body);
  in.body_ok = page_call.body_ok;
  auto call = channel::admit(std::move(in), gate_);
  if (!call && call.error().kind == channel::Refusal::Kind::forbidden) {
    sink(false, error_body(call.error().text));
    return;
  }
  auto responder = make_channel_responder(sink, std::move(direct));
  if (!call) return responder(Response::reject(call.error().text));
  if (call->command == channel::asset_command) return serve_channel_asset(*call, std::move(sink));
  router_.route(*call, std::move(responder));
}

namespace {

// How much of the page's files the program keeps decompressed (a sample file is 512 KiB), and how
// many files it reads ahead of a fetch: the read-ahead's files and a few more. The page keeps a
// sample set's bytes itself, so a file is seldom fetched twice.
constexpr std::size_t asset_cache_bytes = 16u << 20;
constexpr std::size_t read_ahead_entries = 24;

assets::EntryCache& asset_cache() {
  // Never destroyed: workers may still be reading ahead when the program exits.
  static auto* cache = new assets::EntryCache(assets::web_table(), asset_cache_bytes);
  return *cache;
}

// Memory kept for replies that are not coming: the decompressed files, the reply pool's buffers and
// the spare read buffers are let go after a few seconds without use, and the allocator gives the
// freed memory back to the system (it keeps freed memory of worker threads' arenas otherwise).
// After a sample set was opened these held about 100 MiB for as long as the program ran.
constexpr auto reply_memory_idle = std::chrono::seconds(5);

gboolean trim_reply_memory(gpointer data) {
  auto pool = static_cast<std::weak_ptr<reuse::ReplyPool>*>(data)->lock();
  auto now = std::chrono::steady_clock::now();
  bool freed = asset_cache().trim_if_idle(now, reply_memory_idle);
  if (reuse::trim_idle(pool.get(), now, reply_memory_idle)) freed = true;
  if (freed) malloc_trim(0);
  return pool ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void PageTransport::serve_channel_asset(const Invocation& call, ReplySink sink) {
  auto refusal = [](int status, const std::string& text) {
    return json_body(nullptr, dump_json(nlohmann::ordered_json{{"status", status}, {"text", text}}));
  };
  if (!call.args.is_object() || !call.args.contains("path") || !call.args["path"].is_string()) {
    return sink(false, refusal(404, "not found"));
  }
  // The key as the page scheme finds it: the path without its query, unescaped.
  char* unescaped =
      g_uri_unescape_string(assets::key_for_request_path(call.args["path"].get<std::string>()).c_str(), nullptr);
  std::string key = unescaped ? unescaped : "";
  g_free(unescaped);
  const auto& table = assets::web_table();
  const assets::AssetEntry* entry = key.empty() ? nullptr : assets::find(table, key);
  if (!entry) return sink(false, refusal(404, "not found: " + key));
  std::string kind = "bytes;" + assets::mime_type_for(key);
  auto ready = [pool = reply_pool_, kind, refusal](Result<std::vector<std::uint8_t>> body) {
    return body ? prepare_body(pool.get(), kind, body->data(), body->size()) : refusal(500, body.error());
  };
  if (entry->raw_size <= channel::inline_body_limit) {
    auto body = assets::decompress(table, *entry);
    bool ok = static_cast<bool>(body);
    return sink(ok, ready(std::move(body)));
  }
  // Entries that go through shared memory (the sample files above all) are taken from the
  // decompressed entries kept in memory, or decompressed, and made ready on a worker, several at
  // once when the page asks for several; the main loop only sends them.
  auto& cache = asset_cache();
  ThreadPool::blocking().submit_answer<std::shared_ptr<ReplyBody>>(
      [entry, kind, &cache, pool = reply_pool_]() -> Result<std::shared_ptr<ReplyBody>> {
        auto bytes = cache.get(*entry);
        if (!bytes) return fail(bytes.error());
        return prepare_body(pool.get(), kind, (*bytes)->data(), (*bytes)->size());
      },
      [this, refusal, sink = std::move(sink)](Result<std::shared_ptr<ReplyBody>> body) {
        bool ok = static_cast<bool>(body);
        auto reply = ok ? *body : refusal(500, body.error());
        shell_.post_to_main([sink, ok, reply] { sink(ok, reply); });
      });
  // The files that follow are decompressed meanwhile, behind this one.
  for (const auto* next : cache.claim_ahead(*entry, read_ahead_entries)) {
    ThreadPool::blocking().submit([next, &cache]() { cache.read_ahead(*next); });
  }
}

Responder PageTransport::make_channel_responder(ReplySink sink, DirectReply direct) {
  struct Pending {
    ReplySink sink;
    DirectReply direct;
    std::atomic<bool> answered{false};
  };
  auto pending = std::make_shared<Pending>();
  pending->sink = std::move(sink);
  pending->direct = std::move(direct);
  // The body is made ready where the answer comes from (a worker, for most large replies), so the
  // main thread only sends it.
  return [this, pending, pool = reply_pool_](Response r) {
    if (pending->answered.exchange(true)) return;
    bool ok = r.ok;
    std::shared_ptr<ReplyBody> body;
    switch (r.kind) {
      case Response::Kind::Bytes:
        if (r.bytes.size() > channel::max_body) {
          ok = false;
          body = error_body("the reply of " + std::to_string(r.bytes.size()) +
                            " bytes is larger than the 1 GiB the page bridge carries");
        } else {
          body = prepare_body(pool.get(), "bytes", r.bytes.data(), r.bytes.size());
          // Copied out: the memory serves this worker's next read.
          reuse::give_back(std::move(r.bytes));
        }
        break;
      case Response::Kind::JsonText:
        body = json_body(pool.get(), r.text);
        break;
      case Response::Kind::Json:
        body = json_body(pool.get(), dump_json(r.json));
        break;
    }
    r = Response{};
    if (pending->direct && pending->direct(ok, body)) return;
    shell_.post_to_main([pending, ok, body] { pending->sink(ok, body); });
  };
}
