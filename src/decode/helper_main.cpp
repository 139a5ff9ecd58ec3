#include "decode/helper_main.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/os_error.hpp"
#include "decode/dataset_values.hpp"
#include "decode/dicom_file.hpp"
#include "decode/frame_decoder.hpp"
#include "decode/helper_protocol.hpp"
#include "decode/helper_sandbox.hpp"
#include "decode/j2k_decoder.hpp"

namespace decode::helper {

namespace {

std::atomic<bool> g_available{false};

struct Session {
  int socket = kHelperSocketFd;
  const HelperHooks* hooks = nullptr;
  SandboxLimits limits;
  std::unique_ptr<ParsedFile> file;
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  bool sandboxed = false;
};

[[noreturn]] void stop(int code, const std::string& why) {
  if (!why.empty()) std::cerr << "[decode-helper] " << why << "\n" << std::flush;
  ::_exit(code);
}

void reply(const Session& s, const Message& m, int fd = -1) {
  auto sent = send_message(s.socket, m, fd);
  // The backend is gone or stopped listening: nothing is left to serve.
  if (!sent) stop(0, "");
}

Result<OwnedFd> sealed_memfd(const std::vector<std::uint8_t>& bytes) {
  OwnedFd fd(::memfd_create("quillora-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(std::string("memfd_create: ") + os_error_description(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("memfd write: ") + os_error_description(errno));
    done += static_cast<std::size_t>(n);
  }
  // Sealed, the backend can rely on the samples it checked staying the samples it uses.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return fail(std::string("memfd seal: ") + os_error_description(errno));
  }
  return fd;
}

void handle_open(Session& s, OwnedFd fd) {
  s.file.reset();
  OpenReply out;
  if (!fd) {
    out.error = "no file was passed to the decoder";
    return reply(s, out);
  }
  try {
    auto parsed = parse_dicom_descriptor(fd.get());
    fd.reset();
    if (!parsed) {
      out.error = parsed.error();
      return reply(s, out);
    }
    s.file = std::move(*parsed);
    out.ok = true;
    out.sop_instance_uid = get_text(s.file->dataset(), DCM_SOPInstanceUID);
    out.transfer_syntax_uid = s.file->transfer_syntax_uid();
  } catch (const std::exception& e) {
    s.file.reset();
    out = OpenReply{};
    out.error = e.what();
  }
  reply(s, out);
}

void handle_decode(Session& s, const DecodeRequest& request) {
  set_cpu_budget(s.limits.cpu_seconds_per_request);
  FrameReply out;
  if (!s.file) {
    out.error = DecodeError{"decode", "Native decoder has no open file"};
    return reply(s, out);
  }
  std::vector<std::uint8_t> pixels;
  try {
    if (s.hooks && s.hooks->before_decode) s.hooks->before_decode(request.frame_index);
    auto frame = decode_frame_from_object(*s.file, request.frame_index, request.path_for_messages);
    if (!frame) {
      out.error = frame.error();
      return reply(s, out);
    }
    pixels = std::move(frame->pixels);
    out.frame = std::move(*frame);
    out.frame.pixels.clear();
    out.frame.pixel_data_length = pixels.size();
  } catch (const std::exception& e) {
    out.error = DecodeError{"decode", fmt::format("Failed to decode frame {} from {}: {}", request.frame_index,
                                                  request.path_for_messages, e.what())};
    return reply(s, out);
  }
  auto memfd = sealed_memfd(pixels);
  if (!memfd) {
    out = FrameReply{};
    out.error = DecodeError{"pixel-transfer", "Native decoder could not hand over the frame: " + memfd.error()};
    return reply(s, out);
  }
  out.ok = true;
  reply(s, out, memfd->get());
}

void serve(Session& s) {
  for (;;) {
    auto received = receive_message(s.socket, std::nullopt);
    if (!received) {
      if (received.error() == "closed") stop(0, "");
      stop(3, "unreadable request: " + received.error());
    }
    Message& m = received->message;
    if (std::holds_alternative<OpenRequest>(m)) {
      handle_open(s, std::move(received->fd));
    } else if (const auto* d = std::get_if<DecodeRequest>(&m)) {
      handle_decode(s, *d);
    } else if (std::holds_alternative<CloseRequest>(m)) {
      s.file.reset();
    } else {
      stop(3, "unexpected request");
    }
  }
}

std::uint64_t number_argument(std::string_view arg, std::string_view name) {
  std::string prefix = "--" + std::string(name) + "=";
  if (arg.substr(0, prefix.size()) != prefix) return 0;
  return std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
}

}  // namespace

bool helper_mode_available() { return g_available.load(); }

void run_helper_if_requested(int argc, char** argv, const HelperHooks* hooks) {
  g_available = true;
  if (argc < 2 || std::string_view(argv[1]) != kHelperArgument) return;

  Session s;
  s.hooks = hooks;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (auto v = number_argument(arg, "address-space")) s.limits.address_space_bytes = v;
    if (auto v = number_argument(arg, "stack")) s.limits.stack_bytes = v;
    if (auto v = number_argument(arg, "cpu-per-request"))
      s.limits.cpu_seconds_per_request = static_cast<std::uint32_t>(v);
    if (auto v = number_argument(arg, "codec-threads")) set_j2k_decode_threads(static_cast<int>(v));
  }
  // Whatever the backend had open and did not mark close-on-exec stays out of reach.
  ::close_range(kHelperSocketFd + 1, ~0U, 0);
  if (::fcntl(kHelperSocketFd, F_GETFD) < 0) stop(2, "started without its socket");

  // One malloc arena: the C library reads /proc/sys/vm/overcommit_memory the first time it shrinks
  // a thread's own arena, an open the filter would refuse halfway through a decode.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): the helper has no other thread yet
  // Everything that reads files of its own does so now, before the filter forbids it: DCMTK's
  // dictionary, the unwinder of the fault reporter, the processor count.
  init_toolkit();
  bool threads = j2k_decode_threads() > 1;
  install_fault_reporter(kHelperSocketFd);
  if (auto limited = apply_resource_limits(s.limits); !limited) stop(2, limited.error());

  // The parse recurses once per nested sequence: it runs on a thread with a large stack, which
  // waits until the filter (synchronised to every thread) is in place.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (s.limits.stack_bytes > 0) pthread_attr_setstacksize(&attr, static_cast<std::size_t>(s.limits.stack_bytes));
  pthread_t worker;
  int rc = ::pthread_create(
      &worker, &attr,
      [](void* session) -> void* {
        auto* self = static_cast<Session*>(session);
        // Before the filter: finding the thread's own stack asks for its processor affinity.
        use_alternate_signal_stack();
        {
          std::unique_lock lock(self->mutex);
          self->started = true;
          self->ready.notify_all();
          self->ready.wait(lock, [&] { return self->sandboxed; });
        }
        serve(*self);
        return nullptr;
      },
      &s);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop(2, std::string("cannot start the decode thread: ") + os_error_description(rc));
  {
    // The thread's own start-up calls run before the filter, which does not need to allow them.
    std::unique_lock lock(s.mutex);
    s.ready.wait(lock, [&] { return s.started; });
  }
  if (auto filtered = install_syscall_filter(threads); !filtered) stop(2, filtered.error());
  {
    std::lock_guard lock(s.mutex);
    s.sandboxed = true;
  }
  s.ready.notify_all();
  if (!send_message(kHelperSocketFd, Hello{kProtocolVersion, static_cast<std::int32_t>(::getpid())})) stop(0, "");
  ::pthread_join(worker, nullptr);
  stop(0, "");
}

}  // namespace decode::helper
