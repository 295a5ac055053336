/*
 * Carries one slot's events from the threads that raise them to its coordinator, and its log lines
 * to the file with secrets hidden. Callbacks push into a bounded stream; a single task takes the
 * events out and awaits the coordinator for each, while a second, short-lived task steps in when
 * the stream ends without stop(). Both tasks hold the wrapper weakly and the coordinator strongly,
 * so a slot can still be stopped after its wrapper is released. Log lines take a path of their
 * own: write() queues them under a mutex and a coroutine on a strand empties the queue.
 */
#include "app/app_runtime.h"

#include <algorithm>

#include "async/runtime_clock.h"
#include "session/pairing.h"

namespace quavel {

// ---- log writer ----

std::shared_ptr<SlotLogWriter> SlotLogWriter::create(Executor executor, std::shared_ptr<SessionGateInterface> gate,
                                                     std::string prefix, std::shared_ptr<FileLog> log) {
  // write() calls shared_from_this(), which throws unless a shared_ptr already owns the writer, so
  // a writer must not live on the stack or in a unique_ptr.
  return std::make_shared<SlotLogWriter>(std::move(executor), std::move(gate), std::move(prefix), std::move(log));
}

SlotLogWriter::SlotLogWriter(Executor executor, std::shared_ptr<SessionGateInterface> gate, std::string prefix,
                             std::shared_ptr<FileLog> log)
    : strand_(asio::make_strand(std::move(executor))),
      gate_(std::move(gate)),
      prefix_(std::move(prefix)),
      log_(std::move(log)) {}

void SlotLogWriter::write(const std::string& line) {
  // Decided under the lock, acted on after it. If two threads write at once, the first sets
  // draining_ and starts the coroutine; the second finds it set and just queues its line.
  bool startDrain = false;
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the new line and keeps the older ones.
    if (pending_.size() >= pendingLimit) return;
    pending_.push_back({line, knownSecrets_});
    if (!draining_) draining_ = startDrain = true;
  }
  // The coroutine owns a reference, so lines already queued are still stored if the wrapper lets
  // go of the writer.
  if (startDrain) asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
}

bool SlotLogWriter::idle() const {
  std::lock_guard lock(mutex_);
  // An empty queue is not enough: the last line has left it while its append is still being
  // awaited, and draining_ stays true until then.
  return !draining_ && pending_.empty();
}

// One drain at a time takes the lines in order, so they reach the file in the
// order written; each is redacted against what the gate says now and what was
// known when it was written (a code replaced in between is still hidden).
asio::awaitable<void> SlotLogWriter::drain(std::shared_ptr<SlotLogWriter> self) {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(self->mutex_);
      // Testing for empty and clearing draining_ must share one lock. Otherwise a line queued
      // between the two would see a drain running, start none, and wait until some later write.
      if (self->pending_.empty()) {
        self->draining_ = false;
        co_return;
      }
      next = std::move(self->pending_.front());
      self->pending_.pop_front();
    }
    std::vector<std::string> current;
    try {
      auto asking = self->gate_->secretsToScrub();
      current = co_await std::move(asking);
    } catch (...) {
      // A gate that cannot answer still leaves the secrets known so far hidden.
    }
    // Empty entries go before the list is stored or used, so no secret list passed to
    // redactSecrets holds an empty string.
    current.erase(std::remove(current.begin(), current.end(), std::string()), current.end());
    {
      std::lock_guard lock(self->mutex_);
      self->knownSecrets_ = current;
    }
    std::vector<std::string> secrets = next.secretsAtWrite;
    secrets.insert(secrets.end(), current.begin(), current.end());
    // The prefix is joined on first, so it goes through the redaction as well.
    std::string text = redactSecrets(self->prefix_ + next.line, std::move(secrets));
    try {
      auto appending = self->log_->append(std::move(text));
      co_await std::move(appending);
    } catch (...) {
      // The file log loses only this line.
    }
  }
}

// ---- failure ----

std::string AppRuntime::Failure::message() const {
  // An eventStream text is already a whole sentence for the user. A capture failure gets a
  // lead-in: original "x" with cleanup "y" reads "화면 전송이 중단됐어요: x / 정리 오류: y".
  if (kind_ == Kind::eventStream) return text_;
  std::string text = "화면 전송이 중단됐어요: " + text_;
  if (cleanup_) text += " / 정리 오류: " + *cleanup_;
  return text;
}

// ---- wrapper ----

std::shared_ptr<AppRuntime> AppRuntime::create(Executor main, Options options) {
  auto runtime = std::make_shared<AppRuntime>(std::move(main), std::move(options));
  // Has to wait until make_shared has returned: inside the constructor weak_from_this() is still
  // empty, and the task would take the wrapper for released.
  runtime->startEventsTask();
  return runtime;
}

AppRuntime::AppRuntime(Executor main, Options options) : main_(std::move(main)) {
  // Tag "B" gives the prefix "[B] " and the name "Quavel Display B"; without a tag the prefix is
  // empty and the name stands alone.
  const std::string prefix = options.logTag ? "[" + *options.logTag + "] " : "";
  displayName_ = options.logTag ? "Quavel Display " + *options.logTag : "Quavel Display";
  std::function<double()> pairingNow = options.pairingNow;
  if (!pairingNow) pairingNow = [] { return SystemRuntimeClock().now(); };
  if (options.gate) {
    gate = options.gate;
  } else {
    gate = SessionGate::create(main_, Pairing(pairingNow()), pairingNow);
  }
  writer_ = SlotLogWriter::create(main_, gate, prefix, options.fileLog);
  // Copies of writeLog go out with the wiring and may outlive this wrapper. Holding the writer
  // weakly turns such late calls into no-ops.
  std::weak_ptr<SlotLogWriter> weakWriter = writer_;
  writeLog = [weakWriter](const std::string& line) {
    if (auto w = weakWriter.lock()) w->write(line);
  };
  onCaptureFailure_ = options.onCaptureFailure;

  // The callbacks below capture this stream handle and not `this`, so an event arriving while the
  // wrapper is being destroyed touches none of its members.
  auto stream = stream_;
  SlotWiring wiring;
  wiring.logTag = options.logTag;
  wiring.displayName = displayName_;
  wiring.selectedAddress = options.selectedAddress;
  wiring.gate = gate;
  wiring.permissions = options.permissions;
  wiring.network = options.network;
  wiring.usage = options.usage;
  wiring.usageSlot = options.usageSlot;
  wiring.probeResponsesEnabled = options.probeResponsesEnabled;
  // Calling an empty std::function throws, so the wiring gets one that answers false.
  if (!wiring.probeResponsesEnabled) wiring.probeResponsesEnabled = [] { return false; };
  wiring.writeLog = writeLog;
  wiring.onTransportEvent = [stream](TransportEvent e) { stream.push(Event::ofTransport(std::move(e))); };
  wiring.onCaptureFailure = [stream](std::string original, std::optional<std::string> cleanup) {
    stream.push(Event::captureFailed(std::move(original), std::move(cleanup)));
  };
  // Comes last because the wiring needs the gate, the log writer and the stream callbacks. The
  // factory has no default and must be set.
  coordinator = options.factory->makeCoordinator(main_, wiring);
}

// Ends the events task's loop. With the wrapper gone, that task stops the coordinator itself
// unless the slot is stopped already.
AppRuntime::~AppRuntime() { stream_.finish(); }

void AppRuntime::emit(Event event) const { stream_.push(std::move(event)); }

void AppRuntime::startEventsTask() {
  std::weak_ptr<AppRuntime> weak = weak_from_this();
  auto coordinator = this->coordinator;
  auto stream = stream_;
  // A strong reference here would keep the wrapper alive for as long as the task runs, and the
  // destructor that ends the stream could not run.
  eventsTask_ = spawnTask(main_, "slot events", [weak, coordinator, stream] { return eventsBody(weak, coordinator, stream); });
  // An overflow stops the slot at once: the events still buffered wait behind the
  // one being handled, and that one may take long.
  auto main = main_;
  auto stopping = stopping_;
  stream_.onTermination([main, weak, coordinator, stopping] {
    if (stopping->load()) return;
    spawnTask(main, "slot event overflow", [weak, coordinator] { return overflowBody(weak, coordinator); });
  });
}

asio::awaitable<void> AppRuntime::overflowBody(std::weak_ptr<AppRuntime> weak, std::shared_ptr<SlotCoordinator> coordinator) {
  // A wrapper released with events pending leaves the stop to the events task.
  if (weak.expired()) co_return;
  auto reading = coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  // A slot that has already stopped keeps the failure it has, or none.
  if (snapshot.phase == RuntimePhase::stopped) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  self->failure = Failure::eventStream(overflowText);
  if (self->writeLog) self->writeLog("connection events overflowed, stopping the slot");
  // Let go before the wait, so that a slow stop does not prolong the wrapper's life.
  self.reset();
  auto stopping = coordinator->stop();
  co_await std::move(stopping);
}

asio::awaitable<void> AppRuntime::eventsBody(std::weak_ptr<AppRuntime> weak, std::shared_ptr<SlotCoordinator> coordinator,
                                             EventStream<Event> stream) {
  for (;;) {
    auto taking = stream.next();
    auto event = co_await std::move(taking);
    if (!event) {
      // next() also ends early when this task is cancelled; only a finished stream ends the loop.
      if (!stream.isFinished()) continue;
      break;
    }
    auto self = weak.lock();
    // Without a wrapper the remaining events are taken and discarded until the stream is finished.
    if (!self) continue;
    if (event->kind == Event::Kind::transport) {
      self.reset();
      auto receiving = coordinator->receive(std::move(event->transport));
      co_await std::move(receiving);
    } else {
      // Set before the callback runs, so the callback can already read `failure`.
      self->failure = Failure::capture(event->original, event->cleanup);
      // The window shows it; the log keeps it for the diagnostic report.
      if (self->writeLog) self->writeLog("capture failed, stopping the slot: " + event->original +
                                         (event->cleanup ? " (cleanup: " + *event->cleanup + ")" : std::string()));
      if (self->onCaptureFailure_) self->onCaptureFailure_(event->original, event->cleanup);
      self.reset();
      auto stopping = coordinator->stop();
      co_await std::move(stopping);
    }
  }
  // stop() stops the coordinator before it finishes the stream, so a slot not yet stopped here
  // lost its stream through an overflow or the release of its wrapper.
  auto reading = coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  if (snapshot.phase == RuntimePhase::stopped) co_return;
  if (auto self = weak.lock()) self->failure = Failure::eventStream(overflowText);
  auto stopping = coordinator->stop();
  co_await std::move(stopping);
}

asio::awaitable<void> AppRuntime::stop() {
  auto self = shared_from_this();
  auto stopping = coordinator->stop();
  co_await std::move(stopping);
  // Must precede finish(), or the termination handler would take this ordinary end for an
  // overflow.
  stopping_->store(true);
  stream_.finish();
  if (eventsTask_) {
    // A copy is awaited so that eventsTask_ stays set, and eventsTaskRunning() true, until the
    // task has ended. A later stop() finds it empty and skips the wait.
    auto task = *eventsTask_;
    auto ending = task.completion();
    co_await std::move(ending);
  }
  eventsTask_.reset();
}

}  // namespace quavel
