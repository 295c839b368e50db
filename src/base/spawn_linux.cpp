// spawnDetached on Linux: clone(2) sharing the caller's memory, as
// posix_spawn's vfork does, but without waiting for the child's exec. On a
// virtual machine that wait is two wake-ups across CPUs, about 0.3-0.5 ms
// of every submit; the clone itself takes 0.06 ms. The child runs only raw
// system calls on a stack of its own, reading what it needs from one
// mapping that is reused only once the kernel says the child has exec'd.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/spawn.hpp"

// ThreadSanitizer takes a clone without CLONE_THREAD for a fork and resets
// its own state, which the child shares here: its builds wait for the exec.
#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__SANITIZE_THREAD__)
#define MORVANE_RAW_SYSCALLS 1
#endif

namespace morvane::base {

#ifdef MORVANE_RAW_SYSCALLS
namespace {

// A system call that touches no thread-local state (errno, the stack
// guard): the child shares the caller's memory and, through its thread
// pointer, the calling thread's own, which may be gone by the time it runs.
[[gnu::always_inline]] inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
#else
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  ret = x0;
#endif
  return ret;
}

constexpr size_t stackBytes = 64 << 10;
constexpr long kernelSigsetBytes = 8;  // the kernel's sigset_t, not glibc's

// What the child reads before its exec; the strings follow it in the same
// mapping, its stack ends the mapping.
struct Launch {
  int pending;  // 1 until the child execs or exits: CLONE_CHILD_CLEARTID zeroes it
  bool newSession;
  const char* program;
  char** argv;
  char** envp;
};

// The one launch mapping of the process, reused under the lock.
struct LaunchArea {
  std::mutex lock;
  void* base = nullptr;
  size_t size = 0;
};

LaunchArea& launchArea() {
  static LaunchArea area;
  return area;
}

// Waits until the child has exec'd or ended, looking again every
// millisecond: only a second spawn waits, and the child is long past its
// exec by then.
void awaitExec(Launch* launch) {
  const timespec tick{0, 1'000'000};
  while (__atomic_load_n(&launch->pending, __ATOMIC_ACQUIRE) != 0)
    ::syscall(SYS_futex, &launch->pending, FUTEX_WAIT, 1, &tick, nullptr, 0);
}

// The child: a session of its own, every signal at its default (it starts
// with all of them blocked, so no handler of the caller's runs here),
// /dev/null as 0, 1 and 2, nothing else open, an empty mask, the program.
// The attributes in GNU form, which both g++ and clang read.
__attribute__((no_stack_protector, no_sanitize("address", "undefined", "thread"))) int startChild(
    void* arg) {
  Launch* l = static_cast<Launch*>(arg);
  if (l->newSession) raw(SYS_setsid);
  struct {
    unsigned long handler, flags, restorer, mask;
  } action{};  // SIG_DFL, as the kernel takes it
  // The caller does not wait for the session: a signal sent to its group or
  // session before it (a Ctrl-C, a hang-up once the caller has returned) is
  // still pending, and ignoring it discards it. A stop asked of the worker
  // itself meanwhile is lost with it; its KILL is not.
  for (const unsigned long handler : {1UL /* SIG_IGN */, 0UL /* SIG_DFL */}) {
    action.handler = handler;
    for (long sig = 1; sig <= 64; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        raw(SYS_rt_sigaction, sig, long(&action), 0, kernelSigsetBytes);
  }
  const long null = raw(SYS_openat, AT_FDCWD, long("/dev/null"), O_RDWR);
  if (null < 0) raw(SYS_exit, 127);
  for (long fd = 0; fd <= 2; ++fd)
    if (fd != null && raw(SYS_dup3, null, fd, 0) < 0) raw(SYS_exit, 127);
  if (raw(SYS_close_range, 3, long(~0U), 0) < 0) {
    struct rlimit lim {};
    raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, long(&lim));
    for (unsigned long fd = 3; fd < lim.rlim_cur && fd < (1UL << 20); ++fd)
      raw(SYS_close, long(fd));
  }
  const unsigned long none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, long(&none), 0, kernelSigsetBytes);
  raw(SYS_execve, long(l->program), long(l->argv), long(l->envp));
  raw(SYS_exit, 127);
  return 127;
}

// Room for `items` as a NULL-ended array of C strings at `at`, the strings
// after it; returns where the next thing may go.
char* layOut(char* at, const std::vector<std::string>& items, char*** array) {
  *array = reinterpret_cast<char**>(at);
  char* text = at + (items.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < items.size(); ++i) {
    (*array)[i] = text;
    std::memcpy(text, items[i].c_str(), items[i].size() + 1);
    text += items[i].size() + 1;
  }
  (*array)[items.size()] = nullptr;
  return text + (-reinterpret_cast<uintptr_t>(text) & (alignof(char*) - 1));
}

size_t arrayBytes(const std::vector<std::string>& items) {
  size_t n = (items.size() + 1) * sizeof(char*) + alignof(char*);
  for (const auto& s : items) n += s.size() + 1;
  return n;
}

}  // namespace

Result<pid_t> spawnDetached(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("exec: no command");
  const std::string& program = opts.argv[0];
  // Nothing reports a failed exec: what would fail it is looked at first.
  struct stat st {};
  if (program[0] != '/') return fail(Error("fork/exec " + program + ": not an absolute path"));
  if (::stat(program.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "fork/exec", program));
  if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno(EISDIR, "fork/exec", program));
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return fail(Error::wrap("fork/exec " + program, Error::fromErrno(EACCES, "not executable")));

  LaunchArea& area = launchArea();
  const std::lock_guard hold(area.lock);
  // The previous child is past its exec (or gone): the mapping is free.
  if (auto* last = static_cast<Launch*>(area.base)) awaitExec(last);
  const size_t need = sizeof(Launch) + program.size() + 1 + arrayBytes(opts.argv) +
                      arrayBytes(opts.env) + stackBytes + 64;
  if (need > area.size) {
    if (area.base != nullptr) ::munmap(area.base, area.size);
    area.base = nullptr;
    const size_t size = (need + 0xffff) & ~size_t{0xffff};
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return fail(Error::fromErrno(errno, "mmap"));
    area.base = base;
    area.size = size;
  }
  auto* launch = static_cast<Launch*>(area.base);
  char* at = static_cast<char*>(area.base) + sizeof(Launch);
  std::memcpy(at, program.c_str(), program.size() + 1);
  launch->program = at;
  at += program.size() + 1;
  at += -reinterpret_cast<uintptr_t>(at) & (alignof(char*) - 1);
  at = layOut(at, opts.argv, &launch->argv);
  layOut(at, opts.env, &launch->envp);
  launch->newSession = opts.group == SpawnOptions::Group::newSession;
  launch->pending = 1;
  // 16-byte aligned, as both ABIs want the stack.
  char* stackTop = static_cast<char*>(area.base) + (area.size & ~size_t{15});

  // The child is named startingName from its first instant: until its exec
  // /proc shows the caller's command line under it.
  char ownName[16] = {};
  ::prctl(PR_GET_NAME, ownName);
  ::prctl(PR_SET_NAME, std::string(startingName).c_str());
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(startChild, stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, launch,
                            nullptr, nullptr, &launch->pending);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::prctl(PR_SET_NAME, ownName);
  if (pid < 0) {
    launch->pending = 0;
    return fail(Error::fromErrno(cloneErr, "clone"));
  }
  return pid;
}

#else

Result<pid_t> spawnDetached(const SpawnOptions& opts) {
  return spawn(opts);
}

#endif

}  // namespace morvane::base
