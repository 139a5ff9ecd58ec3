/*
 * Keeps a bounded set of sandboxed decode helper processes and lends them out one at a time.
 * acquire reuses an idle helper whose socket has stayed silent, spawns a new one through
 * start_helper while live_ is under size_, or waits on freed_ until the deadline. A Lease then
 * drives one helper through exchange: open passes a file descriptor, decode returns a frame whose
 * samples arrive in a sealed memfd, and close_file drops the file. When the lease ends it hands
 * the helper back through release, which keeps a running helper idle and forgets a stopped one.
 * mutex_ guards live_ and idle_, and processes are started and killed with the lock released.
 */
#include "decode/helper_pool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.hpp"
#include "decode/helper_main.hpp"

// Passed to posix_spawn, so each helper gets the program's environment.
extern char** environ;

namespace decode {

struct HelperPool::Helper {
  pid_t pid = -1;
  OwnedFd socket;
  bool stopped = false;
  int status = 0;  // the wait status, once stopped

  // Kills and reaps the process (once); a helper never outlives its place in the pool.
  void stop() {
    // The socket closes before the kill. waitpid is retried on EINTR so that status ends up
    // holding the real wait status, and the stopped flag makes a second call do nothing.
    if (stopped) return;
    stopped = true;
    socket.reset();
    // A pid that is not positive means no process belongs to this entry, so there is nothing to
    // kill or reap.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ~Helper() { stop(); }
};

namespace {

std::string signal_name(int signal) {
  // Falls back to the number when the C library has no abbreviation for the signal.
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

std::string status_text(int status) {
  // Gives a signal name, an exit code or, for any other wait status, just "ended".
  if (WIFSIGNALED(status)) return signal_name(WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
  return "ended";
}

std::string report_text(const helper::StoppedReport& report) {
  // Builds the text from the helper's own report: the signal, the blocked call (only for SIGSYS
  // with a call number), a stack overflow, and where it happened. "program" is worded as the
  // program's own code.
  std::string text = signal_name(report.signal);
  if (report.signal == SIGSYS && report.syscall >= 0) {
    text += ", blocked system call " + helper::system_call_name(report.syscall);
  }
  if (report.stack_overflow) text += ", stack overflow";
  if (report.where == "program") {
    text += " in the program's own code";
  } else if (!report.where.empty()) {
    text += " in " + report.where;
  }
  return text;
}

// An idle helper has nothing to say; a readable or hung-up socket means it died or misbehaved.
bool quiet(const HelperPool::Helper& helper) {
  // A zero timeout only samples the socket. Zero ready descriptors means nothing is pending; a
  // poll error also makes the helper count as not quiet.
  pollfd p{helper.socket.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::vector<std::uint8_t>> read_sealed_frame(int fd, std::size_t length) {
  // The descriptor is accepted only when the shrink, grow and write seals are all set and its size
  // equals the length announced in the reply. Then the contents cannot change or run short while
  // they are read.
  int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & kNeeded) != kNeeded) return fail("the frame's memory is not sealed");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length) {
    return fail("the frame's memory does not hold the announced length");
  }
  std::vector<std::uint8_t> pixels(length);
  std::size_t done = 0;
  while (done < length) {
    // pread at explicit offsets, so the read does not depend on the descriptor's file position.
    ssize_t n = ::pread(fd, pixels.data() + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the frame's memory could not be read");
    done += static_cast<std::size_t>(n);
  }
  return pixels;
}

}  // namespace

helper::SandboxLimits HelperSettings::standard_limits() {
  helper::SandboxLimits limits;
  // A 4 GiB address space, a 256 MiB stack for the helper's decode thread, and 120 CPU seconds per
  // decode request.
  limits.address_space_bytes = 4ull << 30;
  limits.stack_bytes = 256ull << 20;
  limits.cpu_seconds_per_request = 120;
  return limits;
}

std::size_t default_helper_count(const common::ProcessorLimits& limits) {
  // Follows the usable processor count, bounded to 2..8; for example, 1 processor gives 2 helpers
  // and 16 give 8.
  return std::clamp<std::size_t>(common::usable_processors(limits), 2, 8);
}

// A configured size of 0 means the default from the processor limits.
HelperPool::HelperPool(HelperSettings settings)
    : settings_(std::move(settings)),
      size_(settings_.size > 0 ? settings_.size : default_helper_count(common::read_processor_limits())) {}

HelperPool::~HelperPool() {
  std::lock_guard lock(mutex_);
  // Only idle helpers are stopped here. A leased helper is stopped by ~Helper once its last
  // shared_ptr is gone.
  for (auto& helper : idle_) helper->stop();
}

HelperPool& HelperPool::standard() {
  // Never destroyed: workers may still hold leases while the program exits, and the helpers end
  // by themselves when the program's end closes their sockets.
  static HelperPool* pool = new HelperPool();
  return *pool;
}

std::size_t HelperPool::live_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t HelperPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Result<HelperPool::Lease, DecodeError> HelperPool::acquire(std::chrono::steady_clock::time_point deadline,
                                                           std::string limit_text) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Idle helpers are tried newest first. One whose socket shows data or a hang-up loses its slot
    // and is killed, with the lock released during the kill.
    while (!idle_.empty()) {
      auto helper = std::move(idle_.back());
      idle_.pop_back();
      if (quiet(*helper)) return Lease(this, std::move(helper), deadline, std::move(limit_text));
      --live_;
      lock.unlock();
      helper->stop();
      lock.lock();
    }
    // The slot is counted before the spawn, so concurrent callers cannot start more than size_
    // helpers while the lock is released.
    if (live_ < size_) {
      ++live_;
      lock.unlock();
      auto started = start_helper();
      if (!started) {
        lock.lock();
        --live_;
        // A failed start gives its slot back, and one waiter is woken to try for it.
        freed_.notify_one();
        return fail(DecodeError{"decode", "Native decoder could not be started: " + started.error()});
      }
      return Lease(this, std::move(*started), deadline, std::move(limit_text));
    }
    // Gives up only when the deadline has passed and still nothing is free. A wake-up that raced
    // the deadline goes round the loop once more.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && live_ >= size_) {
      return fail(decode_timeout_error(limit_text));
    }
  }
}

void HelperPool::release(std::shared_ptr<Helper> helper) {
  std::lock_guard lock(mutex_);
  if (helper->stopped) {
    --live_;
  } else {
    idle_.push_back(std::move(helper));
  }
  freed_.notify_one();
}

Result<std::shared_ptr<HelperPool::Helper>, std::string> HelperPool::start_helper() {
  // /proc/self/exe runs this same program again, which can only serve as a helper if its main()
  // called run_helper_if_requested.
  if (settings_.executable == "/proc/self/exe" && !helper::helper_mode_available()) {
    return fail(std::string("this executable has no decode helper mode"));
  }
  int pair[2];
  // SOCK_SEQPACKET keeps each message's boundaries. Both ends are close-on-exec, so other children
  // spawned by the program do not inherit them.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(std::string("socketpair: ") + os_error_description(errno));
  }
  OwnedFd ours(pair[0]);
  // Above the helper's fixed number, so the dup2 below always makes a fresh, inheritable copy.
  OwnedFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, helper::kHelperSocketFd + 1));
  ::close(pair[1]);
  if (!theirs) return fail(std::string("fcntl: ") + os_error_description(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's stdin and stdout point at /dev/null. stderr is inherited, and that is where the
  // helper writes why it stopped.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // dup2 onto the helper's fixed number leaves the copy without close-on-exec, so only this end
  // survives the exec.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), helper::kHelperSocketFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Nothing stays blocked in the child, whatever mask the spawning thread has.
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals the program ignores stay ignored across exec; the helper wants the default actions.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGXCPU, SIGTERM, SIGINT}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The limits travel as --name=value arguments. Codec threads are passed only when set, and
  // extra_arguments come last.
  std::vector<std::string> args = {settings_.executable.string(), helper::kHelperArgument};
  const auto& limits = settings_.limits;
  args.push_back(fmt::format("--address-space={}", limits.address_space_bytes));
  args.push_back(fmt::format("--stack={}", limits.stack_bytes));
  args.push_back(fmt::format("--cpu-per-request={}", limits.cpu_seconds_per_request));
  if (settings_.codec_threads > 0) args.push_back(fmt::format("--codec-threads={}", settings_.codec_threads));
  for (const auto& extra : settings_.extra_arguments) args.push_back(extra);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings_.executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the child's end is closed right after the spawn, so the helper's exit
  // shows up here as a closed socket.
  theirs.reset();
  if (rc != 0) return fail(std::string("posix_spawn: ") + os_error_description(rc));

  auto helper = std::make_shared<Helper>();
  helper->pid = pid;
  helper->socket = std::move(ours);
  // The helper must greet with a Hello carrying kProtocolVersion before start_timeout. Otherwise
  // it is killed, and its wait status goes into the message.
  auto hello =
      helper::receive_message(helper->socket.get(), std::chrono::steady_clock::now() + settings_.start_timeout);
  const auto* greeting = hello ? std::get_if<helper::Hello>(&hello->message) : nullptr;
  if (greeting == nullptr || greeting->version != helper::kProtocolVersion) {
    std::string why = !hello ? hello.error() : "it did not greet with its protocol version";
    helper->stop();
    return fail(fmt::format("{} ({})", why, status_text(helper->status)));
  }
  return helper;
}

HelperPool::Lease::Lease(HelperPool* pool, std::shared_ptr<Helper> helper,
                         std::chrono::steady_clock::time_point deadline, std::string limit_text)
    : pool_(pool), helper_(std::move(helper)), deadline_(deadline), limit_text_(std::move(limit_text)) {}

HelperPool::Lease::~Lease() {
  // Returns the helper to the pool whether it is stopped or not; release decides whether it stays
  // idle.
  if (helper_) pool_->release(std::move(helper_));
}

pid_t HelperPool::Lease::pid() const { return helper_ ? helper_->pid : -1; }

DecodeError HelperPool::Lease::stopped(const std::string& detail) {
  // Kills the helper before wording its end. With no detail, the wait status is used, as in
  // "(exited with status 3)".
  helper_->stop();
  std::string text = detail.empty() ? status_text(helper_->status) : detail;
  return DecodeError{"decode", "Native decoder stopped on this file (" + text + ")."};
}

Result<helper::Received, DecodeError> HelperPool::Lease::exchange(const helper::Message& request, int fd) {
  if (helper_->stopped) return fail(DecodeError{"decode", "Native decoder stopped on this file (ended)."});
  auto sent = helper::send_message(helper_->socket.get(), request, fd);
  // A helper that died before reading still gets the chance to have its report read below.
  auto wait_until = sent ? deadline_ : std::min(deadline_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  auto received = helper::receive_message(helper_->socket.get(), wait_until);
  if (!received) {
    // A closed socket, or a send that failed, means the helper has ended, and its wait status says
    // why.
    if (received.error() == "closed" || !sent) return fail(stopped(""));
    if (received.error() == "timeout") {
      // The limit, not the file, stopped it: the page hears of the time-out, as it would have of
      // a request that never got a helper.
      helper_->stop();
      return fail(decode_timeout_error(limit_text_));
    }
    return fail(stopped("an unreadable reply: " + received.error()));
  }
  // A helper that faults sends a StoppedReport instead of a reply. The helper is then killed and
  // the report becomes the error text.
  if (const auto* report = std::get_if<helper::StoppedReport>(&received->message)) {
    std::string text = report_text(*report);
    return fail(stopped(text));
  }
  return std::move(*received);
}

Result<helper::OpenReply, DecodeError> HelperPool::Lease::open(int fd) {
  QUILLORA_TRY(received, exchange(helper::OpenRequest{}, fd));
  auto* reply = std::get_if<helper::OpenReply>(&received.message);
  // An open reply never carries a descriptor. Any other message or form is treated as a broken
  // helper and stops it.
  if (reply == nullptr || received.fd) return fail(stopped("an unexpected reply to an open"));
  return std::move(*reply);
}

Result<DecodedFrame, DecodeError> HelperPool::Lease::decode(std::uint32_t frame_index,
                                                            const std::string& path_for_messages) {
  QUILLORA_TRY(received, exchange(helper::DecodeRequest{frame_index, path_for_messages}, -1));
  auto* reply = std::get_if<helper::FrameReply>(&received.message);
  if (reply == nullptr) return fail(stopped("an unexpected reply to a decode"));
  if (!reply->ok) {
    // A real decode failure names its stage and comes without a descriptor. Anything else means
    // the helper misbehaved.
    if (reply->error.stage.empty() || received.fd) return fail(stopped("a failure without a stage"));
    return fail(std::move(reply->error));
  }
  if (!received.fd) return fail(stopped("a frame without its samples"));
  // The memfd must hold exactly pixel_data_length bytes, the length the helper set from its own
  // vector.
  auto pixels = read_sealed_frame(received.fd.get(), reply->frame.pixel_data_length);
  if (!pixels) return fail(stopped(pixels.error()));
  DecodedFrame frame = std::move(reply->frame);
  frame.pixels = std::move(*pixels);
  return frame;
}

void HelperPool::Lease::close_file() {
  // A helper that cannot take the close is stopped, so release drops it instead of keeping it
  // idle.
  if (!helper_->stopped && !helper::send_message(helper_->socket.get(), helper::CloseRequest{})) helper_->stop();
}

}  // namespace decode
