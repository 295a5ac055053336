#pragma once
// Captures one display at a time and hands its frames, one in flight, to a consumer.
// An actor: all state lives on its strand. Samples arrive from the stream's own
// thread and hop onto the strand one by one; each is judged against the session
// counter when it runs there, so samples of a stopped or restarted capture are
// never submitted. The consumer acknowledges each frame with frameDelivered(), which
// lets the newest waiting frame through.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "async/actor.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "media/capture_contracts.h"
#include "media/frame_mailbox.h"

namespace quavel {

class ScreenDisplayCapture final : public Actor,
                                   public ProbeCaptureBackend,
                                   public std::enable_shared_from_this<ScreenDisplayCapture> {
 public:
  using FailureCallback = std::function<void(const CaptureFailure&)>;

  // `onFailure` is called on the strand when the system ends a running stream.
  static std::shared_ptr<ScreenDisplayCapture> make(Executor executor, std::shared_ptr<CaptureStreamProviding> provider,
                                                    FailureCallback onFailure);

  // Throws NativeError::captureAlreadyRunning at once while starting or running;
  // NativeError, CaptureFailure or the stream's own error when it cannot start.
  asio::awaitable<void> start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                              FrameCallback onFrame) override;
  // Ends the running capture; returns after a start in progress has finished; throws
  // the stream's stop error after all state is cleared.
  asio::awaitable<void> stop() override;
  // Acknowledges a frame that onFrame received; no effect without a running mailbox.
  asio::awaitable<void> frameDelivered(CapturedFrame frame) override;

  // Sample filter: BGRA only, with a timestamp of zero or more.
  static bool acceptsSample(const RawCaptureSample& sample);

  ScreenDisplayCapture(Executor executor, std::shared_ptr<CaptureStreamProviding> provider, FailureCallback onFailure);

 private:
  asio::awaitable<void> startOnStrand(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                                      FrameCallback onFrame);
  asio::awaitable<void> stopOnStrand();
  asio::awaitable<void> streamFailed(std::exception_ptr error, std::uint64_t token);
  void checkSample(const RawCaptureSample& sample, std::uint64_t token, std::uint64_t generation);
  void finishStart();

  std::shared_ptr<CaptureStreamProviding> provider_;
  FailureCallback onFailure_;
  std::uint64_t session_ = 0;
  std::shared_ptr<CaptureStream> stream_;
  bool busy_ = false;
  std::vector<OneShot<bool>> startWaiters_;
  std::shared_ptr<FrameMailbox> frames_;
};

}  // namespace quavel
