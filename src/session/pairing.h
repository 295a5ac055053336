#pragma once
// The pairing state of one session slot: a six-digit code, valid 120 s, redeemed
// once for a bearer session token valid 12 h. Three wrong codes in a row lock
// redemption for 60 s. A plain value with no clock and no lock: every operation
// takes the caller's time, and the session gate serialises all use of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/errors.h"

namespace quavel {

class Pairing {
 public:
  using Maker = std::function<std::string()>;

  static constexpr double codeLifetime = 120.0;
  static constexpr double tokenLifetime = 43200.0;
  static constexpr double lockOutDuration = 60.0;
  static constexpr std::int64_t maxFailures = 3;

  // A new session id, then one code from `makeCode`, valid until now + 120 s.
  // Empty makers stand for the defaults (cryptographic code and token makers).
  explicit Pairing(double now, Maker makeCode = {}, Maker makeToken = {});

  // Redeems `code` at `now` for a new session token. Throws PairingError::locked()
  // during a lock-out, PairingError::unauthorized() otherwise. A refusal never
  // touches a token already handed out.
  std::string redeem(std::string_view code, double now);

  // True only while a token is held, now < its expiry, and `token` equals it
  // (compared in constant time).
  bool accepts(std::string_view token, double now) const;

  // A new pairing session: new session id, token withdrawn, new code valid 120 s.
  // Failures and a running lock-out stay.
  void reissue(double now);

  // Withdraws token and code; session id, failures and lock-out stay.
  void revoke();

  const std::optional<std::string>& code() const { return code_; }
  const std::optional<std::string>& redeemedCode() const { return redeemedCode_; }
  const std::string& sessionId() const { return sessionId_; }
  double codeExpiresAt() const { return codeExpiresAt_; }
  std::optional<double> tokenExpiresAt() const { return tokenExpiresAt_; }
  // The token handed out, while one is held (a secret: never logged).
  const std::optional<std::string>& token() const { return token_; }

  std::int64_t failuresForTesting() const { return failures_; }
  std::optional<double> lockedUntilForTesting() const { return lockedUntil_; }

  static std::string defaultCode();   // six digits, uniform, cryptographic source
  static std::string defaultToken();  // 32 random bytes in base64 (44 characters)

 private:
  std::optional<std::string> code_;
  std::optional<std::string> redeemedCode_;
  std::string sessionId_;
  std::optional<std::string> token_;
  double codeExpiresAt_ = 0;
  std::optional<double> tokenExpiresAt_;
  std::int64_t failures_ = 0;
  std::optional<double> lockedUntil_;
  Maker makeCode_;
  Maker makeToken_;
};

}  // namespace quavel
