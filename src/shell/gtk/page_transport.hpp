#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/invoke.hpp"
#include "common/startup_trace.hpp"
#include "shell/channel/admission.hpp"
#include "shell/channel/frame_socket.hpp"
#include "shell/channel/page_request.hpp"
#include "shell/reuse/reply_memory.hpp"

class PluginRouter;
class Shell;

namespace gtk_shell {

// A reply of the page channel made ready to send, and where it goes (called on the main thread).
struct ReplyBody;
using ReplySink = std::function<void(bool ok, const std::shared_ptr<ReplyBody>& body)>;
// The same from any thread, where the road allows it; false if it could not send (the sink then does).
using DirectReply = std::function<bool(bool ok, const std::shared_ptr<ReplyBody>& body)>;

}  // namespace gtk_shell

// The page's calls in and their replies out, on every road: the IPC scheme (ipc_channel.cpp), and
// the web-process extension's user messages and its direct socket (page_channel.cpp). Each road
// reads a call, asks the one gate (admission.hpp) and hands what it admits to the router; each
// reply goes back the way its call came. Main thread, apart from the responders, which any thread
// may call.
class PageTransport {
 public:
  // `shell` posts work to the main thread and outlives the transport, as does `router`. `gate` is
  // what every road admits (the run's key, the own page, the limits, the commands).
  PageTransport(Shell& shell, const PluginRouter& router, channel::Gate gate);
  PageTransport(const PageTransport&) = delete;
  PageTransport& operator=(const PageTransport&) = delete;

  // Registers the IPC scheme and points the context at the extension, which binds the channel in
  // pages whose address starts with one of `extension_pages`.
  void attach_context(WebKitWebContext* context, const std::vector<std::string>& extension_pages);
  // The main view whose page may call; null once it has gone.
  void attach_view(WebKitWebView* view);
  // What the gone web process held it will never release.
  void forget_web_process();
  // The page's calls are traced with the start-up until its library table is ready.
  void stop_tracing_calls() { tracing_calls_ = false; }

 private:
  // Where a call on any road came from: the main view (the only one whose messages arrive on the
  // channel roads) and the page it shows. WebKit does not say which frame made a scheme request or
  // sent a message; the extension binds its bridge in the main frame alone and asks there.
  channel::CallOrigin call_origin(WebKitWebView* from) const;

  // the IPC scheme
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void handle_ipc(WebKitURISchemeRequest* request);
  Responder make_responder(WebKitURISchemeRequest* request, std::map<std::string, std::string> cors);
  void deliver_bytes(WebKitURISchemeRequest* request, int status, std::map<std::string, std::string> headers,
                     const std::vector<std::uint8_t>& bytes);

  // the web-process extension
  void configure_extension(WebKitWebContext* context, const std::vector<std::string>& extension_pages);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  void handle_channel_call(WebKitUserMessage* message);
  void accept_channel_socket(WebKitUserMessage* message);
  void handle_socket_frame(const std::weak_ptr<channel::FrameSocket>& socket, const channel::FrameHeader& h,
                           const channel::FrameParts& parts, int fd);
  void handle_call(channel::PageCall call, gtk_shell::ReplySink sink, gtk_shell::DirectReply direct = nullptr);
  Responder make_channel_responder(gtk_shell::ReplySink sink, gtk_shell::DirectReply direct = nullptr);
  void serve_channel_asset(const Invocation& call, gtk_shell::ReplySink sink);

  Shell& shell_;
  const PluginRouter& router_;
  channel::Gate gate_;
  WebKitWebView* view_ = nullptr;
  // Shared memory for the page channel's large replies (shared with the workers that fill it).
  std::shared_ptr<reuse::ReplyPool> reply_pool_;
  // The main view's page's direct socket, once its extension has handed one over.
  std::shared_ptr<channel::FrameSocket> page_socket_;
  bool tracing_calls_ = common::startup_trace_enabled();
};
