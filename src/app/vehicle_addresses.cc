#include "app/vehicle_addresses.h"

#include <charconv>
#include <exception>

#include "app/app_settings.h"
#include "async/blocking.h"
#include "async/runtime_race.h"

namespace quavel {

namespace {

constexpr std::string_view kTunnelPrefixes[] = {"lo", "utun", "tun", "tap", "ppp", "ipsec", "tailscale", "wg"};

std::optional<int> octet(std::string_view piece) {
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || value < 0 || value > 255) return std::nullopt;
  return value;
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Named, not a lambda: g++ 12 mishandles by-value parameters of lambda coroutines.
asio::awaitable<std::optional<NetworkSnapshot>> takeSnapshot(std::shared_ptr<const NetworkObserving> network,
                                                            std::shared_ptr<std::atomic<bool>> running) {
  auto op = runBlocking<NetworkSnapshot>([network, running] {
    struct Done {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Done() { flag->store(false); }
    } done{running};
    return network->snapshot();
  });
  co_return co_await std::move(op);
}

}  // namespace

VehicleAddressSelection::Store VehicleAddressSelection::storeIn(std::shared_ptr<AppSettings> settings) {
  return Store{[settings] { return settings->selectedAddress(); },
               [settings](const std::string& value) { settings->setSelectedAddress(value); }};
}

VehicleAddressSelection::VehicleAddressSelection(std::shared_ptr<const NetworkObserving> network, Store store,
                                                 std::string initialAddress, std::uint16_t port,
                                                 std::shared_ptr<RuntimeClock> clock)
    : network_(std::move(network)),
      store_(std::move(store)),
      selectedAddress_(std::move(initialAddress)),
      port_(port),
      clock_(std::move(clock)),
      snapshotRunning_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<std::string> VehicleAddressSelection::vehicleAddressLabel(std::string_view address) {
  std::vector<int> octets;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = address.find('.', start);
    auto piece = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto value = octet(piece);
    if (!value) return std::nullopt;
    octets.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (octets.size() != 4) return std::nullopt;
  if (octets[0] == 10) return std::string(blockedLabel);
  if (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) return std::string(blockedLabel);
  if (octets[0] == 192 && octets[1] == 168) return std::string(blockedLabel);
  if (octets[0] == 192 && octets[1] == 0 && octets[2] == 0) return std::string(confirmedLabel);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> VehicleAddressSelection::rememberedSelection(
    const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t bar = stored->find('|');
  if (bar == std::string::npos) {
    pieces.push_back(*stored);
  } else {
    pieces.push_back(stored->substr(0, bar));
    pieces.push_back(stored->substr(bar + 1));
  }
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  if (pieces.size() != 2) return std::nullopt;
  return std::pair{pieces[0], pieces[1]};
}

void VehicleAddressSelection::setSelectedAddress(std::string address) {
  std::string old = std::exchange(selectedAddress_, std::move(address));
  selectedAddressChanged(old);
}

void VehicleAddressSelection::selectedAddressChanged(const std::string& oldValue) {
  if (selectedAddress_ == oldValue) return;
  auto candidates = vehicleCandidates();
  auto found = candidates.find(selectedAddress_);
  if (found == candidates.end()) return;
  if (store_.save) store_.save(found->second + "|" + selectedAddress_);
}

std::map<std::string, std::string> VehicleAddressSelection::vehicleCandidates() const {
  std::map<std::string, std::string> out;
  for (const auto& [address, interfaceName] : addresses_) {
    if (address.starts_with("127.") || address.starts_with("169.254.")) continue;
    bool tunnel = false;
    for (auto prefix : kTunnelPrefixes) {
      if (interfaceName.starts_with(prefix)) {
        tunnel = true;
        break;
      }
    }
    if (!tunnel) out.emplace(address, interfaceName);
  }
  return out;
}

std::map<std::string, std::string> VehicleAddressSelection::vehicleAddresses() const {
  auto candidates = vehicleCandidates();
  std::map<std::string, std::string> open;
  for (const auto& [address, interfaceName] : candidates) {
    if (vehicleAddressLabel(address) != blockedLabel) open.emplace(address, interfaceName);
  }
  return open.empty() ? candidates : open;
}

std::string VehicleAddressSelection::addressRowTitle(std::string_view address) const {
  std::string title;
  if (auto it = addresses_.find(std::string(address)); it != addresses_.end()) title = it->second;
  title += " · ";
  title += address;
  if (auto label = vehicleAddressLabel(address)) title += " — " + *label;
  return title;
}

std::string VehicleAddressSelection::selectedAddressDetail() const {
  if (selectedAddress_.empty()) return "차량과 연결할 주소를 선택하세요";
  auto candidates = vehicleCandidates();
  auto found = candidates.find(selectedAddress_);
  if (found == candidates.end()) return selectedAddress_ + " · 로컬/VPN 테스트용\n차량 연결 주소가 아닙니다";
  std::string base = found->second + " · " + selectedAddress_ + "\n";
  auto label = vehicleAddressLabel(selectedAddress_);
  if (label == confirmedLabel) return base + std::string(confirmedLabel);
  if (label == blockedLabel) return base + std::string(blockedLabel) + " · 차량에서 열리지 않을 수 있어요";
  return base + "차량 접속은 별도 확인이 필요해요";
}

std::vector<ConnectionCheck> VehicleAddressSelection::connectionChecklist() const {
  std::vector<ConnectionCheck> rows;
  // The first confirmed candidate in address order.
  std::optional<std::pair<std::string, std::string>> usb;
  for (const auto& [address, interfaceName] : vehicleCandidates()) {
    if (vehicleAddressLabel(address) == confirmedLabel) {
      usb = std::pair{interfaceName, address};
      break;
    }
  }
  rows.push_back({"usb", "iPhone USB 감지",
                  usb ? usb->first + " · " + usb->second : "iPhone을 USB로 연결하고 개인용 핫스팟(USB 테더링)을 켜 주세요",
                  usb.has_value()});
  std::string sharing;
  for (const auto& name : sharingInterfaces_) sharing += (sharing.empty() ? "" : ", ") + name;
  rows.push_back({"sharing", "인터넷 공유 켜짐",
                  sharingInterfaces_.empty()
                      ? "네트워크 설정 ▸ Wi-Fi ▸ 핫스팟 켜기, 또는 유선 연결 ▸ IPv4 ▸ 다른 컴퓨터와 연결 공유"
                      : sharing,
                  !sharingInterfaces_.empty()});
  rows.push_back({"address", "접속 주소",
                  selectedAddress_.empty() ? "메인 창에서 주소를 선택하세요"
                                           : selectedAddress_ + ":" + std::to_string(port_),
                  !selectedAddress_.empty()});
  return rows;
}

void VehicleAddressSelection::applySnapshot(const NetworkSnapshot& snapshot) {
  addresses_ = snapshot.localAddresses;
  sharingInterfaces_ = snapshot.sharingInterfaces;
  restoreRememberedAddressIfPresent();
}

std::string VehicleAddressSelection::snapshotFailed(const std::string& description) {
  restoreRememberedAddressIfPresent();
  return "네트워크를 확인하지 못했어요: " + description;
}

asio::awaitable<std::optional<std::string>> VehicleAddressSelection::refreshNetwork() {
  // A snapshot thread that overran an earlier refresh is still querying the
  // system: wait for none of it and start no second one.
  if (snapshotRunning_->exchange(true)) co_return snapshotFailed("the previous network check has not finished");
  auto network = network_;
  auto running = snapshotRunning_;
  std::optional<std::optional<NetworkSnapshot>> outcome;
  std::exception_ptr failure;
  try {
    auto op = withBudget<std::optional<NetworkSnapshot>>(
        clock_, snapshotBudgetSeconds, [network, running] { return takeSnapshot(network, running); });
    outcome = co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return snapshotFailed(describe(failure));
  if (!outcome || !*outcome) co_return snapshotFailed("the network check took longer than 5 s");
  applySnapshot(**outcome);
  co_return std::nullopt;
}

void VehicleAddressSelection::restoreRememberedAddressIfPresent() {
  if (!selectedAddress_.empty() || !store_.load) return;
  auto remembered = rememberedSelection(store_.load());
  if (!remembered) return;
  auto candidates = vehicleCandidates();
  auto found = candidates.find(remembered->second);
  if (found == candidates.end() || found->second != remembered->first) return;
  setSelectedAddress(remembered->second);
}

}  // namespace quavel
