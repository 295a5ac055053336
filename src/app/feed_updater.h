#pragma once
// Our updater: it checks the update feed on a schedule and when asked, downloads
// a newer archive, verifies it and keeps it (see update_check.h). It asks its
// delegate for the feed and for permission before every check. Used only on the
// strand given to it (the application model's): its schedule is an Asio timer on
// that strand, transfers run on a thread of its own, and their results are posted
// back to the strand. No event loop of any window toolkit is involved.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_updating.h"
#include "async/asio.h"

namespace quavel {

enum class UpdateCheckKind { userInitiated = 0, scheduled = 1 };

// Why a check may not run now.
struct UpdateCheckRefusal {
  std::string domain;
  int code = 0;
  std::string description;
  bool operator==(const UpdateCheckRefusal&) const = default;
};

class FeedUpdaterDelegate {
 public:
  virtual std::string feedURLString() const = 0;
  // None permits the check.
  virtual std::optional<UpdateCheckRefusal> mayPerformUpdateCheck(UpdateCheckKind kind) const = 0;

 protected:
  ~FeedUpdaterDelegate() = default;
};

struct FeedUpdaterOptions {
  std::filesystem::path updatesDirectory;  // empty: $XDG_CACHE_HOME/quavel/updates
  std::string caFile;                      // empty: the system's certificate authorities
  double feedTimeoutSeconds = 30;
  double archiveTimeoutSeconds = 1800;
  std::uint64_t maxArchiveBytes = 512ull << 20;
  std::function<double()> wallClock;  // seconds since 1970; empty: the system clock
  // The shortest interval a schedule honours (tests shorten it).
  double minimumCheckIntervalSeconds = 60;
};

class FeedUpdater {
 public:
  // publicKey: the 32 raw bytes of the Ed25519 key every archive must verify with.
  // Every member is called on `strand`, and the observer and the delegate are
  // called there too. The delegate must outlive the updater. Destroy it on the
  // strand, or once the strand's executor no longer runs.
  FeedUpdater(Executor strand, std::string publicKey, std::string runningVersion, FeedUpdaterOptions options,
              const FeedUpdaterDelegate& delegate);
  ~FeedUpdater();  // cancels a running check and waits for its thread
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool enabled);
  // Seconds; a value below the options' minimum (or not a number) counts as that minimum.
  double updateCheckInterval() const;
  void setUpdateCheckInterval(double seconds);
  // Seconds since 1970 of the last completed check.
  std::optional<double> lastUpdateCheckDate() const;

  // Readies the updates folder and begins the schedule (a first check is due at
  // once). Throws std::runtime_error saying why it cannot run.
  void start();
  // Plans the next scheduled check afresh from the last one.
  void resetUpdateCycle();
  // True when started and no check is running.
  bool canCheckForUpdates() const;
  // A check the user asked for; its delegate may still refuse it.
  void checkForUpdates();

  // Called on the strand after the last-check date or the status changed.
  void setObserver(std::function<void()> observer);
  std::optional<UpdateCheckStatus> status() const;
  std::filesystem::path updatesDirectory() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quavel
