#include "shell/gtk/reveal.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace reveal {

namespace {

// A file manager that runs answers within a moment; one that hangs is given up on after this,
// and the folder's default program is asked instead.
constexpr int kFileManagerTimeoutMs = 3000;

std::string file_uri(const std::filesystem::path& p) {
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::string take_message(GError*& error, const char* otherwise) {
  std::string message = error ? error->message : otherwise;
  g_clear_error(&error);
  return message;
}

// One request on its way: through the bus, then, if need be, the folder's default program.
struct Request {
  std::filesystem::path canonical;
  bool is_directory = false;
  Done done;
  std::string manager_failure;

  std::filesystem::path folder() const { return is_directory ? canonical : canonical.parent_path(); }
};

void finish(Request* request, Result<void> outcome) {
  auto done = std::move(request->done);
  delete request;
  done(std::move(outcome));
}

void on_folder_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) return finish(request, {});
  std::string opened = take_message(error, "no program can open the folder");
  std::string text = "reveal: nothing could show " + request->folder().string() + ": the file manager failed (" +
                     request->manager_failure + ") and so did the folder's default program (" + opened + ")";
  finish(request, fail(text));
}

void open_folder(Request* request, std::string manager_failure) {
  request->manager_failure = std::move(manager_failure);
  g_app_info_launch_default_for_uri_async(file_uri(request->folder()).c_str(), nullptr, nullptr, on_folder_opened,
                                          request);
}

void on_manager_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return finish(request, {});
  }
  open_folder(request, take_message(error, "no file manager answered"));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) return open_folder(request, take_message(error, "no session bus"));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri(request->canonical).c_str());
  // The reply says whether anything was shown: a file manager that is not running answers at once
  // (no auto-start), one that runs within a moment. The call holds the connection while it runs.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", request->is_directory ? "ShowFolders" : "ShowItems",
                         g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kFileManagerTimeoutMs, nullptr, on_manager_reply, request);
  g_object_unref(bus);
}

}  // namespace

void show_in_file_manager(const std::filesystem::path& canonical, bool is_directory, Done done) {
  auto* request = new Request{canonical, is_directory, std::move(done), {}};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, request);
}

}  // namespace reveal
