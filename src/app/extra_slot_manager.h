#pragma once
// The extra session slots: up to two more in-car browsers beside the primary one,
// each a complete runtime wrapper of its own (own code, gate, server port,
// display, capture and peer connection). SessionSlots starts, stops and retires
// them and collects their cleanup errors; it is an actor of its own, and every
// call into a slot's runtime hops to the model's executor where wrappers live.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_runtime.h"
#include "async/actor.h"
#include "async/task.h"

namespace quavel {

struct SlotInfo {
  int id = 0;
  Endpoint endpoint;
  bool operator==(const SlotInfo&) const = default;
};

// Shown as its default description: limitReached(2), portInUse(8766),
// startFailed("stopping").
class SlotError : public std::exception {
 public:
  enum class Case { limitReached, portInUse, startFailed };
  static SlotError limitReached(int capacity) { return SlotError(Case::limitReached, capacity, {}); }
  static SlotError portInUse(std::uint16_t port) { return SlotError(Case::portInUse, port, {}); }
  static SlotError startFailed(std::string reason) { return SlotError(Case::startFailed, 0, std::move(reason)); }
  Case value() const { return case_; }
  int number() const { return number_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const SlotError& o) const {
    return case_ == o.case_ && number_ == o.number_ && reason_ == o.reason_;
  }

 private:
  SlotError(Case c, int number, std::string reason);
  Case case_;
  int number_;
  std::string reason_;
  std::string text_;
};

// The slot manager's view of one slot.
class SlotRuntime {
 public:
  virtual ~SlotRuntime() = default;
  virtual asio::awaitable<Endpoint> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<void> awaitDisplayRetirements() = 0;
  virtual asio::awaitable<std::vector<std::string>> cleanupErrors() = 0;
};

// A runtime wrapper as a slot; every operation runs on the model's executor.
class AppRuntimeSlot final : public SlotRuntime {
 public:
  AppRuntimeSlot(Executor main, std::shared_ptr<AppRuntime> runtime, SignalingBinding binding)
      : main_(std::move(main)), runtime_(std::move(runtime)), binding_(std::move(binding)) {}
  asio::awaitable<Endpoint> start() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<void> awaitDisplayRetirements() override;
  // The snapshot's records that begin "cleanup exceeded ", "capture stop failed"
  // or "button release failed:", from the ring and from the kept cleanup records.
  asio::awaitable<std::vector<std::string>> cleanupErrors() override;
  const std::shared_ptr<AppRuntime>& runtime() const { return runtime_; }
  const SignalingBinding& binding() const { return binding_; }
  const Executor& mainExecutor() const { return main_; }

 private:
  Executor main_;
  std::shared_ptr<AppRuntime> runtime_;
  SignalingBinding binding_;
};

// A snapshot's records with the cleanup records that scrolled out of its ring
// put back in front (they are older than anything still in the ring).
std::vector<std::string> recordsWithKeptCleanups(const RuntimeSnapshot& snapshot);

// The entries of `errors` that begin with one of the three cleanup prefixes, in order.
std::vector<std::string> slotCleanupRecords(const std::vector<std::string>& errors);

class SessionSlots final : public Actor, public std::enable_shared_from_this<SessionSlots> {
 public:
  using MakeRuntime = std::function<asio::awaitable<std::shared_ptr<SlotRuntime>>(int id, std::uint16_t port)>;
  struct SlotState {
    SlotInfo info;
    std::shared_ptr<SlotRuntime> runtime;
  };

  // `capacity` is clamped to 0...3.
  static std::shared_ptr<SessionSlots> create(Executor executor, int capacity, MakeRuntime makeRuntime);
  SessionSlots(Executor executor, int capacity, MakeRuntime makeRuntime);

  // Throws SlotError or the start's own error.
  asio::awaitable<SlotInfo> add(std::uint16_t port);
  asio::awaitable<void> remove(int id);
  // Stops every live slot; each then retires (its displays released, its cleanup
  // errors collected) on its own, and the manager lets go of it.
  asio::awaitable<void> stopAll();
  // Waits until every runtime stopped by stopAll() has retired.
  asio::awaitable<void> awaitRetirements();
  asio::awaitable<std::vector<std::string>> cleanupErrors();
  asio::awaitable<std::vector<SlotState>> slotStates();

  int capacity() const { return capacity_; }

 private:
  struct Slot {
    int id;
    Endpoint endpoint;
    std::shared_ptr<SlotRuntime> runtime;
  };
  struct Outcome {
    std::optional<SlotInfo> info;
    std::exception_ptr error;
  };
  struct PendingAdd {
    TaskHandle task;
    std::shared_ptr<Outcome> outcome;
  };
  struct Completion {
    TaskHandle task;
    std::shared_ptr<std::vector<std::string>> errors;
  };
  struct RetiredRuntime {
    int id;
    std::shared_ptr<SlotRuntime> runtime;
    std::optional<Completion> completion;
  };

  asio::awaitable<SlotInfo> addOnStrand(std::uint16_t port);
  asio::awaitable<void> startBody(int id, std::uint16_t port, int generation, std::shared_ptr<Outcome> outcome);
  asio::awaitable<void> retire(std::shared_ptr<SlotRuntime> runtime);
  asio::awaitable<void> stopAndRetire(std::shared_ptr<SlotRuntime> runtime);
  static asio::awaitable<void> stopChildren(Executor executor, std::vector<std::shared_ptr<SlotRuntime>> runtimes,
                                            std::vector<TaskHandle> others);
  static asio::awaitable<void> collect(std::shared_ptr<SlotRuntime> runtime,
                                       std::shared_ptr<std::vector<std::string>> errors);
  asio::awaitable<void> removeOnStrand(int id);
  asio::awaitable<void> stopAllOnStrand();
  asio::awaitable<void> awaitRetirementsOnStrand();
  asio::awaitable<std::vector<std::string>> cleanupErrorsOnStrand();

  MakeRuntime makeRuntime_;
  std::vector<Slot> slots_;
  int nextID_ = 1;
  int capacity_;
  std::map<int, PendingAdd> pendingAdds_;
  std::map<int, std::uint16_t> pendingPorts_;
  std::map<int, TaskHandle> pendingRemovals_;
  std::optional<TaskHandle> stopTask_;
  int shutdownGeneration_ = 0;
  std::vector<RetiredRuntime> retired_;  // stopped, not yet retired
  int nextRetirementID_ = 1;
  std::vector<std::string> retiredCleanupErrors_;
};

}  // namespace quavel
