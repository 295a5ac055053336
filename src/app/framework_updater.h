#pragma once
// The updater the update service drives: it wraps our feed updater, answers its
// questions (which feed, may a check run now) and keeps it suspended until it is
// started and again after stop(). Used on one strand only (the application
// model's), the one given to it; its change callback is posted to that strand.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_updating.h"
#include "app/feed_updater.h"
#include "app/host_info.h"

namespace quavel {

class FrameworkUpdaterConfigurationError : public std::exception {
 public:
  enum class Case { missingEdDSAPublicKey, invalidEdDSAPublicKey };
  explicit FrameworkUpdaterConfigurationError(Case c);
  Case value() const { return case_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const FrameworkUpdaterConfigurationError& other) const { return case_ == other.case_; }

 private:
  Case case_;
  std::string text_;
};

class FrameworkUpdater final : public AppUpdating, private FeedUpdaterDelegate {
 public:
  static constexpr std::string_view publicKeyInfoKey = InfoKeys::updatePublicKey;
  static constexpr std::string_view refusalDomain = "Quavel.Updater";
  static constexpr int refusalCode = 1;
  static constexpr std::string_view refusalDescription = "Update checks are suspended.";

  // Throws FrameworkUpdaterConfigurationError when the Info keys hold no usable
  // public key. The key is the one every downloaded archive must verify with.
  FrameworkUpdater(Executor strand, std::string feedURL, HostInfo hostBundle, FeedUpdaterOptions options = {});
  // The installation's own Info file; throws HostInfoError as well.
  FrameworkUpdater(Executor strand, std::string feedURL);
  ~FrameworkUpdater() override;

  const std::string& feedURL() const { return feedURL_; }
  const HostInfo& hostBundle() const { return hostBundle_; }

  bool automaticChecksEnabled() const override;
  void setAutomaticChecksEnabled(bool enabled) override;
  double checkInterval() const override;
  void setCheckInterval(double seconds) override;
  std::optional<double> lastCheckedAt() const override;
  void start() override;
  void stop() override;
  void checkNow() override;
  std::optional<UpdateCheckStatus> checkStatus() const override;

  // The two answers the feed updater asks for.
  std::string feedURLString() const override { return feedURL_; }
  std::optional<UpdateCheckRefusal> mayPerformUpdateCheck(UpdateCheckKind kind) const override;

 private:
  FeedUpdater& updater() const;  // made on first use

  Executor strand_;
  std::string feedURL_;
  HostInfo hostBundle_;
  FeedUpdaterOptions options_;
  std::string publicKey_;
  bool started_ = false;
  bool suspended_ = true;
  bool observing_ = false;
  mutable std::unique_ptr<FeedUpdater> updater_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quavel
