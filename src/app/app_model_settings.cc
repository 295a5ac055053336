// The settings window's actions: appearance, network refresh and address
// selection, network mode, usage consent and the diagnostic report.
#include "app/app_model.h"

#include "app/app_model_internal.h"
#include "host/diagnostic_report.h"

namespace quavel {

using app_model_internal::offStrand;

// ---- appearance, consent ----

asio::awaitable<void> AppModel::setAppearance(AppearancePreference appearance) {
  auto self = shared_from_this();
  // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
  // onStrand has to keep that object until the coroutine has finished. The same holds for the
  // other coroutine lambdas passed to it.
  return onStrand([self, appearance]() -> asio::awaitable<void> {
    self->assignAppearance(appearance);
    co_return;
  });
}

asio::awaitable<void> AppModel::refreshUsageConsent() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshUsageConsentBody(); });
}

asio::awaitable<void> AppModel::refreshUsageConsentBody() {
  auto refreshing = consent_->refreshUsageConsent();
  co_await std::move(refreshing);
}

// ---- addresses, network mode, diagnostics, consent ----

template <class Action>
asio::awaitable<void> AppModel::actThenPublish(Action action) {
  // Shared path for actions that need one publication at the end: the action runs on the strand,
  // is awaited to completion, and then changed() is called. An action that throws skips that call.
  // The model is passed in as an argument, so the callers' lambdas need not capture it.
  auto self = shared_from_this();
  return onStrand([self, action = std::move(action)]() -> asio::awaitable<void> {
    auto running = action(*self);
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::refreshNetwork() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshNetworkBody(); });
}

asio::awaitable<void> AppModel::refreshNetworkBody() {
  if (networkRefresh_) {
    // One snapshot at a time; a second caller shares the running one.
    auto running = *networkRefresh_;
    // The waiter returns without publishing anything, because the caller that started the refresh
    // does that for both.
    auto waiting = running.wait();
    co_await std::move(waiting);
    co_return;
  }
  OneShot<bool> done;
  // Set before the first await, so a second caller arriving on the strand during the refresh finds
  // it and waits instead of starting another.
  networkRefresh_ = done;
  std::optional<std::string> failure;
  {
    auto refreshing = addresses_->refreshNetwork();
    failure = co_await std::move(refreshing);
  }
  if (failure) published_.error = *failure;
  // Cleared before the waiters are released: one that asks again straight away then starts a new
  // refresh rather than waiting on a finished one.
  networkRefresh_.reset();
  done.set(true);
  changed();
  // Network mode goes to the interface that shares the connection now.
  auto following = networkMode_->followSharingInterfaces(addresses_->sharingInterfaces());
  // Waiters were released above, so a shared refresh can return before network mode has followed.
  // The changed() after this publishes that later result.
  co_await std::move(following);
  changed();
}

asio::awaitable<void> AppModel::setSelectedAddress(std::string address) {
  auto self = shared_from_this();
  return onStrand([self, address]() -> asio::awaitable<void> {
    self->addresses_->setSelectedAddress(address);
    self->changed();
    co_return;
  });
}

asio::awaitable<void> AppModel::preflightNetworkMode() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    auto running = self->networkMode_->preflightNetworkMode();
    // Publishes before and after the wait, which is why this does not go through actThenPublish.
    self->changed();
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::applyNetworkMode() {
  return actThenPublish([](AppModel& m) { return m.networkMode_->applyNetworkMode(); });
}

asio::awaitable<void> AppModel::revertNetworkMode() {
  return actThenPublish([](AppModel& m) { return m.networkMode_->revertNetworkMode(); });
}

asio::awaitable<void> AppModel::setProbeResponsesEnabled(bool enabled) {
  return actThenPublish([enabled](AppModel& m) { return m.networkMode_->setProbeResponsesEnabled(enabled); });
}

asio::awaitable<void> AppModel::removeLeftoverNetworkAlias() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    // Runs at most once per model. The flag is set before the await, so a call made during the
    // removal returns too. A call refused because of termination leaves the flag unset, and one
    // made after an aborted shutdown can still do the work.
    if (self->leftoverAliasChecked_ || self->flags_->terminating) co_return;
    self->leftoverAliasChecked_ = true;
    auto running = self->networkMode_->removeLeftoverAlias();
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::setUsageConsent(bool consent) {
  return actThenPublish([consent](AppModel& m) { return m.consent_->setUsageConsent(consent); });
}

asio::awaitable<void> AppModel::buildDiagnosticReport() {
  return actThenPublish([](AppModel& m) { return m.diagnostics_->buildDiagnosticReport(); });
}

asio::awaitable<void> AppModel::sendDiagnosticReport() {
  return actThenPublish([](AppModel& m) { return m.diagnostics_->sendDiagnosticReport(); });
}

asio::awaitable<void> AppModel::diagnosticReportCopied(bool copied) {
  auto self = shared_from_this();
  return onStrand([self, copied]() -> asio::awaitable<void> {
    // The caller has already tried the copy. This function ignores the text and only hands back
    // that outcome.
    self->diagnostics_->copyDiagnosticReport([copied](const std::string&) { return copied; });
    self->changed();
    co_return;
  });
}

asio::awaitable<void> AppModel::saveDiagnosticReport(std::string path) {
  auto self = shared_from_this();
  return onStrand([self, path] { return self->saveReportBody(path); });
}

asio::awaitable<void> AppModel::saveReportBody(std::string path) {
  const auto& preview = diagnostics_->diagnosticPreview();
  if (!preview) {
    // Without a preview there is nothing to write, and the request is recorded as a failed save
    // instead of being ignored.
    diagnostics_->reportDiagnosticSaveFailure(std::make_exception_ptr(DiagnosticExportError::noPreview()));
    changed();
    co_return;
  }
  // What was shown when the user asked, written (and flushed) off the strand.
  auto save = [path, text = *preview]() -> std::exception_ptr {
    // The exception is carried back as a value, with null meaning saved, so both outcomes reach
    // the strand by the same return path and diagnostics_ is only touched there.
    try {
      saveDiagnosticReportFile(path, text);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  };
  auto saving = offStrand(std::move(save));
  std::exception_ptr failure = co_await std::move(saving);
  if (failure) diagnostics_->reportDiagnosticSaveFailure(failure);
  else diagnostics_->diagnosticReportSaved(path);
  changed();
}

asio::awaitable<void> AppModel::reportDiagnosticSaveFailure(std::exception_ptr failure) {
  auto self = shared_from_this();
  return onStrand([self, failure]() -> asio::awaitable<void> {
    self->diagnostics_->reportDiagnosticSaveFailure(failure);
    self->changed();
    co_return;
  });
}

asio::awaitable<std::vector<std::string>> AppModel::primarySecrets(std::weak_ptr<AppModel> weak) {
  auto model = weak.lock();
  // Throws instead of returning an empty list, which a caller would read as nothing to scrub.
  if (!model) throw std::runtime_error("the application model is gone; the report cannot be scrubbed");
  // runtime_ belongs to the strand, so it is read there. The shared pointer to the gate then stays
  // valid even if the model moves to another runtime before the secrets arrive.
  auto reading = model->onStrand([model]() -> asio::awaitable<std::shared_ptr<SessionGateInterface>> {
    co_return model->runtime_->gate;
  });
  auto gate = co_await std::move(reading);
  auto asking = gate->secretsToScrub();
  co_return co_await std::move(asking);
}

}  // namespace quavel
