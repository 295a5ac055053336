/*
 * Stands in for the real model by holding a plain state that tests edit and by writing most
 * actions as text into one call list. Actions fall into two kinds: most only record, so the state
 * stays as it was, while choosing an address or an appearance also stores the value and publishes
 * it. Network refreshes and save paths are kept outside the call list, in their own members.
 * Writing to the state directly notifies nobody; update() and set() do.
 */
#pragma once
// A window model for tests: the state is set by the test, every action is
// recorded, and refresh() counts its calls and finishes at once unless the test
// holds it.

#include <functional>
#include <string>
#include <vector>

#include "ui/window_model.h"

namespace quavel::testing {

class FakeWindowModel : public WindowModel {
 public:
  WindowState s;
  std::vector<std::string> calls;
  int refreshes = 0;
  int networkRefreshes = 0;
  bool holdRefresh = false;
  // Callbacks kept back while `holdRefresh` is true. Nothing here runs them: the test calls them
  // itself when the refresh should finish.
  std::vector<std::function<void()>> heldRefreshes;
  std::function<bool(const std::string&)> pasteboardWrite;
  // When set, each save throws it, until the test clears it.
  std::exception_ptr saveFailure;
  std::vector<std::string> savedPaths;
  std::function<void()> onRefreshNetwork;

  const WindowState& state() const override { return s; }
  // Changes the state and publishes it.
  void update(const std::function<void(WindowState&)>& change) {
    change(s);
    publish();
  }
  void set(WindowState state) {
    s = std::move(state);
    publish();
  }
  // Matches the whole text, arguments included: "setUsageConsent(true)" is found,
  // "setUsageConsent" is not. It says nothing about order or number of calls.
  bool called(const std::string& name) const {
    for (const auto& c : calls)
      if (c == name) return true;
    return false;
  }

  // Without holding, `done` runs before refresh() returns, so callers must cope with a synchronous
  // finish.
  void refresh(std::function<void()> done) override {
    ++refreshes;
    if (holdRefresh) heldRefreshes.push_back(std::move(done));
    else done();
  }
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void reissueCode() override { calls.push_back("reissueCode"); }
  void recoverDisplays() override { calls.push_back("recoverDisplays"); }
  void acknowledgeCleanupFailure() override { calls.push_back("acknowledgeCleanupFailure"); }
  void openPermissionSettings(PermissionPane pane) override {
    calls.push_back(pane == PermissionPane::screenRecording ? "openPermissionSettings(screenRecording)"
                                                            : "openPermissionSettings(accessibility)");
  }
  // Counted and not added to `calls`, so exact comparisons of that list are unaffected by it. The
  // hook runs after the count and lets a test change the state as a result of the refresh.
  void refreshNetwork() override {
    ++networkRefreshes;
    if (onRefreshNetwork) onRefreshNetwork();
  }
  void relaunch() override { calls.push_back("relaunch"); }
  void reissueExtraCode(int id) override { calls.push_back("reissueExtraCode(" + std::to_string(id) + ")"); }
  void removeExtraSlot(int id) override { calls.push_back("removeExtraSlot(" + std::to_string(id) + ")"); }
  void addExtraSlot() override { calls.push_back("addExtraSlot"); }
  void setSelectedAddress(const std::string& address) override {
    calls.push_back("setSelectedAddress(" + address + ")");
    s.selectedAddress = address;
    publish();
  }
  // An unknown address gets an empty label, so its title starts with the separator.
  std::string addressRowTitle(const std::string& address) const override {
    auto it = s.vehicleAddresses.find(address);
    return (it == s.vehicleAddresses.end() ? std::string() : it->second) + " · " + address;
  }

  void preflightNetworkMode() override { calls.push_back("preflightNetworkMode"); }
  void applyNetworkMode() override { calls.push_back("applyNetworkMode"); }
  void revertNetworkMode() override { calls.push_back("revertNetworkMode"); }
  // Leaves the state alone, which lets a test play a model that refuses the change.
  void setProbeResponsesEnabled(bool enabled) override {
    calls.push_back(std::string("setProbeResponsesEnabled(") + (enabled ? "true" : "false") + ")");
  }
  void setUsageConsent(bool consent) override {
    calls.push_back(std::string("setUsageConsent(") + (consent ? "true" : "false") + ")");
  }
  void buildDiagnosticReport() override { calls.push_back("buildDiagnosticReport"); }
  void sendDiagnosticReport() override { calls.push_back("sendDiagnosticReport"); }
  // The call is recorded even when there is no preview; in that case the writer is not run and the
  // result is false. Otherwise the writer's own result is passed on.
  bool copyDiagnosticReport(const std::function<bool(const std::string&)>& pasteboard) override {
    calls.push_back("copyDiagnosticReport");
    if (!s.diagnosticPreview) return false;
    return pasteboard(*s.diagnosticPreview);
  }
  // Ignores the time so that tests can compare against a constant name.
  std::string diagnosticReportFileName(std::chrono::system_clock::time_point) const override {
    return "quavel-report-20261226-2130.txt";
  }
  // The path is recorded before the throw, so a failed attempt also appears in `savedPaths`.
  void saveDiagnosticReport(const std::string& path) override {
    savedPaths.push_back(path);
    if (saveFailure) std::rethrow_exception(saveFailure);
  }
  void reportDiagnosticSaveFailure(const std::exception_ptr&) override {
    calls.push_back("reportDiagnosticSaveFailure");
  }
  void updateServiceSetEnabled(bool enabled) override {
    calls.push_back(std::string("updateServiceSetEnabled(") + (enabled ? "true" : "false") + ")");
  }
  void updateServiceCheckNow() override { calls.push_back("updateServiceCheckNow"); }
  void refreshUpdateState() override { calls.push_back("refreshUpdateState"); }
  // Recorded as the enumerator's number. Publishing happens inside the call, so subscribers are
  // notified before it returns.
  void setAppearance(AppearancePreference appearance) override {
    calls.push_back("setAppearance(" + std::to_string(static_cast<int>(appearance)) + ")");
    s.appearance = appearance;
    publish();
  }
};

}  // namespace quavel::testing
