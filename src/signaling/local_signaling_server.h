#pragma once
// The per-slot local HTTP/1.1 and WebSocket server: serves the packaged web
// client, answers captive-portal probes, redeems the pairing code for a session
// cookie, takes client log lines and carries the one signaling socket. It is an
// actor: every connection, route and socket step runs on its strand, and every
// step after an await re-checks phase, the live connection and its carrier.
// A server is used once: built idle, started at most once, stopped for good.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/actor.h"
#include "async/runtime_clock.h"
#include "async/task.h"
#include "signaling/http_request.h"
#include "signaling/native_resources.h"
#include "session/session_gate.h"
#include "signaling/signaling_surface.h"

namespace quavel {

struct ServerSteps;

// Waits out reservation budgets. Never throws; cancellation ends the wait early.
class ReservationSleeper {
 public:
  virtual ~ReservationSleeper() = default;
  virtual asio::awaitable<void> sleep(double seconds) = 0;
};

// Sleeps on the system clock that keeps counting while the machine sleeps.
class SystemReservationSleeper final : public ReservationSleeper {
 public:
  asio::awaitable<void> sleep(double seconds) override;
};

// Sleeps on an injected clock (tests advance a ManualClock).
class ClockReservationSleeper final : public ReservationSleeper {
 public:
  explicit ClockReservationSleeper(std::shared_ptr<RuntimeClock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<void> sleep(double seconds) override;

 private:
  std::shared_ptr<RuntimeClock> clock_;
};

// The server's log channel: a label and an error-line writer (standard error by default).
struct SignalingLogger {
  std::string label = "Quavel.signaling";
  std::function<void(std::string_view)> error;
  void logError(std::string_view line) const;
};

class LocalSignalingServer final : public Actor,
                                   public SignalingSurface,
                                   public std::enable_shared_from_this<LocalSignalingServer> {
 public:
  static constexpr double defaultReservationBudget = 5.0;
  static constexpr std::size_t subscriberBuffer = 256;

  struct Options {
    std::shared_ptr<SessionGateInterface> gate;
    SignalingLogger logger;
    double reservationBudget = defaultReservationBudget;
    std::shared_ptr<ReservationSleeper> sleeper;         // default: SystemReservationSleeper
    std::optional<ResourceBundle> bundle;                // default: NativeResources::moduleBundle()
    std::function<void(std::string)> clientLog;          // optional sink, callable from any thread
    std::function<bool()> probeResponsesEnabled;         // captive-portal switch; default off
    HttpLimits limits;
    // Awaited after the listener reported its address and before the endpoint is
    // stored, and after an upgrade was answered and before its socket claims the
    // reservation: lets a test act inside those windows.
    std::function<asio::awaitable<void>()> beforeEndpointForTesting;
    std::function<asio::awaitable<void>()> beforeClaimForTesting;
  };

  static std::shared_ptr<LocalSignalingServer> create(Executor executor, Options options);
  ~LocalSignalingServer() override;

  asio::awaitable<Endpoint> start(SignalingBinding binding) override;
  asio::awaitable<SignalingEventStream> events() override;
  asio::awaitable<void> send(PeerContext peer, HostMessage message) override;
  asio::awaitable<std::optional<std::string>> peerRemoteAddress(PeerContext peer) override;
  asio::awaitable<void> disconnect(PeerContext peer) override;
  asio::awaitable<void> stop() override;
  asio::awaitable<std::optional<Endpoint>> boundEndpoint();
  // Ends the live socket as the server's own closes do (the record dropped, the
  // close frame sent once, the gate suspended), with any code and reason: lets a
  // browser test see the web client's answer to each close code.
  asio::awaitable<void> closeLiveSocketForTesting(std::uint16_t code, std::string reason);

  static bool isExplicitUnicastIPv4(std::string_view text) { return quavel::isExplicitUnicastIPv4(text); }
  // "QUAVEL_TRACE" equal to "1", read once per process.
  static bool traceEnabled();

  struct State;  // everything on the strand; defined in local_signaling_server_internal.h

 private:
  friend struct ServerSteps;
  LocalSignalingServer(Executor executor, Options options);
  std::unique_ptr<State> state_;
};

}  // namespace quavel
