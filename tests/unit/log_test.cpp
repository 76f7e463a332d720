/*
 * Checks DiagLog, the debug log that writes a header, timestamped and tagged lines and a footer to
 * a file in a given directory, rotates that file after a line count, batches its writes by time
 * and posts separate window lines through a callback. Each test builds a DiagLog on a fake clock,
 * opens it in its own temporary directory and compares the whole file on disk with the expected
 * text. The clock's local time shows in every prefix, while advancing it decides when buffered
 * lines reach the file. The free functions must drop their work when given no log.
 */
#include "diag/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "test_util.h"

namespace zarn {
namespace {

using fakes::FakeClock;
using test::TempDir;

// Compared byte for byte with the file, so the text and its CR LF endings must match exactly;
// every test that has not rotated starts with it.
constexpr const char* kHeader =
    "=== ZARN 8K Driver Debug Log Started 2026-12-16 14:03:07 ===\r\n"
    "=== Tags: [DBG_OPEN] = debug window visible, [DBG_CLOSED] = debug window hidden ===\r\n"
    "\r\n";

class LogTest : public ::testing::Test {
 protected:
  // Rereads the file from disk, so it shows only lines that have already been flushed.
  std::string contents() { return test::read_file(dir_.path() / DiagLog::kFileName); }
  FakeClock clock_;
  TempDir dir_;
};

// Open flushes the header at once. Lines written while the debug window is hidden carry
// [DBG_CLOSED]. Close flushes the rest and appends a blank line and the footer.
TEST_F(LogTest, HeaderLinesAndFooter) {
  DiagLog log(clock_);
  log.open(dir_.str());
  EXPECT_EQ(contents(), kHeader);  // the header is flushed at once
  log.file("NET SERVICE START on port %u", 5251u);
  log.close();
  EXPECT_EQ(contents(), std::string(kHeader) +
                            "[14:03:07.042] [DBG_CLOSED] NET SERVICE START on port 5251\r\n"
                            "\r\n=== Log Ended ===\r\n");
}

// A second true is no change and writes nothing. The state line already carries the new tag, and
// later lines follow it.
TEST_F(LogTest, StateChangeLinesOnlyOnRealChanges) {
  DiagLog log(clock_);
  log.open(dir_.str());
  log.debug_window_state(true);
  log.debug_window_state(true);
  log.file("A");
  log.debug_window_state(false);
  log.file("B");
  log.close();
  EXPECT_EQ(contents(), std::string(kHeader) +
                            "[14:03:07.042] [DBG_OPEN] Debug window state changed to: VISIBLE\r\n"
                            "[14:03:07.042] [DBG_OPEN] A\r\n"
                            "[14:03:07.042] [DBG_CLOSED] Debug window state changed to: HIDDEN\r\n"
                            "[14:03:07.042] [DBG_CLOSED] B\r\n"
                            "\r\n=== Log Ended ===\r\n");
}

TEST_F(LogTest, RotatesAfterTheLineCount) {
  DiagLog log(clock_);
  // Worked count with a limit of 5: header 2 plus L1 to L3 make 5, so L4 truncates the file and
  // writes the rotation line first. The rotation line, L4, L5, the state line and L6 make 5 again,
  // so L7 rotates once more.
  log.set_rotate_lines(5);
  log.open(dir_.str());
  // Header counts 2: three ordinary lines fill the first file.
  for (int i = 1; i <= 3; ++i) log.file("L%d", i);
  // From here on, the rotation stamp and every prefix use this local time.
  clock_.set_local_time({2026, 12, 16, 15, 4, 5, 6});
  log.file("L4");  // truncates and starts with the rotation line
  log.file("L5");
  log.debug_window_state(true);  // counts, but never rotates by itself
  clock_.advance(500);           // so that L6 is flushed
  log.file("L6");
  EXPECT_EQ(contents(), "=== Log Rotated at 15:04:05 ===\r\n"
                        "[15:04:05.006] [DBG_CLOSED] L4\r\n"
                        "[15:04:05.006] [DBG_CLOSED] L5\r\n"
                        "[15:04:05.006] [DBG_OPEN] Debug window state changed to: VISIBLE\r\n"
                        "[15:04:05.006] [DBG_OPEN] L6\r\n");
  // The rotation stamp and L7's prefix stay at 15:04:05.006: advance moves only the clock that
  // paces flushing, not the local time set above.
  clock_.advance(500);
  log.file("L7");  // rotation line + 4 lines: the next call rotates again
  EXPECT_EQ(contents(), "=== Log Rotated at 15:04:05 ===\r\n"
                        "[15:04:05.006] [DBG_OPEN] L7\r\n");
}

// Open's flush starts the 500 ms count. At 499 ms the line stays buffered; at 500 ms the buffered
// line and the new one go out together, in order.
TEST_F(LogTest, FlushesAtMostEvery500Ms) {
  DiagLog log(clock_);
  log.open(dir_.str());
  clock_.advance(499);
  log.file("buffered");
  EXPECT_EQ(contents(), kHeader);
  clock_.advance(1);
  log.file("flushed");
  EXPECT_EQ(contents(), std::string(kHeader) + "[14:03:07.042] [DBG_CLOSED] buffered\r\n" +
                            "[14:03:07.042] [DBG_CLOSED] flushed\r\n");
}

// After close, file lines, state changes and a second close all leave the file as it was.
TEST_F(LogTest, NothingIsWrittenAfterClose) {
  DiagLog log(clock_);
  log.open(dir_.str());
  log.close();
  const std::string closed = contents();
  log.file("late");
  log.debug_window_state(true);
  log.close();
  EXPECT_EQ(contents(), closed);
}

TEST_F(LogTest, NoFileWhenThePathIsTooLongOrCannotBeOpened) {
  DiagLog long_log(clock_);
  // A directory name of 260 characters is too long, so open keeps no path and later lines are
  // dropped.
  long_log.open(dir_.str() + "/" + std::string(260, 'd'));
  EXPECT_EQ(long_log.path(), "");
  long_log.file("dropped");  // silently

  int opens = 0;
  // The second constructor argument opens the file from a path. This one always fails, and the
  // count shows it is called once at open and not retried by a later write.
  DiagLog failing(clock_, [&](const char*) -> std::FILE* {
    ++opens;
    return nullptr;
  });
  failing.open(dir_.str());
  failing.file("dropped");
  EXPECT_EQ(opens, 1);
}

// Window lines are posted only while the window is visible. Each gets a 15-byte time prefix and CR
// LF.
TEST_F(LogTest, WindowLines) {
  DiagLog log(clock_);
  std::vector<std::string> posted;
  log.set_window_poster([&](std::string line) { posted.push_back(std::move(line)); });
  log.window("hidden %d", 1);
  EXPECT_TRUE(posted.empty());
  log.set_window_visible(true);
  log.window("Net service START on port %u", 5251u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "[14:03:07.042] Net service START on port 5251\r\n");

  // The prefix is 15 bytes: a text of 1006 bytes just fits with CR LF (1023 in all).
  log.window("%s", std::string(1006, 'a').c_str());
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].size(), 1023u);
  EXPECT_EQ(posted[1].substr(1021), "\r\n");
  // One more byte: cut at 1021 characters in all, without CR LF.
  log.window("%s", std::string(1007, 'a').c_str());
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2], "[14:03:07.042] " + std::string(1006, 'a'));
}

// With a null log each free function does nothing. With a log they write the same lines as the
// member calls.
TEST_F(LogTest, FreeFunctionsWriteToTheirLogAndDropWithoutOne) {
  log_file(nullptr, "no log %d", 1);  // must not crash
  log_window(nullptr, "no log %d", 2);
  log_debug_window_state(nullptr, true);
  DiagLog log(clock_);
  log.open(dir_.str());
  log_file(&log, "via %s", "free function");
  log_debug_window_state(&log, true);
  log.close();
  EXPECT_EQ(contents(), std::string(kHeader) +
                            "[14:03:07.042] [DBG_CLOSED] via free function\r\n"
                            "[14:03:07.042] [DBG_OPEN] Debug window state changed to: VISIBLE\r\n"
                            "\r\n=== Log Ended ===\r\n");
}

}  // namespace
}  // namespace zarn
