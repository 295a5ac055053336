#pragma once
// The handle of a live virtual display. invalidate() removes the display once;
// dropping the last reference does the same. Safe from any thread: the lock guards
// only the raw display, whose own invalidate() runs outside it.

#include <memory>
#include <mutex>

#include "media/capture_contracts.h"

namespace quavel {

class OwnedVirtualDisplay final : public VirtualDisplayHandle {
 public:
  OwnedVirtualDisplay(std::uint32_t displayID, LogicalBounds bounds, DisplaySpec spec,
                      std::shared_ptr<RawVirtualDisplay> raw, std::shared_ptr<DisplayMirrorControlling> mirror);
  ~OwnedVirtualDisplay() override;

  std::uint32_t displayID() const override { return displayID_; }
  LogicalBounds bounds() const override { return bounds_; }
  // A live reading; absent once invalidated or when the display reports no frame.
  std::optional<LogicalBounds> currentBounds() const override;
  DisplaySpec spec() const override { return spec_; }
  void invalidate() override;

 private:
  const std::uint32_t displayID_;
  const LogicalBounds bounds_;
  const DisplaySpec spec_;
  mutable std::mutex mutex_;
  std::shared_ptr<RawVirtualDisplay> raw_;
  std::shared_ptr<DisplayMirrorControlling> mirror_;
};

}  // namespace quavel
