/*
 * Moves a session slot from a short-lived code to a longer-lived token, with each deadline
 * computed from the time the caller passes in.
 */
#include "session/pairing.h"

#include "session/secure_random.h"

namespace quavel {

std::string Pairing::defaultCode() { return randomPairingCode(); }
std::string Pairing::defaultToken() { return randomSessionToken(); }

Pairing::Pairing(double now, Maker makeCode, Maker makeToken)
    : makeCode_(makeCode ? std::move(makeCode) : Maker(&Pairing::defaultCode)),
      makeToken_(makeToken ? std::move(makeToken) : Maker(&Pairing::defaultToken)) {
  sessionId_ = randomUUIDString();
  code_ = makeCode_();
  codeExpiresAt_ = now + codeLifetime;
}

std::string Pairing::redeem(std::string_view code, double now) {
  // Checked before the code, so even the right one is refused during a lock-out. A third failure
  // at 10 locks until 70; from then the count restarts, and a code issued at 0 still works until
  // 120.
  if (lockedUntil_) {
    if (now < *lockedUntil_) throw PairingError::locked();
    lockedUntil_.reset();
    failures_ = 0;
  }
  // An expired code is dropped without counting as a failure.
  if (now >= codeExpiresAt_) {
    code_.reset();
    throw PairingError::unauthorized();
  }
  if (!code_) throw PairingError::unauthorized();
  if (constantTimeEquals(code, *code_)) {
    // Made before any state changes, so if the maker throws the code remains redeemable.
    token_ = makeToken_();
    tokenExpiresAt_ = now + tokenLifetime;
    redeemedCode_ = code_;
    failures_ = 0;
    code_.reset();
    return *token_;
  }
  failures_ += 1;
  if (failures_ >= maxFailures) lockedUntil_ = now + lockOutDuration;
  throw PairingError::unauthorized();
}

bool Pairing::accepts(std::string_view token, double now) const {
  if (!token_ || !tokenExpiresAt_ || !(now < *tokenExpiresAt_)) return false;
  return constantTimeEquals(token, *token_);
}

void Pairing::reissue(double now) {
  sessionId_ = randomUUIDString();
  token_.reset();
  tokenExpiresAt_.reset();
  code_ = makeCode_();
  codeExpiresAt_ = now + codeLifetime;
}

void Pairing::revoke() {
  token_.reset();
  tokenExpiresAt_.reset();
  code_.reset();
}

}  // namespace quavel
