// The extra slots: building their runtime wrappers on the model's strand, and
// adding, removing, reissuing and refreshing them for the window.
#include "app/app_model.h"

namespace quavel {

// ---- extra slots ----

asio::awaitable<std::shared_ptr<SlotRuntime>> AppModel::buildExtraSlot(std::weak_ptr<AppModel> weak, int id,
                                                                       std::uint16_t port) {
  // A model that is already gone ends the build with a SlotError, so the awaiting side gets an
  // exception and never a null runtime.
  auto model = weak.lock();
  if (!model) throw SlotError::startFailed("stopping");
  auto runtime = model->makeRuntime("slot " + std::to_string(id),
                                    [weak](const std::string& original, const std::optional<std::string>& cleanup) {
                                      // The callback holds the model weakly: a strong pointer
                                      // would let a runtime keep the model alive for as long as it
                                      // keeps the callback. A failure reported after the model is
                                      // gone is dropped.
                                      auto m = weak.lock();
                                      if (!m) return;
                                      m->extraCaptureFailure_ = AppRuntime::Failure::capture(original, cleanup);
                                      if (cleanup) m->injectedSlotCleanupErrors_.push_back("capture cleanup failed: " + *cleanup);
                                      m->changed();
                                    });
  // The binding takes the address selected at this moment, together with the slot's own port.
  co_return std::make_shared<AppRuntimeSlot>(model->strand(), runtime,
                                             SignalingBinding{model->addresses_->selectedAddress(), port});
}

asio::awaitable<std::shared_ptr<SlotRuntime>> AppModel::makeExtraSlot(std::weak_ptr<AppModel> weak, Executor main, int id,
                                                                      std::uint16_t port) {
  // Wrappers are built where they live: on the model's strand.
  auto build = buildExtraSlot(weak, id, port);
  // The caller may run on another executor. co_spawn runs the build on the given one, and
  // use_awaitable brings the result, or the exception thrown there, back to the caller.
  auto spawned = asio::co_spawn(main, std::move(build), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// Creates the manager on first use and returns the same one afterwards. Nothing guards slots_, so
// call this on the model's strand, as the bodies below do.
std::shared_ptr<SessionSlots> AppModel::slots() {
  if (slots_) return slots_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  Executor main = strand();
  // The model owns the manager and the manager owns this function, so a shared pointer here would
  // close a cycle and neither would be freed.
  SessionSlots::MakeRuntime make = [weak, main](int id, std::uint16_t port) { return makeExtraSlot(weak, main, id, port); };
  slots_ = SessionSlots::create(executor_, 2, std::move(make));
  return slots_;
}

asio::awaitable<void> AppModel::addExtraSlot() {
  auto self = shared_from_this();
  return onStrand([self] { return self->addExtraBody(); });
}

asio::awaitable<void> AppModel::addExtraBody() {
  // A refused request returns without an error text. busy is set before the first await, so an
  // add, remove or reissue that reaches its own check meanwhile returns at once.
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  published_.busy = true;
  changed();
  auto manager = slots();
  std::optional<SlotInfo> info;
  std::optional<std::string> failure;
  try {
    auto adding = manager->add(0);
    info = co_await std::move(adding);
  } catch (const SlotError& e) {
    // Failures become text instead of leaving the coroutine, so the lines that clear busy at the
    // end still run.
    failure = e.what();
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (info) {
    // This provisional row has no pairing code. The refresh below replaces the whole list with
    // rows read from the runtimes, codes included.
    published_.extraSlots.push_back(ExtraSlot{info->id, info->endpoint, std::nullopt, ConnectionStatus::waiting});
    runtime_->writeLog("extra slot " + std::to_string(info->id) + " listening on " + info->endpoint.origin());
  } else {
    published_.error = "추가 디스플레이를 시작하지 못했어요: " + *failure;
    runtime_->writeLog("extra slot start failed: " + *failure);
  }
  changed();
  auto refreshing = refreshExtraBody({});
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::removeExtraSlot(int id) {
  auto self = shared_from_this();
  return onStrand([self, id] { return self->removeExtraBody(id); });
}

asio::awaitable<void> AppModel::removeExtraBody(int id) {
  // Unlike adding and reissuing, removal does not require listening().
  if (published_.busy || published_.stopping || flags_->terminating) co_return;
  published_.busy = true;
  // Makes a refresh already under way discard its rows; it may have read the slot before the
  // removal and would bring the row back. If that refresh holds 4, this makes the counter 5 and
  // its check fails.
  ++extraRefreshGeneration_;
  changed();
  auto manager = slots();
  auto removing = manager->remove(id);
  co_await std::move(removing);
  std::erase_if(published_.extraSlots, [id](const ExtraSlot& s) { return s.id == id; });
  runtime_->writeLog("extra slot " + std::to_string(id) + " removed");
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::reissueExtraCode(int id) {
  auto self = shared_from_this();
  return onStrand([self, id] { return self->reissueExtraBody(id); });
}

asio::awaitable<void> AppModel::reissueExtraBody(int id) {
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  auto manager = slots();
  auto reading = manager->slotStates();
  auto states = co_await std::move(reading);
  std::shared_ptr<AppRuntimeSlot> slot;
  for (auto& s : states)
    if (s.info.id == id) slot = std::dynamic_pointer_cast<AppRuntimeSlot>(s.runtime);
  // An unknown id, or a runtime of another type, ends here before busy is set, so there is nothing
  // to undo.
  if (!slot) co_return;
  published_.busy = true;
  changed();
  {
    auto reissuing = slot->runtime()->coordinator->reissueCode();
    co_await std::move(reissuing);
  }
  runtime_->writeLog("extra slot " + std::to_string(id) + " code reissued");
  // The new code is not taken from the reissue call: the refresh asks each slot's gate for its
  // active code and so brings it into the row.
  auto refreshing = refreshExtraBody({});
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::refreshExtraSlots(std::function<asio::awaitable<void>()> afterSnapshot) {
  auto self = shared_from_this();
  return onStrand([self, afterSnapshot] { return self->refreshExtraBody(afterSnapshot); });
}

asio::awaitable<void> AppModel::refreshExtraBody(std::function<asio::awaitable<void>()> afterSnapshot) {
  // The newest refresh wins. If one takes 7 and a second takes 8 while the first is suspended, the
  // first finds 8 where it expects 7 and publishes nothing.
  const std::uint64_t generation = ++extraRefreshGeneration_;
  auto manager = slots();
  auto reading = manager->slotStates();
  auto states = co_await std::move(reading);
  if (afterSnapshot) {
    auto after = afterSnapshot();
    co_await std::move(after);
  }
  if (extraRefreshGeneration_ != generation) co_return;
  // Rows are collected aside and swapped in whole, so the window never sees a half-built list.
  std::vector<ExtraSlot> rows;
  for (auto& s : states) {
    auto slot = std::dynamic_pointer_cast<AppRuntimeSlot>(s.runtime);
    if (!slot) continue;
    auto snapshotting = slot->runtime()->coordinator->snapshot();
    RuntimeSnapshot snapshot = co_await std::move(snapshotting);
    auto asking = slot->runtime()->gate->activePairingCode();
    auto code = co_await std::move(asking);
    rows.push_back(ExtraSlot{s.info.id, s.info.endpoint, code, connectionStatus(snapshot)});
  }
  // Checked again because every row above awaited twice, and a removal or newer refresh may have
  // run in between.
  if (extraRefreshGeneration_ != generation) co_return;
  published_.extraSlots = std::move(rows);
  changed();
}
}  // namespace quavel
