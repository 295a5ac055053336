/*
 * Tests the update service's decisions and the rule by which FrameworkUpdater permits a check. The
 * fixture builds services whose factory hands out a FakeUpdater, and it counts factory calls and
 * change signals, so a test can tell a decision made without an updater from one that made and
 * drove it. Settings live in a file of a temporary directory and are shared by the services one
 * test makes, which is how a stored switch reaches the next service. The io_context is never run,
 * so nothing here depends on a handler queued on it.
 */
#include "app/app_update_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/framework_updater.h"
#include "async/asio.h"

namespace quavel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFeed = "https://updates.example/quavel/feed.json";
// Standard base64 of 32 bytes.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Keeps what the service sets in plain public fields, which a test presets or reads directly. It
// never calls onChange by itself, so a counted signal comes from the service unless the test calls
// onChange.
class FakeUpdater : public AppUpdating {
 public:
  bool automaticChecksEnabled() const override { return automatic; }
  void setAutomaticChecksEnabled(bool e) override { automatic = e; }
  double checkInterval() const override { return interval; }
  void setCheckInterval(double s) override { interval = s; }
  std::optional<double> lastCheckedAt() const override { return last; }
  void start() override {
    // Counted before the throw, so a failed start shows in starts as well.
    ++starts;
    if (failStart) throw std::runtime_error(*failStart);
  }
  void stop() override { ++stops; }
  void checkNow() override { ++checks; }

  bool automatic = false;
  double interval = 0;
  std::optional<double> last;
  // When set, start() throws with this text, which the service should then give as its reason for
  // being unavailable.
  std::optional<std::string> failStart;
  int starts = 0, stops = 0, checks = 0;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "quavel-update-service-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form reports a failed removal instead of throwing, and a throw out of a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Splices members into the object as raw JSON after the version, so callers pass complete pairs
// without a leading comma; an empty string leaves the version alone. The version is needed by the
// tests that start a FrameworkUpdater, which refuses to start without one it can compare.
HostInfo infoWith(const std::string& members) {
  return HostInfo::fromText("{\"CFBundleShortVersionString\": \"0.1.0\"" + (members.empty() ? "" : ", " + members) + "}");
}

// The feed goes in unescaped, so it must not hold quotes or backslashes.
HostInfo infoWithFeed(const std::string& feed) { return infoWith("\"QuavelUpdateFeedURL\": \"" + feed + "\""); }

class UpdateServiceTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  // Declared after dir because its file lies in there: members are destroyed in reverse order, so
  // the settings are released before the directory is removed.
  std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(dir.path() / "Quavel.conf");

  // A service from here calls back into the fixture through this, so it must not outlive the test.
  // Without a policy the service takes its feed from info.
  std::unique_ptr<AppUpdateService> make(HostInfo info, std::optional<UpdatePolicy> policy = std::nullopt) {
    auto service = std::make_unique<AppUpdateService>(
        io.get_executor(), std::move(info), std::move(policy), settings, [this](const std::string& url, const HostInfo&) {
          // Counted before a possible throw, so failed attempts are included in factoryCalls.
          ++factoryCalls;
          factoryURL = url;
          if (failFactory) throw std::runtime_error(*failFactory);
          // The fixture keeps a share of the updater, so a test can change it between calls and
          // still use it after the service is gone.
          updater = std::make_shared<FakeUpdater>();
          return updater;
        });
    service->onChange = [this] { ++changes; };
    return service;
  }

  std::shared_ptr<FakeUpdater> updater;
  int factoryCalls = 0;
  std::string factoryURL;
  std::optional<std::string> failFactory;
  int changes = 0;
};

TEST_F(UpdateServiceTest, AStoredSwitchOverridesTheDefaultAndAnInjectedPolicy) {
  // Nothing stored: on, and nothing is written.
  EXPECT_EQ(make(infoWithFeed(kFeed))->availability(), UpdateAvailability::ready(std::nullopt));
  // An empty optional means never stored, which differs from a stored true: the service must not
  // write its default back.
  EXPECT_EQ(settings->automaticUpdateChecks(), std::nullopt);

  settings->setAutomaticUpdateChecks(false);
  // The switch is judged before the feed, so a good, a missing and a forbidden feed all give the
  // same answer while it is off.
  EXPECT_EQ(make(infoWithFeed(kFeed))->availability(), UpdateAvailability::disabledByUser());
  EXPECT_EQ(make(infoWith(""))->availability(), UpdateAvailability::disabledByUser());
  EXPECT_EQ(make(infoWithFeed("http://x.example/f"))->availability(), UpdateAvailability::disabledByUser());
  auto injected = make(infoWith(""), UpdatePolicy(true, std::string(kFeed)));
  EXPECT_FALSE(injected->isEnabled());
  EXPECT_EQ(injected->availability(), UpdateAvailability::disabledByUser());
}

TEST_F(UpdateServiceTest, AnInjectedPolicyKeepsItsOwnFeed) {
  // The info's feed breaks the HTTPS rule, so a ready state is possible only if the policy's feed
  // replaced it. The 42.0 is the policy's last check time, used while no updater exists.
  auto service = make(infoWithFeed("http://ignored.example/feed"), UpdatePolicy(true, std::string(kFeed), 42.0));
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(42.0));
  service->start();
  EXPECT_EQ(factoryURL, kFeed);
}

TEST_F(UpdateServiceTest, TheFeedRuleDecidesBeforeAnythingIsMade) {
  const std::string rule(AppUpdateService::feedRuleText);
  // An absent, empty or unparsable value counts as missing, while an address that parses but
  // breaks the rule is unavailable with the rule's text. The scheme compares without regard to
  // case.
  struct Case {
    std::optional<std::string> infoValue;
    UpdateAvailability expected;
  } cases[] = {
      {std::nullopt, UpdateAvailability::feedURLMissing()},
      {"", UpdateAvailability::feedURLMissing()},
      {"https://updates.example/feed json", UpdateAvailability::feedURLMissing()},
      {"HTTPS://updates.example/feed.json", UpdateAvailability::ready(std::nullopt)},
      {"http://updates.example/feed.json", UpdateAvailability::unavailable(rule)},
      {"https://me@updates.example/feed.json", UpdateAvailability::unavailable(rule)},
      {"https://me:pw@updates.example/feed.json", UpdateAvailability::unavailable(rule)},
      {"https:///feed.json", UpdateAvailability::unavailable(rule)},
      {"updates.example/feed.json", UpdateAvailability::unavailable(rule)},
  };
  for (const auto& c : cases) {
    // An absent key and an empty string are different inputs, so nullopt leaves the key out
    // altogether.
    auto service = make(c.infoValue ? infoWithFeed(*c.infoValue) : infoWith(""));
    EXPECT_EQ(service->availability(), c.expected) << c.infoValue.value_or("(absent)");
    service->start();
    service->checkNow();
    // Only a ready feed may reach the factory; for the others start() and checkNow() must both
    // leave it alone.
    if (!c.expected.isReady()) {
      EXPECT_EQ(factoryCalls, 0) << c.infoValue.value_or("(absent)");
    }
    // The counter belongs to the fixture and outlives each case's service.
    factoryCalls = 0;
  }
  // A feed value that is not a string is no feed.
  EXPECT_EQ(make(infoWith("\"QuavelUpdateFeedURL\": 3"))->availability(), UpdateAvailability::feedURLMissing());
}

TEST_F(UpdateServiceTest, CheckNowBeforeStartDoesNothingAndStartRunsOnce) {
  auto service = make(infoWithFeed(kFeed));
  service->checkNow();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(factoryCalls, 0);

  service->start();
  service->start();
  EXPECT_EQ(factoryCalls, 1);
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->starts, 1);
  // One day in seconds, 24 * 3600. The fake begins with 0 and with automatic off, so both values
  // must come from the service.
  EXPECT_EQ(updater->interval, 86400);
  EXPECT_TRUE(updater->automatic);
  EXPECT_EQ(changes, 1);

  service->checkNow();
  EXPECT_EQ(updater->checks, 1);
  // The fake does not signal, so this second change is the service's own signal for the check.
  EXPECT_EQ(changes, 2);
}

TEST_F(UpdateServiceTest, EnablingBeforeStartStoresAndSignalsButMakesNothing) {
  settings->setAutomaticUpdateChecks(false);
  auto service = make(infoWithFeed(kFeed));
  service->setEnabled(true);
  EXPECT_EQ(settings->automaticUpdateChecks(), true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(factoryCalls, 0);
  // The switch was stored as on above, so this start goes on to make the updater.
  service->start();
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(updater->starts, 1);
}

TEST_F(UpdateServiceTest, DisablingWhileStartedSwitchesTheUpdaterOffWithoutStoppingIt) {
  auto service = make(infoWithFeed(kFeed));
  service->start();
  // Drops the signal of start(), so the counts below belong to the switch alone.
  changes = 0;
  service->setEnabled(false);
  EXPECT_FALSE(updater->automatic);
  EXPECT_EQ(updater->stops, 0);
  EXPECT_EQ(settings->automaticUpdateChecks(), false);
  EXPECT_EQ(service->availability(), UpdateAvailability::disabledByUser());
  EXPECT_EQ(changes, 1);
  // While switched off, even a check the user asks for neither reaches the updater nor signals.
  service->checkNow();
  EXPECT_EQ(updater->checks, 0);
  EXPECT_EQ(changes, 1);

  // Switching on again while started restarts the same updater and signals twice.
  service->setEnabled(true);
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(updater->starts, 2);
  EXPECT_TRUE(updater->automatic);
  EXPECT_EQ(changes, 3);
}

TEST_F(UpdateServiceTest, AFailedFactoryIsReportedAndTriedAgainOnTheNextStart) {
  failFactory = "no key here";
  auto service = make(infoWithFeed(kFeed));
  service->start();
  EXPECT_EQ(service->availability(), UpdateAvailability::unavailable("no key here"));
  EXPECT_EQ(changes, 1);
  // A started service ignores a second start(), so it has to be stopped before it can try again.
  service->stop();
  failFactory.reset();
  service->start();
  // The failed attempt left no updater behind, so the factory is asked a second time, and its old
  // error no longer hides the ready state.
  EXPECT_EQ(factoryCalls, 2);
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(std::nullopt));
}

TEST_F(UpdateServiceTest, AFailedStartKeepsTheUpdaterAndStartsItAgainLater) {
  auto service = make(infoWithFeed(kFeed));
  // The factory runs inside start(); make the updater fail from its first start.
  failFactory.reset();
  // This start succeeds. The fake exists only from here on, so its failure is set for the second
  // start.
  service->start();
  ASSERT_TRUE(updater);
  service->stop();
  EXPECT_EQ(updater->stops, 1);
  updater->failStart = "folder not writable";
  service->start();
  EXPECT_EQ(service->availability(), UpdateAvailability::unavailable("folder not writable"));
  service->stop();
  updater->failStart.reset();
  service->start();
  EXPECT_EQ(factoryCalls, 1);
  // One success, one failure and one success on the same updater, from a single factory call.
  EXPECT_EQ(updater->starts, 3);
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(std::nullopt));
}

TEST_F(UpdateServiceTest, TheUpdatersTimeWinsOnceItKnowsOneAndItsChangesAreForwarded) {
  auto service = make(infoWithFeed(kFeed), UpdatePolicy(true, std::string(kFeed), 10.0));
  EXPECT_EQ(service->lastCheckedAt(), 10.0);
  service->start();
  // The updater exists now but has no time of its own, so the policy's 10.0 still stands.
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(10.0));
  // Changed without a signal: the service has to ask the updater each time and not keep a copy.
  updater->last = 99.0;
  EXPECT_EQ(service->availability(), UpdateAvailability::ready(99.0));
  EXPECT_EQ(service->lastCheckedAt(), 99.0);

  int before = changes;
  updater->onChange();
  EXPECT_EQ(changes, before + 1);
  // The forwarding callback holds the service weakly.
  service.reset();
  // The fixture still owns the updater, so its callback outlives the service and must do nothing
  // then; the count stays where the first call left it.
  updater->onChange();
  EXPECT_EQ(changes, before + 1);
}

// The default factory: a FrameworkUpdater, which needs the public key.
TEST_F(UpdateServiceTest, ABadPublicKeyMakesTheServiceUnavailableWithItsText) {
  using Error = FrameworkUpdaterConfigurationError;
  // An absent or non-string key is reported as missing, a string that does not decode to exactly
  // 32 bytes as invalid. A good key followed by a newline is invalid too.
  struct Case {
    std::string keyMember;
    Error::Case error;
  } cases[] = {
      {"", Error::Case::missingEdDSAPublicKey},
      {"\"QuavelUpdatePublicEdKey\": 12", Error::Case::missingEdDSAPublicKey},
      // 31 and 33 bytes
      {"\"QuavelUpdatePublicEdKey\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\"", Error::Case::invalidEdDSAPublicKey},
      {"\"QuavelUpdatePublicEdKey\": \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\"", Error::Case::invalidEdDSAPublicKey},
      {"\"QuavelUpdatePublicEdKey\": \"" + std::string(kKey) + "\\n\"", Error::Case::invalidEdDSAPublicKey},
      {"\"QuavelUpdatePublicEdKey\": \"not base64!\"", Error::Case::invalidEdDSAPublicKey},
  };
  for (const auto& c : cases) {
    std::string members = "\"QuavelUpdateFeedURL\": \"" + std::string(kFeed) + "\"";
    if (!c.keyMember.empty()) members += ", " + c.keyMember;
    // No factory is passed, so this goes through the default one. It also bypasses make(), hence
    // the local change counter.
    AppUpdateService service(io.get_executor(), infoWith(members), std::nullopt, settings);
    int changeCount = 0;
    service.onChange = [&] { ++changeCount; };
    service.start();
    std::string text = Error(c.error).what();
    EXPECT_EQ(service.availability(), UpdateAvailability::unavailable(text)) << c.keyMember;
    EXPECT_EQ(changeCount, 1);
  }
}

TEST_F(UpdateServiceTest, AValidKeyMakesAFrameworkUpdaterForTheFeed) {
  HostInfo info = infoWith("\"QuavelUpdateFeedURL\": \"" + std::string(kFeed) + "\", \"QuavelUpdatePublicEdKey\": \"" +
                           kKey + "\"");
  auto made = AppUpdateService::makeFrameworkUpdater(io.get_executor(), kFeed, info);
  // The factory returns the interface, so the cast proves which class stands behind it.
  auto* framework = dynamic_cast<FrameworkUpdater*>(made.get());
  ASSERT_NE(framework, nullptr);
  EXPECT_EQ(framework->feedURLString(), kFeed);
}

TEST(FrameworkUpdater, ChecksArePermittedOnlyWhileStartedAndScheduledOnesOnlyWhenSwitchedOn) {
  TempDir dir;
  HostInfo info = infoWith("\"QuavelUpdatePublicEdKey\": \"" + std::string(kKey) + "\"");
  FeedUpdaterOptions options;
  // Keeps the folder that start() creates inside the test's own directory.
  options.updatesDirectory = dir.path() / "updates";
  asio::io_context io;
  FrameworkUpdater updater(io.get_executor(), "https://127.0.0.1:9/feed.json", info, options);
  // The same refusal is expected in all three situations: not started yet, stopped, and scheduled
  // while automatic checks are off.
  const UpdateCheckRefusal refusal{"Quavel.Updater", 1, "Update checks are suspended."};
  using Kind = UpdateCheckKind;

  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::userInitiated), refusal);
  // Switching off before the start separates the two conditions: being started is enough for the
  // user's check, but not for a scheduled one.
  updater.setAutomaticChecksEnabled(false);
  updater.start();
  EXPECT_TRUE(fs::is_directory(options.updatesDirectory));
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::userInitiated), std::nullopt);
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::scheduled), refusal);
  updater.setAutomaticChecksEnabled(true);
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::scheduled), std::nullopt);

  updater.stop();
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::userInitiated), refusal);
  // Automatic checks are still switched on here, so this refusal comes from stop() alone.
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::scheduled), refusal);
  updater.start();
  EXPECT_EQ(updater.mayPerformUpdateCheck(Kind::userInitiated), std::nullopt);
}

TEST(FrameworkUpdater, AFailedFirstStartStaysSuspendedAndSaysWhy) {
  TempDir dir;
  fs::path file = dir.path() / "file";
  // The temporary stream closes at the end of the statement, so the regular file is in place
  // before start() tries to create a folder beneath it.
  std::ofstream(file) << "x";
  FeedUpdaterOptions options;
  options.updatesDirectory = file / "updates";  // below a regular file: cannot exist
  asio::io_context io;
  FrameworkUpdater updater(io.get_executor(), kFeed, infoWith("\"QuavelUpdatePublicEdKey\": \"" + std::string(kKey) + "\""),
                           options);
  try {
    updater.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the updates folder"), std::string::npos) << e.what();
  }
  // The result is the refusal itself, so a value here means that the check is not permitted.
  EXPECT_TRUE(updater.mayPerformUpdateCheck(UpdateCheckKind::userInitiated));

  // A running version that cannot be compared is refused at start as well.
  FeedUpdaterOptions fine;
  fine.updatesDirectory = dir.path() / "updates";
  // Built without infoWith(), which would add a version. The folder can be created this time, so
  // the throw comes from the version.
  FrameworkUpdater unversioned(io.get_executor(), kFeed, HostInfo::fromText("{\"QuavelUpdatePublicEdKey\": \"" + std::string(kKey) + "\"}"),
                               fine);
  EXPECT_THROW(unversioned.start(), std::runtime_error);
}

}  // namespace
}  // namespace quavel
