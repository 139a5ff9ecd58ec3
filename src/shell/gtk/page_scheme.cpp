/*
 * Serves the page's own origin from the built-in asset table through a custom scheme, and hands
 * the report-file scheme to asset_protocol. serve_page accepts only addresses under page_origin
 * followed by "/", turns the rest into a table key and looks it up, answering 404 when nothing
 * matches. HTML pages get a Content-Security-Policy built from the context, the shell's script
 * hashes, the page's own hashes and a fresh nonce. Small entries are decompressed and finished at
 * once; large ones are decompressed on the blocking pool and finished on the main thread.
 */
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>

#include "common/thread_pool.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/core/csp.hpp"
#include "shell/gtk/asset_protocol.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/scheme_reply.hpp"

using namespace gtk_shell;

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve_page(request);
}

void GtkShell::serve_page(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = std::string(page_origin) + "/";
  // Comparing with the trailing slash keeps an address that only starts with the origin's text,
  // with more host characters after it, from matching.
  if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) {
    scheme_reply::finish_text(request, 404, "not found");
    return;
  }
  // The path keeps its leading slash: for page_origin + "/index.html" it is "/index.html".
  std::string path(std::string_view(uri).substr(std::strlen(page_origin)));
  char* unescaped = g_uri_unescape_string(assets::key_for_request_path(path).c_str(), nullptr);
  // A null result from unescaping becomes an empty key, which is answered 404 below.
  std::string key = unescaped ? unescaped : "";
  g_free(unescaped);
  const auto& table = assets::web_table();
  const assets::AssetEntry* entry = key.empty() ? nullptr : assets::find(table, key);
  if (!entry) {
    scheme_reply::finish_text(request, 404, "not found: " + key);
    return;
  }
  std::map<std::string, std::string> headers{{"Cache-Control", "no-cache"},
                                             {"Access-Control-Allow-Origin", page_origin}};
  auto mime = assets::mime_type_for(key);
  if (mime.rfind("text/html", 0) == 0) {
    auto it = context_.page_hashes.find(key);
    // A page with no recorded hashes still gets a policy, built with an empty list.
    std::vector<std::string> page_hashes = it == context_.page_hashes.end() ? std::vector<std::string>{} : it->second;
    headers["Content-Security-Policy"] =
        csp::build_policy(context_, shell_script_hashes_, page_hashes, csp::make_nonce());
  }
  if (entry->raw_size < assets::large_entry_bytes) {
    auto body = assets::decompress(table, *entry);
    if (!body) {
      scheme_reply::finish_text(request, 500, body.error());
      return;
    }
    scheme_reply::finish(request, 200, mime, headers, std::move(*body));
    return;
  }
  // Large entries (the sample files) are decompressed on a worker; the reply is finished here.
  g_object_ref(request);
  ThreadPool::blocking().submit_answer<std::vector<std::uint8_t>>(
      [entry] { return assets::decompress(assets::web_table(), *entry); },
      [this, request, mime, headers](Result<std::vector<std::uint8_t>> body) {
        // scheme_reply is main-thread only, so the worker's answer is posted back before the
        // request is finished.
        post_to_main([request, mime, headers, body = std::move(body)]() mutable {
          if (body) {
            scheme_reply::finish(request, 200, mime, headers, std::move(*body));
          } else {
            scheme_reply::finish_text(request, 500, body.error());
          }
          g_object_unref(request);
        });
      });
}

// The scoped report-file scheme.
void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  auto dir = shell->app_data_dir();
  asset_protocol::serve(request, dir ? std::optional(*dir) : std::nullopt, page_origin);
}
