/*
 * Tries the file helpers on real files, links, FIFOs and directories made in a temporary
 * directory. Plain reads and writes must refuse whatever is not a regular file, reads must hold to
 * a byte limit, and reads beneath an open directory must neither follow links nor leave it.
 * Refusals are data in the tables next to the successes, and where the text matters only a part of
 * it is compared, since the full text holds the temporary path.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing.hpp"

namespace morvane::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The framework creates a new fixture object for each test, so each has its own directory and the
// same names can be used again.
class FileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_ / name; }
  // The stream is a temporary that ends with its statement, which flushes and closes the file
  // before the path is returned.
  std::string write(const char* name, std::string_view data) const {
    std::ofstream(path(name), std::ios::binary) << data;
    return path(name);
  }

  const morvane::testing::TempDir dir_{"morvane-file"};
};

// Each path is refused at once: none of them may block or be read.
TEST_F(FileTest, OnlyRegularFilesAreReadOrWritten) {
  const std::string fifo = path("fifo");
  // Nothing ever opens the other end, so a plain blocking open of this FIFO would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = write("target", "secret");
  const std::string link = path("link");
  fs::create_symlink(target, link);
  const std::string toDevice = path("zero");
  // A read that followed this link would never come to an end of file.
  fs::create_symlink("/dev/zero", toDevice);
  const std::string subdir = path("sub");
  fs::create_directory(subdir);

  static const struct {
    const char* name;
    std::string path;
    const char* error;  // a part of the error text
  } cases[] = {
      {"fifo", fifo, "is not a regular file (a FIFO)"},
      {"device", "/dev/null", "is not a regular file (a character device)"},
      {"directory", subdir, ""},
      {"symbolic link", link, "is a symbolic link"},
      {"link to a device", toDevice, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readFile(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().text(), HasSubstr(c.path));
    EXPECT_THAT(read.error().text(), HasSubstr(c.error));
    EXPECT_FALSE(readFileFrom(c.path, 0).has_value());
    const auto written = writeFile(c.path, "x", 0644);
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().text(), HasSubstr(c.path));
  }
  // The loop tried to write "x" through the link; the unchanged content proves that the write was
  // refused before it touched the target.
  EXPECT_EQ(morvane::testing::readBytes(target), "secret");
}

TEST_F(FileTest, ReadsHoldToTheirLimit) {
  const std::string sparse = path("sparse");
  {
    Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Extending the file sets its size without writing data, so the limit can be tested on 100 *
    // 2^30 = 107374182400 bytes without using that space.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{100} << 30), 0);  // 100 GiB, no blocks
  }
  const std::string small = write("small", "0123456789");

  using namespace std::string_literals;
  // What counts against the limit is the part from the offset to the end. In the sparse file
  // offset 1 leaves 107374182399 bytes and is refused, while an offset 3 before the end leaves 3
  // and is read; in the small file offset 4 leaves 6, just the limit given. An offset past the end
  // reads nothing and is no error. The expected zero bytes need the string suffix, as a plain
  // literal would end at the first of them.
  const struct {
    const char* name;
    std::function<Result<std::string>()> read;
    std::string want;   // the content read, or
    const char* error;  // a part of the error text
  } cases[] = {
      {"sparse 100 GiB file", [&] { return readFile(sparse); }, "",
       "sparse is too large: 107374182400 bytes, the limit is 268435456"},
      {"sparse file from near its end",
       [&] { return readFileFrom(sparse, (uint64_t{100} << 30) - 3); }, "\0\0\0"s, nullptr},
      {"sparse file from well before its end", [&] { return readFileFrom(sparse, 1); }, "",
       "sparse is too large: 107374182399 bytes, the limit is 268435456"},
      {"at the limit", [&] { return readFile(small, 10); }, "0123456789", nullptr},
      {"one byte over", [&] { return readFile(small, 9); }, "",
       "small is too large: 10 bytes, the limit is 9"},
      {"the part beyond an offset counts", [&] { return readFileFrom(small, 4, 6); }, "456789",
       nullptr},
      {"beyond the end", [&] { return readFileFrom(small, 20, 1); }, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.read();
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(ErrorKind::too_large));
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    }
  }
  // The kernel's files say they are empty: only the end of the read counts.
  const auto stat = readFile("/proc/self/stat", 1 << 20);
  ASSERT_OK(stat);
  // The process name in this file stands in parentheses, so the closing one shows that real
  // content was read although the reported size is 0.
  EXPECT_THAT(*stat, HasSubstr(") "));
  // With a reported size of 0 a check beforehand cannot refuse this, so the limit must also hold
  // while reading.
  EXPECT_FALSE(readFile("/proc/self/stat", 4).has_value());
}

// A read across directories in one open: nothing on the way may be a
// link or lead out, and only a regular file within the limit is read.
TEST_F(FileTest, ReadsBeneathADirectoryWithoutFollowingLinks) {
  fs::create_directories(path("store/task"));
  fs::create_directories(path("elsewhere"));
  write("store/task/meta.json", "record");
  write("elsewhere/meta.json", "outside");
  // One link stands in the middle of a path and the next at its end. Both lead to a file that
  // exists, so their refusal cannot be mistaken for a missing file.
  fs::create_directory_symlink(path("elsewhere"), path("store/linked"));
  fs::create_symlink(path("elsewhere/meta.json"), path("store/task/link.json"));
  ASSERT_EQ(::mkfifo(path("store/task/fifo").c_str(), 0600), 0);
  fs::create_directory(path("store/task/dir"));
  const Fd store(::open(path("store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(store);

  // The record is 6 bytes long, so a limit of 6 reads it and 5 refuses it. The other rows have
  // ample room and must fail because of the path alone.
  static const struct {
    const char* path;
    uint64_t limit;
    const char* want;  // the content read, or nullptr for a refusal
  } cases[] = {
      {"task/meta.json", 6, "record"},
      {"task/meta.json", 5, nullptr},
      {"linked/meta.json", 100, nullptr},
      {"task/link.json", 100, nullptr},
      {"../elsewhere/meta.json", 100, nullptr},
      {"task/../../elsewhere/meta.json", 100, nullptr},
      {"task/fifo", 100, nullptr},
      {"task/dir", 100, nullptr},
      {"task/missing", 100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An absolute path leads out as well.
    for (const std::string& p : {std::string(c.path), path("store/") + c.path}) {
      const auto r = readFileBeneath(store.get(), p, c.limit);
      // Only the relative form may succeed: the absolute path of the very same file inside the
      // store is refused too.
      if (c.want != nullptr && p == c.path) {
        ASSERT_OK(r);
        EXPECT_EQ(*r, c.want);
      } else {
        EXPECT_FALSE(r.has_value()) << p;
      }
    }
  }
}

TEST(CatchOutOfMemory, TurnsAnAllocationFailureIntoAnError) {
  // The callback throws by itself, so no real shortage is needed. The failure gets the label
  // passed in and the same kind as a file over its limit.
  const auto r = catchOutOfMemory("decode", []() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "decode: out of memory");
  EXPECT_TRUE(r.error().is(ErrorKind::too_large));
}

}  // namespace
}  // namespace morvane::base
