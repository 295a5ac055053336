#pragma once
// Finds virtual displays with this application's vendor and product numbers that the
// running process did not create: displays an earlier run left behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/capture_contracts.h"

namespace quavel {

class OrphanDisplayDetector {
 public:
  static constexpr std::uint32_t vendorID = 0xF0F0;
  static constexpr std::uint32_t productID = 0x1234;

  using OwnedIds = std::function<std::vector<std::uint32_t>()>;

  OrphanDisplayDetector(std::shared_ptr<const DisplayEnumerating> enumerator, OwnedIds ownedByThisProcess);

  // Ids of online displays carrying our numbers and not owned by this process, ascending.
  std::vector<std::uint32_t> unownedDisplays() const;
  std::vector<std::uint32_t> orphans() const { return unownedDisplays(); }

 private:
  std::shared_ptr<const DisplayEnumerating> enumerator_;
  OwnedIds ownedByThisProcess_;
};

}  // namespace quavel
