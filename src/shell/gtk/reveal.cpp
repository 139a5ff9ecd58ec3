#include "shell/gtk/reveal.hpp"

#include <gio/gio.h>

#include <string>

namespace reveal {

namespace {

constexpr int kFileManagerTimeoutMs = 3000;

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

}  // namespace

Result<void> show_in_file_manager(const std::filesystem::path& canonical, bool is_directory) {
  std::filesystem::path folder = is_directory ? canonical : canonical.parent_path();
  GError* error = nullptr;
  std::string manager_failure;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri(canonical).c_str());
    // Waited for (briefly) so that the reply can say whether anything was shown: a file manager
    // that is not running answers at once, one that runs answers within a moment.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        is_directory ? "ShowFolders" : "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kFileManagerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  manager_failure = error ? error->message : "no file manager answered";
  g_clear_error(&error);
  auto opened = open_folder(folder);
  if (opened) return {};
  return fail("reveal: nothing could show " + folder.string() + ": the file manager failed (" + manager_failure +
              ") and so did the folder's default program (" + opened.error() + ")");
}

}  // namespace reveal
