/*
 * Lists the online displays, keeps those with both of this application's numbers, and subtracts
 * the ids the callback reports as owned.
 */
#include "media/orphan_display_detector.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quavel {

OrphanDisplayDetector::OrphanDisplayDetector(std::shared_ptr<const DisplayEnumerating> enumerator,
                                             OwnedIds ownedByThisProcess)
    : enumerator_(std::move(enumerator)), ownedByThisProcess_(std::move(ownedByThisProcess)) {}

std::vector<std::uint32_t> OrphanDisplayDetector::unownedDisplays() const {
  std::set<std::uint32_t> owned;
  if (ownedByThisProcess_) {
    // Asked on every query, so displays created since construction count. The named copy gives
    // both iterators the same vector.
    auto ids = ownedByThisProcess_();
    owned.insert(ids.begin(), ids.end());
  }
  std::vector<std::uint32_t> result;
  // Without an enumerator the answer is empty, not an error.
  if (!enumerator_) return result;
  for (const auto& display : enumerator_->onlineDisplays()) {
    if (display.vendor == vendorID && display.product == productID && !owned.count(display.id)) {
      result.push_back(display.id);
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace quavel
