#pragma once
// What the update service asks of an updater. The program's one updater is
// FrameworkUpdater over our own feed updater; tests put others in its place.
// Used from the main thread only.

#include <functional>
#include <optional>
#include <string>

namespace quavel {

// The outcome of the updater's latest check, for the settings window.
struct UpdateCheckStatus {
  enum class Outcome { checking, upToDate, updateReady, failed };
  Outcome outcome = Outcome::checking;
  std::string text;         // shown verbatim
  std::string version;      // upToDate: the running version; updateReady: the version kept
  std::string archivePath;  // updateReady: the verified archive
  std::string failure;      // failed: the reason alone, without the text's prefix

  bool operator==(const UpdateCheckStatus&) const = default;
};

class AppUpdating {
 public:
  virtual ~AppUpdating() = default;

  virtual bool automaticChecksEnabled() const = 0;
  virtual void setAutomaticChecksEnabled(bool enabled) = 0;
  // Seconds between automatic checks.
  virtual double checkInterval() const = 0;
  virtual void setCheckInterval(double seconds) = 0;
  // Seconds since 1970 of the last check, none when there was none.
  virtual std::optional<double> lastCheckedAt() const = 0;
  // Called on the main thread when the last-check time (or the check status)
  // changes.
  std::function<void()> onChange;
  // Throws when the updater cannot run; its what() is shown to the user.
  virtual void start() = 0;
  virtual void stop() = 0;
  // A check the user asked for.
  virtual void checkNow() {}
  // The latest check's outcome, when the updater knows one.
  virtual std::optional<UpdateCheckStatus> checkStatus() const { return std::nullopt; }
};

}  // namespace quavel
