#pragma once
// The addresses the in-car browser can reach this computer on, the user's pick
// among them (remembered across launches as interface|address), the texts that
// describe that pick, and the three-row readiness checklist.
//
// Not thread-safe: every member is called on its owner's strand (the model's).
// refreshNetwork() takes the network snapshot on a thread of its own, so the
// caller's strand is never held by the system queries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection_check.h"
#include "async/asio.h"
#include "async/runtime_clock.h"
#include "host/network_snapshot.h"

namespace quavel {

class AppSettings;


class VehicleAddressSelection {
 public:
  static constexpr std::string_view blockedLabel = "차량 브라우저가 막는 대역";
  static constexpr std::string_view confirmedLabel = "차량 접속 확인됨(2026-09-14)";
  // The longest a refresh waits for the snapshot; a snapshot normally takes
  // well under a second.
  static constexpr double snapshotBudgetSeconds = 5.0;

  // Where the remembered selection lives.
  struct Store {
    std::function<std::optional<std::string>()> load;
    std::function<void(const std::string&)> save;
  };
  // The "selectedAddress" key of the user's settings.
  static Store storeIn(std::shared_ptr<AppSettings> settings);

  // `initialAddress`: the address the command line asked for ("" = none).
  VehicleAddressSelection(std::shared_ptr<const NetworkObserving> network, Store store, std::string initialAddress,
                          std::uint16_t port, std::shared_ptr<RuntimeClock> clock = makeSystemClock());

  // nil unless four dotted decimal octets 0...255; else the blocked or the
  // confirmed label, or nil.
  static std::optional<std::string> vehicleAddressLabel(std::string_view address);
  // interface|address; nil for anything else.
  static std::optional<std::pair<std::string, std::string>> rememberedSelection(const std::optional<std::string>& stored);

  const std::string& selectedAddress() const { return selectedAddress_; }
  // The picker's assignment. Remembers a new candidate address; an empty value or
  // a non-candidate is not remembered and keeps the stored choice.
  void setSelectedAddress(std::string address);

  const std::map<std::string, std::string>& addresses() const { return addresses_; }
  const std::vector<std::string>& sharingInterfaces() const { return sharingInterfaces_; }
  std::uint16_t port() const { return port_; }
  void setPort(std::uint16_t port) { port_ = port; }

  // address -> interface, without loopback, link-local, tunnel and VPN entries.
  std::map<std::string, std::string> vehicleCandidates() const;
  // The candidates outside the blocked ranges; all candidates when that is none.
  std::map<std::string, std::string> vehicleAddresses() const;
  std::string addressRowTitle(std::string_view address) const;
  std::string selectedAddressDetail() const;
  // Always three rows: "usb", "sharing", "address".
  std::vector<ConnectionCheck> connectionChecklist() const;

  // Takes a fresh snapshot off the caller's strand (at most snapshotBudgetSeconds)
  // and then restores the remembered choice when nothing is selected. Returns the
  // text for the model's `error` when the snapshot failed (the address lists then
  // keep their values), none on success. A non-empty selection never changes.
  asio::awaitable<std::optional<std::string>> refreshNetwork();

  // The same steps for a snapshot the caller took itself.
  void applySnapshot(const NetworkSnapshot& snapshot);
  std::string snapshotFailed(const std::string& description);

 private:
  void restoreRememberedAddressIfPresent();
  void selectedAddressChanged(const std::string& oldValue);

  std::shared_ptr<const NetworkObserving> network_;
  Store store_;
  std::string selectedAddress_;
  std::uint16_t port_;
  std::shared_ptr<RuntimeClock> clock_;
  std::map<std::string, std::string> addresses_;
  std::vector<std::string> sharingInterfaces_;
  // Set while a snapshot thread runs (it may outlive a refresh that gave up on it).
  std::shared_ptr<std::atomic<bool>> snapshotRunning_;
};

}  // namespace quavel
