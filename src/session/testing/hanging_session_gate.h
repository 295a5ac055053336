/*
 * Makes every gate operation block by sending each override to one private coroutine template,
 * hang(), which differs only in its result type. Arguments are ignored, so calls cannot be told
 * apart afterwards; the one trace they leave is the shared counter behind calls(). An
 * asio::awaitable is lazy: creating one runs nothing, and the count rises only once a caller
 * awaits it.
 */
#pragma once
// A session gate for tests that never answers: every operation waits until its
// caller is cancelled and then fails with operation_aborted. It lets a caller's
// tests show what happens when a gate call overruns its time budget.

#include <boost/system/system_error.hpp>

#include "async/one_shot.h"
#include "session/session_gate.h"

namespace quavel::testing {

class HangingSessionGate final : public SessionGateInterface {
 public:
  // How many calls have started waiting.
  int calls() const { return calls_; }

  asio::awaitable<std::optional<std::string>> pairingCode() override { return hang<std::optional<std::string>>(); }
  asio::awaitable<std::optional<std::string>> activePairingCode() override {
    return hang<std::optional<std::string>>();
  }
  asio::awaitable<std::string> pair(std::string) override { return hang<std::string>(); }
  asio::awaitable<bool> holdsSession(std::string) override { return hang<bool>(); }
  asio::awaitable<std::vector<std::string>> secretsToScrub() override { return hang<std::vector<std::string>>(); }
  asio::awaitable<std::optional<std::vector<std::string>>> clientLogSecrets(std::string) override {
    return hang<std::optional<std::vector<std::string>>>();
  }
  asio::awaitable<PeerContext> reservePeer(std::string) override { return hang<PeerContext>(); }
  asio::awaitable<void> peerConnected(PeerContext) override { return hang<void>(); }
  asio::awaitable<void> peerDisconnected(PeerContext) override { return hang<void>(); }
  asio::awaitable<PeerContext> beginNegotiation(PeerContext) override { return hang<PeerContext>(); }
  asio::awaitable<std::optional<PeerContext>> currentPeer() override { return hang<std::optional<PeerContext>>(); }
  asio::awaitable<std::uint64_t> currentEpoch() override { return hang<std::uint64_t>(); }
  asio::awaitable<SessionSnapshot> sessionSnapshot() override { return hang<SessionSnapshot>(); }
  asio::awaitable<void> receiveControl(ClientMessage) override { return hang<void>(); }
  asio::awaitable<HealthChallenge> issueChallenge() override { return hang<HealthChallenge>(); }
  asio::awaitable<void> setPermissions(bool) override { return hang<void>(); }
  asio::awaitable<void> setGeometryGeneration(std::uint64_t) override { return hang<void>(); }
  // Hides nothing of the one-argument overload: both are overridden, and both add to the same
  // counter.
  asio::awaitable<std::optional<std::uint64_t>> setGeometryGeneration(std::uint64_t, PeerContext,
                                                                      std::uint64_t) override {
    return hang<std::optional<std::uint64_t>>();
  }
  asio::awaitable<void> setResizing(bool) override { return hang<void>(); }
  asio::awaitable<GateSnapshot> evaluate() override { return hang<GateSnapshot>(); }
  asio::awaitable<bool> consumeMedia(PeerContext, std::uint64_t) override { return hang<bool>(); }
  asio::awaitable<std::shared_ptr<EffectLease>> mediaLease(PeerContext, std::uint64_t) override {
    return hang<std::shared_ptr<EffectLease>>();
  }
  asio::awaitable<InputPermit> authorizeInput(ClientMessage) override { return hang<InputPermit>(); }
  asio::awaitable<bool> consumeInput(InputPermit) override { return hang<bool>(); }
  asio::awaitable<std::shared_ptr<EffectLease>> inputLease(InputPermit) override {
    return hang<std::shared_ptr<EffectLease>>();
  }
  asio::awaitable<void> suspend() override { return hang<void>(); }
  asio::awaitable<void> revokeSession() override { return hang<void>(); }
  asio::awaitable<void> reissueCode() override { return hang<void>(); }
  // Teardown hangs too, so a test that awaits close() needs a time limit or a cancellation of its
  // own.
  asio::awaitable<void> close() override { return hang<void>(); }

 private:
  // Works for any result type, void included, because the body ends in a throw and so needs no
  // value of type T to return.
  template <class T>
  asio::awaitable<T> hang() {
    // Counted before the wait begins, so a test can see that a call is pending while it is still
    // suspended.
    ++calls_;
    // Lives in this coroutine's frame and is handed to nobody else, so no other code can complete
    // it.
    OneShot<bool> never;
    auto wait = never.wait();
    co_await std::move(wait);  // returns only when the caller is cancelled
    // Covers the case where the wait returns instead of throwing, so that a cancelled call still
    // ends in an error.
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Plain int without locking: awaiting the operations and reading calls() must not happen on
  // different threads at once.
  int calls_ = 0;
};

}  // namespace quavel::testing
