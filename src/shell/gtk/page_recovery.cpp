#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <memory>
#include <utility>

#include "shell/channel/channel_protocol.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/script_dialogs.hpp"

using namespace gtk_shell;

namespace {

// WebKit calls a web process unresponsive after it has not answered for a few seconds; a page
// busy with one long stretch of work gets this much longer before its process is replaced.
constexpr guint unresponsive_grace_s = 10;

constexpr int reload_response = 1;

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

// A probe on its way: its answer reaches the probe only while the shell still holds it.
struct ProbeAnswer {
  std::weak_ptr<page_probe::Probe> probe;
  std::uint64_t id;
};

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeAnswer> answer(static_cast<ProbeAnswer*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page without the extension's answer still answered from its thread (as an unhandled message).
  const bool answered =
      reply || g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  if (!answered) return;
  if (auto probe = answer->probe.lock()) probe->answered(answer->id);
}

// With QUILLORA_TRACE_PAGE_PROBE set, each turn of the probe is written to the log: the tests
// follow the probe by its turns instead of by the clock. Read on the main thread, where the probe
// runs.
bool tracing_probe() {
  static const bool tracing = g_getenv("QUILLORA_TRACE_PAGE_PROBE") != nullptr;
  return tracing;
}

}  // namespace

void GtkShell::watch_web_process() {
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(&GtkShell::on_responsiveness_changed), this);
  probe_timer_ = g_timeout_add(static_cast<guint>(page_probe::interval_ms), &GtkShell::on_probe_tick, this);
}

gboolean GtkShell::on_probe_tick(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // A hidden window's page is not waited for, nor a page waiting for the user to answer its dialog.
  if (!shell->view_ || shell->closing_ || !shell->window_ || !gtk_widget_get_mapped(shell->window_) ||
      script_dialogs::any_open()) {
    if (tracing_probe()) {
      std::cerr << "[shell] page probe: paused"
                << (script_dialogs::any_open() ? " while a dialog of the page waits" : "") << "\n";
    }
    shell->probe_->pause();
    return G_SOURCE_CONTINUE;
  }
  const auto step = shell->probe_->tick(g_get_monotonic_time() / 1000);
  if (tracing_probe()) {
    std::cerr << "[shell] page probe: "
              << (step == page_probe::Step::send  ? "sent"
                  : step == page_probe::Step::end ? "unanswered"
                                                  : "waiting")
              << "\n";
  }
  switch (step) {
    case page_probe::Step::send:
      webkit_web_view_send_message_to_page(shell->view_, webkit_user_message_new(channel::probe_message, nullptr),
                                           nullptr, on_probe_answer,
                                           new ProbeAnswer{shell->probe_, shell->probe_->current()});
      break;
    case page_probe::Step::end:
      std::cerr << "[shell] the page has not answered for " << page_probe::silence_limit_ms / 1000 << " s\n";
      shell->end_unresponsive_process();
      break;
    case page_probe::Step::wait:
      break;
  }
  return G_SOURCE_CONTINUE;
}

void GtkShell::end_unresponsive_process() {
  if (!view_ || closing_ || ending_unresponsive_) return;
  ending_unresponsive_ = true;
  webkit_web_view_terminate_web_process(view_);
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->transport_.forget_web_process();
  if (shell->unresponsive_timer_) g_source_remove(shell->unresponsive_timer_);
  shell->unresponsive_timer_ = 0;
  shell->probe_->pause();
  bool ended_by_us = std::exchange(shell->ending_unresponsive_, false);
  // A close in progress finishes on its own (its flush call fails with the process).
  if (shell->closing_ || !shell->view_) return;
  auto cause = ended_by_us                                          ? page_recovery::Cause::unresponsive
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? page_recovery::Cause::out_of_memory
                                                                    : page_recovery::Cause::crashed;
  auto decision = shell->recovery_.on_ended(cause, g_get_monotonic_time() / 1000);
  std::cerr << "[shell] the page's web process "
            << (ended_by_us ? "stopped responding and was ended" : reason_text(reason))
            << (decision.reload ? "; the page is loaded again" : "; the reload is left to the user") << "\n";
  shell->show_page_notice(decision.notice, !decision.reload);
  if (decision.reload) shell->load_page();
}

void GtkShell::on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (shell->unresponsive_timer_) g_source_remove(shell->unresponsive_timer_);
    shell->unresponsive_timer_ = 0;
    return;
  }
  if (shell->unresponsive_timer_ || shell->closing_) return;
  shell->unresponsive_timer_ = g_timeout_add_seconds(
      unresponsive_grace_s,
      +[](gpointer data) -> gboolean {
        auto* waiting = static_cast<GtkShell*>(data);
        waiting->unresponsive_timer_ = 0;
        if (waiting->view_ && !webkit_web_view_get_is_web_process_responsive(waiting->view_))
          waiting->end_unresponsive_process();
        return G_SOURCE_REMOVE;
      },
      shell);
}

// One line above the page, as a desktop program tells of something it has already dealt with;
// closed by the user, or replaced by the next one.
void GtkShell::show_page_notice(const std::string& text, bool offer_reload) {
  if (!notice_bar_) {
    notice_bar_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_bar_), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_bar_), TRUE);
    notice_label_ = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(notice_label_), 0);
    gtk_label_set_ellipsize(GTK_LABEL(notice_label_), PANGO_ELLIPSIZE_END);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_bar_))), notice_label_);
    notice_reload_ = gtk_info_bar_add_button(GTK_INFO_BAR(notice_bar_), "Reload", reload_response);
    g_signal_connect(notice_bar_, "response", G_CALLBACK(+[](GtkInfoBar* bar, int response, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       gtk_widget_hide(GTK_WIDGET(bar));
                       if (response == reload_response && shell->view_) shell->load_page();
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(box_), notice_bar_, FALSE, FALSE, 0);
    // Below the menu bar, above the page.
    gtk_box_reorder_child(GTK_BOX(box_), notice_bar_, menubar_ ? 1 : 0);
  }
  gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
  gtk_widget_set_visible(notice_reload_, offer_reload);
  gtk_widget_show(notice_label_);
  gtk_widget_show(notice_bar_);
}
