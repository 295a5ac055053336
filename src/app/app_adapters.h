#pragma once
// The model's views of two host services: the network-mode service and the
// diagnostic report builder. The model holds these interfaces only, so a test
// can stand in for either; the program hands it the adapters below.

#include <memory>
#include <string>
#include <vector>

#include "async/asio.h"
#include "host/diagnostic_report.h"
#include "host/network_mode.h"

namespace quavel {

class AppNetworkModeConfiguring {
 public:
  virtual ~AppNetworkModeConfiguring() = default;
  virtual const std::vector<std::string>& guidance() const = 0;
  virtual asio::awaitable<NetworkModePreflight> preflight() = 0;
  virtual asio::awaitable<NetworkChangeRecord> apply() = 0;
  virtual asio::awaitable<void> revert() = 0;
  virtual asio::awaitable<void> setProbeResponsesEnabled(bool enabled) = 0;
  // Throws when the alias this run added cannot be removed; a later call tries again.
  virtual asio::awaitable<void> shutdown() = 0;
  virtual asio::awaitable<void> resumeAfterAbortedShutdown() = 0;
  // Removes the alias an earlier run left behind, if any; throws when it cannot.
  virtual asio::awaitable<void> removeLeftoverAlias() { co_return; }
};

class NetworkModeConfiguratorAdapter final : public AppNetworkModeConfiguring {
 public:
  explicit NetworkModeConfiguratorAdapter(std::shared_ptr<NetworkModeConfigurator> configurator)
      : configurator_(std::move(configurator)) {}
  const std::vector<std::string>& guidance() const override { return NetworkModeConfigurator::guidance(); }
  asio::awaitable<NetworkModePreflight> preflight() override;
  asio::awaitable<NetworkChangeRecord> apply() override;
  asio::awaitable<void> revert() override;
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled) override;
  asio::awaitable<void> shutdown() override;
  asio::awaitable<void> resumeAfterAbortedShutdown() override;
  asio::awaitable<void> removeLeftoverAlias() override;
  const std::shared_ptr<NetworkModeConfigurator>& configurator() const { return configurator_; }

 private:
  std::shared_ptr<NetworkModeConfigurator> configurator_;
};

class AppDiagnosticReporting {
 public:
  virtual ~AppDiagnosticReporting() = default;
  virtual asio::awaitable<DiagnosticReport> build() = 0;
  // The text to show; remembers the report as the previewed one.
  virtual asio::awaitable<std::string> redactedText(DiagnosticReport report) = 0;
  virtual asio::awaitable<void> send(DiagnosticReport report, std::string url) = 0;
};

class DiagnosticReportBuilderAdapter final : public AppDiagnosticReporting {
 public:
  explicit DiagnosticReportBuilderAdapter(std::shared_ptr<DiagnosticReportBuilder> builder)
      : builder_(std::move(builder)) {}
  asio::awaitable<DiagnosticReport> build() override;
  asio::awaitable<std::string> redactedText(DiagnosticReport report) override;
  asio::awaitable<void> send(DiagnosticReport report, std::string url) override;

 private:
  std::shared_ptr<DiagnosticReportBuilder> builder_;
};

}  // namespace quavel
