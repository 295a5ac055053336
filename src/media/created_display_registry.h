#pragma once
// The process-wide set of virtual-display ids this process has created. It only
// grows in practice: orphan detection treats every id in it as this process's own,
// also ids of displays that failed their creation checks. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace quavel {

class CreatedDisplayRegistry {
 public:
  static CreatedDisplayRegistry& shared();

  void record(std::uint32_t id);
  void forget(std::uint32_t id);
  // A copy of the recorded ids, ascending, without duplicates.
  std::vector<std::uint32_t> ids() const;

  CreatedDisplayRegistry() = default;
  CreatedDisplayRegistry(const CreatedDisplayRegistry&) = delete;
  CreatedDisplayRegistry& operator=(const CreatedDisplayRegistry&) = delete;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> created_;
};

}  // namespace quavel
