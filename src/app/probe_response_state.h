#pragma once
// The captive-portal probe-answer switch shared by the model and every slot's
// signaling server. Read on the servers' executors, written by the model; the lock
// makes each read and write whole, so a change reaches every running slot at its
// next probe without rebuilding anything.

#include <functional>
#include <memory>
#include <mutex>

namespace quavel {

class ProbeResponseState {
 public:
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  void setEnabled(bool value) {
    std::lock_guard lock(mutex_);
    enabled_ = value;
  }
  // What a slot's server is handed: reads the switch at every call.
  static std::function<bool()> reader(std::shared_ptr<const ProbeResponseState> state) {
    return [state = std::move(state)] { return state->enabled(); };
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

}  // namespace quavel
