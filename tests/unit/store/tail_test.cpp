// The ends of logs: the last lines or bytes of a file, read from its end.
#include <fcntl.h>
#include <gmock/gmock.h>

#include <optional>
#include <string>

#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::store {
namespace {

using morvane::testing::appendBytes;
using morvane::testing::must;

// "é" is \xc3\xa9, "€" is \xe2\x82\xac.
TEST(ReadFileTail, LinesAndBytesFromTheEnd) {
  // An empty limit means no limit, and `cut` tells whether anything was left out. An unfinished
  // last line counts as a line: "a\nb\nc" with 2 gives "b\nc". With 2 lines and 8 bytes,
  // "two\nthree\n" is chosen first, and its last 8 of 10 bytes are "o\nthree\n". Two bytes of
  // "xéy" start inside the é, so only "y" remains.
  const struct {
    std::string content;
    std::optional<uint64_t> lines, maxBytes;
    std::string want;
    bool cut;
  } cases[] = {
      {"a\nb\nc\n", 2, {}, "b\nc\n", true},
      {"a\nb\nc", 2, {}, "b\nc", true},
      {"a\nb\nc\n", 3, {}, "a\nb\nc\n", false},
      {"a\nb\nc\n", 9, {}, "a\nb\nc\n", false},
      {"a\nb\nc\n", 0, {}, "", true},
      {"\n\n\n", 2, {}, "\n\n", true},
      {"", 4, {}, "", false},
      {"abcdef", {}, 3, "def", true},
      {"abcdef", {}, 6, "abcdef", false},
      {"abc", {}, 0, "", true},
      // A cut by bytes gives up the part of a character it falls in.
      {"x\xc3\xa9y", {}, 2, "y", true},
      {"x\xc3\xa9y", {}, 3, "\xc3\xa9y", true},
      {"\xe2\x82\xac\xe2\x82\xac", {}, 5, "\xe2\x82\xac", true},
      {"\xe2\x82\xac\xe2\x82\xac", {}, 4, "\xe2\x82\xac", true},
      // Lines first, then bytes.
      {"one\ntwo\nthree\n", 2, 8, "o\nthree\n", true},
      {"\xc3\xa9t\xc3\xa9\n\xe2\x82\xac\n", 1, {}, "\xe2\x82\xac\n", true},
  };
  morvane::testing::TempDir dir("morvane-tail");
  int n = 0;
  for (const auto& c : cases) {
    // Here 99 stands for a limit that is not set.
    SCOPED_TRACE(::testing::Message()
                 << ::testing::PrintToString(c.content) << " lines " << c.lines.value_or(99)
                 << " bytes " << c.maxBytes.value_or(99));
    // A new file for each row, because appendBytes adds to what is already there.
    const std::string path = dir.path() + "/log" + std::to_string(++n);
    appendBytes(path, c.content);
    const base::Fd fd = must(base::openFile(path, O_RDONLY));
    const auto got = readFileTail(fd.get(), path, {.Lines = c.lines, .MaxBytes = c.maxBytes});
    ASSERT_OK(got);
    EXPECT_EQ(got->Bytes, c.want);
    // The size is that of the whole file, even when only a part is returned.
    EXPECT_EQ(got->Size, c.content.size());
    EXPECT_EQ(got->Cut, c.cut);
  }
}

// Lines longer than one read, and more of them than one read holds.
TEST(ReadFileTail, LinesAcrossManyReads) {
  morvane::testing::TempDir dir("morvane-tail");
  const std::string path = dir.path() + "/log";
  // With its newline each long line takes 200001 bytes. Three of them come before 50000 short
  // ones.
  const std::string longLine = std::string(200'000, 'x') + "\n";
  std::string content;
  for (int i = 0; i < 3; ++i) content += longLine;
  for (int i = 0; i < 50'000; ++i) content += "line " + std::to_string(i) + "\n";
  appendBytes(path, content);
  const base::Fd fd = must(base::openFile(path, O_RDONLY));
  const auto few = readFileTail(fd.get(), path, {.Lines = 2});
  ASSERT_OK(few);
  EXPECT_EQ(few->Bytes, "line 49998\nline 49999\n");
  // 50002 lines are the short ones and two of the long ones, so just the first long line is
  // dropped.
  const auto all = readFileTail(fd.get(), path, {.Lines = 50'002});
  ASSERT_OK(all);
  EXPECT_EQ(all->Bytes, content.substr(longLine.size()));
}

class LogTails : public morvane::testing::TempStoreTest {
 protected:
  LogTails() : TempStoreTest("morvane-tails") {}
};

// Only a cut log is marked, with its whole size.
TEST_F(LogTails, ACutLogIsMarkedWithItsSize) {
  task::Record rec;
  rec.TaskID = "t1";
  rec.Request.Provider = "claude";
  rec.Status = task::StatusSucceeded;
  // The record is replaced by the one Create returns, which holds the log paths used next.
  rec = must(store().Create(rec));
  appendBytes(rec.StdoutPath, "first\nsecond\n");
  appendBytes(rec.StderrPath, "oops\n");
  const auto logs = store().ReadLogTails("t1", {.Lines = 1});
  ASSERT_OK(logs);
  // Thirteen bytes are "first\n" with 6 and "second\n" with 7. Standard error has a single line,
  // so it is complete and gets no extra fields.
  EXPECT_EQ(task::encode(*logs, false).value_or(""),
            R"({"task_id":"t1","stdout":"second\n","stderr":"oops\n",)"
            R"("stdout_truncated":true,"stdout_bytes":13})");
  // The limit is larger than both logs, so the reply looks like that of a full read.
  const auto whole = store().ReadLogTails("t1", {.MaxBytes = 100});
  ASSERT_OK(whole);
  EXPECT_EQ(task::encode(*whole, false).value_or(""),
            R"({"task_id":"t1","stdout":"first\nsecond\n","stderr":"oops\n"})");
  EXPECT_ERROR(store().ReadLogTails("nope", {.Lines = 1}), "task nope not found");
}

}  // namespace
}  // namespace morvane::store
