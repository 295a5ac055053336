/*
 * Checks how permission answers become states and blockers, which program files the coach accepts
 * and where it places its panel, and how the system probe reacts to a reachable and an unreachable
 * display. Controller tests feed fixed answers through a scripted probe and read back the
 * resulting snapshot. Coach tests build small trees in fresh temporary folders and remove them at
 * the end. System probe tests start an X server of their own, so their answers come from a real
 * connection.
 */
#include "host/permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "async/testing/integration.h"
#include "async/testing/test_x_server.h"

namespace quavel {
namespace {

// Gives two fixed answers and appends a letter per question, so a test can check both which
// questions were asked and in what order. The log is mutable because the probing interface is
// const.
class ScriptedProbe final : public PermissionProbing {
 public:
  ScriptedProbe(bool screen, bool trusted) : screen_(screen), trusted_(trusted) {}
  bool isScreenRecordingAuthorized() const override {
    order_ += "s";
    return screen_;
  }
  bool isAccessibilityTrusted() const override {
    order_ += "a";
    return trusted_;
  }
  mutable std::string order_;

 private:
  bool screen_, trusted_;
};

// Runs one asynchronous snapshot to completion on a private io_context. The same probe fills both
// controller roles, so its log holds the questions of either. A detached coroutine drops its
// exception, so a failed snapshot leaves the result empty and value() throws here instead.
PermissionSnapshot snapshotOf(const std::shared_ptr<const PermissionProbing>& probe) {
  asio::io_context io;
  auto controller = PermissionController::make(io.get_executor(), probe, probe);
  std::optional<PermissionSnapshot> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await controller->snapshot(); }, asio::detached);
  io.run();
  return result.value();
}

TEST(PermissionController, MapsProbeAnswersAndAlwaysAsksBothInOrder) {
  using S = PermissionState;
  using B = PermissionBlocker;
  const struct {
    bool screen, trusted;
    PermissionSnapshot snapshot;
    std::set<B> blockers;
  } cases[] = {
      {false, true, {S::denied, S::authorized, S::notProbed}, {B::screenRecording}},
      {true, true, {S::authorized, S::authorized, S::notProbed}, {}},
      {true, false, {S::authorized, S::denied, S::notProbed}, {B::accessibility}},
      {false, false, {S::denied, S::denied, S::notProbed}, {B::screenRecording, B::accessibility}},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<ScriptedProbe>(c.screen, c.trusted);
    auto snapshot = snapshotOf(probe);
    EXPECT_EQ(snapshot, c.snapshot);
    EXPECT_EQ(snapshot.blockers(), c.blockers);
    EXPECT_EQ(snapshot.satisfiesOperationalRequirements(), c.blockers.empty());
    // Must hold for the denied rows too: a refused first question does not cut the second one
    // short, so a user lacking both permissions sees both blockers at once.
    EXPECT_EQ(probe->order_, "sa");
  }
}

TEST(PermissionSnapshot, NotProbedBlocksTheFirstTwoAndLocalNetworkNever) {
  using S = PermissionState;
  using B = PermissionBlocker;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((PermissionSnapshot{S::notProbed, S::authorized, S::authorized}.blockers()), std::set<B>{B::screenRecording});
  EXPECT_EQ((PermissionSnapshot{S::authorized, S::notProbed, S::authorized}.blockers()), std::set<B>{B::accessibility});
  EXPECT_TRUE((PermissionSnapshot{S::authorized, S::authorized, S::denied}.satisfiesOperationalRequirements()));
}

TEST(PermissionState, RawValuesAndReasons) {
  EXPECT_EQ(permissionStateFromRaw("authorized"), PermissionState::authorized);
  EXPECT_EQ(permissionStateFromRaw("denied"), PermissionState::denied);
  EXPECT_EQ(permissionStateFromRaw("notProbed"), PermissionState::notProbed);
  // Matching is case-sensitive: a near miss gives no state rather than falling back to denied.
  EXPECT_EQ(permissionStateFromRaw("Denied"), std::nullopt);
  EXPECT_EQ(permissionStateFromRaw(""), std::nullopt);
  EXPECT_EQ(reason(PermissionState::authorized), std::nullopt);
  EXPECT_EQ(reason(PermissionState::notProbed), "no OS query; determined by the actual bind result");
  EXPECT_EQ(reason(PermissionState::denied), "not granted on the X display");
}

TEST(PermissionCoach, AcceptsOnlyTheProgramOrItsLauncher) {
  namespace fs = std::filesystem;
  // mkdtemp() overwrites the trailing X characters in place, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/quavel-coach-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::ofstream(root / "quavel") << "#!/bin/sh\n";
  // A stream creates files without execute permission, so without this step the program row would
  // be just another plain file.
  fs::permissions(root / "quavel", fs::perms::owner_all);
  std::ofstream(root / "quavel.desktop") << "[Desktop Entry]\n";
  std::ofstream(root / "notes.txt") << "x";
  // Folders normally carry execute bits as well, so these two rows show that neither that bit nor
  // a fitting name is enough.
  fs::create_directory(root / "Quavel.app");
  fs::create_directory(root / "folder.desktop");
  const struct {
    fs::path path;
    bool accepted;
  } cases[] = {
      {root / "quavel", true},           // the executable
      {root / "quavel.desktop", true},   // its launcher (not executable itself)
      {root / "notes.txt", false},       // a plain file
      {root / "Quavel.app", false},      // a folder, whatever its name
      {root / "folder.desktop", false},
      {root / "missing", false},
      {root, false},
  };
  for (const auto& c : cases) {
    // The constructor does the validation, so one loop covers both outcomes: reaching the next
    // line is right only for accepted rows, and landing in the handler only for the others.
    try {
      PermissionCoach coach(c.path.string());
      EXPECT_TRUE(c.accepted) << c.path;
      EXPECT_EQ(coach.draggedPath(), c.path.string());
      EXPECT_EQ(coach.arrowDirection(), PermissionCoach::ArrowDirection::up);
    } catch (const PermissionCoach::CoachError& e) {
      EXPECT_FALSE(c.accepted) << c.path;
      EXPECT_EQ(e.path(), c.path.string());
    }
  }
  fs::remove_all(root);
}

TEST(PermissionCoach, ShowsTheLauncherInstalledBesideTheProgram) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quavel-coach-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path prefix = tmpl;
  fs::create_directories(prefix / "bin");
  const auto exe = (prefix / "bin" / "quavel").string();
  std::ofstream(exe) << "#!/bin/sh\n";
  // Without a launcher: the executable.
  EXPECT_EQ(PermissionCoach::programToShow(exe), exe);
  // The launcher appears only after the first lookup, so the changed answer for the same path
  // shows that the file system is consulted on each call.
  fs::create_directories(prefix / "share" / "applications");
  const auto launcher = (prefix / "share" / "applications" / "quavel.desktop").string();
  std::ofstream(launcher) << "[Desktop Entry]\n";
  EXPECT_EQ(PermissionCoach::programToShow(exe), launcher);
  // A program outside a bin folder (a build tree) has no installed launcher.
  std::ofstream(prefix / "quavel") << "x";
  // The launcher still exists under the prefix here. It is not picked up because this program lies
  // directly in the prefix and not in its bin folder.
  EXPECT_EQ(PermissionCoach::programToShow((prefix / "quavel").string()), (prefix / "quavel").string());
  EXPECT_EQ(PermissionCoach::programToShow("quavel"), "quavel");
  fs::remove_all(prefix);
}

TEST(PermissionCoach, PanelFrame) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quavel-coach-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path program = fs::path(tmpl) / "quavel";
  std::ofstream(program) << "#!/bin/sh\n";
  // The coach's constructor throws for a program that is not executable.
  fs::permissions(program, fs::perms::owner_all);
  PermissionCoach coach(program.string());
  // The rows fit x = right edge - 452, but not left of the visible area, and y = min(minY + 96,
  // maxY - 148), but not below minY. First row: 1440 - 452 = 988 and 25 + 96 = 121. In the 300 by
  // 100 row both results are negative (-152 and -48), so both are raised to 0 and the panel sticks
  // out.
  const struct {
    ScreenRect visible, panel;
  } cases[] = {
      {{0, 25, 1440, 875}, {988, 121, 420, 148}},
      {{0, 0, 300, 100}, {0, 0, 420, 148}},
      {{100, 50, 800, 244}, {448, 146, 420, 148}},   // exactly 244 high: bottom at minY+96, top at maxY
      {{-1920, 0, 1920, 1080}, {-452, 96, 420, 148}},  // a screen left of the main one
      {{0, 10, 1000, 200}, {548, 62, 420, 148}},     // low: pushed down so its top stays inside
  };
  for (const auto& c : cases) EXPECT_EQ(coach.panelFrame(c.visible), c.panel) << c.visible.width;
  fs::remove_all(tmpl);
}

TEST(SystemPermissionProbe, GrantsBothOnAReachableDisplayAndNeitherWithout) {
  testing::TestXServer server(320, 200);
  QUAVEL_REQUIRE_OR_SKIP(server.started(), "Xvfb");
  SystemPermissionProbe reachable(server.displayName());
  EXPECT_TRUE(reachable.isScreenRecordingAuthorized());
  EXPECT_TRUE(reachable.isAccessibilityTrusted());
  // Relies on no X server running under this display number on the test machine.
  SystemPermissionProbe unreachable(":4711");
  EXPECT_FALSE(unreachable.isScreenRecordingAuthorized());
  EXPECT_FALSE(unreachable.isAccessibilityTrusted());
  SystemPermissionProbe empty("");
  EXPECT_FALSE(empty.isScreenRecordingAuthorized());
}

TEST(SystemPermissionProbe, ControllerRequestsAskTheSystemAgain) {
  testing::TestXServer server(320, 200);
  QUAVEL_REQUIRE_OR_SKIP(server.started(), "Xvfb");
  asio::io_context io;
  // The two roles get opposite answers: the first probe denies, the second asks the live server.
  // Requests returning true therefore prove that they use the second one, and the snapshot
  // afterwards shows that it still reads the first.
  auto controller = PermissionController::make(io.get_executor(), std::make_shared<ScriptedProbe>(false, false),
                                               std::make_shared<SystemPermissionProbe>(server.displayName()));
  EXPECT_TRUE(controller->requestScreenRecordingFromExplicitUserAction());
  EXPECT_TRUE(controller->requestAccessibilityFromExplicitUserAction());
  EXPECT_FALSE(controller->snapshotNow().satisfiesOperationalRequirements());
}

}  // namespace
}  // namespace quavel
