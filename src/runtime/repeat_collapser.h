#pragma once
// Folds diagnostic lines that merely repeat the previous line, or the previous
// short cycle of lines, into one summary line emitted when the run ends. A slot
// whose gate refuses four times a second writes one line and later one summary.

#include <cstdint>
#include <string>
#include <vector>

namespace quavel {

class RepeatCollapser {
 public:
  // A window below 1 is taken as 1.
  explicit RepeatCollapser(std::int64_t window);

  // The lines to emit now, in order: nothing when `line` is held back; else the
  // line, preceded by a summary when a held-back run ends.
  std::vector<std::string> admit(const std::string& line);
  // The summary of the lines held back so far (at most one line); the cycle stays.
  std::vector<std::string> flush();

  std::int64_t window() const { return window_; }

 private:
  std::int64_t window_;
  std::vector<std::string> cycle_;
  std::size_t position_ = 0;
  std::int64_t repeats_ = 0;
};

}  // namespace quavel
