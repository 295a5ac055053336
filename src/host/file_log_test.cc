/*
 * Checks FileLog against real files in a temporary folder, and the free function redactSecrets on
 * plain strings. A fixed clock makes every stamped line predictable, so tests compare whole file
 * contents. Work runs only while a test drives io_, which makes the moment of each write and
 * rotation certain. Tests that change the process environment put the old values back before they
 * end.
 */
#include "host/file_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quavel {
namespace {
namespace fs = std::filesystem;

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference ask fs::exists as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quavel-file-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Two missing levels: the constructor has to create the parent as well as the log's own
    // folder.
    dir_ = root_ / "nested" / "logs";
    path_ = dir_ / "quavel.log";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<FileLog> make(std::int64_t threshold) {
    // The clock captures the fixture, so the log must not write after the fixture is gone.
    return FileLog::make(io_.get_executor(), path_.string(), threshold, [this] { return now_; });
  }
  // Returns once the line is written and any rotation is done. The coroutine takes its own
  // reference to the log only when it starts running, so the caller's pointer must last until
  // then.
  void append(const std::shared_ptr<FileLog>& log, std::string message) {
    asio::co_spawn(io_, log->append(std::move(message)), asio::detached);
    // run() leaves the context stopped when work runs out; without restart() a second append would
    // never execute.
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  fs::path root_, dir_, path_;
  std::time_t now_ = 1767323045;  // 2026-01-02T03:04:05Z
};

TEST(FileLogFormat, StampsUtcWholeSecondsWithZ) {
  EXPECT_EQ(FileLog::formatLine(0, "boot"), "[1970-01-01T00:00:00Z] boot\n");
  // An empty message still keeps the space after the bracket.
  EXPECT_EQ(FileLog::formatLine(1767323045, ""), "[2026-01-02T03:04:05Z] \n");
  // Line breaks inside a message are not escaped, so one message can span several lines of the
  // file.
  EXPECT_EQ(FileLog::formatLine(1767323045, "a\nb"), "[2026-01-02T03:04:05Z] a\nb\n");
}

TEST_F(FileLogTest, FirstAppendCreatesFolderAndFileWithExactLine) {
  ::umask(022);
  auto log = make(FileLog::defaultRotationThreshold);
  EXPECT_TRUE(fs::is_directory(dir_));
  append(log, "started");
  append(log, "");
  EXPECT_EQ(readFile(path_), "[2026-01-02T03:04:05Z] started\n[2026-01-02T03:04:05Z] \n");
  // Private to the user whatever the umask: the file 0600, its folder 0700.
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileLogTest, ALogAndDefaultFolderLeftOpenByAnEarlierRunBecomePrivate) {
  ::umask(022);
  const char* oldState = std::getenv("XDG_STATE_HOME");
  // Copied because setenv may invalidate the string getenv returned; afterwards oldState only
  // tells whether the variable was set.
  std::string savedState = oldState ? oldState : "";
  ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
  const fs::path folder = root_ / "quavel";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  std::ofstream(folder / "quavel.log") << "old line\n";
  fs::permissions(folder / "quavel.log", fs::perms(0644));
  // The variable must already point at root_ here: the constructor tightens an existing folder
  // only when it is the default one. The file's mode changes later, on the first append.
  auto log = FileLog::make(io_.get_executor(), FileLog::defaultLogPath(), FileLog::defaultRotationThreshold,
                           [this] { return now_; });
  append(log, "next");
  oldState ? ::setenv("XDG_STATE_HOME", savedState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "quavel.log").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(readFile(folder / "quavel.log"), "old line\n[2026-01-02T03:04:05Z] next\n");
}

TEST_F(FileLogTest, RotatesOnlyAboveTheThreshold) {
  // The line is 34 bytes: 1 for the bracket, 20 for the stamp, 2 for the closing bracket and
  // space, 10 for the message, 1 for the newline. With a threshold of 68, two lines fit exactly
  // and the third makes 102.
  const std::string line = FileLog::formatLine(now_, "0123456789");
  const auto size = static_cast<std::int64_t>(line.size());
  {
    auto log = make(2 * size);
    append(log, "0123456789");
    append(log, "0123456789");  // exactly at the threshold: stays
    EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(2 * size));
    EXPECT_FALSE(fs::exists(path_.string() + ".1"));
    append(log, "0123456789");  // above: the whole file becomes .1
    // Rotation follows the write, so the current file is absent until the next append creates it.
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(readFile(path_.string() + ".1"), line + line + line);
    EXPECT_FALSE(fs::exists(path_.string() + ".2"));
  }
}

TEST_F(FileLogTest, RotationKeepsTwoGenerations) {
  auto log = make(0);  // every append rotates
  // "two" pushes "one" to .2, "three" deletes "one" and pushes "two" there, and "four" deletes
  // "two", leaving "four" in .1 and "three" in .2.
  for (const char* message : {"one", "two", "three", "four"}) append(log, message);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(readFile(path_.string() + ".1"), FileLog::formatLine(now_, "four"));
  EXPECT_EQ(readFile(path_.string() + ".2"), FileLog::formatLine(now_, "three"));
  EXPECT_FALSE(fs::exists(path_.string() + ".3"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FileLogTest, OutsideDeletionsLoseOnlyWhatWasDeleted) {
  auto log = make(FileLog::defaultRotationThreshold);
  append(log, "a");
  fs::remove(path_);
  append(log, "b");
  EXPECT_EQ(readFile(path_), FileLog::formatLine(now_, "b"));
  // Only the constructor creates the folder. Opening the file can recreate the file but not its
  // folder, so this log stays silent from here on.
  fs::remove_all(dir_);
  append(log, "c");  // silently dropped
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(FileLogTest, KeepsCallOrderOfDetachedAppends) {
  auto log = make(FileLog::defaultRotationThreshold);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // This only queues the write; nothing reaches the file until run() below works through all 50
    // in order.
    log->appendDetached("line " + std::to_string(i));
    expected += FileLog::formatLine(now_, "line " + std::to_string(i));
  }
  io_.run();
  EXPECT_EQ(readFile(path_), expected);
}

TEST(FileLogDefaultPath, FollowsXdgStateHome) {
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const char* oldHome = std::getenv("HOME");
  // Both values are copied before the first setenv, for the same reason as above.
  std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/driver", 1);
  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  EXPECT_EQ(FileLog::defaultLogPath(), "/var/state/quavel/quavel.log");
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  // A value that doesn't start with a slash counts as unset, so HOME decides.
  EXPECT_EQ(FileLog::defaultLogPath(), "/home/driver/.local/state/quavel/quavel.log");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(FileLog::defaultLogPath(), "/home/driver/.local/state/quavel/quavel.log");
  oldState ? ::setenv("XDG_STATE_HOME", savedState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

TEST(RedactSecrets, ReplacesEverySecretOccurrence) {
  // The empty secret has to be skipped: it would match at every position and the replacing would
  // never end.
  EXPECT_EQ(redactSecrets("code 123456 and 123456, token abc", {"123456", "abc", ""}),
            "code [redacted] and [redacted], token [redacted]");
  // Replacing "abc" first would give "tok-[redacted]def" and leave half of the longer secret
  // visible.
  EXPECT_EQ(redactSecrets("tok-abcdef", {"abc", "abcdef"}), "tok-[redacted]");
  EXPECT_EQ(redactSecrets("nothing here", {}), "nothing here");
  // A secret that reappears inside the mark is not re-scanned.
  EXPECT_EQ(redactSecrets("xx", {"x", "red"}), "[redacted][redacted]");
}

}  // namespace
}  // namespace quavel
