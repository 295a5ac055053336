#pragma once
// The runtime wrapper of one session slot. It builds the slot's pairing state
// and gate, asks the slot factory for the rest (server, transport, displays,
// capture, injector, coordinator), and owns the slot's event stream: transport
// events and capture failures, pushed from any thread, are handed to the
// coordinator one at a time on the model's executor. It records why a slot
// stopped on its own and provides the slot's log writer.
//
// A wrapper lives on the model's executor (a strand, or a single-threaded
// io_context): construct it, read it and call stop() there only. It is used once;
// after stop() its owner builds a new one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/slot_components.h"
#include "async/event_stream.h"
#include "async/task.h"
#include "host/file_log.h"

namespace quavel {

// Writes one slot's lines to the application log: the slot's prefix, then the
// line with every pairing secret replaced by "[redacted]". A line is redacted
// against the gate's secrets known when it was written and those current when it
// is stored, and lines reach the file in the order they were written. Writing
// never waits and never fails for the caller.
class SlotLogWriter : public std::enable_shared_from_this<SlotLogWriter> {
 public:
  // Lines waiting beyond this many are dropped (a gate that stopped answering
  // must not grow memory without bound).
  static constexpr std::size_t pendingLimit = 4096;

  static std::shared_ptr<SlotLogWriter> create(Executor executor, std::shared_ptr<SessionGateInterface> gate,
                                               std::string prefix, std::shared_ptr<FileLog> log);
  // Any thread.
  void write(const std::string& line);
  // True when every line written so far has been handed to the file log.
  bool idle() const;
  const std::string& prefix() const { return prefix_; }

  SlotLogWriter(Executor executor, std::shared_ptr<SessionGateInterface> gate, std::string prefix,
                std::shared_ptr<FileLog> log);

 private:
  struct Pending {
    std::string line;
    std::vector<std::string> secretsAtWrite;
  };
  static asio::awaitable<void> drain(std::shared_ptr<SlotLogWriter> self);

  Strand strand_;
  std::shared_ptr<SessionGateInterface> gate_;
  std::string prefix_;
  std::shared_ptr<FileLog> log_;
  mutable std::mutex mutex_;
  std::deque<Pending> pending_;
  std::vector<std::string> knownSecrets_;
  bool draining_ = false;
};

class AppRuntime : public std::enable_shared_from_this<AppRuntime> {
 public:
  static constexpr std::size_t eventCapacity = 256;
  static constexpr const char* overflowText = "연결 이벤트를 처리하지 못해 안전하게 중지했어요.";

  struct Event {
    enum class Kind { transport, captureFailed };
    Kind kind = Kind::transport;
    TransportEvent transport;          // transport
    std::string original;              // captureFailed
    std::optional<std::string> cleanup;
    static Event ofTransport(TransportEvent e) { return {Kind::transport, std::move(e), {}, {}}; }
    static Event captureFailed(std::string original, std::optional<std::string> cleanup) {
      return {Kind::captureFailed, {}, std::move(original), std::move(cleanup)};
    }
  };

  // Why a slot stopped on its own.
  class Failure {
   public:
    enum class Kind { capture, eventStream };
    static Failure capture(std::string original, std::optional<std::string> cleanup) {
      return Failure(Kind::capture, std::move(original), std::move(cleanup));
    }
    static Failure eventStream(std::string text) { return Failure(Kind::eventStream, std::move(text), std::nullopt); }
    Kind kind() const { return kind_; }
    // capture: the failure; eventStream: the text.
    const std::string& original() const { return text_; }
    const std::optional<std::string>& cleanup() const { return cleanup_; }
    // The text shown to the user.
    std::string message() const;
    bool operator==(const Failure&) const = default;

   private:
    Failure(Kind kind, std::string text, std::optional<std::string> cleanup)
        : kind_(kind), text_(std::move(text)), cleanup_(std::move(cleanup)) {}
    Kind kind_;
    std::string text_;
    std::optional<std::string> cleanup_;
  };

  using CaptureFailureCallback = std::function<void(const std::string&, const std::optional<std::string>&)>;

  struct Options {
    std::shared_ptr<SlotComponentFactory> factory;
    std::shared_ptr<PermissionController> permissions;
    std::shared_ptr<const NetworkObserving> network;
    std::string selectedAddress;
    std::shared_ptr<FileLog> fileLog;
    std::optional<std::string> logTag;           // none for the primary slot
    std::shared_ptr<SessionGateInterface> gate;  // none: a new gate over a new pairing
    std::shared_ptr<UsageTelemetry> usage;
    std::string usageSlot;
    std::function<bool()> probeResponsesEnabled;
    std::function<double()> pairingNow;
    CaptureFailureCallback onCaptureFailure;  // called on the model's executor
  };

  // `main` is the model's executor; the events task runs there.
  static std::shared_ptr<AppRuntime> create(Executor main, Options options);
  ~AppRuntime();

  // Stops the slot for good: the coordinator's stop, the end of the stream, then
  // the events task has forwarded what was buffered and ended. Keeps `failure`.
  asio::awaitable<void> stop();

  std::shared_ptr<SlotCoordinator> coordinator;
  std::shared_ptr<SessionGateInterface> gate;
  std::function<void(const std::string&)> writeLog;  // any thread
  std::optional<Failure> failure;

  const std::string& displayName() const { return displayName_; }
  const std::string& logPrefix() const { return writer_->prefix(); }
  const std::shared_ptr<SlotLogWriter>& logWriter() const { return writer_; }
  bool eventsTaskRunning() const { return eventsTask_.has_value(); }
  // The emitter: what the transport and the capture call, from any thread.
  void emit(Event event) const;

  AppRuntime(Executor main, Options options);

 private:
  static asio::awaitable<void> eventsBody(std::weak_ptr<AppRuntime> weak, std::shared_ptr<SlotCoordinator> coordinator,
                                          EventStream<Event> stream);
  static asio::awaitable<void> overflowBody(std::weak_ptr<AppRuntime> weak, std::shared_ptr<SlotCoordinator> coordinator);
  void startEventsTask();

  Executor main_;
  std::string displayName_;
  EventStream<Event> stream_{eventCapacity, StreamBuffering::keepOldestFinishOnOverflow};
  std::optional<TaskHandle> eventsTask_;
  // Set when stop() ends the stream, which is then no overflow.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SlotLogWriter> writer_;
  CaptureFailureCallback onCaptureFailure_;
};

}  // namespace quavel
