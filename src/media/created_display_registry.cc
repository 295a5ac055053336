#include "media/created_display_registry.h"

namespace quavel {

CreatedDisplayRegistry& CreatedDisplayRegistry::shared() {
  // Never destroyed: capture and display threads may still read it during exit.
  static auto* registry = new CreatedDisplayRegistry();
  return *registry;
}

void CreatedDisplayRegistry::record(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  created_.insert(id);
}

void CreatedDisplayRegistry::forget(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  created_.erase(id);
}

std::vector<std::uint32_t> CreatedDisplayRegistry::ids() const {
  std::lock_guard lock(mutex_);
  return {created_.begin(), created_.end()};
}

}  // namespace quavel
