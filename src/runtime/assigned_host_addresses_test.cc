/*
 * Checks AssignedHostAddresses against an observer that returns a fixed address map or throws, so
 * no real interface is read.
 */
#include "runtime/assigned_host_addresses.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quavel {
namespace {

class FixedObserver final : public NetworkObserving {
 public:
  explicit FixedObserver(std::map<std::string, std::string> addresses, bool fails = false)
      : addresses_(std::move(addresses)), fails_(fails) {}
  NetworkSnapshot snapshot() const override {
    // The reader must turn this exception into an empty set and not let it out.
    if (fails_) throw std::runtime_error("probe failed");
    NetworkSnapshot s;
    // The uplink differs from br0, so the first case shows that the result follows the selected
    // address and not the uplink.
    s.uplinkInterface = "eth0";
    s.localAddresses = addresses_;
    return s;
  }

 private:
  std::map<std::string, std::string> addresses_;
  bool fails_;
};

TEST(AssignedHostAddressesTest, AddressesOfTheSelectedInterfaceOnly) {
  const std::map<std::string, std::string> two = {
      {"192.168.2.1", "br0"}, {"192.168.2.7", "br0"}, {"10.0.0.5", "eth0"}, {"203.0.113.1", "br0"}};
  struct Case {
    std::map<std::string, std::string> addresses;
    bool fails;
    std::string selected;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {two, false, "192.168.2.1", {"192.168.2.1", "192.168.2.7", "203.0.113.1"}},
      {two, false, "10.0.0.5", {"10.0.0.5"}},
      {two, false, "192.168.9.9", {}},  // no longer assigned
      {{}, false, "192.168.2.1", {}},
      {two, true, "192.168.2.1", {}},  // the probe threw
  };
  for (const auto& c : cases) {
    AssignedHostAddresses reader(std::make_shared<FixedObserver>(c.addresses, c.fails), c.selected);
    EXPECT_EQ(reader.assignedAddresses(), c.expected) << c.selected;
  }
}

}  // namespace
}  // namespace quavel
