/*
 * Remembers the latest distinct lines as a cycle, with the index of the line expected next.
 * admit() holds back and counts a line that matches it; any other line is emitted, and either
 * extends the cycle or flushes the count and starts a new cycle.
 */
#include "runtime/repeat_collapser.h"

#include <algorithm>

namespace quavel {

RepeatCollapser::RepeatCollapser(std::int64_t window) : window_(window < 1 ? 1 : window) {}

std::vector<std::string> RepeatCollapser::admit(const std::string& line) {
  if (!cycle_.empty() && line == cycle_[position_]) {
    position_ = (position_ + 1) % cycle_.size();
    ++repeats_;
    return {};
  }
  const bool cycleFull = static_cast<std::int64_t>(cycle_.size()) >= window_;
  const bool seen = std::find(cycle_.begin(), cycle_.end(), line) != cycle_.end();
  // A nonzero position without repeats is what a flush in mid-cycle leaves; the cycle restarts
  // then too.
  if (repeats_ != 0 || position_ != 0 || cycleFull || seen) {
    auto out = flush();
    cycle_.assign(1, line);
    position_ = 0;
    repeats_ = 0;
    out.push_back(line);
    return out;
  }
  cycle_.push_back(line);
  position_ = 0;
  return {line};
}

std::vector<std::string> RepeatCollapser::flush() {
  if (repeats_ < 1) {
    repeats_ = 0;
    return {};
  }
  std::string summary;
  if (cycle_.size() == 1) {
    summary = "(previous message repeated " + std::to_string(repeats_) + " more times)";
  } else {
    summary = "(previous " + std::to_string(cycle_.size()) + " messages cycled; " + std::to_string(repeats_) +
              " lines suppressed)";
  }
  repeats_ = 0;
  return {summary};
}

}  // namespace quavel
