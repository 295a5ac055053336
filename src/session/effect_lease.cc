/*
 * Issues leases bound to an epoch, a deadline and optionally an input sequence, then checks them
 * again against the authority's current state when one is claimed.
 */
#include "session/effect_lease.h"

namespace quavel {

std::shared_ptr<EffectAuthority> EffectAuthority::create(Clock now) {
  return std::make_shared<EffectAuthority>(std::move(now));
}

std::shared_ptr<EffectLease> EffectAuthority::issue(std::uint64_t epoch, double expiresAt,
                                                    std::optional<std::uint64_t> inputSequence) {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_ || !(now_() < expiresAt)) return nullptr;
  if (inputSequence) {
    // Sequences start above 0, the value publish() resets to; after 5, both 5 and 4 are refused.
    if (*inputSequence <= latestInputSequence_) return nullptr;
    latestInputSequence_ = *inputSequence;
  }
  return std::make_shared<EffectLease>(shared_from_this(), epoch, expiresAt, inputSequence);
}

void EffectAuthority::publish(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  epoch_ = epoch;
  latestInputSequence_ = 0;
}

std::uint64_t EffectAuthority::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool EffectLease::claimLocked() {
  const auto& a = *authority_;
  if (consumed_ || epoch_ != a.epoch_ || !(a.now_() < expiresAt_)) return false;
  if (inputSequence_ && *inputSequence_ != a.latestInputSequence_) return false;
  // Set before commit() runs the body, so a body that throws cannot run again.
  consumed_ = true;
  return true;
}

}  // namespace quavel
