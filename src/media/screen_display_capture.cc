/*
 * Runs captures as numbered sessions on the actor's strand. Other coroutines can run there at each
 * co_await, so startOnStrand() compares its token with session_ after creating and after starting
 * the stream, and unwinds if a stop or a stream failure has moved the counter on. busy_ covers a
 * start up to the end of its cleanup, and stopOnStrand() waits for finishStart() to clear it.
 * Samples travel from the stream's callback through checkSample() into the mailbox of the current
 * session.
 */
#include "media/screen_display_capture.h"

#include <utility>

namespace quavel {

namespace {
// Stops a stream and returns the description of its error, if any.
asio::awaitable<std::optional<std::string>> stopQuietly(std::shared_ptr<CaptureStream> stream) {
  try {
    co_await stream->stop();
  } catch (...) {
    co_return describeError(std::current_exception());
  }
  co_return std::nullopt;
}
}  // namespace

ScreenDisplayCapture::ScreenDisplayCapture(Executor executor, std::shared_ptr<CaptureStreamProviding> provider,
                                           FailureCallback onFailure)
    : Actor(std::move(executor)), provider_(std::move(provider)), onFailure_(std::move(onFailure)) {}

std::shared_ptr<ScreenDisplayCapture> ScreenDisplayCapture::make(Executor executor,
                                                                 std::shared_ptr<CaptureStreamProviding> provider,
                                                                 FailureCallback onFailure) {
  return std::make_shared<ScreenDisplayCapture>(std::move(executor), std::move(provider), std::move(onFailure));
}

bool ScreenDisplayCapture::acceptsSample(const RawCaptureSample& sample) {
  // Zero is a valid time. The sample's completeness flag is not looked at.
  return sample.buffer && sample.pixelFormat == pixelFormatBGRA && sample.timestampNs && *sample.timestampNs >= 0;
}

asio::awaitable<void> ScreenDisplayCapture::start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                                                  FrameCallback onFrame) {
  auto self = shared_from_this();
  // The captured self keeps the actor alive until the operation on the strand has finished.
  auto op = onStrand([self, displayID, spec, generation, onFrame = std::move(onFrame)]() {
    return self->startOnStrand(displayID, spec, generation, onFrame);
  });
  co_await std::move(op);
}

asio::awaitable<void> ScreenDisplayCapture::stop() {
  auto self = shared_from_this();
  auto op = onStrand([self]() { return self->stopOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> ScreenDisplayCapture::frameDelivered(CapturedFrame frame) {
  auto self = shared_from_this();
  auto op = onStrand([self, frame = std::move(frame)]() -> asio::awaitable<void> {
    if (self->frames_) self->frames_->complete(frame);
    co_return;
  });
  co_await std::move(op);
}

void ScreenDisplayCapture::finishStart() {
  busy_ = false;
  // The list is moved out before any waiter is set, so a later stop registers in an empty list.
  auto waiters = std::move(startWaiters_);
  startWaiters_.clear();
  for (auto& w : waiters) w.set(true);
}

asio::awaitable<void> ScreenDisplayCapture::startOnStrand(std::uint32_t displayID, DisplaySpec spec,
                                                          std::uint64_t generation, FrameCallback onFrame) {
  // stream_ marks a running capture; busy_ covers the stretches of a start in which stream_ is
  // empty.
  if (busy_ || stream_) throw NativeError::captureAlreadyRunning();
  // With session_ at 4 the token is 5. A stop during this start makes session_ 6, and the
  // comparisons further down notice it.
  const std::uint64_t token = session_ + 1;
  busy_ = true;
  session_ = token;
  frames_ = std::make_shared<FrameMailbox>(std::move(onFrame));

  // The stream's thread never holds this actor strongly: were it to drop the last
  // reference, the actor (and the stream it owns) would be destroyed on that thread.
  std::weak_ptr<ScreenDisplayCapture> weak = weak_from_this();
  Strand strand = this->strand();
  SampleCallback onSample = [weak, strand, token, generation](RawCaptureSample sample) {
    if (weak.expired()) return;
    asio::post(strand, [weak, token, generation, sample = std::move(sample)] {
      if (auto capture = weak.lock()) capture->checkSample(sample, token, generation);
    });
  };
  StreamStoppedCallback onStopped = [weak, strand, token](std::exception_ptr error) {
    if (weak.expired()) return;
    spawnTask(strand, [weak, error, token]() -> asio::awaitable<void> {
      auto capture = weak.lock();
      if (!capture) co_return;
      auto failed = capture->streamFailed(error, token);
      co_await std::move(failed);
    });
  };

  std::shared_ptr<CaptureStream> stream;
  try {
    auto made = provider_->makeStream(displayID, spec, std::move(onSample), std::move(onStopped));
    stream = co_await std::move(made);
  } catch (...) {
    // busy_ has kept other starts out, so a mailbox still here belongs to this start.
    frames_.reset();
    finishStart();
    throw;
  }

  // A stop during creation found stream_ empty, so the new stream is stopped here, without having
  // been started.
  if (session_ != token) {
    auto quiet = stopQuietly(stream);
    co_await std::move(quiet);
    frames_.reset();
    finishStart();
    throw NativeError::unavailable();
  }

  // Set before start() is awaited, so that a stop in the meantime can reach the stream.
  stream_ = stream;
  std::exception_ptr startError;
  try {
    co_await stream->start();
  } catch (...) {
    startError = std::current_exception();
  }
  if (startError) {
    // Only clear what this start put there: a stop may already have taken it.
    if (stream_ == stream) stream_.reset();
    if (session_ == token) frames_.reset();
    auto quiet = stopQuietly(stream);
    auto cleanup = co_await std::move(quiet);
    finishStart();
    if (!cleanup) std::rethrow_exception(startError);
    throw CaptureFailure(describeError(startError), cleanup);
  }

  // The stop that superseded this start ran while the stream was still starting, so the stream is
  // stopped once more now that start() has returned.
  if (session_ != token) {
    if (stream_ == stream) stream_.reset();
    auto quiet = stopQuietly(stream);
    auto cleanup = co_await std::move(quiet);
    finishStart();
    if (!cleanup) throw NativeError::unavailable();
    throw CaptureFailure("capture start superseded", cleanup);
  }
  finishStart();
}

asio::awaitable<void> ScreenDisplayCapture::stopOnStrand() {
  // Raised before anything is awaited: samples already posted and a start in progress now hold an
  // outdated token.
  ++session_;
  if (frames_) frames_->stop();
  frames_.reset();
  auto stream = std::move(stream_);
  stream_.reset();
  std::exception_ptr stopError;
  if (stream) {
    try {
      co_await stream->stop();
    } catch (...) {
      stopError = std::current_exception();
    }
  }
  // A stop error is kept until the start has finished too, so the caller gets it only when nothing
  // is in progress.
  if (busy_) {
    OneShot<bool> waiter;
    startWaiters_.push_back(waiter);
    co_await waiter.wait();
  }
  if (stopError) std::rethrow_exception(stopError);
}

asio::awaitable<void> ScreenDisplayCapture::streamFailed(std::exception_ptr error, std::uint64_t token) {
  if (token != session_) co_return;
  // A second report from the same stream carries the old token and is dropped above, so onFailure_
  // hears of a session once.
  ++session_;
  if (frames_) frames_->stop();
  frames_.reset();
  auto stream = std::move(stream_);
  stream_.reset();
  std::string original = describeError(error);
  std::optional<std::string> cleanup;
  if (stream) {
    auto quiet = stopQuietly(stream);
    cleanup = co_await std::move(quiet);
  }
  if (onFailure_) onFailure_(CaptureFailure(original, cleanup));
}

void ScreenDisplayCapture::checkSample(const RawCaptureSample& sample, std::uint64_t token, std::uint64_t generation) {
  // acceptsSample() must pass before the timestamp is dereferenced below.
  if (token != session_ || !frames_ || !acceptsSample(sample)) return;
  // Keep the mailbox alive across deliver(): the consumer may stop this capture.
  auto mailbox = frames_;
  mailbox->submit(CapturedFrame{sample.buffer, *sample.timestampNs, generation});
}

}  // namespace quavel
