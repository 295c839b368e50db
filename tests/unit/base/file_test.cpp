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

class FileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_ / name; }
  std::string write(const char* name, std::string_view data) const {
    std::ofstream(path(name), std::ios::binary) << data;
    return path(name);
  }

  const morvane::testing::TempDir dir_{"morvane-file"};
};

// Each path is refused at once: none of them may block or be read.
TEST_F(FileTest, OnlyRegularFilesAreReadOrWritten) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = write("target", "secret");
  const std::string link = path("link");
  fs::create_symlink(target, link);
  const std::string toDevice = path("zero");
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
  EXPECT_EQ(morvane::testing::readBytes(target), "secret");
}

TEST_F(FileTest, ReadsHoldToTheirLimit) {
  const std::string sparse = path("sparse");
  {
    Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{100} << 30), 0);  // 100 GiB, no blocks
  }
  const std::string small = write("small", "0123456789");

  using namespace std::string_literals;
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
  EXPECT_THAT(*stat, HasSubstr(") "));
  EXPECT_FALSE(readFile("/proc/self/stat", 4).has_value());
}

TEST(CatchOutOfMemory, TurnsAnAllocationFailureIntoAnError) {
  const auto r = catchOutOfMemory("decode", []() -> Result<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "decode: out of memory");
  EXPECT_TRUE(r.error().is(ErrorKind::too_large));
}

}  // namespace
}  // namespace morvane::base
