/*
 * Checks the action gate, the status texts and the shared flags of NetworkModeActions, with one
 * test against the real configurator and the others against a scripted service. The scripted
 * service counts calls and fails, waits or runs a hook as its fields say, so a test sets fields,
 * awaits an action, then reads counters, texts and flags. Coroutines run on an io_context that the
 * test itself drives. Fields and stored state carry over from step to step inside a test, so the
 * order of the steps matters.
 */
#include "app/network_mode_actions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/one_shot.h"
#include "app/selection_test_await.h"
#include "host/privileged_command_runner.h"

namespace quavel {
namespace {

using quavel::testing::awaitKeepingWork;

template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  return awaitKeepingWork(io, std::move(op));
}

// The network-mode service as the test scripts it.
class ScriptedConfigurator final : public AppNetworkModeConfiguring {
 public:
  const std::vector<std::string>& guidance() const override { return NetworkModeConfigurator::guidance(); }
  asio::awaitable<NetworkModePreflight> preflight() override {
    ++preflights;
    co_return nextPreflight;
  }
  asio::awaitable<NetworkChangeRecord> apply() override {
    // Counted before the hold, so a test can see that apply has been entered while it is still
    // suspended.
    ++applies;
    if (holdApply) {
      auto w = releaseApply.wait();
      co_await std::move(w);
    }
    if (applyFails) throw NetworkModeError::blocked({"Interface is not sharing a connection"});
    NetworkChangeRecord r;
    r.interface = "br0";
    r.address = "203.0.113.1";
    r.addedByThisRun = addedByThisRun;
    co_return r;
  }
  asio::awaitable<void> revert() override {
    ++reverts;
    if (revertFails) throw AppFeatureAdapterError::commandFailed(2);
    co_return;
  }
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled) override {
    // Recorded first, so a call that then fails is still counted.
    probeCalls.push_back(enabled);
    // Runs while the action is suspended in its await, which lets a test change the shared flags
    // in mid-switch.
    if (onProbe) onProbe();
    if (probeFails) throw NetworkModeError::operationInProgress();
    co_return;
  }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<void> resumeAfterAbortedShutdown() override { co_return; }

  NetworkModePreflight nextPreflight;
  bool applyFails = false, revertFails = false, probeFails = false, addedByThisRun = true, holdApply = false;
  OneShot<bool> releaseApply;
  std::function<void()> onProbe;
  int preflights = 0, applies = 0, reverts = 0;
  std::vector<bool> probeCalls;
};

// One set of shared objects for each test. actions_ comes last because its initializer reads the
// three members above it. It gets no interface setter, so the tests about choosing an interface
// build their own.
class NetworkModeActionsTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<ScriptedConfigurator> service_ = std::make_shared<ScriptedConfigurator>();
  std::shared_ptr<OperationFlags> flags_ = std::make_shared<OperationFlags>();
  std::shared_ptr<ProbeResponseState> probe_ = std::make_shared<ProbeResponseState>();
  NetworkModeActions actions_{service_, flags_, probe_};
};

// Records every command instead of running it.
class RecordingRunner final : public PrivilegedCommandRunning {
 public:
  // Keeps only the path and answers with empty output, as a command that succeeded silently would.
  asio::awaitable<std::string> run(std::string path, std::vector<std::string>) override {
    commands.push_back(path);
    co_return std::string();
  }
  std::vector<std::string> commands;
};

// Ties the apply gate to the real service: without a passing preflight neither a listing nor a
// privileged command may happen. The listings counter covers the service's inspection, the runner
// covers its commands.
TEST(NetworkModeApplyGate, ApplyWithoutAPassingPreflightRunsNothingInTheRealService) {
  asio::io_context io;
  auto runner = std::make_shared<RecordingRunner>();
  std::atomic<int> listings{0};
  NetworkModeConfigurator::Options o;
  o.sharingInterface = "br0";
  o.log = [](const std::string&) {};
  o.interfaceListing = [&listings]() -> std::string {
    ++listings;
    // Makes the inspection fail, which the preflight below has to report as a blocker instead of
    // an exception.
    throw std::runtime_error("no listing here");
  };
  o.serviceListing = [&listings] {
    ++listings;
    return std::string();
  };
  o.snapshot = [] { return NetworkSnapshot(); };
  o.stateFile = "-";
  auto service = std::make_shared<NetworkModeConfiguratorAdapter>(NetworkModeConfigurator::create(io.get_executor(), runner, o));
  auto flags = std::make_shared<OperationFlags>();
  NetworkModeActions actions(service, flags, std::make_shared<ProbeResponseState>());

  EXPECT_EQ(actions.networkModeStatusMessage(), "사전 확인을 실행하지 않았습니다.");
  EXPECT_EQ(actions.networkModePreflightDetail(), "사전 확인을 실행하지 않았습니다.");
  EXPECT_FALSE(actions.canApplyNetworkMode());
  await(io, actions.applyNetworkMode());
  EXPECT_EQ(actions.networkModeStatusMessage(), "적용 전에 통과한 사전 확인이 필요합니다.");
  EXPECT_EQ(listings.load(), 0) << "not even the service's own preflight ran";
  EXPECT_TRUE(runner->commands.empty());

  // A failed inspection is a preflight with one blocker, and apply stays refused.
  await(io, actions.preflightNetworkMode());
  ASSERT_TRUE(actions.networkModePreflight().has_value());
  EXPECT_EQ(actions.networkModePreflight()->blockers, std::vector<std::string>{"Network snapshot unavailable"});
  EXPECT_EQ(actions.networkModeStatusMessage(), "인터넷 공유 설정을 확인한 뒤 다시 사전 확인해 주세요.");
  EXPECT_EQ(actions.networkModePreflightDetail(), "적용 전 확인 필요: Network snapshot unavailable");
  // How many listings one preflight makes is not fixed here; the count is taken afterwards and
  // must not move during the refused apply.
  const int afterPreflight = listings.load();
  await(io, actions.applyNetworkMode());
  EXPECT_EQ(actions.networkModeStatusMessage(), "적용 전에 통과한 사전 확인이 필요합니다.");
  EXPECT_EQ(listings.load(), afterPreflight);
  EXPECT_TRUE(runner->commands.empty());
  EXPECT_FALSE(flags->operationBusy);
}

// One long sequence over the stored preflight: blocked, passing, applied twice, a failed apply,
// then sharing switched off. The applies rely on the passing preflight from the middle of the test
// staying stored.
TEST_F(NetworkModeActionsTest, PreflightApplyAndTheirTexts) {
  service_->nextPreflight.blockers = {"Address belongs to another interface", "Unrecognized IPv4 snapshot"};
  await(io_, actions_.preflightNetworkMode());
  EXPECT_EQ(actions_.networkModePreflightDetail(),
            "적용 전 확인 필요: Address belongs to another interface · Unrecognized IPv4 snapshot");
  await(io_, actions_.applyNetworkMode());
  EXPECT_EQ(service_->applies, 0);

  service_->nextPreflight.blockers.clear();
  await(io_, actions_.preflightNetworkMode());
  EXPECT_TRUE(actions_.canApplyNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "인터넷 공유 자동 설정을 적용할 준비가 되었습니다.");
  EXPECT_EQ(actions_.networkModePreflightDetail(), "적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다.");

  actions_.setNetworkCleanupError("네트워크 원복 실패: commandFailed(2)");
  await(io_, actions_.applyNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "인터넷 공유 주소 별칭을 적용했습니다.");
  EXPECT_EQ(actions_.networkCleanupError(), std::nullopt) << "a successful apply clears the cleanup failure";

  service_->addedByThisRun = false;
  await(io_, actions_.applyNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "필요한 주소 별칭이 이미 적용되어 있습니다.");

  actions_.setNetworkCleanupError("earlier");
  // A failed apply skips the reset, so the text planted above must survive.
  service_->applyFails = true;
  await(io_, actions_.applyNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "주소 별칭을 적용하지 못했습니다. 사전 확인 결과를 다시 확인해 주세요.");
  EXPECT_EQ(actions_.networkCleanupError(), "earlier");
  EXPECT_TRUE(actions_.canApplyNetworkMode()) << "an apply does not replace the stored preflight";
  // Two preflights were asked for above; a third would mean that an apply ran one itself.
  EXPECT_EQ(service_->preflights, 2);

  // The blocker list is still empty here, so this also shows the switched-off text taking
  // precedence over the ready text.
  service_->nextPreflight.sharingSwitchedOff = true;
  await(io_, actions_.preflightNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), NetworkModeActions::sharingSwitchedOffText);
  EXPECT_FALSE(flags_->operationBusy);
}

// A failure is remembered in networkCleanupError() until a revert works, yet it does not stop
// another revert: all three calls reach the service.
TEST_F(NetworkModeActionsTest, RevertSucceedsWithNothingAddedAndAFailureBlocksUntilALaterSuccess) {
  await(io_, actions_.revertNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "이 실행에서 추가한 주소 별칭을 원복했습니다.");
  service_->revertFails = true;
  await(io_, actions_.revertNetworkMode());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "주소 별칭을 원복하지 못했습니다. 네트워크 상태를 확인해 주세요.");
  EXPECT_EQ(actions_.networkCleanupError(), "네트워크 원복 실패: commandFailed(2)");
  service_->revertFails = false;
  await(io_, actions_.revertNetworkMode());
  EXPECT_EQ(actions_.networkCleanupError(), std::nullopt);
  EXPECT_EQ(service_->reverts, 3);
  EXPECT_FALSE(flags_->operationBusy);
}

TEST_F(NetworkModeActionsTest, ProbeSwitchSetsTheSharedStateOnlyOnSuccessAndNotDuringShutdown) {
  await(io_, actions_.setProbeResponsesEnabled(true));
  EXPECT_TRUE(actions_.probeResponsesEnabled());
  EXPECT_TRUE(probe_->enabled());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "연결성 probe 응답을 켰습니다. 인터넷을 제공하지는 않습니다.");

  service_->probeFails = true;
  await(io_, actions_.setProbeResponsesEnabled(false));
  EXPECT_EQ(actions_.networkModeStatusMessage(), "probe 응답 설정을 바꾸지 못했습니다.");
  EXPECT_TRUE(probe_->enabled());

  service_->probeFails = false;
  await(io_, actions_.setProbeResponsesEnabled(false));
  EXPECT_FALSE(probe_->enabled());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "연결성 probe 응답을 껐습니다.");

  // Shutdown begins while the service is switching.
  service_->onProbe = [this] { flags_->terminating = true; };
  await(io_, actions_.setProbeResponsesEnabled(true));
  // The service accepted the switch, but terminating was set before the action resumed, so neither
  // the member nor the shared state turns on and the text of the previous step remains.
  EXPECT_FALSE(actions_.probeResponsesEnabled());
  EXPECT_FALSE(probe_->enabled());
  EXPECT_EQ(actions_.networkModeStatusMessage(), "연결성 probe 응답을 껐습니다.");
  EXPECT_FALSE(flags_->operationBusy);
}

TEST_F(NetworkModeActionsTest, BusyOrTerminatingActionsDoNothingAndShutdownCanAwaitARunningApply) {
  // A stored passing preflight rules out the apply gate as the reason for the zero counts below;
  // only the flags can hold the actions back.
  service_->nextPreflight = {};
  await(io_, actions_.preflightNetworkMode());
  const auto status = actions_.networkModeStatusMessage();
  // The first pass sets only operationBusy, the second only terminating, so each flag has to block
  // on its own.
  for (bool terminating : {false, true}) {
    flags_->operationBusy = !terminating;
    flags_->terminating = terminating;
    await(io_, actions_.preflightNetworkMode());
    await(io_, actions_.applyNetworkMode());
    await(io_, actions_.revertNetworkMode());
    await(io_, actions_.setProbeResponsesEnabled(true));
  }
  EXPECT_EQ(service_->preflights, 1);
  EXPECT_EQ(service_->applies + service_->reverts, 0);
  EXPECT_TRUE(service_->probeCalls.empty());
  EXPECT_EQ(actions_.networkModeStatusMessage(), status);

  *flags_ = {};
  service_->holdApply = true;
  // Keeps run_one_for() waiting for handlers when the context is momentarily out of work, instead
  // of letting it stop.
  auto guard = asio::make_work_guard(io_);
  auto applying = asio::co_spawn(io_, actions_.applyNetworkMode(), asio::use_future);
  io_.restart();
  while (service_->applies == 0) io_.run_one_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(actions_.networkTaskRunning());
  EXPECT_TRUE(flags_->operationBusy);
  await(io_, actions_.revertNetworkMode());  // a second operation while one runs: ignored
  EXPECT_EQ(service_->reverts, 0);
  auto waiting = asio::co_spawn(io_, actions_.waitForNetworkTask(), asio::use_future);
  io_.restart();
  // Lets the waiter run up to its wait, so the check below sees a suspended waiter and not one
  // that has yet to begin.
  io_.poll();
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  service_->releaseApply.set(true);
  io_.restart();
  while (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(std::chrono::milliseconds(5));
  while (applying.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(actions_.networkTaskRunning());
  EXPECT_FALSE(flags_->operationBusy);
  EXPECT_EQ(actions_.networkModeStatusMessage(), "인터넷 공유 주소 별칭을 적용했습니다.");
}

// Named, not a lambda coroutine: g++ 12 destroys by-value parameters of those twice.
asio::awaitable<void> recordChoice(std::vector<std::string>* asked, const bool* refuse, std::string name) {
  // Stored before the refusal, so refused names count as asked too. refuse is a pointer, so a test
  // can flip it after the setter is made.
  asked->push_back(name);
  if (*refuse) throw NetworkModeError::blocked({kRevertFirstBlocker});
  co_return;
}

TEST_F(NetworkModeActionsTest, ChoosingAnotherSharingInterfaceNeedsANewPreflight) {
  std::vector<std::string> asked;
  bool refuse = false;
  // A plain function that only starts the named coroutine; its captures stay valid because both
  // locals are declared before actions and outlive it.
  auto setter = [&](std::string name) { return recordChoice(&asked, &refuse, std::move(name)); };
  NetworkModeActions actions(service_, flags_, probe_, setter, "br0");
  await(io_, actions.preflightNetworkMode());
  ASSERT_TRUE(actions.canApplyNetworkMode());
  await(io_, actions.selectSharingInterface("br0"));
  EXPECT_TRUE(asked.empty()) << "the same interface changes nothing";

  await(io_, actions.selectSharingInterface("wlan0"));
  EXPECT_EQ(asked, std::vector<std::string>{"wlan0"});
  EXPECT_EQ(actions.sharingInterface(), "wlan0");
  EXPECT_FALSE(actions.canApplyNetworkMode());
  EXPECT_EQ(actions.networkModeStatusMessage(), "연결 공유 인터페이스를 wlan0(으)로 바꿨습니다. 다시 사전 확인해 주세요.");
  await(io_, actions.applyNetworkMode());
  EXPECT_EQ(service_->applies, 0);

  // Gives the refused choice below a passing preflight to preserve.
  await(io_, actions.preflightNetworkMode());
  refuse = true;
  await(io_, actions.selectSharingInterface("br1"));
  EXPECT_EQ(actions.sharingInterface(), "wlan0");
  EXPECT_TRUE(actions.canApplyNetworkMode());
  EXPECT_EQ(actions.networkModeStatusMessage(),
            "연결 공유 인터페이스를 바꾸지 못했습니다: blocked([\"Revert network mode before choosing another interface\"])");
  flags_->operationBusy = true;
  await(io_, actions.selectSharingInterface("br2"));
  // wlan0 and br1 were asked for; br2 was stopped by the busy flag before it reached the setter.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(NetworkModeActionsTest, FollowsTheSharingInterfaceQuietly) {
  std::vector<std::string> asked;
  bool refuse = false;
  auto setter = [&](std::string name) { return recordChoice(&asked, &refuse, std::move(name)); };
  NetworkModeActions actions(service_, flags_, probe_, setter, "br0");
  await(io_, actions.followSharingInterfaces({}));
  // br0 is second in the list, and that is enough: position does not matter while the current
  // interface is present.
  await(io_, actions.followSharingInterfaces({"wlan1", "br0"}));
  EXPECT_TRUE(asked.empty()) << "nothing shares, or the interface still does";

  await(io_, actions.preflightNetworkMode());
  // br0 is gone from the list, so the first entry, wlan0, is taken and wlan1 is not tried.
  await(io_, actions.followSharingInterfaces({"wlan0", "wlan1"}));
  EXPECT_EQ(asked, std::vector<std::string>{"wlan0"});
  EXPECT_EQ(actions.sharingInterface(), "wlan0");
  EXPECT_FALSE(actions.canApplyNetworkMode()) << "the preflight was for br0";
  EXPECT_EQ(actions.networkModeStatusMessage(), "사전 확인을 실행하지 않았습니다.");

  // Refused (an alias is still on wlan0): everything stays as it was, without a word.
  await(io_, actions.preflightNetworkMode());
  const std::string status = actions.networkModeStatusMessage();
  refuse = true;
  await(io_, actions.followSharingInterfaces({"br9"}));
  // The second entry is br9: the setter was called and refused, unlike the busy case, where it is
  // not called at all.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(actions.sharingInterface(), "wlan0");
  EXPECT_TRUE(actions.canApplyNetworkMode());
  EXPECT_EQ(actions.networkModeStatusMessage(), status);
  EXPECT_FALSE(flags_->operationBusy);
}

}  // namespace
}  // namespace quavel
