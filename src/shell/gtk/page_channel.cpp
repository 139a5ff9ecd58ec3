#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "common/thread_pool.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/channel/channel_protocol.hpp"
#include "shell/channel/reply_pool.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

using namespace gtk_shell;

namespace {

constexpr const char* extension_file = "libquillora-webext.so";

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

void GtkShell::configure_page_channel() {
  auto dir = find_extension_dir();
  if (!dir) {
    std::cerr << "[shell] the page channel extension was not found beside the program; the page calls over the "
                 "IPC scheme\n";
    return;
  }
  GVariantBuilder prefixes;
  g_variant_builder_init(&prefixes, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&prefixes, "s", (std::string(page_origin) + "/").c_str());
  if (config_.dev_server) g_variant_builder_add(&prefixes, "s", context_.dev_url.c_str());
  webkit_web_context_set_web_extensions_directory(web_context_, dir->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context_, g_variant_new(channel::init_format, invoke_key_.c_str(), &prefixes));
}

gboolean GtkShell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  const char* name = webkit_user_message_get_name(message);
  if (!name) return FALSE;
  auto* shell = static_cast<GtkShell*>(self);
  if (std::strcmp(name, channel::release_message) == 0) {
    // Only the lender's own bookkeeping: a release of a buffer it holds merely lets the program
    // write that buffer again, which can change no reply the page has already copied.
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(channel::release_type))) {
      guint64 id = 0;
      g_variant_get(params, "(t)", &id);
      shell->reply_pool_->release(id);
    }
    return TRUE;
  }
  if (std::strcmp(name, channel::invoke_message) != 0) return FALSE;
  shell->handle_channel_call(message);
  return TRUE;
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  // What the gone process held it will never release.
  static_cast<GtkShell*>(self)->reply_pool_->forget_lent();
}

namespace {

// A reply's body made ready to send, off the main thread when the answer comes from a worker: small
// bodies inline, larger ones in a buffer of the reply pool or else in a single-use sealed memfd.
struct ReplyBody {
  std::string kind;
  std::vector<std::uint8_t> inline_bytes;
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t buffer = 0;
  std::string error;

  ReplyBody() = default;
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  ReplyBody(ReplyBody&& o) noexcept { *this = std::move(o); }
  ReplyBody& operator=(ReplyBody&& o) noexcept {
    if (this == &o) return *this;
    if (fd >= 0) close(fd);
    kind = std::move(o.kind);
    inline_bytes = std::move(o.inline_bytes);
    fd = std::exchange(o.fd, -1);
    size = o.size;
    buffer = o.buffer;
    error = std::move(o.error);
    return *this;
  }
  ~ReplyBody() {
    if (fd >= 0) close(fd);
  }
};

ReplyBody prepare_body(channel::ReplyPool& pool, const char* kind, const std::uint8_t* data, std::size_t size) {
  ReplyBody body;
  body.kind = kind;
  body.size = size;
  if (size <= channel::inline_body_limit) {
    body.inline_bytes.assign(data, data + size);
    return body;
  }
  auto lease = pool.fill(data, size);
  if (lease.fd >= 0) {
    body.fd = lease.fd;
    body.buffer = lease.id;
    return body;
  }
  body.fd = channel::make_sealed_memfd(data, size);
  if (body.fd < 0) body.error = std::strerror(errno);
  return body;
}

ReplyBody prepare_json(channel::ReplyPool& pool, const std::string& text) {
  return prepare_body(pool, "json", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

WebKitUserMessage* reply_message(bool ok, ReplyBody body) {
  if (!body.error.empty()) {
    std::string error =
        dump_json(nlohmann::ordered_json(std::string("the reply could not be passed to the page: ") + body.error));
    ok = false;
    body.kind = "json";
    body.size = error.size();
    body.buffer = 0;
    body.inline_bytes.assign(error.begin(), error.end());
  }
  GUnixFDList* fds = nullptr;
  if (body.fd >= 0) fds = g_unix_fd_list_new_from_array(&body.fd, 1);  // takes the descriptor
  body.fd = -1;
  GVariant* inline_body = channel::bytes_variant(body.inline_bytes.data(), body.inline_bytes.size());
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(
      "reply",
      g_variant_new(channel::reply_format, ok, body.kind.c_str(), inline_body, static_cast<guint64>(body.size),
                    static_cast<guint64>(body.buffer)),
      fds);
  if (fds) g_object_unref(fds);
  return reply;
}

WebKitUserMessage* reply_json(bool ok, const std::string& text) {
  // Refusals and errors are small; no pool is needed for them.
  ReplyBody body;
  body.kind = "json";
  body.size = text.size();
  if (text.size() <= channel::inline_body_limit) {
    body.inline_bytes.assign(text.begin(), text.end());
  } else {
    body.fd = channel::make_sealed_memfd(text.data(), text.size());
    if (body.fd < 0) body.error = std::strerror(errno);
  }
  return reply_message(ok, std::move(body));
}

WebKitUserMessage* reply_error(const std::string& text) { return reply_json(false, dump_json(text)); }

}  // namespace

void GtkShell::handle_channel_call(WebKitUserMessage* message) {
  // The same gate as the IPC scheme: the main web view (the only one this handler is connected
  // to) while it shows the program's own page, and the run's key.
  if (!view_ || !navigation_.is_own_page_uri(webkit_web_view_get_uri(view_))) {
    webkit_user_message_send_reply(message, reply_error("IPC is accepted only from the main window's page"));
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::invoke_type))) {
    webkit_user_message_send_reply(message, reply_error("the request is malformed"));
    return;
  }
  const char* key = nullptr;
  const char* command = nullptr;
  const char* headers_json = nullptr;
  GVariant* inline_body = nullptr;
  g_variant_get(params, "(&s&s&s@ay)", &key, &command, &headers_json, &inline_body);
  std::string given_key = key;
  Invocation call;
  call.command = command;
  auto headers = nlohmann::json::parse(headers_json, nullptr, false);
  if (headers.is_object()) {
    for (auto& [name, value] : headers.items()) {
      if (!value.is_string()) continue;
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      call.headers[lower] = value.get<std::string>();
    }
  }
  std::vector<std::uint8_t> body;
  bool body_ok = true;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds && g_unix_fd_list_get_length(fds) == 1) {
    int fd = g_unix_fd_list_get(fds, 0, nullptr);
    std::size_t size = 0;
    body_ok = fd >= 0 && channel::sealed_memfd_size(fd, size);
    if (body_ok) {
      body.resize(size);
      body_ok = channel::read_all(fd, body.data(), size);
    }
    if (fd >= 0) close(fd);
  } else {
    gsize n = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_body, &n, 1));
    body.assign(p, p + n);
  }
  g_variant_unref(inline_body);

  if (given_key != invoke_key_) {
    webkit_user_message_send_reply(message, reply_error("IPC request without the page's invoke key"));
    return;
  }
  auto responder = make_channel_responder(message);
  if (call.command.empty() || !g_utf8_validate(call.command.c_str(), -1, nullptr)) {
    responder(Response::reject("invalid command name"));
    return;
  }
  if (!body_ok || body.size() > (is_raw_body(call.headers) ? max_raw_body : max_json_body)) {
    responder(Response::reject("the request body is too large or could not be read"));
    return;
  }
  if (!take_body(call, std::move(body), responder)) return;
  if (call.command == channel::asset_command) return serve_channel_asset(message, call);
  route(call, std::move(responder));
}

void GtkShell::serve_channel_asset(WebKitUserMessage* message, const Invocation& call) {
  auto refuse = [message](int status, const std::string& text) {
    webkit_user_message_send_reply(
        message, reply_json(false, dump_json(nlohmann::ordered_json{{"status", status}, {"text", text}})));
  };
  if (!call.args.is_object() || !call.args.contains("path") || !call.args["path"].is_string()) {
    return refuse(404, "not found");
  }
  // The key as the page scheme finds it: the path without its query, unescaped.
  char* unescaped =
      g_uri_unescape_string(assets::key_for_request_path(call.args["path"].get<std::string>()).c_str(), nullptr);
  std::string key = unescaped ? unescaped : "";
  g_free(unescaped);
  const auto& table = assets::web_table();
  const assets::AssetEntry* entry = key.empty() ? nullptr : assets::find(table, key);
  if (!entry) return refuse(404, "not found: " + key);
  std::string kind = "bytes;" + assets::mime_type_for(key);
  auto pool = reply_pool_;
  auto finish = [pool](WebKitUserMessage* m, const std::string& k, Result<std::vector<std::uint8_t>> body) {
    if (body) {
      webkit_user_message_send_reply(m, reply_message(true, prepare_body(*pool, k.c_str(), body->data(), body->size())));
    } else {
      webkit_user_message_send_reply(
          m, reply_json(false, dump_json(nlohmann::ordered_json{{"status", 500}, {"text", body.error()}})));
    }
  };
  if (entry->raw_size <= channel::inline_body_limit) return finish(message, kind, assets::decompress(table, *entry));
  // Entries that go through shared memory (the sample files above all) are decompressed and made
  // ready on a worker, several at once when the page asks for several; the main loop only sends
  // them. Each worker decompresses into its own buffer, kept from one entry to the next: memory the
  // process has not touched before costs a page fault per page, which here made a new buffer as
  // dear as the decompression itself.
  g_object_ref(message);
  ThreadPool::blocking().submit([this, message, entry, kind, pool]() {
    thread_local std::vector<std::uint8_t> buffer;
    auto status = assets::decompress_into(assets::web_table(), *entry, buffer);
    std::string problem = status ? std::string() : status.error();
    auto ready = std::make_shared<ReplyBody>();
    if (status) *ready = prepare_body(*pool, kind.c_str(), buffer.data(), buffer.size());
    post_to_main([message, problem, ready]() {
      if (problem.empty()) {
        webkit_user_message_send_reply(message, reply_message(true, std::move(*ready)));
      } else {
        webkit_user_message_send_reply(
            message, reply_json(false, dump_json(nlohmann::ordered_json{{"status", 500}, {"text", problem}})));
      }
      g_object_unref(message);
    });
  });
}

Responder GtkShell::make_channel_responder(WebKitUserMessage* message) {
  struct Pending {
    WebKitUserMessage* message;
    std::atomic<bool> answered{false};
    ~Pending() { g_object_unref(message); }
  };
  auto pending = std::make_shared<Pending>();
  pending->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  // The body is made ready where the answer comes from (a worker, for most large replies), so the
  // main thread only sends it.
  return [this, pending, pool = reply_pool_](Response r) {
    if (pending->answered.exchange(true)) return;
    bool ok = r.ok;
    ReplyBody body;
    std::string refusal;
    switch (r.kind) {
      case Response::Kind::Bytes:
        if (r.bytes.size() > channel::max_body) {
          refusal = "the reply of " + std::to_string(r.bytes.size()) +
                    " bytes is larger than the 1 GiB the page bridge carries";
        } else {
          body = prepare_body(*pool, "bytes", r.bytes.data(), r.bytes.size());
        }
        break;
      case Response::Kind::JsonText:
        body = prepare_json(*pool, r.text);
        break;
      case Response::Kind::Json:
        body = prepare_json(*pool, dump_json(r.json));
        break;
    }
    r = Response{};
    auto ready = std::make_shared<ReplyBody>(std::move(body));
    post_to_main([pending, ok, refusal = std::move(refusal), ready] {
      webkit_user_message_send_reply(pending->message,
                                     refusal.empty() ? reply_message(ok, std::move(*ready)) : reply_error(refusal));
    });
  };
}
