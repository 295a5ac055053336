#pragma once
// Error of the network snapshot probe and of the browser probe tool: one case,
// `invalid`, whose text is shown unchanged.

#include <stdexcept>
#include <string>

namespace quavel {

class SpikeError : public std::runtime_error {
 public:
  enum class Kind { invalid };

  static SpikeError invalid(std::string text) { return SpikeError(std::move(text)); }

  Kind kind() const { return Kind::invalid; }
  // The payload text; the error's textual form is this text alone.
  const std::string& text() const { return text_; }
  std::string describe() const { return text_; }

 private:
  explicit SpikeError(std::string text) : std::runtime_error(text), text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quavel
