// The least a submit costs with the store's layout: a task directory, its
// four empty files, a detached child that leads its session and execs
// /bin/true, and the record written once and renamed into place; no
// checks, no queue, no parsing. Measured beside submit and tsp to tell the
// program's own cost from the file system's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

char trueProgram[] = "/bin/true";
char* const childArgv[] = {trueProgram, nullptr};

int child(void*) {
  ::syscall(SYS_setsid);
  ::syscall(SYS_execve, trueProgram, childArgv, nullptr);
  ::syscall(SYS_exit, 127);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: submit_floor <store>\n", stderr);
    return 2;
  }
  const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char id[32];
  std::snprintf(id, sizeof id, "%lld%09ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
  if (::mkdirat(root, id, 0755) != 0) return 1;
  const int dir = ::openat(root, id, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* name : {"stdout.log", "stderr.log", "result.txt", "normalized_result.json"})
    ::close(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ::flock(dir, LOCK_EX);
  constexpr size_t stackBytes = 64 << 10;
  void* stack =
      ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const pid_t pid =
      ::clone(child, static_cast<char*>(stack) + stackBytes, CLONE_VM | SIGCHLD, nullptr);
  char record[700];
  std::memset(record, ' ', sizeof record);
  const int tmp = ::openat(dir, "meta.json.1.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (::write(tmp, record, sizeof record) != static_cast<ssize_t>(sizeof record)) return 1;
  ::close(tmp);
  ::renameat(dir, "meta.json.1.tmp", dir, "meta.json");
  std::printf("{\"task_id\": \"%s\", \"worker_pid\": %d}\n", id, pid);
  return 0;
}
