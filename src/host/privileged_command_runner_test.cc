/*
 * Runs the network command runner against small shell scripts that take the place of the elevation
 * program. The fixture gives each of its tests a new directory; the script records its arguments
 * there, so a missing record shows that no child started. The log callback looks for the same
 * record, which shows the order of logging and launch. The last two tests need no fixture: one
 * drops root in a forked child and asks the real pkexec, the other checks the UTF-8 repair.
 */
#include "host/privileged_command_runner.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace quavel {
namespace {

namespace fs = std::filesystem;

using quavel::testing::await;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array; its result is copied into dir_ before the array goes out of scope.
    char tmpl[] = "/tmp/quavel-runner-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in elevation program: records its argv (one word a line) and then
  // runs `body` (shell text of the test's own).
  std::string recorder(const std::string& body) {
    auto path = dir_ / "elevate";
    // printf reuses its format for each argument, so every one gets its own line. The stream is a
    // temporary, closed at the end of the statement, so the script is complete before it can be
    // executed.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "argv").string() << "'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  std::shared_ptr<AuthorizedNetworkCommandRunner> runner(const std::string& elevation, double limit = 20.0) {
    AuthorizedNetworkCommandRunner::Options o;
    o.elevationProgram = elevation;
    o.timeLimitSeconds = limit;
    // The callback captures the fixture, so a runner must not log after the fixture is gone.
    o.log = [this](const std::string& line) {
      logged_.push_back(line);
      // The record must exist before the command starts.
      argvExistedAtLog_ = fs::exists(dir_ / "argv");
    };
    return AuthorizedNetworkCommandRunner::create(o);
  }

  fs::path dir_;
  asio::io_context io_;
  std::vector<std::string> logged_;
  // Starts as true, so a later false shows that the callback ran and found no record.
  bool argvExistedAtLog_ = true;
};

TEST_F(RunnerTest, RunsOnlyTheTwoAliasCommands) {
  auto r = runner(recorder("exit 0"));
  const std::string ip(kAddressToolPath);
  struct Case {
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Case> refused = {
      {"/bin/ip", aliasAddArguments("br0")},                      // another path to the same tool
      {"/bin/sh", {"-c", "ip addr add 203.0.113.1/32 dev br0"}},  // a shell
      {ip, {"addr", "add", "203.0.113.2/32", "dev", "br0"}},      // another address
      {ip, {"addr", "add", "203.0.113.1/24", "dev", "br0"}},      // another prefix
      {ip, {"addr", "show"}},
      {ip, {"addr", "flush", "203.0.113.1/32", "dev", "br0"}},
      {ip, {"addr", "add", "203.0.113.1/32", "dev", "br0", "label", "x"}},
      {ip, aliasAddArguments("br0;reboot")},
      {ip, aliasAddArguments("-force")},
      {ip, aliasAddArguments("br 0")},
      {ip, aliasAddArguments("")},
      {ip, aliasAddArguments("..")},
      {ip, aliasAddArguments("a/b")},
      {ip, aliasAddArguments("abcdefghijklmnop")},  // 16 characters
      {ip, aliasAddArguments("br0\n")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args.back()));
    try {
      // A refusal must surface as an exception from the awaited call; reaching the next line means
      // the command was accepted.
      await(io_, r->run(c.path, c.args));
      ADD_FAILURE() << "ran a refused command";
    } catch (const AppFeatureAdapterError& e) {
      EXPECT_EQ(e, AppFeatureAdapterError::invalidCommand());
    }
  }
  // The script writes its record before anything else, and logging comes before launch, so both
  // checks together place the refusal ahead of either step.
  EXPECT_FALSE(fs::exists(dir_ / "argv")) << "a refused command started a process";
  EXPECT_TRUE(logged_.empty());

  // Asked through isAllowed, so accepted commands are checked without starting a process.
  EXPECT_TRUE(r->isAllowed(ip, aliasAddArguments("br0")));
  EXPECT_TRUE(r->isAllowed(ip, aliasRemoveArguments("wlp2s0.1_x-y")));
  EXPECT_TRUE(r->isAllowed(ip, aliasAddArguments("abcdefghijklmno")));  // 15 characters
}

TEST_F(RunnerTest, ElevatesWithTheArgvAsGivenAndLogsFirst) {
  auto r = runner(recorder("echo added; echo 'not read' >&2"));
  auto out = await(io_, r->run(std::string(kAddressToolPath), aliasAddArguments("br0")));
  // Only standard output comes back; the text sent to stderr must not appear.
  EXPECT_EQ(out, "added\n");
  // The tool path becomes the elevation program's first argument, with the others after it, still
  // separate.
  EXPECT_EQ(readFile(dir_ / "argv"), "/usr/sbin/ip\naddr\nadd\n203.0.113.1/32\ndev\nbr0\n");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "running: /usr/sbin/ip addr add 203.0.113.1/32 dev br0");
  EXPECT_FALSE(argvExistedAtLog_);
}

TEST_F(RunnerTest, ReportsFailuresTimeoutsAndLaunchErrors) {
  const std::string ip(kAddressToolPath);
  try {
    await(io_, runner(recorder("echo partial; exit 3"))->run(ip, aliasRemoveArguments("br0")));
    ADD_FAILURE();
  } catch (const AppFeatureAdapterError& e) {
    // A nonzero exit turns into an error carrying the code, and the output printed before it is
    // not returned.
    EXPECT_EQ(e, AppFeatureAdapterError::commandFailed(3));
    EXPECT_EQ(e.describe(), "commandFailed(3)");
  }
  // Four megabytes on stderr would fill any pipe: it must not block the child.
  auto out = await(io_, runner(recorder("head -c 4194304 /dev/zero >&2; echo done"))->run(ip, aliasAddArguments("br0")));
  EXPECT_EQ(out, "done\n");

  try {
    // exec makes sleep replace the shell, so the 0.3 s limit acts on the sleeping process itself.
    await(io_, runner(recorder("exec sleep 30"), 0.3)->run(ip, aliasAddArguments("br0")));
    ADD_FAILURE();
  } catch (const AppFeatureAdapterError& e) {
    EXPECT_EQ(e, AppFeatureAdapterError::commandTimedOut());
  }

  // A program that cannot be started gives std::system_error, not one of the adapter's own errors.
  EXPECT_THROW(await(io_, runner((dir_ / "missing").string())->run(ip, aliasAddArguments("br0"))), std::system_error);
}

TEST(RunnerForSystem, AUserWhoIsNotRootGoesThroughPkexec) {
  EXPECT_EQ(AuthorizedNetworkCommandRunner::optionsForUser(1000).elevationProgram, std::string(kPkexecPath));
  EXPECT_EQ(AuthorizedNetworkCommandRunner::optionsForUser(0).elevationProgram, std::nullopt);
  EXPECT_EQ(AuthorizedNetworkCommandRunner::optionsForUser(1000).toolPath, std::string(kAddressToolPath));
  // scripts/install-deps installs it.
  ASSERT_EQ(access(std::string(kPkexecPath).c_str(), X_OK), 0) << kPkexecPath << " is missing";

  // A process of an ordinary user really asks pkexec, which refuses here (no
  // authority to ask) with its documented status 127; the tool alone, run by
  // that user, would have failed with its own status instead.
  if (geteuid() != 0) return;
  // Dropping root cannot be undone, so it happens in a child, which reports by exit code: 0 for
  // the expected refusal, 10 for a failed identity change, 11 when the command succeeded, 12 for
  // another adapter error, 13 for any other exception.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    asio::io_context io;
    auto runner = AuthorizedNetworkCommandRunner::createForSystem();
    try {
      await(io, runner->run(std::string(kAddressToolPath), aliasAddArguments("lo")));
      _exit(11);
    } catch (const AppFeatureAdapterError& e) {
      _exit(e == AppFeatureAdapterError::commandFailed(127) ? 0 : 12);
    } catch (...) {
      _exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RepairUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(repairUtf8("plain"), "plain");
  EXPECT_EQ(repairUtf8("\xEC\x95\x88\xEB\x85\x95"), "\xEC\x95\x88\xEB\x85\x95");
  // The literal is split because a hex escape would otherwise take in the following b.
  EXPECT_EQ(repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Each rejected byte gets its own replacement character: two bytes here, so two marks.
  EXPECT_EQ(repairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");   // overlong
  EXPECT_EQ(repairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");   // cut short
}

}  // namespace
}  // namespace quavel
