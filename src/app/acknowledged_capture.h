#pragma once
// The capture handed to a slot's coordinator: every frame goes to the
// coordinator first and is then acknowledged to the capture, so its one-frame
// mailbox can hand over the next one; a start that fails is reported to the
// slot (as the failure's two texts) before the error goes on to the coordinator.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/capture_contracts.h"

namespace quavel {

class AcknowledgedCapture final : public DisplayCaptureBackend {
 public:
  using FailureCallback = std::function<void(std::string original, std::optional<std::string> cleanup)>;

  // `executor` runs the acknowledgements; `onFailure` may be called from any thread.
  AcknowledgedCapture(Executor executor, std::shared_ptr<ProbeCaptureBackend> capture, FailureCallback onFailure)
      : executor_(std::move(executor)), capture_(std::move(capture)), onFailure_(std::move(onFailure)) {}

  asio::awaitable<void> start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                              FrameCallback onFrame) override;
  asio::awaitable<void> stop() override;

 private:
  Executor executor_;
  std::shared_ptr<ProbeCaptureBackend> capture_;
  FailureCallback onFailure_;
};

}  // namespace quavel
