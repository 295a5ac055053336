/*
 * Hands the raw display to whichever caller of invalidate() takes it out of raw_ first; later
 * callers, the destructor among them, find null and do nothing.
 */
#include "media/owned_virtual_display.h"

#include <utility>

namespace quavel {

OwnedVirtualDisplay::OwnedVirtualDisplay(std::uint32_t displayID, LogicalBounds bounds, DisplaySpec spec,
                                         std::shared_ptr<RawVirtualDisplay> raw,
                                         std::shared_ptr<DisplayMirrorControlling> mirror)
    : displayID_(displayID), bounds_(bounds), spec_(spec), raw_(std::move(raw)), mirror_(std::move(mirror)) {}

OwnedVirtualDisplay::~OwnedVirtualDisplay() { invalidate(); }

std::optional<LogicalBounds> OwnedVirtualDisplay::currentBounds() const {
  std::lock_guard lock(mutex_);
  if (!raw_ || !mirror_) return std::nullopt;
  // The lock stays held during the reading, so a concurrent invalidate() takes the raw display
  // only afterwards.
  return mirror_->bounds(displayID_);
}

void OwnedVirtualDisplay::invalidate() {
  std::shared_ptr<RawVirtualDisplay> raw;
  {
    std::lock_guard lock(mutex_);
    raw = std::move(raw_);
    raw_.reset();
  }
  if (raw) raw->invalidate();
}

}  // namespace quavel
