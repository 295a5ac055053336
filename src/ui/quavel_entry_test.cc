// Runs the built quavel executable and checks what a user or a script sees:
// standard output, standard error and the exit status of each mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "async/testing/integration.h"
#include "async/testing/test_x_server.h"
#include "host/host_configuration.h"

namespace quavel {
namespace {

// The stage directory is a build-time macro, so the tests run the staged binary and not one found
// through PATH.
const std::string kQuavel = std::string(QUAVEL_STAGE_DIR) + "/bin/quavel";

struct Outcome {
  // Stays -1 until run() has reaped the child. No exit status or signal code maps to -1, so it
  // can't be mistaken for a real result.
  int status = -1;
  std::string out, err;
};

// Runs argv with exactly the given environment, collecting both streams.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Both pipes are close-on-exec, but dup2 clears that flag on descriptors 1 and 2, so the
  // executed program keeps just those two. The parent has to close its own write ends after the
  // fork, or the reads below would never reach end of file.
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // execve wants null-terminated pointer arrays. The pointers refer to the strings in argv and
    // env, which stay alive in the child until the exec. There is no PATH search, so argv[0] has
    // to be a full path. If the exec fails, the child leaves with 127.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome o;
  // Both streams are drained together. Reading one to its end first could deadlock once the child
  // fills the other pipe and blocks on its write.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up must count as readable too, since a closed pipe may report POLLHUP without
      // POLLIN, and the read that returns 0 is what ends that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read. The loop ends when open reaches 0.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell convention: a normal exit gives its own code, death by signal gives 128 plus
  // the signal number, so SIGKILL (9) shows as 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// A small fixed environment, so that nothing from the tester's session leaks in. DISPLAY in
// particular is absent unless a test adds it. The sbin directories let the namespace script find
// ip.
std::vector<std::string> baseEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  return env;
}

// The executable path goes in front because run() uses element 0 both as the file to execute and
// as the program's own argv[0].
Outcome quavel(std::vector<std::string> args) {
  args.insert(args.begin(), kQuavel);
  return run(args, baseEnvironment());
}

TEST(QuavelEntry, HelpPrintsUsageAndExitsZero) {
  auto o = quavel({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, HostConfiguration::usage + "\n");
  EXPECT_EQ(o.err, "");
}

// Each case is compared with the whole of standard error, so a second line or a changed prefix
// fails as well. The port case uses 70000, which lies above the limit of 65535.
TEST(QuavelEntry, StartUpErrorsPrintOneLineAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--help", "--check"}, "Quavel: Repeated mode option: --check\n"},
      {{"--port", "70000"}, "Quavel: --port must be an integer in 0...65535\n"},
      {{"--verbose"}, "Quavel: Unknown option: --verbose\n"},
      {{"--check", "--bind-address", "0.0.0.0"},
       "Quavel: --bind-address requires an explicit unicast IPv4 literal, not 0.0.0.0\n"},
      {{"--qa-state"}, "Quavel: Missing value for --qa-state\n"},
  };
  for (const auto& c : cases) {
    auto o = quavel(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// A file that doesn't exist yet reads as an empty string and isn't an error, which lets
// waitForPhase() poll before the file has been written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The window mode on a private X server: quavel's main window opens, and with
// --autostart the primary slot listens and the QA state file shows its endpoint
// and code; SIGTERM and SIGINT each end it through one clean shutdown, status 0.
struct WindowRun {
  // Above 0 only while there is a child to reap. end() sets it back to -1 after reaping, so the
  // destructor can't signal a process id the system has since reused.
  pid_t pid = -1;
  std::string qaPath;
  // Covers a test that returns early from a failed ASSERT: the window process is killed and
  // reaped, not left running.
  ~WindowRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Unlike run(), the child inherits the tester's environment and overrides the display and the
  // XDG directories, which keeps state, configuration and lock inside dir. qaPath is only where
  // this struct looks; the caller must still pass --qa-state itself.
  void start(const std::string& display, const std::string& dir, std::vector<std::string> args) {
    qaPath = dir + "/qa.json";
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      std::vector<std::string> all{kQuavel};
      all.insert(all.end(), args.begin(), args.end());
      // The pointers are taken only after all is complete, because a later insertion could move
      // the strings and leave them dangling.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Waits until the QA file shows `phase`; returns its text.
  std::string waitForPhase(const std::string& phase) {
    // 300 tries 100 ms apart give about 30 seconds. On timeout the latest text is returned all the
    // same, so callers have to check it themselves and can print it on failure.
    for (int i = 0; i < 300; ++i) {
      std::string text = readFile(qaPath);
      if (text.find("\"phase\":\"" + phase + "\"") != std::string::npos) return text;
      ::usleep(100000);
    }
    return readFile(qaPath);
  }
  // Polls for about 20 seconds (200 times 100 ms). A clean shutdown gives 0, while an unhandled
  // SIGTERM would give 128 + 15 = 143. If the process is still running the result is -1 and pid is
  // kept, so the destructor kills it.
  int end(int signal) {
    ::kill(pid, signal);
    int status = -1;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(100000);
    }
    return -1;
  }
};

// xwininfo prints window names in double quotes. Searching with the quotes demands the whole
// title, so "Quavel" doesn't match a longer name that starts with it. If the command can't run,
// the answer is false.
bool windowTitled(const std::string& display, const std::string& title) {
  std::string command = "xwininfo -display " + display + " -root -tree 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out.find("\"" + title + "\"") != std::string::npos;
}

TEST(QuavelEntry, WindowModeListensAndEachSignalEndsItCleanly) {
  // Every signal gets its own X server, directory and process, so the second round can't read the
  // first round's state file.
  for (int signal : {SIGTERM, SIGINT}) {
    testing::TestXServer x;
    QUAVEL_REQUIRE_OR_SKIP(x.started(), "Xvfb");
    // mkdtemp replaces the X characters in place, hence a writable array and not a string
    // constant.
    char dir[] = "/tmp/quavel-window-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    WindowRun run;
    run.start(x.displayName(), dir,
              {"--autostart", "--bind-address", "127.0.0.1", "--port", "0", "--qa-state", std::string(dir) + "/qa.json"});
    const std::string qa = run.waitForPhase("listening");
    // The check stops at the colon because port 0 leaves the actual port unknown beforehand.
    EXPECT_NE(qa.find("\"endpoint\":\"http://127.0.0.1:"), std::string::npos) << qa;
    EXPECT_NE(qa.find("\"pairingCode\":\""), std::string::npos) << qa;
    EXPECT_TRUE(windowTitled(x.displayName(), "Quavel"));
    EXPECT_EQ(run.end(signal), 0) << "signal " << signal;
    // The process has already been reaped here, so this reads the last state it wrote before
    // exiting.
    EXPECT_NE(run.waitForPhase("stopped").find("stopped"), std::string::npos);
    std::filesystem::remove_all(dir);
  }
}

TEST(QuavelEntry, WithoutArgumentsTheWindowOpensAndNothingListens) {
  testing::TestXServer x;
  QUAVEL_REQUIRE_OR_SKIP(x.started(), "Xvfb");
  char dir[] = "/tmp/quavel-window-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  WindowRun run;
  run.start(x.displayName(), dir, {"--qa-state", std::string(dir) + "/qa.json"});
  const std::string qa = run.waitForPhase("idle");
  EXPECT_NE(qa.find("\"phase\":\"idle\""), std::string::npos) << qa;
  bool shown = false;
  // The state file can say idle before the window is mapped, so the title is polled for up to
  // about 5 seconds. The sleep sits in the loop's step expression, after each attempt.
  for (int i = 0; i < 50 && !shown; ++i, ::usleep(100000)) shown = windowTitled(x.displayName(), "Quavel");
  EXPECT_TRUE(shown);
  EXPECT_EQ(run.end(SIGTERM), 0);
  std::filesystem::remove_all(dir);
}

// One Quavel per user: a second start while one runs says so on standard error,
// exits 1 and touches nothing of the first (its alias record stays, it keeps
// running). The first one's log folder is the user's alone.
TEST(QuavelEntry, ASecondInstanceSaysSoExitsOneAndLeavesTheFirstsAliasAlone) {
  testing::TestXServer x;
  QUAVEL_REQUIRE_OR_SKIP(x.started(), "Xvfb");
  char dir[] = "/tmp/quavel-window-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string home = dir;
  WindowRun first;
  first.start(x.displayName(), home,
              {"--autostart", "--bind-address", "127.0.0.1", "--port", "0", "--qa-state", home + "/qa.json"});
  ASSERT_NE(first.waitForPhase("listening").find("listening"), std::string::npos);
  // What the first run would have recorded for an alias it added.
  const std::string record = home + "/state/quavel/network-mode-alias";
  // The temporary stream is closed at the end of this statement, so the record is on disk before
  // the second start. It needs the folder that the first instance has created by now.
  std::ofstream(record) << "br0\n";
  // execv keeps the process id of the fork, so first.pid is the id Quavel itself writes into its
  // lock file.
  EXPECT_EQ(readFile(home + "/quavel/instance.lock"), std::to_string(first.pid) + "\n");

  // The second start gets the same XDG directories as the first, which is what makes the two
  // compete for one lock.
  auto env = baseEnvironment();
  for (const std::string& v : {"DISPLAY=" + x.displayName(), "XDG_STATE_HOME=" + home + "/state",
                               "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home})
    env.push_back(v);
  auto second = run({kQuavel, "--qa-state", home + "/qa-second.json"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Quavel: Quavel is already running for this user (process " + std::to_string(first.pid) +
                            "); only one may run at a time\n");
  EXPECT_EQ(readFile(record), "br0\n");
  // No state file means that the second start gave up before it published any state.
  EXPECT_FALSE(std::filesystem::exists(home + "/qa-second.json"));
  // Signal 0 delivers nothing and only asks whether the process id exists.
  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first one still runs";

  struct stat st{};
  ASSERT_EQ(::stat((home + "/state/quavel").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: full access for the owner,
  // none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove(record);  // so the first one's shutdown has nothing to undo
  EXPECT_EQ(first.end(SIGTERM), 0);
  // Once it has ended, a new start may run.
  WindowRun next;
  next.start(x.displayName(), home, {"--qa-state", home + "/qa-next.json"});
  // Must come after start(), which sets qaPath to qa.json. That file still holds the first
  // instance's final state, so waiting on it would never show idle.
  next.qaPath = home + "/qa-next.json";
  EXPECT_NE(next.waitForPhase("idle").find("idle"), std::string::npos);
  EXPECT_EQ(next.end(SIGTERM), 0);
  std::filesystem::remove_all(dir);
}

// Unlike readFile(), a missing file fails the test by name here, so it isn't mistaken for an empty
// expected report.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUAVEL_SOURCE_DIR) + "/src/ui/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A network namespace made for this run only: an uplink veth0 (192.0.2.10/24,
// default route via 192.0.2.1) and its peer veth1 (198.51.100.1/24). Nothing
// configured here is reachable from outside the namespace.
const char* kHostLayout =
    "set -e\n"
    "ip link set lo up\n"
    "ip link add veth0 type veth peer name veth1\n"
    "ip addr add 192.0.2.10/24 dev veth0\n"
    "ip addr add 198.51.100.1/24 dev veth1\n"
    "ip link set veth0 up\n"
    "ip link set veth1 up\n";
// Kept apart from the layout so that a case can leave it out. It has to run after veth0 is up,
// since the gateway is reachable only through that link.
const char* kDefaultRoute = "ip route add default via 192.0.2.1 dev veth0\n";

// Root needs only a new network namespace. Other users also need -r, which maps them to root in a
// user namespace so that ip may configure links. A missing unshare gives 127 and so counts as not
// working.
bool namespacesWork() {
  auto o = run({"/usr/bin/unshare", ::geteuid() == 0 ? "-n" : "-rn", "--", "/bin/true"}, baseEnvironment());
  return o.status == 0;
}

Outcome checkInNamespace(const std::string& layout, const std::vector<std::string>& args,
                         std::vector<std::string> env) {
  // The word after the script becomes $0, so "$@" starts at the Quavel path. exec replaces the
  // shell, and the exit status is Quavel's own. With set -e a failing ip command ends the script
  // with a non-zero status before Quavel runs.
  std::vector<std::string> argv = {"/usr/bin/unshare", ::geteuid() == 0 ? "-n" : "-rn", "--", "/bin/sh", "-c",
                                   layout + "exec \"$@\"\n", "sh", kQuavel, "--check"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, std::move(env));
}

TEST(QuavelEntry, CheckInAPrivateNamespaceMatchesTheGoldenReports) {
  QUAVEL_REQUIRE_OR_SKIP(namespacesWork(), "network namespaces (unshare -n)");
  const struct {
    const char* golden;
    std::string layout;
    std::vector<std::string> args;
  } cases[] = {
      {"check_assigned_no_display.json", std::string(kHostLayout) + kDefaultRoute,
       {"--bind-address", "198.51.100.1", "--port", "0"}},
      {"check_unassigned_no_display.json", std::string(kHostLayout) + kDefaultRoute,
       {"--bind-address", "203.0.113.5", "--autostart"}},
      {"check_no_default_route.json", kHostLayout, {"--qa-state", "/tmp/qa/state.json"}},
  };
  for (const auto& c : cases) {
    auto o = checkInNamespace(c.layout, c.args, baseEnvironment());
    // Status 0 is expected even for the address that no interface has: --check reports such
    // findings in its output, not through its exit status.
    EXPECT_EQ(o.status, 0) << c.golden << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.golden;
    EXPECT_EQ(o.out, golden(c.golden)) << c.golden;
  }
}

// Permissions are judged on a display of Quavel's own, not on the desktop's: a
// reachable desktop display and one that no server answers give the same report.
TEST(QuavelEntry, CheckJudgesPermissionsOnADisplayOfItsOwn) {
  QUAVEL_REQUIRE_OR_SKIP(namespacesWork(), "network namespaces (unshare -n)");
  testing::TestXServer server(640, 480);
  QUAVEL_REQUIRE_OR_SKIP(server.started(), "Xvfb");
  auto env = baseEnvironment();
  // Added last, because the second half of the test replaces it through env.back().
  env.push_back("DISPLAY=" + server.displayName());
  auto o = checkInNamespace(std::string(kHostLayout) + kDefaultRoute, {"--bind-address", "192.0.2.10"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, golden("check_assigned_with_display.json"));

  // The same host with a desktop display name that no server answers.
  env.back() = "DISPLAY=:4711";
  o = checkInNamespace(std::string(kHostLayout) + kDefaultRoute, {"--bind-address", "192.0.2.10"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, golden("check_uplink_unreachable_display.json"));
}

TEST(QuavelEntry, DualCaptureProbePrintsOneSortedLineAndPasses) {
  QUAVEL_REQUIRE_OR_SKIP(::access("/usr/bin/Xvfb", X_OK) == 0, "Xvfb");
  auto o = quavel({"--qa-dual-capture"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  ASSERT_FALSE(o.out.empty());
  // The first newline has to be the last character, which proves there is exactly one line.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
  // Sorted keys, compact, no error on a pass.
  const size_t granted = o.out.find("\"screenRecordingGranted\":"), streams = o.out.find("\"streams\":"),
               window = o.out.find("\"windowSeconds\":5"), result = o.out.find("\"result\":\"PASS\"");
  // rfind with position 0 looks only at the start, so this is a prefix check: result must be the
  // very first key.
  EXPECT_EQ(o.out.rfind("{\"result\":\"PASS\"", 0), 0u) << o.out;
  EXPECT_NE(granted, std::string::npos);
  EXPECT_LT(result, granted);
  EXPECT_LT(granted, streams);
  EXPECT_LT(streams, window);
  EXPECT_EQ(o.out.find("\"error\""), std::string::npos);
  // A formatted JSON printer would put a space after the colon, so its absence shows the compact
  // form.
  EXPECT_EQ(o.out.find(": "), std::string::npos);
}

}  // namespace
}  // namespace quavel
