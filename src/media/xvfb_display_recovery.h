#pragma once
// Display recovery here: a display left over by an earlier run is an Xvfb server
// still running with our identity. Recovery ends such servers, then wakes our own
// displays (screen saver reset, DPMS on) and waits the settle time, so the next
// orphan listing is empty. It ends only servers that carry our identity, are in our
// records with our cookie file, and whose creator is this process or no longer
// runs: a display of another running Quavel is left alone.

#include <functional>
#include <memory>
#include <vector>

#include "async/runtime_clock.h"
#include "media/capture_contracts.h"
#include "media/display_recovery.h"

namespace quavel {

class XvfbDisplayRecovery final : public DisplayRecovering {
 public:
  using OwnedIds = std::function<std::vector<std::uint32_t>()>;

  // `ownedByThisProcess` lists the displays not to touch (the created-display registry).
  XvfbDisplayRecovery(double settleSeconds, std::shared_ptr<RuntimeClock> clock, OwnedIds ownedByThisProcess);

  // Throws DisplayRecoveryError when a left-over server cannot be ended (nothing is
  // slept then), CancellationError when the settle wait is cancelled.
  asio::awaitable<void> reprobeDisplays() override;

  double settleSeconds() const { return settle_; }

 private:
  asio::awaitable<void> endLeftOvers();

  double settle_;
  std::shared_ptr<RuntimeClock> clock_;
  OwnedIds owned_;
};

}  // namespace quavel
