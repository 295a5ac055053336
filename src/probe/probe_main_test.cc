// The quavel-probe executable as a user runs it: output, standard error and exit
// status of "plan" and of failing command lines.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "probe/strict_json.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the child inherits
// the test's environment.
extern char** environ;

namespace quavel {
namespace {

namespace fs = std::filesystem;

// A status of -1 means the tool could not be started or did not exit normally. It cannot be
// confused with a real exit status, which lies in 0...255.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the tool to its end and collects both streams through files in scratch, which must already
// exist. Files, unlike pipes, cannot fill up and block the child while the test waits for it.
Outcome runProbe(const std::vector<std::string>& words, const fs::path& scratch) {
  const std::string tool = std::string(QUAVEL_STAGE_DIR) + "/bin/quavel-probe";
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), words.begin(), words.end());
  // These pointers refer into the strings of argv, so argv must not change until the spawn is
  // done. The list has to end with a null pointer.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncation matters because several runs within one test share these files, and a shorter
  // output would otherwise keep the tail of an earlier one.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    // The files are complete only once the child has ended, so the wait comes before they are
    // read.
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = slurp(outPath);
  o.err = slurp(errPath);
  return o;
}

// Gives each test its own directory with a valid configuration. The process id in the name keeps
// test processes running at the same time apart.
class ProbeMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("probe-main-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any probe reads the file.
    std::ofstream(dir_ / "probe.json")
        << R"({"addressMode":"alias:203.0.113.1","httpPort":8080,"aliasCandidates":["203.0.113.1"],)"
           R"("webRoot":"web","observationsDirectory":"records"})";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kUsage =
    "Usage: quavel-probe plan|serve --config <path> [--mode uplink|alias:<configured-address>] "
    "[--bind-address <local-IPv4>] [--port <0...65535>]\n";

// Binding to loopback makes the result independent of the host's uplink, and port 9000 must win
// over the 8080 in the file.
TEST_F(ProbeMainTest, PlanPrintsOneJSONLine) {
  const std::string config = (dir_ / "probe.json").string();
  Outcome o = runProbe({"plan", "--config", config, "--bind-address", "127.0.0.1", "--port", "9000"}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Needed before the next check: for empty output, find gives npos and size() - 1 wraps to the
  // same value, so that check would pass.
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
  auto plan = parseStrictJSON(o.out);
  EXPECT_EQ(plan["bindAddress"], "127.0.0.1");
  EXPECT_EQ(plan["httpPort"], 9000);
  EXPECT_EQ(plan["addressMode"], "alias:203.0.113.1");
  EXPECT_EQ(plan["explicitQABinding"], true);
  EXPECT_EQ(plan["dryRun"], true);
}

TEST_F(ProbeMainTest, FailuresGoToStandardErrorWithStatusOne) {
  const std::string config = (dir_ / "probe.json").string();
  // Errors found while reading the command line are followed by the usage text. The last two rows
  // pass that stage and fail in SpikePlan::make, so their message stands alone.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"plan"}, "--config is required\n" + kUsage},
      {{"plan", "--config", config, "--port", "70000"}, "Port must be an integer in 0...65535\n" + kUsage},
      {{"plan", "--config", config, "--bind-address", "127.0.0.1", "--mode", "alias:10.0.0.1"},
       "Mode must be uplink or alias:<configured-address>\n"},
      {{"serve", "--config", config, "--bind-address", "203.0.113.250"}, "QA bind address is not assigned locally\n"},
  };
  for (const auto& c : cases) {
    Outcome o = runProbe(c.words, dir_);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.words);
  }
  // A missing configuration file reports the system's reason.
  Outcome missing = runProbe({"plan", "--config", (dir_ / "none.json").string()}, dir_);
  EXPECT_EQ(missing.status, 1);
  // Only the file name is checked, which leaves the wording of the system's reason open.
  EXPECT_NE(missing.err.find("none.json"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quavel
