#include "shell/gtk/asset_protocol.hpp"

#include <map>
#include <string>

#include "shell/assets/asset_table.hpp"
#include "shell/core/asset_scope.hpp"
#include "shell/gtk/scheme_reply.hpp"

namespace asset_protocol {

void serve(WebKitURISchemeRequest* request, const std::optional<std::filesystem::path>& app_data_dir,
           const char* page_origin) {
  std::map<std::string, std::string> headers{{"Access-Control-Allow-Origin", page_origin},
                                             {"Cache-Control", "no-store"}};
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri ? uri : "");
  constexpr std::string_view prefix = "asset://localhost";
  // With no data directory, or a URI for another host, the reply is 404 before any path is looked
  // at.
  if (!app_data_dir || u.substr(0, prefix.size()) != prefix) {
    scheme_reply::finish_text(request, 404, "not found", headers);
    return;
  }
  // A path that resolve refuses answers 403 with resolve's error text as the body.
  auto file = asset_scope::resolve(u.substr(prefix.size()), *app_data_dir);
  if (!file) {
    scheme_reply::finish_text(request, 403, file.error(), headers);
    return;
  }
  // Read through a descriptor opened beneath the reports folder: the check above named the file,
  // the open cannot be led anywhere else.
  auto body = asset_scope::read(u.substr(prefix.size()), *app_data_dir);
  if (!body) {
    scheme_reply::finish_text(request, 403, body.error(), headers);
    return;
  }
  // The MIME type comes from the resolved file's name, not from the requested text.
  scheme_reply::finish(request, 200, assets::mime_type_for(file->filename().string()), headers, std::move(*body));
}

}  // namespace asset_protocol
