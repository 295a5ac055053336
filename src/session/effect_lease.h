#pragma once
// One-shot, time-limited authority for exactly one side effect the session gate
// allowed (hand one frame to the video source, post one pointer action's events).
// Issue, commit and the gate's epoch publication all take the authority's one lock,
// and a commit runs its body under that lock: once the gate publishes a new epoch,
// every earlier lease is dead, and an effect already running finishes before the
// publication returns. A body must be the short effect itself and must never wait
// for the gate.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quavel {

class EffectLease;

// The issuer of one gate's leases, shared with every lease it issues. Thread-safe.
class EffectAuthority : public std::enable_shared_from_this<EffectAuthority> {
 public:
  using Clock = std::function<double()>;

  static std::shared_ptr<EffectAuthority> create(Clock now);

  // A lease for `epoch` valid until `expiresAt` (strictly in the future), or null.
  // An input lease must carry a sequence number above every earlier input lease of
  // the epoch; issuing it makes those earlier ones uncommittable.
  std::shared_ptr<EffectLease> issue(std::uint64_t epoch, double expiresAt,
                                     std::optional<std::uint64_t> inputSequence);

  // Makes `epoch` current and forgets the latest input sequence. Waits for a body
  // that is running under a lease to return.
  void publish(std::uint64_t epoch);

  std::uint64_t epoch() const;

  explicit EffectAuthority(Clock now) : now_(std::move(now)) {}

 private:
  friend class EffectLease;
  mutable std::mutex mutex_;
  const Clock now_;
  std::uint64_t epoch_ = 0;
  std::uint64_t latestInputSequence_ = 0;
};

// One effect's authority; reference type, keeps its authority alive. Dropping it
// uncommitted lets it lapse.
class EffectLease {
 public:
  EffectLease(std::shared_ptr<EffectAuthority> authority, std::uint64_t epoch, double expiresAt,
              std::optional<std::uint64_t> inputSequence)
      : authority_(std::move(authority)), epoch_(epoch), expiresAt_(expiresAt), inputSequence_(inputSequence) {}

  std::uint64_t epoch() const { return epoch_; }
  double expiresAt() const { return expiresAt_; }
  std::optional<std::uint64_t> inputSequence() const { return inputSequence_; }

  // Runs `body` at most once, under the authority's lock, while the lease is
  // unconsumed, of the current epoch, before its expiry and (for an input lease)
  // still the newest. Returns the body's result (true for a void body), or nothing
  // (false) when refused. An exception from the body propagates; the lease stays
  // consumed.
  template <class Body>
  auto commit(Body&& body) {
    using R = std::invoke_result_t<Body&>;
    std::unique_lock lock(authority_->mutex_);
    if constexpr (std::is_void_v<R>) {
      if (!claimLocked()) return false;
      body();
      return true;
    } else {
      if (!claimLocked()) return std::optional<R>();
      return std::optional<R>(body());
    }
  }

 private:
  // Called with the authority's lock held.
  bool claimLocked();

  const std::shared_ptr<EffectAuthority> authority_;
  const std::uint64_t epoch_;
  const double expiresAt_;
  const std::optional<std::uint64_t> inputSequence_;
  bool consumed_ = false;
};

}  // namespace quavel
