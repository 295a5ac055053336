/*
 * Moves each extra session slot through its life on one strand: a pending add, a live entry in
 * slots_, then a pending removal or an entry in retired_, until just its cleanup errors are left.
 * Calls such as add() and remove() hop to the strand, where their OnStrand halves do the work. A
 * co_await there lets other calls in, so state is recorded before suspending and looked at again
 * afterwards. Long work runs in spawned tasks whose handles later calls can wait on.
 * AppRuntimeSlot carries slot operations over to the model's executor.
 */
#include "app/extra_slot_manager.h"

#include <algorithm>

namespace quavel {
namespace {

// Runs the awaitable on main and brings its result or exception back to the caller's executor.
// body() itself is called where the caller runs.
template <class T, class Body>
asio::awaitable<T> onMain(Executor main, Body body) {
  auto op = body();
  auto spawned = asio::co_spawn(main, std::move(op), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<void> stopOne(std::shared_ptr<SlotRuntime> runtime) {
  auto stopping = runtime->stop();
  co_await std::move(stopping);
}

}  // namespace

SlotError::SlotError(Case c, int number, std::string reason) : case_(c), number_(number), reason_(std::move(reason)) {
  switch (c) {
    case Case::limitReached: text_ = "limitReached(" + std::to_string(number) + ")"; break;
    case Case::portInUse: text_ = "portInUse(" + std::to_string(number) + ")"; break;
    case Case::startFailed: text_ = "startFailed(\"" + reason_ + "\")"; break;
  }
}

std::vector<std::string> recordsWithKeptCleanups(const RuntimeSnapshot& snapshot) {
  std::vector<std::string> out;
  std::map<std::string, int> inRing;
  for (const auto& e : snapshot.errors) ++inRing[e];
  std::map<std::string, int> kept;
  // Counts matter, not just presence: a kept record goes in front only as often as it exceeds its
  // number in the ring. With kept A, A, B and ring A, C, the ring covers the first A, so the
  // result is A, B, A, C.
  for (const auto& f : snapshot.cleanupFailures) {
    if (++kept[f] > inRing[f]) out.push_back(f);
  }
  out.insert(out.end(), snapshot.errors.begin(), snapshot.errors.end());
  return out;
}

std::vector<std::string> slotCleanupRecords(const std::vector<std::string>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) {
    if (e.starts_with("cleanup exceeded ") || e.starts_with("capture stop failed") ||
        e.starts_with("button release failed:"))
      out.push_back(e);
  }
  return out;
}

// ---- AppRuntimeSlot ----

asio::awaitable<Endpoint> AppRuntimeSlot::start() {
  auto runtime = runtime_;
  auto binding = binding_;
  auto body = [runtime, binding] { return runtime->coordinator->start(binding); };
  auto op = onMain<Endpoint>(main_, std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<void> AppRuntimeSlot::stop() {
  auto runtime = runtime_;
  auto body = [runtime] { return runtime->stop(); };
  auto op = onMain<void>(main_, std::move(body));
  co_await std::move(op);
}

asio::awaitable<void> AppRuntimeSlot::awaitDisplayRetirements() {
  auto runtime = runtime_;
  auto body = [runtime] { return runtime->coordinator->awaitDisplayRetirements(); };
  auto op = onMain<void>(main_, std::move(body));
  co_await std::move(op);
}

asio::awaitable<std::vector<std::string>> AppRuntimeSlot::cleanupErrors() {
  auto runtime = runtime_;
  auto body = [runtime] { return runtime->coordinator->snapshot(); };
  auto op = onMain<RuntimeSnapshot>(main_, std::move(body));
  // The kept records are put back before filtering, so both sources are held to the same prefixes.
  RuntimeSnapshot snapshot = co_await std::move(op);
  co_return slotCleanupRecords(recordsWithKeptCleanups(snapshot));
}

// ---- SessionSlots ----

std::shared_ptr<SessionSlots> SessionSlots::create(Executor executor, int capacity, MakeRuntime makeRuntime) {
  return std::make_shared<SessionSlots>(std::move(executor), capacity, std::move(makeRuntime));
}

// The object must be owned by a shared_ptr, as create() arranges, because its calls use
// shared_from_this().
SessionSlots::SessionSlots(Executor executor, int capacity, MakeRuntime makeRuntime)
    : Actor(std::move(executor)), makeRuntime_(std::move(makeRuntime)), capacity_(std::clamp(capacity, 0, 3)) {}

asio::awaitable<SlotInfo> SessionSlots::add(std::uint16_t port) {
  auto self = shared_from_this();
  return onStrand([self, port] { return self->addOnStrand(port); });
}

asio::awaitable<SlotInfo> SessionSlots::addOnStrand(std::uint16_t port) {
  if (stopTask_) throw SlotError::startFailed("stopping");
  // Starts in progress take up places too: with capacity 2, one live slot and one pending add give
  // 1 + 1 >= 2, so limitReached(2) is thrown. Nothing suspends between this check and the pending
  // entries below, so two adds can't both claim the last place.
  if (static_cast<int>(slots_.size() + pendingAdds_.size()) >= capacity_) throw SlotError::limitReached(capacity_);
  // Port 0 names no particular port yet and skips this check; startBody() later compares the port
  // that start() reported.
  if (port != 0) {
    for (const auto& s : slots_)
      if (s.endpoint.port == port) throw SlotError::portInUse(port);
    for (const auto& [id, p] : pendingPorts_)
      if (p == port) throw SlotError::portInUse(port);
  }
  const int id = nextID_++;
  const int generation = shutdownGeneration_;
  auto outcome = std::make_shared<Outcome>();
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "extra slot start",
                              [self, id, port, generation, outcome] { return self->startBody(id, port, generation, outcome); });
  pendingAdds_[id] = PendingAdd{task, outcome};
  pendingPorts_[id] = port;
  // The pending entries stay until the task ends, so a failed start holds its place and port while
  // its runtime is being stopped and retired.
  auto waiting = task.completion();
  co_await std::move(waiting);
  pendingAdds_.erase(id);
  pendingPorts_.erase(id);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->info) throw SlotError::startFailed("stopped during start");
  co_return *outcome->info;
}

asio::awaitable<void> SessionSlots::startBody(int id, std::uint16_t port, int generation,
                                              std::shared_ptr<Outcome> outcome) {
  std::shared_ptr<SlotRuntime> runtime;
  try {
    auto making = makeRuntime_(id, port);
    runtime = co_await std::move(making);
  } catch (...) {
    outcome->error = std::current_exception();
    co_return;
  }
  std::exception_ptr failure;
  try {
    // A stopAll() may have run while the runtime was being made or started, and it could not find
    // this one in slots_, so the start has to undo itself. If add saw generation 0 and one
    // stopAll() came since, 1 != 0 ends the start.
    if (shutdownGeneration_ != generation) throw SlotError::startFailed("stopped during start");
    auto starting = runtime->start();
    Endpoint endpoint = co_await std::move(starting);
    if (shutdownGeneration_ != generation) throw SlotError::startFailed("stopped during start");
    // Nothing suspends from the generation check above to push_back, so neither that check nor
    // this port comparison can go stale.
    for (const auto& s : slots_)
      if (s.endpoint.port == endpoint.port) throw SlotError::portInUse(endpoint.port);
    slots_.push_back(Slot{id, endpoint, runtime});
    outcome->info = SlotInfo{id, endpoint};
    co_return;
  } catch (...) {
    // Kept for later because co_await is not allowed in a catch handler and the cleanup below has
    // to wait.
    failure = std::current_exception();
  }
  auto stopping = runtime->stop();
  co_await std::move(stopping);
  auto retiring = retire(runtime);
  co_await std::move(retiring);
  // A stopAll() can also arrive during the cleanup; its message then replaces the first failure.
  if (shutdownGeneration_ != generation) failure = std::make_exception_ptr(SlotError::startFailed("stopped during start"));
  outcome->error = failure;
}

asio::awaitable<void> SessionSlots::retire(std::shared_ptr<SlotRuntime> runtime) {
  auto waiting = runtime->awaitDisplayRetirements();
  co_await std::move(waiting);
  // Read after the wait, so that records made while the displays retire are included.
  auto reading = runtime->cleanupErrors();
  auto errors = co_await std::move(reading);
  retiredCleanupErrors_.insert(retiredCleanupErrors_.end(), errors.begin(), errors.end());
}

asio::awaitable<void> SessionSlots::stopAndRetire(std::shared_ptr<SlotRuntime> runtime) {
  auto stopping = runtime->stop();
  co_await std::move(stopping);
  auto retiring = retire(std::move(runtime));
  co_await std::move(retiring);
}

asio::awaitable<void> SessionSlots::remove(int id) {
  auto self = shared_from_this();
  return onStrand([self, id] { return self->removeOnStrand(id); });
}

asio::awaitable<void> SessionSlots::removeOnStrand(int id) {
  // A second remove of the same id waits for the first one's task instead of stopping the runtime
  // again.
  if (auto it = pendingRemovals_.find(id); it != pendingRemovals_.end()) {
    auto task = it->second;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return;
  }
  auto it = std::find_if(slots_.begin(), slots_.end(), [id](const Slot& s) { return s.id == id; });
  if (it == slots_.end()) co_return;
  auto runtime = it->runtime;
  // The slot leaves slots_ before its stop begins, so stopAll() does not stop this runtime as well
  // but waits for it through pendingRemovals_.
  slots_.erase(it);
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "extra slot removal", [self, runtime] { return self->stopAndRetire(runtime); });
  pendingRemovals_[id] = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  pendingRemovals_.erase(id);
}

asio::awaitable<void> SessionSlots::stopAll() {
  auto self = shared_from_this();
  return onStrand([self] { return self->stopAllOnStrand(); });
}

asio::awaitable<void> SessionSlots::stopChildren(Executor executor, std::vector<std::shared_ptr<SlotRuntime>> runtimes,
                                                 std::vector<TaskHandle> others) {
  std::vector<TaskHandle> children;
  // The stops are all spawned before the first wait, so a slow one doesn't hold back the rest.
  for (auto& r : runtimes) children.push_back(spawnTask(executor, "extra slot stop", [r] { return stopOne(r); }));
  for (auto& c : children) {
    auto waiting = c.completion();
    co_await std::move(waiting);
  }
  // Adds and removals under way clean up their own runtimes, so waiting for them is enough.
  for (auto& o : others) {
    auto waiting = o.completion();
    co_await std::move(waiting);
  }
}

asio::awaitable<void> SessionSlots::stopAllOnStrand() {
  if (stopTask_) {
    auto task = *stopTask_;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return;
  }
  // Raised before anything suspends: starts under way see the change at their next check and undo
  // themselves, and their tasks are waited for as others.
  ++shutdownGeneration_;
  std::vector<TaskHandle> others;
  for (auto& [id, add] : pendingAdds_) others.push_back(add.task);
  for (auto& [id, removal] : pendingRemovals_) others.push_back(removal);
  std::vector<std::shared_ptr<SlotRuntime>> runtimes;
  for (auto& s : slots_) {
    runtimes.push_back(s.runtime);
    retired_.push_back(RetiredRuntime{nextRetirementID_++, s.runtime, std::nullopt});
  }
  slots_.clear();
  Executor executor = strand();
  TaskHandle task = spawnTask(strand(), "extra slots stop", [executor, runtimes, others] {
    return stopChildren(executor, runtimes, others);
  });
  // While this is set, add() is refused with "stopping" and further stopAll() calls wait for the
  // same task.
  stopTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  stopTask_.reset();
  // Each stopped runtime holds a display, a server and a peer-connection factory
  // with threads of its own: it retires now and is let go, not kept until quit.
  auto self = shared_from_this();
  // The handle is dropped, so stopAll() returns without waiting; awaitRetirements() can join the
  // same work through the completions stored in retired_.
  spawnTask(strand(), "extra slot retirements", [self] { return self->awaitRetirementsOnStrand(); });
}

// Fills a list of its own rather than retiredCleanupErrors_, so that the errors are added once, by
// whichever waiter first finds the entry.
asio::awaitable<void> SessionSlots::collect(std::shared_ptr<SlotRuntime> runtime,
                                            std::shared_ptr<std::vector<std::string>> errors) {
  auto waiting = runtime->awaitDisplayRetirements();
  co_await std::move(waiting);
  auto reading = runtime->cleanupErrors();
  *errors = co_await std::move(reading);
}

asio::awaitable<void> SessionSlots::awaitRetirements() {
  auto self = shared_from_this();
  return onStrand([self] { return self->awaitRetirementsOnStrand(); });
}

asio::awaitable<void> SessionSlots::awaitRetirementsOnStrand() {
  if (stopTask_) {
    auto task = *stopTask_;
    auto waiting = task.completion();
    co_await std::move(waiting);
  }
  std::vector<TaskHandle> removals;
  for (auto& [id, t] : pendingRemovals_) removals.push_back(t);
  for (auto& t : removals) {
    auto waiting = t.completion();
    co_await std::move(waiting);
  }
  for (auto& entry : retired_) {
    if (entry.completion) continue;
    auto errors = std::make_shared<std::vector<std::string>>();
    auto runtime = entry.runtime;
    TaskHandle task = spawnTask(strand(), "extra slot retirement", [runtime, errors] { return collect(runtime, errors); });
    entry.completion = Completion{task, errors};
  }
  // Other waiters erase from retired_ during the waits, so this walks a copy and looks entries up
  // by id. If two calls wait for entry 1, the first to resume records and erases it, and the other
  // skips it.
  std::vector<std::pair<int, Completion>> list;
  for (auto& entry : retired_) list.emplace_back(entry.id, *entry.completion);
  for (auto& [id, completion] : list) {
    auto waiting = completion.task.completion();
    co_await std::move(waiting);
    auto it = std::find_if(retired_.begin(), retired_.end(), [id = id](const RetiredRuntime& r) { return r.id == id; });
    if (it == retired_.end()) continue;  // another wait recorded it
    retiredCleanupErrors_.insert(retiredCleanupErrors_.end(), completion.errors->begin(), completion.errors->end());
    retired_.erase(it);
  }
}

asio::awaitable<std::vector<std::string>> SessionSlots::cleanupErrors() {
  auto self = shared_from_this();
  return onStrand([self] { return self->cleanupErrorsOnStrand(); });
}

asio::awaitable<std::vector<std::string>> SessionSlots::cleanupErrorsOnStrand() {
  // The recorded errors and the list of runtimes are taken together before the first wait, so a
  // runtime that retires during the reads is not counted twice.
  std::vector<std::string> out = retiredCleanupErrors_;
  std::vector<std::shared_ptr<SlotRuntime>> runtimes;
  for (auto& r : retired_) runtimes.push_back(r.runtime);
  for (auto& s : slots_) runtimes.push_back(s.runtime);
  for (auto& r : runtimes) {
    auto reading = r->cleanupErrors();
    auto errors = co_await std::move(reading);
    out.insert(out.end(), errors.begin(), errors.end());
  }
  co_return out;
}

asio::awaitable<std::vector<SessionSlots::SlotState>> SessionSlots::slotStates() {
  auto self = shared_from_this();
  // Slots being started or removed are not listed. Each state shares ownership of its runtime, so
  // a caller can keep one alive after its slot is gone.
  return onStrand([self]() -> asio::awaitable<std::vector<SlotState>> {
    std::vector<SlotState> out;
    for (const auto& s : self->slots_) out.push_back(SlotState{SlotInfo{s.id, s.endpoint}, s.runtime});
    co_return out;
  });
}

}  // namespace quavel
