#pragma once
// The error of display recovery.

#include <cstdint>
#include <exception>
#include <string>

namespace quavel {

// `userActivityAssertionFailed(status)`: recovery could not take hold of the displays
// it must settle; on this platform the status is the errno of ending a left-over
// server that refused to go.
class DisplayRecoveryError : public std::exception {
 public:
  enum class Case { userActivityAssertionFailed };
  static DisplayRecoveryError userActivityAssertionFailed(std::int32_t status) {
    return DisplayRecoveryError(Case::userActivityAssertionFailed, status);
  }
  Case value() const { return case_; }
  std::int32_t status() const { return status_; }
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const DisplayRecoveryError& a, const DisplayRecoveryError& b) {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  DisplayRecoveryError(Case c, std::int32_t status)
      : case_(c), status_(status), text_("userActivityAssertionFailed(" + std::to_string(status) + ")") {}
  Case case_;
  std::int32_t status_;
  std::string text_;
};

inline std::string describe(const DisplayRecoveryError& e) { return e.what(); }

}  // namespace quavel
