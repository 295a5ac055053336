/*
 * Wraps a capture so that each frame passes through the caller's callback and is then acknowledged
 * by a detached coroutine on the stored executor. A failed start is reported through the failure
 * callback and then rethrown unchanged to whoever awaits it, while stop is passed straight on.
 */
#include "app/acknowledged_capture.h"

#include "runtime/runtime_coordinator.h"

namespace quavel {
namespace {

// Takes both arguments by value, so the coroutine owns them after the frame callback has returned.
asio::awaitable<void> acknowledge(std::shared_ptr<ProbeCaptureBackend> capture, CapturedFrame frame) {
  auto done = capture->frameDelivered(std::move(frame));
  co_await std::move(done);
}

}  // namespace

asio::awaitable<void> AcknowledgedCapture::start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                                                 FrameCallback onFrame) {
  // The callback is handed to the capture itself; a strong pointer in it could keep the capture
  // alive through its own callback.
  std::weak_ptr<ProbeCaptureBackend> weak = capture_;
  auto executor = executor_;
  FrameCallback forward = [onFrame = std::move(onFrame), weak, executor](const CapturedFrame& frame) {
    onFrame(frame);
    // After onFrame has returned, in a task of its own.
    if (auto capture = weak.lock()) asio::co_spawn(executor, acknowledge(std::move(capture), frame), asio::detached);
  };
  std::exception_ptr failure;
  try {
    auto starting = capture_->start(displayID, spec, generation, std::move(forward));
    co_await std::move(starting);
  } catch (const CaptureFailure& e) {
    if (onFailure_) onFailure_(e.original(), e.cleanup());
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    if (onFailure_) onFailure_(describeFailure(failure), std::nullopt);
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> AcknowledgedCapture::stop() {
  auto stopping = capture_->stop();
  co_await std::move(stopping);
}

}  // namespace quavel
