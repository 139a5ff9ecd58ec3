#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <map>

#include "shell/core/csp.hpp"
#include "shell/core/plugin_router.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/page_transport.hpp"
#include "shell/gtk/scheme_reply.hpp"

using namespace gtk_shell;

namespace {

// Byte replies at least this large go to the page by script evaluation (see deliver_bytes).
constexpr std::size_t inline_bytes_threshold = 32u * 1024;

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

void PageTransport::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageTransport*>(self)->handle_ipc(request);
}

channel::CallOrigin PageTransport::call_origin(WebKitWebView* from) const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return {from == view_ && view_ != nullptr, true, uri ? uri : ""};
}

void PageTransport::handle_ipc(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> cors{{"Access-Control-Allow-Origin", page_origin},
                                          {"Access-Control-Allow-Methods", "POST"},
                                          {"Access-Control-Allow-Headers", "*"},
                                          {"Cache-Control", "no-store"}};
  // The preflight carries no key; it only lets the program's own origin make the call itself,
  // which then goes through the gate.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    scheme_reply::finish(request, 204, "", cors, {});
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0) {
    scheme_reply::finish_text(request, 405, "IPC requests must be POST", cors);
    return;
  }
  channel::CallIn in;
  in.origin = call_origin(webkit_uri_scheme_request_get_web_view(request));
  in.headers = scheme_reply::request_headers(request);
  in.key = in.headers["x-quillora-invoke-key"];
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri ? uri : "");
  constexpr std::string_view prefix = "ipc://localhost/";
  std::string raw_name(u.substr(0, prefix.size()) == prefix ? u.substr(prefix.size()) : std::string_view());
  if (auto q = raw_name.find_first_of("?#"); q != std::string::npos) raw_name.resize(q);
  char* name = g_uri_unescape_string(raw_name.c_str(), nullptr);
  in.command = name ? name : "";
  g_free(name);
  // Read only up to the limit, so a body past it takes no more memory than that.
  in.body_ok = scheme_reply::read_body(request, channel::body_limit_for(in.headers, gate_.limits), in.body);

  auto call = channel::admit(std::move(in), gate_);
  if (!call && call.error().kind == channel::Refusal::Kind::forbidden) {
    scheme_reply::finish_text(request, 403, call.error().text, cors);
    return;
  }
  auto responder = make_responder(request, cors);
  if (!call) return responder(Response::reject(call.error().text));
  router_.route(*call, std::move(responder));
}

Responder PageTransport::make_responder(WebKitURISchemeRequest* request, std::map<std::string, std::string> cors) {
  g_object_ref(request);
  struct Pending {
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};
    ~Pending() { g_object_unref(request); }
  };
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  return [this, pending, cors = std::move(cors)](Response r) {
    if (pending->answered.exchange(true)) return;
    shell_.post_to_main([self = this, pending, cors, r = std::move(r)]() mutable {
      int status = r.ok ? 200 : 400;
      switch (r.kind) {
        case Response::Kind::Bytes:
          if (r.bytes.size() >= inline_bytes_threshold && self->view_) {
            self->deliver_bytes(pending->request, status, cors, r.bytes);
          } else {
            scheme_reply::finish(pending->request, status, "application/octet-stream", cors, std::move(r.bytes));
          }
          break;
        case Response::Kind::JsonText:
          scheme_reply::finish(pending->request, status, "application/json", cors, to_bytes(r.text));
          break;
        case Response::Kind::Json:
          scheme_reply::finish(pending->request, status, "application/json", cors, to_bytes(dump_json(r.json)));
          break;
      }
    });
  };
}

// WebKit moves a custom-scheme body to the page in small chunks, one main-loop turn each, which
// makes large byte replies slow (a 512 KiB frame took ~60 ms). Large replies therefore travel as
// one base64 text handed to the page's bridge by script evaluation, and the scheme reply only
// names it. The text holds nothing but the base64 alphabet, so it cannot change the script.
void PageTransport::deliver_bytes(WebKitURISchemeRequest* request, int status,
                                  std::map<std::string, std::string> headers, const std::vector<std::uint8_t>& bytes) {
  auto id = csp::random_hex(12);
  std::string script = "window.__RUNTIME_INTERNALS__&&window.__RUNTIME_INTERNALS__.deliverBytes(\"" + id + "\",\"";
  script.reserve(script.size() + (bytes.size() + 2) / 3 * 4 + 8);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    script += alphabet[(v >> 18) & 63];
    script += alphabet[(v >> 12) & 63];
    script += alphabet[(v >> 6) & 63];
    script += alphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    script += alphabet[(v >> 18) & 63];
    script += alphabet[(v >> 12) & 63];
    script += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    script += '=';
  }
  script += "\");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  headers["X-Quillora-Bytes"] = id;
  headers["Access-Control-Expose-Headers"] = "X-Quillora-Bytes";
  scheme_reply::finish(request, status, "application/x-quillora-bytes", headers, {});
}
