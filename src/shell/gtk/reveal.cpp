#include "shell/gtk/reveal.hpp"

#include <gio/gio.h>

#include <string>

namespace reveal {

namespace {

std::string file_uri(const std::filesystem::path& p) {
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

Result<void> open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  auto uri = file_uri(folder);
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no program can open the folder";
    g_clear_error(&error);
    return fail(message);
  }
  return {};
}

struct Request {
  std::filesystem::path folder;
};

}  // namespace

Result<void> show_in_file_manager(const std::filesystem::path& canonical, bool is_directory) {
  std::filesystem::path folder = is_directory ? canonical : canonical.parent_path();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return open_folder(folder);
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri(canonical).c_str());
  auto* req = new Request{folder};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      is_directory ? "ShowFolders" : "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Request*>(data);
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (reply) {
          g_variant_unref(reply);
        } else {
          g_clear_error(&err);
          (void)open_folder(r->folder);
        }
        delete r;
      },
      req);
  g_object_unref(bus);
  return {};
}

}  // namespace reveal
