#include "decode/helper_sandbox.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "decode/helper_protocol.hpp"

namespace decode::helper {

namespace {

int g_report_socket = -1;
thread_local std::uintptr_t t_stack_low = 0;
const void* g_program_base = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGXCPU, SIGTRAP};

bool contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// Frames of the C library, the C++ runtime, the unwinder and the sanitizers only carry a fault
// along (abort, raise, __assert_fail, __cxa_throw); the fault belongs to the first frame outside them.
bool is_runtime_frame(const Dl_info& info) {
  const char* name = info.dli_fname;
  return contains(name, "/libc.so") || contains(name, "/ld-linux") || contains(name, "libstdc++") ||
         contains(name, "libgcc_s") || contains(name, "libasan") || contains(name, "libubsan") ||
         contains(name, "linux-vdso");
}

// The walk starts at the interrupted instruction, so the handler's own frames (and those of a
// sanitizer's wrappers around it) never count.
// A stack overflow is blamed on the recursion, not on the frame that happened to be deepest: the
// first library among the walked frames (a parser calling back into our reader stays the parser's).
const char* fault_location(const void* interrupted, bool stack_overflow) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  int first = 0;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == interrupted) {
      first = i;
      break;
    }
  }
  for (int i = first; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    if (is_runtime_frame(info)) continue;
    if (info.dli_fbase == g_program_base) {
      if (stack_overflow) continue;
      return "program";
    }
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
  }
  return stack_overflow ? "program" : "";
}

void report_fault(int signal, siginfo_t* info, void* context) {
  int saved = errno;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* interrupted = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  // A fault just below the thread's stack is its guard page: the stack ran out.
  auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
  bool overflow = (signal == SIGSEGV || signal == SIGBUS) && t_stack_low != 0 && fault < t_stack_low + 16384 &&
                  fault + (std::uintptr_t{1} << 20) >= t_stack_low;
  int syscall_number = signal == SIGSYS ? info->si_syscall : -1;
  std::uint8_t packet[512];
  std::size_t length = encode_stopped_report(packet, sizeof packet, signal, syscall_number, overflow,
                                             fault_location(interrupted, overflow));
  if (length > 0 && g_report_socket >= 0) {
    ssize_t ignored = ::write(g_report_socket, packet, length);
    (void)ignored;
  }
  errno = saved;
  // SA_RESETHAND has restored the default action; the signal stays pending until this handler
  // returns and then ends the process, so the backend sees the real signal as its status.
  (void)::raise(signal);
}

// libseccomp's SCMP_A* macros are C compound literals.
scmp_arg_cmp compare(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

}  // namespace

bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

Result<void> apply_resource_limits(const SandboxLimits& limits) {
  auto set = [](int resource, rlim_t value, const char* name) -> Result<void> {
    rlimit current{};
    ::getrlimit(resource, &current);
    rlimit wanted{value, value};
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) wanted = {current.rlim_max, current.rlim_max};
    if (::setrlimit(resource, &wanted) != 0)
      return fail(std::string("setrlimit ") + name + ": " + os_error_description(errno));
    return {};
  };
  // A crash must not leave a core file of someone's image data behind.
  if (auto core = set(RLIMIT_CORE, 0, "RLIMIT_CORE"); !core) return core;
  // The socket, stderr, one file and one frame at a time: a handful of descriptors is plenty.
  if (auto files = set(RLIMIT_NOFILE, 32, "RLIMIT_NOFILE"); !files) return files;
  if (limits.address_space_bytes > 0 && !built_with_address_sanitizer()) {
    return set(RLIMIT_AS, static_cast<rlim_t>(limits.address_space_bytes), "RLIMIT_AS");
  }
  return {};
}

void set_cpu_budget(std::uint32_t seconds) {
  if (seconds == 0) return;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  rlimit current{};
  ::getrlimit(RLIMIT_CPU, &current);
  rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  rlim_t soft = used + seconds;
  if (current.rlim_max != RLIM_INFINITY && soft > current.rlim_max) soft = current.rlim_max;
  rlimit wanted{soft, current.rlim_max};
  ::setrlimit(RLIMIT_CPU, &wanted);
}

void install_fault_reporter(int socket) {
  g_report_socket = socket;
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&report_fault), &self) != 0) g_program_base = self.dli_fbase;
  // The unwinder loads on first use; that load opens files, which the filter will not allow later.
  void* warm[4];
  ::backtrace(warm, 4);
  struct sigaction action {};
  action.sa_sigaction = report_fault;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  use_alternate_signal_stack();
}

void use_alternate_signal_stack() {
  // A stack overflow leaves no stack to run the handler on; this one is the thread's for life.
  constexpr std::size_t kSize = 256 * 1024;
  stack_t stack{};
  stack.ss_sp = std::malloc(kSize);
  stack.ss_size = kSize;
  if (stack.ss_sp != nullptr) ::sigaltstack(&stack, nullptr);
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &low, &size) == 0) t_stack_low = reinterpret_cast<std::uintptr_t>(low);
    ::pthread_attr_destroy(&attr);
  }
}

Result<void> install_syscall_filter(bool allow_threads) {
  std::unique_ptr<void, decltype(&seccomp_release)> ctx(seccomp_init(SCMP_ACT_TRAP), seccomp_release);
  if (!ctx) return fail("seccomp_init failed");
  // The decode thread exists already; the filter binds every thread of the helper.
  if (seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0) return fail("seccomp thread sync failed");
  std::string failed;
  auto allow = [&](int number, std::vector<scmp_arg_cmp> args = {}) {
    int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, number, static_cast<unsigned>(args.size()),
                                    args.empty() ? nullptr : args.data());
    if (rc != 0 && failed.empty()) failed = system_call_name(number) + ": " + os_error_description(-rc);
  };
  // Memory.
  for (int n :
       {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise)}) {
    allow(n);
  }
  // The descriptors the helper was given: the socket, the passed file, its frames' memfds.
  for (int n : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(lseek),
                SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(fcntl), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg),
                SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)}) {
    allow(n);
  }
  // fstat() is newfstatat(fd, "", AT_EMPTY_PATH) in this C library; without the flag it would be
  // a look at a path. (The path is not visible to the filter, so a status read by name with the
  // flag set stays possible: it tells metadata, never content.)
  allow(SCMP_SYS(newfstatat), {compare(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  // Time, waiting, signals, and ending.
  for (int n :
       {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
        SCMP_SYS(gettimeofday), SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(getpid), SCMP_SYS(gettid),
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
        SCMP_SYS(restart_syscall), SCMP_SYS(getrusage), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(getrandom)}) {
    allow(n);
  }
  // Signals only to this process (raise and abort).
  allow(SCMP_SYS(tgkill), {compare(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
  // The per-request CPU limit, of this process only.
  allow(SCMP_SYS(prlimit64), {compare(0, SCMP_CMP_EQ, 0), compare(1, SCMP_CMP_EQ, RLIMIT_CPU)});
  if (allow_threads) {
    // New threads, never new processes: clone must share the thread group. clone3 hides its flags
    // in memory the filter cannot read; refusing it makes the C library fall back to clone.
    allow(SCMP_SYS(clone), {compare(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    for (int n : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_getaffinity)}) allow(n);
    seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  }
  if (built_with_address_sanitizer()) {
    // The sanitizer runtime probes whether memory is readable by writing it into a pipe.
    for (int n : {SCMP_SYS(pipe), SCMP_SYS(pipe2)}) allow(n);
  }
  if (!failed.empty()) return fail("seccomp rule " + failed);
  int rc = seccomp_load(ctx.get());
  if (rc != 0) return fail(std::string("seccomp_load: ") + os_error_description(-rc));
  return {};
}

std::string system_call_name(int number) {
  std::unique_ptr<char, decltype(&std::free)> name(seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number),
                                                   std::free);
  return name ? std::string(name.get()) : std::to_string(number);
}

}  // namespace decode::helper
