/*
 * Runs the task store against real directories and compares what its methods return with the
 * names, bytes, modes and inodes found on disk, read there without the store's help. The fixture
 * gives each test a root inside a temporary directory; a task has to be created first, since that
 * makes the directory and files which saving, loading, removing and log reading work on. Inputs
 * with many variants sit in tables run by one loop. Several tests make a step fail on purpose and
 * then check that the earlier files are unchanged and no temporary file remains.
 */
#include "store/store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "temp_store.hpp"
#include "testing.hpp"

// Binds the result to a reference so that `expr` runs once and a temporary result lives to the end
// of the block. The ASSERT leaves the calling function when there is a value, because asking a
// result that holds a value for its error is undefined. For the same reason the macro fits only
// functions that return void.
#define EXPECT_ERROR_PREFIX(expr, prefix)                                     \
  do {                                                                        \
    const auto& expect_error_ = (expr);                                       \
    ASSERT_FALSE(expect_error_.has_value()) << "expected an error";           \
    EXPECT_THAT(expect_error_.error().text(), ::testing::StartsWith(prefix)); \
  } while (0)

namespace morvane::store {
namespace {

namespace fs = std::filesystem;

using morvane::testing::appendBytes;
using morvane::testing::must;
using morvane::testing::readBytes;
using morvane::testing::SavedEnv;
using morvane::testing::setEnv;
using morvane::testing::TempDir;

// Rewrites the file in place, so an existing one keeps its inode and mode. The length comes from
// the view, which lets the data hold NUL bytes.
void writeBytes(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky. stat follows a symbolic link, so the answer is about its target.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Content, inode and mtime: a replacement by rename changes the inode even
// when the bytes come out the same.
using FileState = std::tuple<std::string, ino_t, int64_t, int64_t>;
// Taken before and after a call that must not write: equal tuples mean meta.json was neither
// rewritten nor replaced. The nanoseconds tell apart two writes within one second.
FileState fileState(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {readBytes(path), st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A set, because directory iteration has no fixed order. Names of subdirectories are included, but
// their contents are not.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The dot after "meta.json" keeps the record itself out: "meta.json.7.tmp" matches, "meta.json"
// does not.
std::vector<std::string> metaTemps(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& name : entries(dir))
    if (name.starts_with("meta.json.") && name.ends_with(".tmp")) found.push_back(name);
  return found;
}

// Lets tests compare records as text, which also gives a readable difference when they disagree. A
// value that cannot be encoded becomes an "error: " string, so the failure shows up in the
// comparison.
template <class T>
std::string json(const T& v) {
  auto r = task::encode(v, true);
  return r ? *r : "error: " + r.error().text();
}

// Sets just the identifier, provider, prompt and status. The layout test spells out the JSON of
// exactly this record, so a field added here changes the text expected there.
task::Record freshRecord(std::string id) {
  task::Record rec;
  rec.TaskID = std::move(id);
  rec.Request.Provider = "claude";
  rec.Request.Task = "say hi";
  rec.Status = task::StatusQueued;
  return rec;
}

// The umask belongs to the whole process. Restoring it in the destructor covers the early return
// of a failed ASSERT too, so later tests do not inherit the mask.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and yields the old one.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class CwdGuard {
 public:
  // The member initializer reads the old directory before the body changes it.
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Paths are built here from the root and the identifier rather than taken from a record, so a
// wrong path in a record cannot hide itself from a test.
class StoreTest : public morvane::testing::TempStoreTest {
 protected:
  StoreTest() : TempStoreTest("morvane-store", "tasks") {}

  std::string taskDir(const std::string& id) const { return root_ + "/" + id; }
  std::string taskFile(const std::string& id, std::string_view name) const {
    return taskDir(id) + "/" + std::string(name);
  }

  // Uses EXPECT since an ASSERT cannot return from a function with a value. The streamed error
  // text is evaluated only on failure, when there is an error to read. The caller then gets an
  // empty record and goes on.
  task::Record create(const std::string& id) {
    auto rec = store().Create(freshRecord(id));
    EXPECT_TRUE(rec.has_value()) << rec.error().text();
    return rec ? *rec : task::Record{};
  }
};

// The rows fix the order of choice: the argument, MORVANE_TASK_DIR, XDG_CACHE_HOME, HOME with
// .cache, TMPDIR, then /tmp. An empty value counts as unset. A relative XDG_CACHE_HOME is passed
// over, while a relative argument or MORVANE_TASK_DIR is taken below the working directory. The
// result is cleaned as text: "/a//b/../c" becomes "/a/c".
TEST(ResolveRoot, ChoosesAndCleans) {
  static const struct {
    const char* root;
    const char* taskDir;  // nullptr: unset
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* want;
    bool underCwd;  // `want` is relative to the working directory
  } cases[] = {
      {"/explicit", "/env", "/xdg", "/home/u", "/t", "/explicit", false},
      {"", "/env/dir", "/xdg", "/home/u", "/t", "/env/dir", false},
      {"", "", nullptr, "/home/u", "/t", "/home/u/.cache/morvane-backend/tasks", false},
      {"", nullptr, nullptr, "/home/u", nullptr, "/home/u/.cache/morvane-backend/tasks", false},
      {"", nullptr, "/xdg", "/home/u", nullptr, "/xdg/morvane-backend/tasks", false},
      {"", nullptr, "/xdg", nullptr, nullptr, "/xdg/morvane-backend/tasks", false},
      {"", nullptr, "rel/cache", "/home/u", nullptr, "/home/u/.cache/morvane-backend/tasks", false},
      {"", nullptr, "rel/cache", nullptr, "/t", "/t/morvane-backend/tasks", false},
      {"", nullptr, nullptr, nullptr, nullptr, "/tmp/morvane-backend/tasks", false},
      {"", nullptr, nullptr, "", "", "/tmp/morvane-backend/tasks", false},
      {"", nullptr, nullptr, nullptr, "/t", "/t/morvane-backend/tasks", false},
      {"rel/x", "/env", nullptr, "/home/u", nullptr, "rel/x", true},
      {"", "rel/env", nullptr, "/home/u", nullptr, "rel/env", true},
      {"/a//b/../c", nullptr, nullptr, "/home/u", nullptr, "/a/c", false},
      {"", "/e//f/./g/", nullptr, "/home/u", nullptr, "/e/f/g", false},
      {"", nullptr, "/x//y/../z/", "/home/u", nullptr, "/x/z/morvane-backend/tasks", false},
      {"", nullptr, nullptr, "/home//u/", nullptr, "/home/u/.cache/morvane-backend/tasks", false},
      {"", nullptr, nullptr, nullptr, "/t//u/../", "/t/morvane-backend/tasks", false},
  };
  // Stands before the first change to the environment, which the whole process shares. A variable
  // added to the table has to be named here as well.
  const SavedEnv env({"MORVANE_TASK_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"});
  const std::string cwd = fs::current_path().string();
  for (const auto& c : cases) {
    // Sets the four variables in every round, with nullptr for unset, so no value carries over
    // from the row before.
    setEnv("MORVANE_TASK_DIR", c.taskDir);
    setEnv("XDG_CACHE_HOME", c.xdg);
    setEnv("HOME", c.home);
    setEnv("TMPDIR", c.tmpdir);
    const auto got = resolveRoot(c.root);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.underCwd ? cwd + "/" + c.want : std::string(c.want))
        << "root " << c.root << ", MORVANE_TASK_DIR " << (c.taskDir ? c.taskDir : "(unset)")
        << ", XDG_CACHE_HOME " << (c.xdg ? c.xdg : "(unset)") << ", HOME "
        << (c.home ? c.home : "(unset)") << ", TMPDIR " << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(StoreNew, CreatesRootWithParents) {
  const TempDir tmp;
  // None of a, b and c exists yet, so the whole chain has to be made.
  const auto s = Store::create(tmp.path() + "/a/b/c");
  ASSERT_OK(s);
  EXPECT_EQ(s->Root(), tmp.path() + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(s->Root()));
}

TEST(StoreNew, RelativeRootBecomesAbsolute) {
  const TempDir tmp;
  // Declared after the TempDir and so destroyed before it: the process has left the directory by
  // the time the TempDir's destructor runs.
  const CwdGuard cwd(tmp.path());
  // The doubled slash goes and "x/.." cancels out, which leaves rel/tasks below the working
  // directory.
  const auto s = Store::create("rel//x/../tasks");
  ASSERT_OK(s);
  EXPECT_EQ(s->Root(), tmp.path() + "/rel/tasks");
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/rel/tasks"));
}

TEST(StoreNew, FailsUnderARegularFile) {
  const TempDir tmp;
  // A regular file in the middle of the path makes it impossible to create a directory below it,
  // even for root.
  writeBytes(tmp.path() + "/file", "x");
  EXPECT_ERROR_PREFIX(Store::create(tmp.path() + "/file/tasks"), "create task root: ");
}

TEST_F(StoreTest, CreateLaysOutTheTaskDirectory) {
  // Has to be set before Create, as modes are fixed when a file is made. It also frees the
  // expected modes from the mask of whoever runs the tests: 0666 less 077 is 0600.
  const UmaskGuard mask(077);
  const auto rec = store().Create(freshRecord("t1"));
  ASSERT_OK(rec);
  const std::string dir = taskDir("t1");

  // Compares the whole set, so a temporary file or a lock file left in the directory would fail
  // the test as well.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"meta.json", "stdout.log", "stderr.log",
                                                 "result.txt", "normalized_result.json"}));
  EXPECT_EQ(rec->StdoutPath, dir + "/stdout.log");
  EXPECT_EQ(rec->StderrPath, dir + "/stderr.log");
  EXPECT_EQ(rec->ResultPath, dir + "/result.txt");
  EXPECT_EQ(rec->NormalizedResultPath, dir + "/normalized_result.json");
  // The output and result files exist, empty, from the moment of creation, so a reader that comes
  // before the worker finds a file.
  for (const auto* path :
       {&rec->StdoutPath, &rec->StderrPath, &rec->ResultPath, &rec->NormalizedResultPath}) {
    EXPECT_EQ(readBytes(*path), "") << *path;
  }

  // Every file follows the mask, meta.json too.
  EXPECT_EQ(permissions(dir + "/meta.json"), 0600u);
  EXPECT_EQ(permissions(rec->StdoutPath), 0600u);
  EXPECT_EQ(permissions(rec->StderrPath), 0600u);

  // The text goes through fmt, so doubled braces stand for single ones and {0} for the task
  // directory. Fields never set, such as the process ids and times, must be absent rather than
  // null, and no newline follows the last brace.
  EXPECT_EQ(readBytes(dir + "/meta.json"), fmt::format(R"({{
  "task_id": "t1",
  "request": {{
    "provider": "claude",
    "task": "say hi"
  }},
  "status": "queued",
  "stdout_path": "{0}/stdout.log",
  "stderr_path": "{0}/stderr.log",
  "result_path": "{0}/result.txt",
  "normalized_result_path": "{0}/normalized_result.json"
}})",
                                                       dir));
}

TEST_F(StoreTest, CreateRefusesAnIdentifierInUse) {
  const task::Record first = create("t1");
  // Gives the first task some content, so that a second Create that truncated the files before
  // noticing the clash would be caught below.
  ASSERT_OK(store().WriteResult("t1", "kept"));
  const auto again = store().Create(freshRecord("t1"));
  ASSERT_FALSE(again.has_value());
  // The errno is kept in the error, which lets a caller tell a used identifier from other failures
  // without parsing the text.
  EXPECT_EQ(again.error().errnum(), EEXIST);
  EXPECT_TRUE(again.error().text().starts_with("create task dir: ")) << again.error().text();
  EXPECT_EQ(store().ReadResult("t1").value(), "kept");
}

TEST_F(StoreTest, SaveLeavesNoTemporaryFile) {
  task::Record rec = create("t1");
  const std::string meta = taskFile("t1", metaFile);

  rec.Status = task::StatusRunning;
  ASSERT_OK(store().Save(rec));
  EXPECT_THAT(metaTemps(taskDir("t1")), ::testing::IsEmpty());
  // The last good record, against which both failed saves below are compared.
  const std::string saved = readBytes(meta);

  // Fails before anything is written.
  task::Record bad = rec;
  // JSON has no way to write infinity, so the encoding itself fails.
  bad.Request.MaxBudgetUSD = std::numeric_limits<double>::infinity();
  EXPECT_ERROR_PREFIX(store().Save(bad), "marshal metadata: ");
  EXPECT_EQ(readBytes(meta), saved);
  EXPECT_THAT(metaTemps(taskDir("t1")), ::testing::IsEmpty());
  // One that could not be read back, as a prompt of control characters
  // grows sixfold in its escaped form.
  bad = rec;
  bad.Request.Task.assign(maxRecordBytes / 6 + 1, '\x01');
  const auto tooLarge = store().Save(bad);
  EXPECT_ERROR_PREFIX(tooLarge, "marshal metadata: the record of task t1 takes ");
  EXPECT_TRUE(!tooLarge && tooLarge.error().is(base::ErrorKind::too_large));
  EXPECT_EQ(readBytes(meta), saved);

  // Fails after the temporary file was written.
  fs::remove(meta);
  // A file cannot be renamed onto a directory, so Save gets through writing its temporary file and
  // fails at the last step. Save then has to remove that file itself, since no rename used it up.
  fs::create_directories(meta + "/blocker");
  EXPECT_ERROR_PREFIX(store().Save(rec), "replace metadata: ");
  EXPECT_THAT(metaTemps(taskDir("t1")), ::testing::IsEmpty());
}

// An outcome is read back as it was saved. Unsynced, it leaves the files it
// replaced for a syncer, which removes those and nothing else; durable, it
// leaves nothing behind.
TEST_F(StoreTest, SaveOutcomeLeavesWhatItReplacedForTheSyncer) {
  const std::set<std::string> taskFiles{"meta.json", "stdout.log", "stderr.log", "result.txt",
                                        "normalized_result.json"};
  const struct {
    const char* name;
    Durable durable;
    size_t leftovers;  // the two results and the record
  } cases[] = {{"unsynced", Durable::no, 3}, {"durable", Durable::yes, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One task per row, because Create refuses an identifier already in use.
    const std::string id = std::string("t-") + c.name;
    task::Record rec = create(id);
    rec.Status = task::StatusSucceeded;
    // Stored as a reader reads it back: invalid UTF-8 comes back replaced.
    rec.Error = "caf\xe9";
    task::NormalizedResult normalized;
    normalized.OutputMode = "text";
    normalized.FinalText = "the answer \xff";
    // The lock is passed in, so a caller must take it before saving an outcome.
    const auto saved = store().SaveOutcome(must(store().Lock(id)), rec, normalized, c.durable);
    ASSERT_OK(saved);
    EXPECT_EQ(saved->Leftovers.size(), c.leftovers);
    // What comes back is the record as a later Load would give it, with the invalid byte already
    // replaced, and not simply the argument.
    EXPECT_EQ(json(saved->Record), json(must(store().Load(id))));
    const auto read = must(store().ReadNormalizedResult(id));
    ASSERT_TRUE(read && saved->Normalized);
    EXPECT_EQ(json(*saved->Normalized), json(*read));
    // The plain result keeps the \xff byte as it is. Only the JSON files need valid UTF-8.
    EXPECT_EQ(saved->ResultText, normalized.FinalText);
    EXPECT_EQ(readBytes(taskFile(id, resultFile)), normalized.FinalText);

    // Until the sync, the directory holds the five task files plus exactly the names reported as
    // leftovers; in the durable row that is nothing more.
    std::set<std::string> left = taskFiles;
    left.insert(saved->Leftovers.begin(), saved->Leftovers.end());
    EXPECT_EQ(entries(taskDir(id)), left);
    // Names a write never leaves stay, whoever asks.
    Leftovers asked = saved->Leftovers;
    for (const char* other : {"stdout.log", "meta.json", "meta.json..tmp", "../t1", "x.1.tmp"})
      asked.emplace_back(other);
    // Ends like a temporary file but starts with no name of a task file, so SyncTask must keep it
    // although the list asks for it. The other extra names cover live files, a malformed temporary
    // name and a path out of the directory.
    writeBytes(taskFile(id, "x.1.tmp"), "kept");
    ASSERT_OK(store().SyncTask(id, asked));
    left = taskFiles;
    left.insert("x.1.tmp");
    EXPECT_EQ(entries(taskDir(id)), left);
    EXPECT_EQ(json(saved->Record), json(must(store().Load(id))));
  }
  // An unknown task is an error even when there is nothing to remove.
  EXPECT_ERROR(store().SyncTask("404", {}), "task 404 not found");
}

TEST_F(StoreTest, SaveForSyncLeavesTheRecordItReplaced) {
  task::Record rec = create("t1");
  rec.Status = task::StatusRunning;
  // The new record is already visible to Load at this point; the old one stays beside it under a
  // temporary name until SyncTask removes it.
  const auto left = store().SaveForSync(must(store().Lock("t1")), rec);
  ASSERT_OK(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(metaTemps(taskDir("t1")), *left);
  EXPECT_EQ(must(store().Load("t1")).Status, task::StatusRunning);
  ASSERT_OK(store().SyncTask("t1", *left));
  EXPECT_THAT(metaTemps(taskDir("t1")), ::testing::IsEmpty());
}

// A writer killed at any moment, between a write and its rename too,
// leaves the record and the result whole: the old ones or the new ones.
TEST_F(StoreTest, AWriterKilledAtAnyMomentLeavesWholeFiles) {
  task::Record rec = create("t1");
  // A fixed seed repeats the same series of delays, though where each kill lands still depends on
  // scheduling.
  std::mt19937 random(7);
  int lastSeen = -1;
  for (int round = 0; round < 100; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Starts after the highest number the parent has read from a record, so the numbers on disk
      // do not fall from one round to the next.
      for (int i = lastSeen + 1;; ++i) {
        rec.Error = std::to_string(i) + std::string(4096, 'x');
        const std::string result = std::to_string(i) + std::string(65536, 'y');
        // The order matters for the last check below: the result is written before the record, so
        // a kill between the two leaves the result one number ahead, never behind. _exit ends the
        // child without running the test framework or the fixture's destructors.
        if (!store().WriteResult("t1", result) || !store().Save(rec)) ::_exit(1);
      }
    }
    // Waits 0 to 2999 microseconds, so some kills come before the first save and others in the
    // middle of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // A writer that stopped because a write failed has exited with 1 instead of dying from the
    // signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    const auto loaded = store().Load("t1");
    ASSERT_OK(loaded);
    const std::string result = store().ReadResult("t1").value_or("?");
    if (loaded->Error.empty()) continue;  // killed before its first save
    // stoi reads the leading digits and stops at the first filler character: "12xxx" gives 12. The
    // full text is then rebuilt from that number, so a short file or a mix of two writes would
    // differ.
    const int saved = std::stoi(loaded->Error);
    EXPECT_EQ(loaded->Error, std::to_string(saved) + std::string(4096, 'x'));
    EXPECT_EQ(result.substr(result.find('y')), std::string(65536, 'y'));
    EXPECT_GE(std::stoi(result), saved);
    lastSeen = std::max(lastSeen, saved);
  }
}

TEST_F(StoreTest, LoadRejectsIdentifiersNamingNoTask) {
  create("1");
  const std::string meta = readBytes(taskFile("1", metaFile));
  // Every path these identifiers could reach holds a valid record.
  for (const auto& dir : {root_, tmp_.path(), tmp_.path() + "/x", root_ + "/a/b"}) {
    fs::create_directories(dir);
    writeBytes(dir + "/meta.json", meta);
  }
  // A directory without a record gives the same error as no directory.
  fs::create_directories(root_ + "/empty");

  // The strings with NUL carry their length, as a literal would otherwise end at the NUL. A system
  // call would cut "1\0" down to "1" and find the real task. The last one is split because "\01"
  // would be read as a single octal escape.
  const std::string ids[] = {
      "missing",
      "empty",
      "",
      ".",
      "..",
      "a/b",
      "../x",
      "1/",
      "/1",
      std::string("1\0", 2),
      std::string("\0", 1),
      std::string("\0"
                  "1",
                  2),
  };
  for (const auto& id : ids) EXPECT_ERROR(store().Load(id), "task " + id + " not found");
}

TEST_F(StoreTest, LoadRejectsMalformedMetadata) {
  create("t1");
  // Covers an empty and a cut-off file, top-level values that are no object, fields of the wrong
  // type and a second value after the record. An empty record is an error, unlike an empty
  // normalized result, which means there is none yet.
  const std::string cases[] = {
      "",
      "{\"task_id\": \"t1\",",
      "[]",
      "5",
      "\"t1\"",
      "{\"task_id\":5}",
      "{\"request\":[]}",
      "{\"request\":{\"args\":\"x\"}}",
      "{\"exit_code\":\"0\"}",
      "{\"exit_code\":1.5}",
      "{\"started_at\":\"yesterday\"}",
      "{\"command\":[1]}",
      "{\"task_id\":\"t1\"} {}",
  };
  for (const auto& content : cases) {
    writeBytes(taskFile("t1", metaFile), content);
    SCOPED_TRACE(content);
    EXPECT_ERROR_PREFIX(store().Load("t1"), "decode metadata: ");
  }
}

TEST_F(StoreTest, RemoveRecordLeavesTheDirectoryAndNamesNoTask) {
  const struct {
    std::string name, id;
    bool created;
  } cases[] = {
      {"a task with a record", "t1", true},
      {"a directory without a record", "t2", false},
      {"no directory at all", "t3", false},
  };
  // Gives "t2" a directory but no record, the middle case of the table.
  fs::create_directories(taskDir("t2"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.created) {
      create(c.id);
      ASSERT_OK(store().WriteResult(c.id, "kept"));
    }
    // Succeeds in all three rows: a record already gone is the state asked for, so the call can be
    // repeated.
    ASSERT_OK(store().RemoveRecord(c.id));
    EXPECT_ERROR(store().Load(c.id), "task " + c.id + " not found");
    if (c.created) {
      EXPECT_EQ(entries(taskDir(c.id)),
                (std::set<std::string>{"stdout.log", "stderr.log", "result.txt",
                                       "normalized_result.json"}));
      EXPECT_EQ(store().ReadResult(c.id).value(), "kept");
    }
  }
  // An identifier that can name no task is still refused, rather than treated as nothing to do.
  EXPECT_ERROR(store().RemoveRecord(".."), "remove metadata: task .. not found");
}

TEST_F(StoreTest, LoadRoundTripsEveryKindOfField) {
  task::Record rec = create("t1");
  rec.Status = task::StatusSucceeded;
  rec.Request.ResultMode = "final";
  rec.Request.Task = "compare <a> & <b>";
  rec.Request.WorkingDir = "/work";
  rec.Request.Args = {"--flag", "value with space", ""};
  rec.Request.TimeoutSeconds = 90;
  // False here and zero for the exit code are set values. An encoder that dropped them as defaults
  // would turn them into unset ones.
  rec.Request.SkipPermissions = false;
  rec.Request.ContinueSession = true;
  rec.Request.MaxTurns = 3;
  rec.Request.AllowedTools = {"Read", "Write"};
  rec.Request.MaxBudgetUSD = 1.25;
  rec.Request.Sandbox = true;
  rec.Request.ConfigOverrides = {"a=1"};
  rec.Command = {"claude", "-p", "compare <a> & <b>"};
  rec.CommandString = "claude -p 'compare <a> & <b>'";
  rec.WorkerPID = 4242;
  rec.ChildPID = 4343;
  rec.ExitCode = 0;
  // Across the three timestamps the last member is negative, positive and zero, and the middle one
  // has nine digits, none and one, so a lost sign or digit would show.
  rec.StartedAt = base::Timestamp{1767225600, 123456789, -19800};
  rec.CompletedAt = base::Timestamp{1767225601, 0, 3600};
  rec.LastActivityAt = base::Timestamp{1767225601, 1, 0};
  rec.Error = "none";
  ASSERT_OK(store().Save(rec));

  const std::string stored = readBytes(taskFile("t1", metaFile));
  EXPECT_THAT(stored, ::testing::HasSubstr(R"(compare \u003ca\u003e \u0026 \u003cb\u003e)"));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("<")));

  const auto back = store().Load("t1");
  ASSERT_OK(back);
  EXPECT_EQ(json(*back), json(rec));
  EXPECT_EQ(back->Request.Task, "compare <a> & <b>");
  EXPECT_EQ(back->ExitCode, std::optional<int64_t>(0));
  EXPECT_EQ(back->Request.SkipPermissions, std::optional<bool>(false));
  EXPECT_EQ(back->StartedAt, rec.StartedAt);
  EXPECT_EQ(back->CompletedAt, rec.CompletedAt);
}

TEST_F(StoreTest, ReadNormalizedResultByContent) {
  create("t1");
  static const struct {
    const char* content;
    bool present;
    const char* errorPrefix;  // nullptr: no error
  } cases[] = {
      {"", false, nullptr},
      {"{}", false, nullptr},
      {"{\"output_mode\":\"\",\"structured_output\":null}", false, nullptr},
      {"{\"structured_output\":{\"a\":1}}", true, nullptr},
      {"{\"stream_event_count\":2}", true, nullptr},
      {"{\"final_text\":\"done\"}", true, nullptr},
      {"\n", false, "decode normalized result: "},
      {"{\"events\":{}}", false, "decode normalized result: "},
  };
  for (const auto& c : cases) {
    writeBytes(taskFile("t1", normalizedResultFile), c.content);
    SCOPED_TRACE(c.content);
    const auto got = store().ReadNormalizedResult("t1");
    if (c.errorPrefix) {
      EXPECT_ERROR_PREFIX(got, c.errorPrefix);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->has_value(), c.present);
  }
}

TEST_F(StoreTest, NormalizedResultRoundTrips) {
  create("t1");
  task::NormalizedResult result;
  result.OutputMode = "stream-json";
  result.FinalText = "a < b";
  // Unsorted keys, a mixed array and a nested null, which have to survive as a value and not only
  // as equal text.
  result.StructuredOutput = base::json::Value::parse(R"({"z":[1,"x"],"a":null})");
  result.StreamEventCount = 2;
  result.StreamEventTypes = {"assistant", "result"};
  result.Events = {{"message", "assistant", "hi", "", false, false},
                   {"result", "result", "", "Bash", true, true}};
  ASSERT_OK(store().WriteNormalizedResult("t1", result));
  const auto back = store().ReadNormalizedResult("t1");
  ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(json(**back), json(result));
  EXPECT_EQ((*back)->StructuredOutput, result.StructuredOutput);
}

TEST_F(StoreTest, ResultRoundTripsBytes) {
  create("t1");
  // The length of 14 is needed: without it the string would end at the NUL, after seven bytes.
  const std::string bytes("line\n\xff\xfe\0tail\r\n", 14);
  ASSERT_OK(store().WriteResult("t1", bytes));
  EXPECT_EQ(readBytes(taskFile("t1", resultFile)), bytes);
  const auto back = store().ReadResult("t1");
  ASSERT_OK(back);
  EXPECT_EQ(*back, bytes);

  // A missing result file is an error and is not taken for an empty result.
  fs::remove(taskFile("t1", resultFile));
  EXPECT_ERROR_PREFIX(store().ReadResult("t1"), "read result: ");
}

TEST_F(StoreTest, ReadLogs) {
  const task::Record rec = create("t1");
  const std::string out("out\n\xff\0", 6);
  const std::string err = "err\r\nmore";
  writeBytes(rec.StdoutPath, out);
  writeBytes(rec.StderrPath, err);

  const auto logs = store().ReadLogs("t1");
  ASSERT_OK(logs);
  EXPECT_EQ(logs->TaskID, "t1");
  EXPECT_EQ(logs->Stdout, out);
  EXPECT_EQ(logs->Stderr, err);

  EXPECT_ERROR(store().ReadLogs("nope"), "task nope not found");
  // One unreadable log fails the whole call, so a caller never gets the other log alone.
  fs::remove(rec.StderrPath);
  EXPECT_ERROR_PREFIX(store().ReadLogs("t1"), "read stderr: ");
}

TEST_F(StoreTest, TouchActivityWithoutLogsChangesNothing) {
  task::Record rec = create("t1");
  // Without either log there is no modification time to follow, and so no reason to write.
  fs::remove(rec.StdoutPath);
  fs::remove(rec.StderrPath);
  const std::string meta = taskFile("t1", metaFile);
  const FileState before = fileState(meta);

  rec.Status = task::StatusRunning;  // not stored: the caller's copy must come back
  const auto got = store().TouchActivity(rec);
  ASSERT_OK(got);
  EXPECT_EQ(json(*got), json(rec));
  EXPECT_EQ(fileState(meta), before);
}

TEST_F(StoreTest, TouchActivityFollowsLogOutput) {
  // This copy still says queued while the disk will say running, as happens to a caller that
  // loaded the record earlier.
  const task::Record stale = create("t1");
  task::Record stored = stale;
  stored.Status = task::StatusRunning;
  ASSERT_OK(store().Save(stored));

  appendBytes(stale.StdoutPath, "progress\n");
  const auto mtime = base::modTime(stale.StdoutPath);
  ASSERT_OK(mtime);
  ASSERT_TRUE(mtime->has_value());

  const auto got = store().TouchActivity(stale);
  ASSERT_OK(got);
  // The update starts from the stored record. Had it used the caller's copy, the status would have
  // gone back to queued.
  EXPECT_EQ(got->Status, task::StatusRunning);
  EXPECT_EQ(got->LastActivityAt, *mtime);
  const auto reloaded = store().Load("t1");
  ASSERT_OK(reloaded);
  EXPECT_EQ(json(*reloaded), json(*got));

  const std::string meta = taskFile("t1", metaFile);
  const FileState before = fileState(meta);
  // The log has not grown since, so its time is already recorded and meta.json must not even be
  // replaced by an equal file.
  const auto again = store().TouchActivity(*got);
  ASSERT_OK(again);
  EXPECT_EQ(again->LastActivityAt, *mtime);
  EXPECT_EQ(fileState(meta), before);
}

TEST(LatestModTime, MissingPathsGiveNone) {
  const TempDir tmp;
  // Absent files are no error; they just contribute no time.
  const auto got = LatestModTime({tmp.path() + "/a", tmp.path() + "/b"});
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace morvane::store
