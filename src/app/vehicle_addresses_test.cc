/*
 * Tests how a vehicle address is labelled, filtered, picked, remembered and restored, and what a
 * refresh does when the network query fails or hangs. A typical case scripts a fake network,
 * builds the selection with make(), runs refreshNetwork() to its end on a local io_context and
 * then reads the lists, rows or pick. Picks pass through a counting wrapper into a real settings
 * file in a temporary directory, so both the number of writes and the text on disk can be checked.
 */
#include "app/vehicle_addresses.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_settings.h"
#include "async/manual_clock.h"
#include "app/selection_test_await.h"
#include "host/spike_error.h"

namespace quavel {
namespace {

using quavel::testing::awaitKeepingWork;

template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  return awaitKeepingWork(io, std::move(op));
}
namespace fs = std::filesystem;

// A host whose addresses the test sets; it can fail, or hold its caller until released.
class FakeNetwork final : public NetworkObserving {
 public:
  NetworkSnapshot snapshot() const override {
    std::unique_lock lock(mutex_);
    callerThread_ = std::this_thread::get_id();
    // Counted before the wait, so calls() shows that a held query has begun. The wait itself gives
    // up mutex_, which lets calls() and hold(false) in meanwhile.
    ++calls_;
    released_.wait(lock, [this] { return !hold_; });
    if (failure_) throw SpikeError::invalid(*failure_);
    return value_;
  }
  void set(std::map<std::string, std::string> addresses, std::vector<std::string> sharing = {}) {
    std::lock_guard lock(mutex_);
    value_.localAddresses = std::move(addresses);
    value_.sharingInterfaces = std::move(sharing);
    failure_.reset();
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_ = on;
    }
    released_.notify_all();
  }
  std::thread::id callerThread() const {
    std::lock_guard lock(mutex_);
    return callerThread_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::thread::id callerThread_;
  mutable int calls_ = 0;
  NetworkSnapshot value_;
  std::optional<std::string> failure_;
  bool hold_ = false;
};

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    // mkdtemp() overwrites the X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "quavel-selection-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    settings_ = std::make_shared<AppSettings>(dir_ / "Quavel.conf");
  }
  ~SelectionTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The real settings store, with every write counted.
  std::unique_ptr<VehicleAddressSelection> make(std::string initial = "") {
    auto real = VehicleAddressSelection::storeIn(settings_);
    // Loads pass through uncounted. The lambda copies real because it outlives make(), and uses
    // this for writes_, so a selection has to be gone before the fixture is.
    VehicleAddressSelection::Store counted{real.load, [this, real](const std::string& v) {
                                             ++writes_;
                                             real.save(v);
                                           }};
    return std::make_unique<VehicleAddressSelection>(network_, counted, std::move(initial), 8443, clock_);
  }
  std::optional<std::string> refresh(VehicleAddressSelection& s) { return await(io_, s.refreshNetwork()); }
  // Flushes, then opens the same file in a second AppSettings, so the answer comes from disk and
  // not from the live store's memory.
  std::optional<std::string> storedInANewStore() const {
    settings_->flush();
    return AppSettings(dir_ / "Quavel.conf").selectedAddress();
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0);
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  fs::path dir_;
  std::shared_ptr<AppSettings> settings_;
  // Counts saves made by a selection; seeding a value through settings_ directly leaves it
  // unchanged.
  int writes_ = 0;
};

TEST(VehicleAddressLabel, RangesAndMalformedAddresses) {
  const std::string blocked(VehicleAddressSelection::blockedLabel), confirmed(VehicleAddressSelection::confirmedLabel);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"10.0.0.5", blocked},        {"10.255.255.255", blocked},  {"172.16.0.1", blocked},
      {"172.31.255.254", blocked},  {"172.15.0.1", std::nullopt}, {"172.32.0.1", std::nullopt},
      {"192.168.2.1", blocked},     {"192.0.0.2", confirmed},     {"192.0.0.255", confirmed},
      {"192.0.1.1", std::nullopt},  {"100.64.1.2", std::nullopt}, {"10.1.2", std::nullopt},
      {"1..2.3", std::nullopt},     {"256.0.0.1", std::nullopt},  {"10.0.0.5.", std::nullopt},
      {"10.0.0.-1", std::nullopt},  {"10.0.0.+1", std::nullopt},  {"", std::nullopt},
      {"10.0.0.0x1", std::nullopt}, {" 10.0.0.1", std::nullopt},
  };
  for (const auto& [address, label] : cases) EXPECT_EQ(VehicleAddressSelection::vehicleAddressLabel(address), label) << address;
}

TEST_F(SelectionTest, CandidatesDropLoopbackLinkLocalAndTunnelsAndVehicleAddressesDropBlockedRanges) {
  auto s = make();
  network_->set({{"192.0.0.2", "en8"}, {"10.0.0.5", "en0"}, {"127.0.0.1", "lo0"}, {"100.64.1.2", "utun4"}});
  ASSERT_EQ(refresh(*s), std::nullopt);
  EXPECT_EQ(s->vehicleCandidates(), (std::map<std::string, std::string>{{"192.0.0.2", "en8"}, {"10.0.0.5", "en0"}}));
  EXPECT_EQ(s->vehicleAddresses(), (std::map<std::string, std::string>{{"192.0.0.2", "en8"}}));
  auto rows = s->connectionChecklist();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ConnectionCheck{"usb", "iPhone USB 감지", "en8 · 192.0.0.2", true}));

  // Only blocked ranges: they are offered all the same.
  network_->set({{"10.0.0.5", "en0"}, {"192.168.2.1", "bridge100"}});
  refresh(*s);
  EXPECT_EQ(s->vehicleAddresses(),
            (std::map<std::string, std::string>{{"10.0.0.5", "en0"}, {"192.168.2.1", "bridge100"}}));

  network_->set({{"10.8.0.2", "wg0"},
                 {"100.100.1.1", "tailscale0"},
                 {"10.64.0.1", "ppp0"},
                 {"169.254.3.4", "en0"},
                 {"10.9.0.1", "tun0"},
                 {"10.10.0.1", "tap1"},
                 {"10.11.0.1", "ipsec0"},
                 {"127.0.0.2", "eth0"},
                 {"10.12.0.1", "Wg0"}});
  refresh(*s);
  EXPECT_EQ(s->vehicleCandidates(), (std::map<std::string, std::string>{{"10.12.0.1", "Wg0"}}))
      << "prefix tests are case-sensitive";
}

TEST_F(SelectionTest, RowTitlesAndTheDetailOfTheSelection) {
  auto s = make();
  // eth1 and wg0 carry similar 100.x addresses, so it is the interface that makes the first a
  // candidate and the second not.
  network_->set({{"192.0.0.2", "usb0"}, {"10.0.0.5", "eth0"}, {"100.64.1.2", "eth1"}, {"100.70.0.1", "wg0"}});
  refresh(*s);
  EXPECT_EQ(s->addressRowTitle("192.0.0.2"), "usb0 · 192.0.0.2 — 차량 접속 확인됨(2026-09-14)");
  EXPECT_EQ(s->addressRowTitle("10.0.0.5"), "eth0 · 10.0.0.5 — 차량 브라우저가 막는 대역");
  EXPECT_EQ(s->addressRowTitle("100.64.1.2"), "eth1 · 100.64.1.2");
  EXPECT_EQ(s->addressRowTitle("203.0.113.9"), " · 203.0.113.9");

  const std::vector<std::pair<std::string, std::string>> details = {
      {"", "차량과 연결할 주소를 선택하세요"},
      {"192.0.0.2", "usb0 · 192.0.0.2\n차량 접속 확인됨(2026-09-14)"},
      {"10.0.0.5", "eth0 · 10.0.0.5\n차량 브라우저가 막는 대역 · 차량에서 열리지 않을 수 있어요"},
      {"100.64.1.2", "eth1 · 100.64.1.2\n차량 접속은 별도 확인이 필요해요"},
      {"100.70.0.1", "100.70.0.1 · 로컬/VPN 테스트용\n차량 연결 주소가 아닙니다"},
      {"127.0.0.1", "127.0.0.1 · 로컬/VPN 테스트용\n차량 연결 주소가 아닙니다"},
  };
  for (const auto& [address, detail] : details) {
    // A pick need not be a candidate: the wg0 and loopback addresses are accepted and described,
    // but they do not replace the stored value.
    s->setSelectedAddress(address);
    EXPECT_EQ(s->selectedAddressDetail(), detail) << address;
  }
  // The blocked-range pick above was remembered as the candidate's interface|address.
  EXPECT_EQ(storedInANewStore(), "eth1|100.64.1.2");
}

TEST_F(SelectionTest, ChecklistRowsWhenNothingIsReady) {
  auto s = make();
  network_->set({{"10.0.0.5", "eth0"}});
  refresh(*s);
  auto rows = s->connectionChecklist();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ConnectionCheck{"usb", "iPhone USB 감지", "iPhone을 USB로 연결하고 개인용 핫스팟(USB 테더링)을 켜 주세요", false}));
  EXPECT_EQ(rows[1], (ConnectionCheck{"sharing", "인터넷 공유 켜짐",
                                      "네트워크 설정 ▸ Wi-Fi ▸ 핫스팟 켜기, 또는 유선 연결 ▸ IPv4 ▸ 다른 컴퓨터와 연결 공유",
                                      false}));
  EXPECT_EQ(rows[2], (ConnectionCheck{"address", "접속 주소", "메인 창에서 주소를 선택하세요", false}));

  network_->set({{"10.0.0.5", "eth0"}, {"10.42.0.1", "wlan0"}, {"192.168.77.1", "br0"}}, {"br0", "wlan0"});
  refresh(*s);
  s->setSelectedAddress("10.42.0.1");
  rows = s->connectionChecklist();
  EXPECT_EQ(rows[1], (ConnectionCheck{"sharing", "인터넷 공유 켜짐", "br0, wlan0", true}));
  EXPECT_EQ(rows[2], (ConnectionCheck{"address", "접속 주소", "10.42.0.1:8443", true}));
}

TEST_F(SelectionTest, RememberingWritesNewCandidatesOnlyAndNeverErases) {
  auto s = make();
  network_->set({{"10.0.0.5", "eth0"}, {"127.0.0.1", "lo"}});
  refresh(*s);
  s->setSelectedAddress("10.0.0.5");
  s->setSelectedAddress("10.0.0.5");
  EXPECT_EQ(writes_, 1) << "the same address twice is written once";
  // None of these three reaches the store: an empty pick, a loopback address that is no candidate,
  // and an address absent from the snapshot. The earlier pick stays on disk.
  s->setSelectedAddress("");
  s->setSelectedAddress("127.0.0.1");
  s->setSelectedAddress("203.0.113.7");
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(storedInANewStore(), "eth0|10.0.0.5");
}

TEST(RememberedSelection, ParsesInterfaceBarAddressOnly) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(VehicleAddressSelection::rememberedSelection("en0|10.0.0.5"), (P{{"en0", "10.0.0.5"}}));
  // The split is at the first bar, so a further bar belongs to the address.
  EXPECT_EQ(VehicleAddressSelection::rememberedSelection("en0|10.0.0.5|x"), (P{{"en0", "10.0.0.5|x"}}));
  for (const char* bad : {"en0", "|10.0.0.5", "en0|", "|", ""}) EXPECT_EQ(VehicleAddressSelection::rememberedSelection(bad), P()) << bad;
  EXPECT_EQ(VehicleAddressSelection::rememberedSelection(std::nullopt), P());
}

TEST_F(SelectionTest, TheRememberedChoiceComesBackOnlyOnItsInterfaceAndOnlyWhileNothingIsSelected) {
  // Seeded past the counting wrapper, so writes_ is still 0 when the selection is built.
  settings_->setSelectedAddress("eth0|10.0.0.5");
  auto s = make();
  network_->set({{"10.0.0.6", "eth0"}, {"10.0.0.5", "eth1"}});
  refresh(*s);
  EXPECT_EQ(s->selectedAddress(), "") << "same address on another interface";
  EXPECT_EQ(storedInANewStore(), "eth0|10.0.0.5");

  network_->set({{"10.0.0.5", "eth0"}});
  refresh(*s);
  EXPECT_EQ(s->selectedAddress(), "10.0.0.5");
  EXPECT_EQ(writes_, 1) << "the restored pick is an assignment like any other";
  EXPECT_EQ(storedInANewStore(), "eth0|10.0.0.5");

  // A selection is never replaced or cleared by a refresh, even when its address left.
  s->setSelectedAddress("10.0.0.7");
  network_->set({{"10.0.0.5", "eth0"}});
  refresh(*s);
  EXPECT_EQ(s->selectedAddress(), "10.0.0.7");
  network_->set({});
  refresh(*s);
  EXPECT_EQ(s->selectedAddress(), "10.0.0.7");

  for (const char* stored : {"eth0", "|10.0.0.5", "eth0|", "eth0|10.0.0.5|x"}) {
    settings_->setSelectedAddress(stored);
    auto fresh = make();
    network_->set({{"10.0.0.5", "eth0"}});
    refresh(*fresh);
    EXPECT_EQ(fresh->selectedAddress(), "") << stored;
  }
}

TEST_F(SelectionTest, ACommandLineAddressIsKeptAndARestoreNeedsNoPick) {
  settings_->setSelectedAddress("eth0|10.0.0.5");
  // The remembered address is on the network and this one is not, yet this one stays, because a
  // non-empty pick blocks the restore.
  auto s = make("10.0.0.9");
  network_->set({{"10.0.0.5", "eth0"}});
  refresh(*s);
  EXPECT_EQ(s->selectedAddress(), "10.0.0.9");
}

TEST_F(SelectionTest, AFailedSnapshotKeepsTheListsReportsAndStillRestores) {
  auto s = make();
  network_->set({{"10.0.0.5", "eth0"}}, {"br0"});
  refresh(*s);
  // Seeded after the first refresh, so the restore can only come from the failing one, matched
  // against the list kept from before.
  settings_->setSelectedAddress("eth0|10.0.0.5");
  network_->fail("No IPv4 address found");
  EXPECT_EQ(refresh(*s), "네트워크를 확인하지 못했어요: No IPv4 address found");
  EXPECT_EQ(s->addresses(), (std::map<std::string, std::string>{{"10.0.0.5", "eth0"}}));
  EXPECT_EQ(s->sharingInterfaces(), std::vector<std::string>{"br0"});
  EXPECT_EQ(s->selectedAddress(), "10.0.0.5") << "the restore runs after a failure too";
}

TEST_F(SelectionTest, TheSnapshotRunsOffTheCallersThreadAndAHungOneIsGivenUpOn) {
  // Tied to io_ and put in clock_ before make(), which hands that pointer to the selection.
  auto clock = std::make_shared<ManualClock>(1000.0, &io_);
  clock_ = clock;
  auto s = make();
  network_->set({{"10.0.0.5", "eth0"}});
  refresh(*s);
  EXPECT_NE(network_->callerThread(), std::this_thread::get_id());

  network_->hold(true);
  // While the query is parked on another thread io_ may have nothing queued, and the guard keeps
  // it from stopping then. The restart below is for a stop left by the first refresh.
  auto guard = asio::make_work_guard(io_);
  io_.restart();
  auto f = asio::co_spawn(io_, s->refreshNetwork(), asio::use_future);
  while (network_->calls() < 2) io_.run_one_for(std::chrono::milliseconds(5));
  // Lets the refresh settle into its wait before the clock moves. The future is still open
  // afterwards, so the advance is what ends it.
  runUntilIdle(io_);
  EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock->advance(VehicleAddressSelection::snapshotBudgetSeconds);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.get(), "네트워크를 확인하지 못했어요: the network check took longer than 5 s");
  // While the hung query still runs, no second one is started.
  EXPECT_EQ(refresh(*s), "네트워크를 확인하지 못했어요: the previous network check has not finished");
  EXPECT_EQ(network_->calls(), 2);
  network_->hold(false);
  // The old query does not end the moment it is released, and until then a refresh returns the
  // refusal text. Up to 400 tries with 5 ms pauses give it about two seconds.
  for (int i = 0; i < 400 && refresh(*s).has_value(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(refresh(*s), std::nullopt);
}

}  // namespace
}  // namespace quavel
