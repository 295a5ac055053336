/*
 * Forwards the model's network-mode and diagnostic calls to the shared service objects, adding no
 * state, locking or error handling: results and exceptions reach the awaiting caller as they are.
 * The wrapped call is made only once the adapter's awaitable is awaited, since asio coroutines
 * start suspended. Until then the coroutine holds just a plain pointer to the adapter, which
 * therefore has to outlive the call.
 */
#include "app/app_adapters.h"

namespace quavel {

asio::awaitable<NetworkModePreflight> NetworkModeConfiguratorAdapter::preflight() {
  auto op = configurator_->preflight();
  co_return co_await std::move(op);
}
asio::awaitable<NetworkChangeRecord> NetworkModeConfiguratorAdapter::apply() {
  auto op = configurator_->apply();
  co_return co_await std::move(op);
}
asio::awaitable<void> NetworkModeConfiguratorAdapter::revert() {
  auto op = configurator_->revert();
  co_await std::move(op);
}
asio::awaitable<void> NetworkModeConfiguratorAdapter::setProbeResponsesEnabled(bool enabled) {
  auto op = configurator_->setProbeResponsesEnabled(enabled);
  co_await std::move(op);
}
asio::awaitable<void> NetworkModeConfiguratorAdapter::shutdown() {
  auto op = configurator_->shutdown();
  co_await std::move(op);
}
asio::awaitable<void> NetworkModeConfiguratorAdapter::resumeAfterAbortedShutdown() {
  auto op = configurator_->resumeAfterAbortedShutdown();
  co_await std::move(op);
}

// Overrides a base version that does nothing, so without this forwarding an earlier run's alias
// would silently stay.
asio::awaitable<void> NetworkModeConfiguratorAdapter::removeLeftoverAlias() {
  auto op = configurator_->removeLeftoverAlias();
  co_await std::move(op);
}

asio::awaitable<DiagnosticReport> DiagnosticReportBuilderAdapter::build() {
  auto op = builder_->build();
  co_return co_await std::move(op);
}
asio::awaitable<std::string> DiagnosticReportBuilderAdapter::redactedText(DiagnosticReport report) {
  auto op = builder_->redactedText(std::move(report));
  co_return co_await std::move(op);
}
asio::awaitable<void> DiagnosticReportBuilderAdapter::send(DiagnosticReport report, std::string url) {
  auto op = builder_->send(std::move(report), std::move(url));
  co_await std::move(op);
}

}  // namespace quavel
