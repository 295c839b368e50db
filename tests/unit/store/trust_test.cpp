// The store uses only what it can trust: roots and task directories nobody
// else can change, regular files, records that name their own directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "testing.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;
using morvane::testing::readBytes;
using ::testing::HasSubstr;

// The expected error texts spell this number out, so both have to change together.
constexpr uid_t stranger = 4242;  // a user without a passwd entry

// lstat looks at the name itself, so a symbolic link would not be answered for by its target.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Drops the value and keeps the error, so that calls with different result types fit one function
// type in a table.
template <class T>
base::Result<void> done(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// ftruncate sets the length without writing data, so a file of 100 GiB takes next to no disk
// space. The old name is removed first, so that open makes a new file.
void makeSparse(const std::string& path, off_t size) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Table tests call TearDown and SetUp before each row, so the links, owners and modes one row sets
// up do not reach the next. After that `tmp_` is a new path; a string built from it earlier names
// the old directory.
class StoreTrustTest : public ::testing::Test {
 protected:
  // A case that wants a fresh directory calls both.
  void SetUp() override { tmp_ = dir_.emplace("morvane-store-trust").path(); }
  void TearDown() override { dir_.reset(); }

  // A store at tmp/tasks with one task "1".
  Store storeWithTask() {
    auto s = Store::create(root());
    EXPECT_TRUE(s.has_value()) << s.error().text();
    task::Record rec;
    rec.TaskID = "1";
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Status = task::StatusRunning;
    EXPECT_TRUE(s->Create(rec).has_value());
    return std::move(*s);
  }
  std::string root() const { return tmp_ + "/tasks"; }
  // Without an argument this is the task's directory. Inside the class, `task::Record` still finds
  // the namespace, because a name before "::" is not looked up among functions.
  std::string task(std::string_view file = {}) const {
    return file.empty() ? root() + "/1" : root() + "/1/" + std::string(file);
  }

  std::optional<morvane::testing::TempDir> dir_;
  std::string tmp_;  // its path
};

// Runs `argv` as `uid` (setpriv); its exit status, or -1.
int runAs(uid_t uid, const std::vector<std::string>& argv) {
  // The change of user happens in a child process, so the test itself stays root. Each argument is
  // put in single quotes for the shell and therefore must not contain one.
  std::string cmd = fmt::format("setpriv --reuid={0} --regid={0} --clear-groups", uid);
  for (const auto& a : argv) cmd += " '" + a + "'";
  const int status = std::system(cmd.c_str());
  // A command killed by a signal, or a shell that could not be started, gives -1, which no exit
  // status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Giving a directory to another user takes root. Without it those rows are left out with a note,
// and the rest of each table still runs.
bool canChown() {
  if (::geteuid() == 0) return true;
  std::cout << "note: skipped the cases of directories owned by another user: they need root\n";
  return false;
}

TEST_F(StoreTrustTest, RootsOthersCouldChangeAreRefused) {
  const bool asRoot = canChown();
  // Each row builds its directories below a fresh temporary path and returns the root to open. The
  // expected text is only a part of the message, since the front of the path changes from row to
  // row.
  static const struct {
    const char* name;
    bool needsRoot;
    std::function<std::string(const std::string& tmp)> prepare;  // returns the root to open
    const char* error;  // a part of the error text; nullptr: accepted
  } cases[] = {
      {"owned by another user", true,
       [](const std::string& t) {
         fs::create_directory(t + "/r");
         EXPECT_EQ(::chown((t + "/r").c_str(), stranger, stranger), 0);
         return t + "/r";
       },
       "/r: owned by uid 4242"},
      {"writable by group", false,
       [](const std::string& t) {
         // The mode is set with a chmod of its own, which the umask does not touch. Under the
         // common umask of 022 the new directory would have no write bit for the group.
         fs::create_directory(t + "/r");
         ::chmod((t + "/r").c_str(), 0770);
         return t + "/r";
       },
       "/r: writable by group (mode 0770, owner "},
      {"writable by others", false,
       [](const std::string& t) {
         // 0703 gives others write and search but no read, so the write bit alone is enough for a
         // refusal.
         fs::create_directory(t + "/r");
         ::chmod((t + "/r").c_str(), 0703);
         return t + "/r";
       },
       "/r: writable by others (mode 0703"},
      {"a parent owned by another user (the default root under /tmp taken first)", true,
       [](const std::string& t) {
         // The root itself does not exist yet; its parent alone decides.
         fs::create_directory(t + "/morvane-backend");
         EXPECT_EQ(::chown((t + "/morvane-backend").c_str(), stranger, stranger), 0);
         return t + "/morvane-backend/tasks";
       },
       "/morvane-backend/tasks: " /* then the parent */},
      {"the default root made by another user", true,
       [](const std::string& t) {
         // This directory has both a foreign owner and mode 0777. The expected text names the
         // owner, so ownership is reported ahead of the mode.
         fs::create_directories(t + "/morvane-backend/tasks");
         EXPECT_EQ(::chown((t + "/morvane-backend/tasks").c_str(), stranger, stranger), 0);
         ::chmod((t + "/morvane-backend/tasks").c_str(), 0777);
         return t + "/morvane-backend/tasks";
       },
       "/morvane-backend/tasks: owned by uid 4242"},
      {"a parent writable by others", false,
       [](const std::string& t) {
         // Without the sticky bit, whoever can write to the parent can rename or replace the root
         // inside it, whatever the root's own mode is.
         fs::create_directory(t + "/p");
         ::chmod((t + "/p").c_str(), 0777);
         return t + "/p/r";
       },
       "/p is writable by group and others (mode 0777"},
      {"a sticky parent writable by all, as /tmp is", false,
       [](const std::string& t) {
         // With the sticky bit other users cannot rename or delete entries they do not own, so the
         // same 0777 is accepted.
         fs::create_directory(t + "/p");
         ::chmod((t + "/p").c_str(), 01777);
         return t + "/p/r";
       },
       nullptr},
      {"a symbolic link given as the root is followed", false,
       [](const std::string& t) {
         fs::create_directory(t + "/real");
         ::chmod((t + "/real").c_str(), 0700);
         fs::create_directory_symlink(t + "/real", t + "/link");
         return t + "/link";
       },
       nullptr},
      {"and its target is checked", false,
       [](const std::string& t) {
         fs::create_directory(t + "/open");
         ::chmod((t + "/open").c_str(), 0777);
         fs::create_directory_symlink(t + "/open", t + "/link");
         return t + "/link";
       },
       "/link (" /* the target */},
      {"a link in another user's directory, to a private store", true,
       [](const std::string& t) {
         // The target is private, but the owner of the directory holding the link could point it
         // elsewhere, so the way to the target counts as well.
         fs::create_directory(t + "/private");
         ::chmod((t + "/private").c_str(), 0700);
         fs::create_directory(t + "/theirs");
         fs::create_directory_symlink(t + "/private", t + "/theirs/link");
         EXPECT_EQ(::chown((t + "/theirs").c_str(), stranger, stranger), 0);
         return t + "/theirs/link";
       },
       "/theirs is owned by uid 4242"},
      {"a link another user made in a sticky directory", true,
       [](const std::string& t) {
         fs::create_directory(t + "/private");
         ::chmod((t + "/private").c_str(), 0700);
         fs::create_directory(t + "/sticky");
         ::chmod((t + "/sticky").c_str(), 01777);
         ::chmod(t.c_str(), 0711);  // so that the other user reaches it
         // The link has to be created by the other user so that the link itself has a foreign
         // owner. The sticky directory alone would be accepted, so this row tests the owner of the
         // link.
         EXPECT_EQ(runAs(stranger, {"ln", "-s", t + "/private", t + "/sticky/link"}), 0);
         return t + "/sticky/link";
       },
       "/sticky/link is a symbolic link owned by uid 4242"},
      {"a link's target below a directory others can write", false,
       [](const std::string& t) {
         fs::create_directory(t + "/open");
         ::chmod((t + "/open").c_str(), 0777);
         // The target is private and the link is our own, but the directory above the target is
         // open to others. The parents of a link's target are checked like those of the given
         // path.
         fs::create_directory(t + "/open/private");
         ::chmod((t + "/open/private").c_str(), 0700);
         fs::create_directory_symlink(t + "/open/private", t + "/link");
         return t + "/link";
       },
       "/open is writable by group and others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !asRoot) continue;
    TearDown();
    SetUp();
    const std::string rootPath = c.prepare(tmp_);
    const auto s = Store::create(rootPath);
    if (c.error == nullptr) {
      ASSERT_OK(s);
      // The root is reported as it was given; a link in it is not resolved.
      EXPECT_EQ(s->Root(), rootPath);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().text(), HasSubstr("refusing task root " + rootPath));
    EXPECT_THAT(s.error().text(), HasSubstr(c.error));
  }
  // The parent's owner is named.
  if (asRoot) {
    // The table checks only the start of the message for a foreign parent. Here the whole text is
    // compared, with both the refused root and the parent at fault.
    TearDown();
    SetUp();
    fs::create_directory(tmp_ + "/p");
    ASSERT_EQ(::chown((tmp_ + "/p").c_str(), stranger, stranger), 0);
    const auto s = Store::create(tmp_ + "/p/r");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(),
              "refusing task root " + tmp_ + "/p/r: " + tmp_ + "/p is owned by uid 4242");
  }
}

// What a refused root leaves: nothing created below the directory that failed.
TEST_F(StoreTrustTest, ARefusedRootCreatesNothing) {
  fs::create_directory(tmp_ + "/open");
  ::chmod((tmp_ + "/open").c_str(), 0777);
  // Neither "a" nor "tasks" exists. The check of "open" has to come before the first directory is
  // made, or "a" would be left behind.
  ASSERT_FALSE(Store::create(tmp_ + "/open/a/tasks").has_value());
  EXPECT_FALSE(fs::exists(tmp_ + "/open/a"));
}

// Once opened, the store stays on the directory it checked, whatever
// happens to the names on the way to it.
TEST_F(StoreTrustTest, ThePinnedRootStaysWhereItWasChecked) {
  // `prepare` builds the path before the store is opened, and `change` makes the same path lead to
  // a different, empty directory afterwards.
  const struct {
    const char* name;
    const char* root;    // below tmp, as given to create
    const char* pinned;  // where the store's tasks are
    std::function<void(const std::string&tmp)> prepare, change;
  } cases[] = {
      {"a link re-pointed after create", "/link", "/a",
       [](const std::string& t) {
         fs::create_directory(t + "/a");
         fs::create_directory(t + "/b");
         fs::create_directory_symlink(t + "/a", t + "/link");
       },
       [](const std::string& t) {
         fs::remove(t + "/link");
         fs::create_directory_symlink(t + "/b", t + "/link");
       }},
      {"a parent renamed after create, and made again", "/p/tasks", "/q/tasks",
       [](const std::string& t) { fs::create_directories(t + "/p/tasks"); },
       [](const std::string& t) {
         // The checked directory moves along to /q/tasks, and a new empty one takes its old name.
         fs::rename(t + "/p", t + "/q");
         fs::create_directories(t + "/p/tasks");
         fs::create_directory(t + "/b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.prepare(tmp_);
    const std::string given = tmp_ + c.root;
    const auto opened = Store::create(given);
    ASSERT_OK(opened);
    const Store s = *opened;  // a copy shares the pinned root
    task::Record rec;
    rec.TaskID = "1";
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Status = task::StatusQueued;
    // Task 1 is created before the change and task 2 after it, so both existing and new tasks are
    // exercised on the moved names.
    ASSERT_OK(s.Create(rec));
    c.change(tmp_);
    rec.TaskID = "2";
    const auto created = s.Create(rec);
    ASSERT_OK(created);
    // The paths a record shows are the names as given.
    EXPECT_EQ(created->StdoutPath, given + "/2/stdout.log");
    auto loaded = s.Load("1");
    ASSERT_OK(loaded);
    loaded->Status = task::StatusRunning;
    ASSERT_OK(s.Save(*loaded));
    ASSERT_OK(s.WriteResult("2", "answer"));
    EXPECT_EQ(s.ReadResult("2").value_or(""), "answer");
    ASSERT_OK(s.Lock("2"));
    ASSERT_OK(s.WatchTask("2"));
    ASSERT_OK(s.ReadLogs("2"));
    const auto ids = s.TaskIDs();
    ASSERT_OK(ids);
    EXPECT_THAT(*ids, ::testing::UnorderedElementsAre("1", "2"));
    // From here on the files are looked up under the name by which the checked directory can be
    // reached now. A call that had walked the given path again would have left its files in the
    // empty directory instead.
    const std::string pinned = tmp_ + c.pinned;
    EXPECT_EQ(readBytes(pinned + "/2/result.txt"), "answer");
    EXPECT_THAT(readBytes(pinned + "/1/meta.json"), HasSubstr(R"("status": "running")"));
    EXPECT_TRUE(fs::is_empty(given)) << "the directory the name leads to now";
    // The condition accepts any record, so the call deletes the task. This too has to happen in
    // the pinned directory and to leave task 1 alone.
    ASSERT_OK(s.RemoveIf("2", [](const task::Record&) { return true; }));
    EXPECT_FALSE(fs::exists(pinned + "/2"));
    EXPECT_TRUE(fs::exists(pinned + "/1"));
  }
}

TEST_F(StoreTrustTest, ARootItCreatesIsPrivate) {
  // Under this mask a plain mkdir would give 0755, so the 0700 expected for the root and both
  // parents has to come from the store.
  const mode_t old = ::umask(022);
  ASSERT_OK(Store::create(tmp_ + "/a/b/tasks"));
  ::umask(old);
  for (const char* dir : {"/a", "/a/b", "/a/b/tasks"}) EXPECT_EQ(permissions(tmp_ + dir), 0700u);
}

// Files keep their modes less the umask; meta.json is not forced open.
TEST_F(StoreTrustTest, FilesFollowTheUmask) {
  // The expected modes are 0666 less the mask: 027 leaves 0640 and 022 leaves 0644.
  for (const auto& [mask, want] :
       {std::pair{mode_t{077}, 0600u}, {mode_t{027}, 0640u}, {mode_t{022}, 0644u}}) {
    TearDown();
    SetUp();
    const mode_t old = ::umask(mask);
    Store s = storeWithTask();
    // Saves once more so that the mode checked for meta.json is that of a replaced record, which
    // is a new file, and not just that of the first one.
    ASSERT_OK(s.Save(*s.Load("1")));
    ::umask(old);
    for (const char* file : {"meta.json", "stdout.log", "result.txt"})
      EXPECT_EQ(permissions(task(file)), want) << file << " under " << mask;
  }
}

TEST_F(StoreTrustTest, TaskDirectoriesOthersCouldChangeAreRefused) {
  const bool asRoot = canChown();
  static const struct {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& dir)> prepare;
    const char* error;
  } cases[] = {
      {"a symbolic link to a task directory", false,
       [](const std::string& dir) {
         // The link leads to the intact directory of the task, so nothing but the link itself can
         // be the reason for the refusal.
         fs::rename(dir, dir + ".real");
         fs::create_directory_symlink(dir + ".real", dir);
       },
       ": a symbolic link"},
      {"owned by another user", true,
       [](const std::string& dir) { EXPECT_EQ(::chown(dir.c_str(), stranger, stranger), 0); },
       ": owned by uid 4242"},
      {"writable by others", false, [](const std::string& dir) { ::chmod(dir.c_str(), 0757); },
       ": writable by others (mode 0757"},
      {"not a directory", false,
       [](const std::string& dir) {
         // Opening a FIFO for reading waits for a writer unless told otherwise, so a check made
         // too late would hang the test here.
         fs::remove_all(dir);
         EXPECT_EQ(::mkfifo(dir.c_str(), 0600), 0);
       },
       ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !asRoot) continue;
    TearDown();
    SetUp();
    const Store s = storeWithTask();
    // Loaded while the directory is still accepted, because Save below needs a record and Load
    // will fail by then.
    const task::Record rec = *s.Load("1");
    c.prepare(task());
    const std::string want = "refusing task dir " + task();
    // A failed ASSERT in here leaves only the lambda, so the remaining operations are still tried
    // and reported by name.
    const auto expectRefused = [&](const auto& r, const char* op) {
      ASSERT_FALSE(r.has_value()) << op;
      EXPECT_THAT(r.error().text(), HasSubstr(want + c.error)) << op;
    };
    // Reads, writes, locking and watching are tried one by one, since a refusal in Load alone
    // would leave the others open to the changed directory.
    expectRefused(s.Load("1"), "load");
    expectRefused(s.Save(rec), "save");
    expectRefused(s.Lock("1"), "lock");
    expectRefused(s.WatchTask("1"), "watch");
    expectRefused(s.WriteResult("1", "x"), "write result");
    expectRefused(s.ReadResult("1"), "read result");
    expectRefused(s.ReadNormalizedResult("1"), "read normalized result");
    expectRefused(s.ReadLogs("1"), "read logs");
  }
}

// Each file of a task in place of which something else stands fails at
// once with an error naming it: nothing blocks, nothing is read whole.
TEST_F(StoreTrustTest, TaskFilesThatAreNoRegularFilesAreRefused) {
  using Check = std::function<base::Result<void>(const Store&)>;
  const auto load = [](const Store& s) { return done(s.Load("1")); };
  const auto logs = [](const Store& s) { return done(s.ReadLogs("1")); };
  const auto result = [](const Store& s) { return done(s.ReadResult("1")); };
  const auto normalized = [](const Store& s) { return done(s.ReadNormalizedResult("1")); };
  const auto writeResult = [](const Store& s) { return s.WriteResult("1", "answer"); };
  // The limits in the texts are 16 << 20, or 16777216 bytes, for the record and 256 << 20, or
  // 268435456, for logs and results; the row with (16 << 20) + 1 is one byte over the first. The
  // large sizes are shifted as off_t because 100 << 30 does not fit in an int. The {} in each text
  // is filled with the path of the file.
  const struct {
    const char* name;
    const char* file;
    std::function<void(const std::string& path)> prepare;
    Check check;
    std::string error;  // after "<context>: <path> "
  } cases[] = {
      {"record as a FIFO", "meta.json", [](auto& p) { ::mkfifo(p.c_str(), 0600); }, load,
       "read metadata: {} is not a regular file (a FIFO)"},
      {"record linked to /dev/zero", "meta.json",
       [](auto& p) { fs::create_symlink("/dev/zero", p); }, load,
       "read metadata: {} is a symbolic link"},
      {"record as a directory", "meta.json", [](auto& p) { fs::create_directory(p); }, load,
       "read metadata: {} is not a regular file (a directory)"},
      {"sparse 100 GiB record", "meta.json", [](auto& p) { makeSparse(p, off_t{100} << 30); }, load,
       "read metadata: {} is too large: 107374182400 bytes, the limit is 16777216"},
      {"record just over 16 MiB", "meta.json", [](auto& p) { makeSparse(p, (16 << 20) + 1); }, load,
       "read metadata: {} is too large: 16777217 bytes, the limit is 16777216"},
      {"standard output as a FIFO", "stdout.log", [](auto& p) { ::mkfifo(p.c_str(), 0600); }, logs,
       "read stdout: {} is not a regular file (a FIFO)"},
      {"sparse standard error", "stderr.log", [](auto& p) { makeSparse(p, off_t{100} << 30); },
       logs, "read stderr: {} is too large: 107374182400 bytes, the limit is 268435456"},
      {"result as a FIFO", "result.txt", [](auto& p) { ::mkfifo(p.c_str(), 0600); }, result,
       "read result: {} is not a regular file (a FIFO)"},
      {"sparse normalized result", "normalized_result.json",
       [](auto& p) { makeSparse(p, off_t{1} << 40); }, normalized,
       "read normalized result: {} is too large: 1099511627776 bytes, the limit is 268435456"},
      {"result linked elsewhere is not written through", "result.txt",
       [](auto& p) {
         // The link has a target with known content, so a write that followed the link would show
         // up as a changed target.
         std::ofstream(p + ".target") << "keep";
         fs::create_symlink(p + ".target", p);
       },
       writeResult, "write result: {} is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Store s = storeWithTask();
    // The name has to be free first: mkfifo, a new link and a new directory cannot take the place
    // of an existing file.
    fs::remove_all(task(c.file));
    c.prepare(task(c.file));
    const auto r = c.check(s);
    ASSERT_FALSE(r.has_value());
    // The pattern comes from the table and is known only at run time, so fmt needs runtime() to
    // accept it. The whole message is compared, path included.
    EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.error), task(c.file)));
    // Only the row with the linked result makes this file.
    if (fs::exists(task(c.file) + ".target")) {
      EXPECT_EQ(readBytes(task(c.file) + ".target"), "keep");
    }
  }
}

// Removal stays inside the task's directory: a link to a folder outside
// goes, the folder and its files stay.
TEST_F(StoreTrustTest, RemovalDoesNotFollowLinksOut) {
  const Store s = storeWithTask();
  fs::create_directories(tmp_ + "/project/src");
  std::ofstream(tmp_ + "/project/src/main.c") << "int main;";
  // A link to a directory directly in the task, and further down a link to a file inside a real
  // subdirectory, so that the descent into subdirectories is tested as well.
  fs::create_directory_symlink(tmp_ + "/project", task("project"));
  fs::create_directory(task("sub"));
  fs::create_symlink(tmp_ + "/project/src/main.c", task("sub/main.c"));
  const auto removed = s.RemoveIf("1", [](const task::Record&) { return true; });
  ASSERT_OK(removed);
  // The value tells whether the task was removed, which is separate from the call having
  // succeeded.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(task()));
  EXPECT_EQ(readBytes(tmp_ + "/project/src/main.c"), "int main;");
}

// A task holding a mount point is refused whole, naming the mount, and the
// mounted files stay; the other tasks are still removed. Runs in a mount
// namespace of its own (a child process), so that nothing is mounted outside it.
TEST_F(StoreTrustTest, RemovalRefusesATaskHoldingAMountPoint) {
  const struct {
    const char* name;
    std::function<int(const std::string& project, const std::string& at)> mount;
  } cases[] = {
      {"a bind mount of a project folder",
       [](const std::string& project, const std::string& at) {
         return ::mount(project.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
       }},
      {"another file system",
       [](const std::string& project, const std::string& at) {
         // The project folder is bound below the tmpfs, one level down.
         if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return -1;
         ::mkdir((at + "/inner").c_str(), 0700);
         // The project lies two mounts deep, so a removal that went into the first would reach the
         // project's files below it.
         return ::mount(project.c_str(), (at + "/inner").c_str(), nullptr, MS_BIND, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Store s = storeWithTask();
    // Task 2 holds no mount and shows that the refusal of task 1 does not stop other removals.
    task::Record other = *s.Load("1");
    other.TaskID = "2";
    ASSERT_OK(s.Create(other));
    const std::string project = tmp_ + "/project";
    fs::create_directory(project);
    std::ofstream(project + "/keep.txt") << "keep";
    fs::create_directory(task("mnt"));
    // The child has its own copy of the memory, so the error text comes back to the parent through
    // a file.
    const std::string errorFile = tmp_ + "/error.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The new namespace starts with the parent's propagation settings. Making "/" private,
      // recursively, keeps the later mounts from spreading back, so it has to come before them.
      // Any failure here ends in status 77, which the parent takes as a reason to skip.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          c.mount(project, task("mnt")) != 0)
        ::_exit(77);
      // Opened here: a root opened before sees the mounts of the old namespace.
      const auto inside = Store::create(root());
      if (!inside) ::_exit(1);
      const auto refused = inside->RemoveIf("1", [](const task::Record&) { return true; });
      // The unnamed stream is closed at the end of this statement, which writes the text out
      // before _exit ends the process without running destructors.
      std::ofstream(errorFile) << (refused ? "removed" : refused.error().text());
      const auto removed = inside->RemoveIf("2", [](const task::Record&) { return true; });
      ::_exit(removed && *removed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The skip returns from the test, so the remaining row is not tried either.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace or mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other task was not removed";
    EXPECT_THAT(readBytes(errorFile),
                HasSubstr("remove task dir: " + task("mnt") + " is a mount point"));
    EXPECT_EQ(readBytes(project + "/keep.txt"), "keep");
    // The record is still there, so the mount was found before anything in the task was deleted.
    EXPECT_TRUE(fs::exists(task("meta.json"))) << "the refused task is left as it was";
    EXPECT_FALSE(fs::exists(root() + "/2"));
    // No directory of this name may remain, or task 1 would be left half way through its removal.
    EXPECT_FALSE(fs::exists(root() + "/.removing-1"));
  }
}

// A copy of a task directory (a backup) holds the other task's record: it
// is no task, and nothing reaches the other task's directory through it.
TEST_F(StoreTrustTest, ARecordNamingAnotherTaskIsNotFound) {
  const Store s = storeWithTask();
  // The copied record still has the identifier "1" while its directory is now called "1.bak".
  fs::copy(task(), root() + "/1.bak", fs::copy_options::recursive);
  const std::string before = readBytes(task("meta.json"));
  const auto r = s.Load("1.bak");
  ASSERT_FALSE(r.has_value());
  // The kind is the same as for a missing task, so callers need no extra case; only the text
  // explains the mismatch.
  EXPECT_TRUE(r.error().is(base::ErrorKind::not_found));
  EXPECT_EQ(r.error().text(), R"(task 1.bak not found: its record names task "1")");
  EXPECT_EQ(readBytes(task("meta.json")), before);
}

}  // namespace
}  // namespace morvane::store
