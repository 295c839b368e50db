// The Slurm launcher: the worker is the batch script of a job (`sbatch
// --parsable --no-requeue`), on whatever node Slurm picks, writing to the
// shared store. Its pid lives on another host, so liveness is Slurm's word
// (squeue), never a pid; a stop is scancel. Under a cap or the store's
// limits the worker waits in its provider's queue in the store on the node:
// Slurm's dependencies only express a cap of one, and the store counts local
// tasks too.
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/slurm.hpp"
#include "runner/worker_command.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

namespace {

// Left in the task's directory by our cancel before scancel, so that the
// worker tells it from a stop Slurm sent on its own.
constexpr std::string_view cancelMarkFile = "cancel-requested";
// The worker's own timer ends the task first; this keeps Slurm's limit
// behind it.
constexpr int64_t timeLimitMarginSeconds = 60;
constexpr auto cancelLookInterval = std::chrono::milliseconds(250);
// Slurm's default KillWait is 30 s; the job needs its end recorded within it.
constexpr auto cancelPatience = std::chrono::seconds(40);

struct ToolRun {
  base::ExitStatus status;
  std::string out, err;
};

Result<base::Fd> memoryFile(std::string_view name) {
  base::Fd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "memfd_create"));
  return fd;
}

Result<std::string> readBack(const base::Fd& fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno(errno, "lseek"));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read"));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// One of Slurm's commands, its input given and its output taken in memory
// files, so that no pipe can fill up.
Result<ToolRun> runTool(std::vector<std::string> argv, std::string_view input,
                        std::vector<std::string> env) {
  base::Fd in = TRY(memoryFile("input"));
  TRY(base::writeAll(in.get(), input));
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno(errno, "lseek"));
  base::Fd out = TRY(memoryFile("stdout"));
  base::Fd err = TRY(memoryFile("stderr"));
  const std::string name = argv[0];
  auto pid = base::spawn({.argv = std::move(argv),
                          .env = std::move(env),
                          .stdinFd = in.get(),
                          .stdoutFd = out.get(),
                          .stderrFd = err.get()});
  if (!pid) {
    if (pid.error().is(base::ErrorKind::not_found)) return fail(name + " not found on PATH");
    return fail(std::move(pid).error());
  }
  ToolRun run{.status = TRY(base::waitChild(*pid))};
  run.out = TRY(readBack(out));
  run.err = TRY(readBack(err));
  return run;
}

// What a command said when it failed: its lines on stderr, as one.
std::string complaint(const ToolRun& run) {
  std::vector<std::string> lines;
  for (std::string_view err = run.err; !err.empty();) {
    const size_t nl = err.find('\n');
    if (const std::string_view line = base::trimSpace(err.substr(0, nl)); !line.empty())
      lines.emplace_back(line);
    err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
  }
  if (!lines.empty()) return base::join(lines, "; ");
  return run.status.error() ? run.status.error()->text() : "failed";
}

std::string taskDir(const Site& site, const task::Record& rec) {
  return base::joinPath(site.Store.Root(), rec.TaskID);
}

std::string jobName(const task::Record& rec) {
  return "morvane-" + rec.TaskID;
}

// A word of a POSIX shell script that stands for exactly `s`.
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Whether the nodes can see `root`: a tmpfs, or /tmp and the like, is this
// host's alone.
Result<void> checkSharedRoot(const std::string& root) {
  if (base::getEnv("MORVANE_SLURM_ALLOW_LOCAL_ROOT") == "1") return {};
  constexpr long tmpfsMagic = 0x01021994;
  struct statfs fs {};
  bool local = ::statfs(root.c_str(), &fs) == 0 && fs.f_type == tmpfsMagic;
  for (const std::string_view dir : {"/tmp", "/var/tmp", "/dev/shm", "/run"})
    if (root == dir || (root.starts_with(dir) && root[dir.size()] == '/')) local = true;
  if (!local) return {};
  return fail("store root " + root +
              " is on this host only (a temporary file system); slurm's nodes cannot see it: "
              "use a shared file system, or MORVANE_SLURM_ALLOW_LOCAL_ROOT=1 on a one-node "
              "cluster");
}

bool terminalJobState(std::string_view state) {
  return state != "PENDING" && state != "RUNNING" && state != "CONFIGURING" &&
         state != "COMPLETING" && state != "SUSPENDED" && state != "REQUEUED" &&
         state != "REQUEUE_HOLD" && state != "REQUEUE_FED" && state != "RESIZING" &&
         state != "SIGNALING" && state != "STAGE_OUT" && state != "STOPPED" &&
         state != "RESV_DEL_HOLD";
}

class SlurmStopping final : public Stopping {
 public:
  // Slurm ends the job's processes; the worker stops its provider's tree.
  void finish(const task::Record&) override {}
};

// Every job of this user that Slurm still keeps, asked for once.
class SlurmCensus final : public Census {
 public:
  explicit SlurmCensus(const Site& site) : site_(site) {}

  Liveness probe(const task::Record& rec) override {
    if (rec.SlurmJobID.empty()) return Liveness::unknown;
    if (!asked_) {
      asked_ = true;
      if (auto jobs = queryOwnSlurmJobs())
        jobs_ = std::move(*jobs);
      else
        site_.Logger.error("cannot ask slurm about the tasks' jobs; they are left as stored",
                           {{"error", jobs.error().text()}});
    }
    if (!jobs_) return Liveness::unknown;
    for (const SlurmJob& job : *jobs_)
      if (job.ID == rec.SlurmJobID)
        return terminalJobState(job.State) ? Liveness::gone : Liveness::alive;
    return Liveness::gone;
  }

 private:
  Site site_;
  bool asked_ = false;
  std::optional<std::vector<SlurmJob>> jobs_;
};

class SlurmLauncher final : public Launcher {
 public:
  bool startsAtOnce() const override { return false; }

  Result<void> enter(const Site& site, const task::Record&, int64_t) const override {
    // A pending job may wait longer than the queue keeps an entry nobody
    // took over: the worker takes its place once it runs.
    return checkSharedRoot(site.Store.Root());
  }

  void leave(const Site&, const task::Record&, int64_t) const override {}

  Result<std::unique_ptr<Admitted>> admit(const Site& site, const task::Record& rec,
                                          int64_t cap) const override {
    // In line only now that the job runs, under its own cap or the store's limits.
    TRY(enterQueue(site.Store, rec, cap));
    return localLauncher().admit(site, rec, cap);
  }

  Result<std::optional<int64_t>> position(const Site& site,
                                          const task::Record& rec) const override {
    return queuePlace(site.Store, rec);
  }

  Result<void> start(const Site& site, task::Record& rec, int64_t cap) const override {
    const std::string exe = [&] {
      std::string bin = base::getEnv("MORVANE_SLURM_BIN");
      return bin.empty() ? std::string(site.Executable) : bin;
    }();
    const std::string dir = taskDir(site, rec);
    std::vector<std::string> argv{"sbatch",
                                  "--parsable",
                                  "--no-requeue",
                                  "--job-name=" + jobName(rec),
                                  "--chdir=" + dir,
                                  "--output=" + base::joinPath(dir, "slurm.out"),
                                  "--error=" + base::joinPath(dir, "slurm.err")};
    if (rec.Request.TimeoutSeconds > 0)
      argv.push_back("--time=" + std::to_string(slurmTimeLimitMinutes(rec.Request.TimeoutSeconds)));
    argv.insert(argv.end(), rec.Request.SlurmArgs.begin(), rec.Request.SlurmArgs.end());
    // The worker is the batch script's own foreground process, so that
    // Slurm's signals reach it.
    std::string script = "#!/bin/sh\nexec";
    const WorkerCommand cmd{
        .TaskID = rec.TaskID, .StoreRoot = site.Store.Root(), .MaxRunning = cap};
    for (const std::string& word : workerArgv(exe, cmd)) {
      script += ' ';
      script += shellWord(word);
    }
    script += "\n";
    const ToolRun run =
        TRY(runTool(std::move(argv), script, providers::ResolveBinaries(base::environment())));
    if (!run.status.success()) return fail("submit slurm job: " + complaint(run));
    auto id = parseSbatchOutput(run.out);
    if (!id) return fail(Error::wrap("submit slurm job", std::move(id).error()));
    rec.SlurmJobID = std::move(*id);
    rec.WorkerPID = 0;
    rec.WorkerStartTicks = 0;
    return {};
  }

  void abandon(const Site& site, const task::Record& rec) const override {
    if (!rec.SlurmJobID.empty())
      (void)runTool({"scancel", rec.SlurmJobID}, "", base::environment());
    (void)site;
  }

  Liveness probe(const Site& site, const task::Record& rec) const override {
    const auto job = query(site, rec);
    if (!job) return Liveness::unknown;
    return job->Known && !terminalJobState(job->State) ? Liveness::alive : Liveness::gone;
  }

  std::unique_ptr<Census> census(const Site& site) const override {
    return std::make_unique<SlurmCensus>(site);
  }

  Result<std::unique_ptr<Stopping>> stop(const Site& site, const task::Record& rec) const override {
    if (rec.SlurmJobID.empty()) return fail("task has no slurm job");
    // Our mark first: the worker tells our cancel from Slurm's own stop by it.
    TRY_WRAP("mark cancel",
             base::writeFile(base::joinPath(taskDir(site, rec), cancelMarkFile), "", 0644));
    const ToolRun run = TRY(runTool({"scancel", rec.SlurmJobID}, "", base::environment()));
    if (!run.status.success()) return fail("scancel job " + rec.SlurmJobID + ": " + complaint(run));
    // A running worker records its end itself; a pending job ends at once.
    const auto giveUp = std::chrono::steady_clock::now() + cancelPatience;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (const auto fresh = site.Store.Load(rec.TaskID); !fresh || fresh->Terminal()) break;
      if (const auto job = query(site, rec); job && (!job->Known || terminalJobState(job->State)))
        break;
      std::this_thread::sleep_for(cancelLookInterval);
    }
    return std::make_unique<SlurmStopping>();
  }

  void endProvider(const Site& site, const task::Record& rec) const override {
    // Nothing here reaches the node's processes; Slurm ends the job's own.
    site.Logger.info("slurm job ended; its node cleans up its processes",
                     {{"task_id", rec.TaskID}, {"slurm_job_id", rec.SlurmJobID}});
  }

  Ending ending(const Site& site, const task::Record& rec) const override {
    const std::string job = "slurm job " + rec.SlurmJobID;
    const auto known = query(site, rec);
    if (!known || !known->Known)
      return {.Status = std::string(task::StatusFailed),
              .Error = job + " is no longer known to slurm and its worker recorded no end"};
    const bool cancelled = known->State == "CANCELLED";
    return {.Status = std::string(cancelled ? task::StatusCancelled : task::StatusFailed),
            .Error = job + " ended in state " + known->State +
                     (rec.Status == task::StatusQueued ? " before its worker started"
                                                       : " before its worker recorded an end")};
  }

  void describeWorker(task::Record& rec) const override {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) rec.Host = host;
    if (rec.SlurmJobID.empty()) rec.SlurmJobID = base::getEnv("SLURM_JOB_ID");
  }

  std::string stopError(const Site& site, const task::Record& rec) const override {
    if (::access(base::joinPath(taskDir(site, rec), cancelMarkFile).c_str(), F_OK) == 0)
      return "task cancelled";
    return "slurm job " + rec.SlurmJobID +
           " was stopped by slurm (scancel from outside, a time limit or a preemption)";
  }

 private:
  // What Slurm says of the task's job; an error (after a warning) when it
  // cannot be asked.
  static Result<SlurmJob> query(const Site& site, const task::Record& rec) {
    if (rec.SlurmJobID.empty()) return fail("no slurm job recorded yet");
    auto jobs = querySlurmJobs({rec.SlurmJobID});
    if (!jobs) {
      // At the level the command line shows: the report alone would not
      // say that nothing was judged.
      site.Logger.error("cannot ask slurm about the task's job; the task is left as stored",
                        {{"task_id", rec.TaskID},
                         {"slurm_job_id", rec.SlurmJobID},
                         {"error", jobs.error().text()}});
      return fail(std::move(jobs).error());
    }
    return jobs->front();
  }
};

}  // namespace

int64_t slurmTimeLimitMinutes(int64_t timeoutSeconds) {
  return (timeoutSeconds + timeLimitMarginSeconds + 59) / 60;
}

Result<std::string> parseSbatchOutput(std::string_view out) {
  // "ID" or "ID;cluster".
  std::string_view id = base::trimSpace(out);
  if (const size_t semi = id.find(';'); semi != std::string_view::npos) id = id.substr(0, semi);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("sbatch printed no job id: " + base::quote(base::trimSpace(out)));
  return std::string(id);
}

std::vector<SlurmJob> parseSqueueLines(std::string_view out) {
  std::vector<SlurmJob> jobs;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (const size_t bar = line.find('|'); bar != std::string_view::npos)
      jobs.push_back({.ID = std::string(base::trimSpace(line.substr(0, bar))),
                      .Known = true,
                      .State = std::string(base::trimSpace(line.substr(bar + 1)))});
  }
  return jobs;
}

std::vector<SlurmJob> parseSqueueOutput(const std::vector<std::string>& ids, std::string_view out) {
  const std::vector<SlurmJob> listed = parseSqueueLines(out);
  std::vector<SlurmJob> jobs;
  jobs.reserve(ids.size());
  for (const std::string& id : ids) {
    jobs.push_back({.ID = id});
    for (const SlurmJob& job : listed)
      if (job.ID == id) jobs.back() = job;
  }
  return jobs;
}

Result<std::vector<SlurmJob>> querySlurmJobs(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<SlurmJob>{};
  const ToolRun run = TRY(runTool(
      {"squeue", "--noheader", "--states=all", "--jobs=" + base::join(ids, ","), "--format=%i|%T"},
      "", base::environment()));
  if (!run.status.success()) {
    // Slurm's answer for jobs it no longer keeps (MinJobAge); anything else
    // means it cannot be asked.
    if (run.err.find("Invalid job id specified") != std::string::npos)
      return parseSqueueOutput(ids, "");
    return fail("squeue: " + complaint(run));
  }
  return parseSqueueOutput(ids, run.out);
}

Result<std::vector<SlurmJob>> queryOwnSlurmJobs() {
  const ToolRun run = TRY(runTool(
      {"squeue", "--noheader", "--states=all", "--me", "--format=%i|%T"}, "", base::environment()));
  if (!run.status.success()) return fail("squeue: " + complaint(run));
  return parseSqueueLines(run.out);
}

const Launcher& slurmLauncher() {
  static const SlurmLauncher launcher;
  return launcher;
}

}  // namespace morvane::runner
