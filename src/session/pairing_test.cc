/*
 * Drives Pairing with fixed codes, tokens and hand-picked times, then checks the real generators
 * and the constant-time comparison. No clock is read: each step passes its time in seconds, so a
 * bound can be hit exactly. A test builds a Makers first and the Pairing from it, and expected
 * refusals go through one helper that turns the exception into its case. Failures, locks and
 * expiry are checked through the values the Pairing shows after each attempt.
 */
#include "session/pairing.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "session/secure_random.h"

namespace quavel {
namespace {

// Codes and tokens from fixed sequences, so every step can be named.
struct Makers {
  int codes = 0;
  int tokens = 0;
  // The lambdas capture this, so the Makers must outlive its Pairing. Two pairings made from one
  // Makers would share the counters, and the second would start at "222222"; tests with two
  // pairings therefore use a second Makers.
  Pairing make(double now) {
    // The first code is "111111" and later ones are "222222", so one reissue is visible but a
    // second one repeats the code. Tokens count from "token-1".
    return Pairing(
        now, [this] { return std::string(codes++ == 0 ? "111111" : "222222"); },
        [this] { return "token-" + std::to_string(++tokens); });
  }
};

// Exceptions of other types are not caught here and fail the calling test.
PairingError::Case refusal(Pairing& p, const std::string& code, double now) {
  try {
    p.redeem(code, now);
  } catch (const PairingError& e) {
    return e.value();
  }
  // ADD_FAILURE records the failure without leaving the function. The value returned next may
  // equal the expected case, so this record is what makes a wrongly accepted code fail the test.
  ADD_FAILURE() << "redeem of " << code << " at " << now << " succeeded";
  return PairingError::Case::unauthorized;
}

TEST(PairingTest, FreshStateAndRedemption) {
  Makers m;
  Pairing p = m.make(100);
  EXPECT_EQ(p.code(), "111111");
  // A code lives 120 s from creation: 100 + 120 = 220.
  EXPECT_EQ(p.codeExpiresAt(), 220);
  EXPECT_EQ(p.tokenExpiresAt(), std::nullopt);
  EXPECT_TRUE(std::regex_match(p.sessionId(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  const std::string token = p.redeem("111111", 150);
  EXPECT_EQ(token, "token-1");
  EXPECT_EQ(p.code(), std::nullopt);
  EXPECT_EQ(p.redeemedCode(), "111111");
  // The token's 43200 s (12 hours) run from the redemption at 150, not from the creation at 100.
  EXPECT_EQ(p.tokenExpiresAt(), 150 + 43200);
  // Redeemed: any code is refused without counting, and the token is kept.
  EXPECT_EQ(refusal(p, "111111", 151), PairingError::Case::unauthorized);
  EXPECT_EQ(p.failuresForTesting(), 0);
  EXPECT_TRUE(p.accepts(token, 151));
}

TEST(PairingTest, ExpiryAtExactlyTheBound) {
  Makers m;
  Pairing early = m.make(0);
  // The bound is exclusive: one millisecond before 120 the code still works, at 120 it is refused.
  EXPECT_NO_THROW(early.redeem("111111", 120 - 0.001));
  Makers m2;
  Pairing p = m2.make(0);
  EXPECT_EQ(refusal(p, "111111", 120), PairingError::Case::unauthorized);
  EXPECT_EQ(p.code(), std::nullopt);
  // After expiry a wrong code is not counted either.
  EXPECT_EQ(refusal(p, "999999", 121), PairingError::Case::unauthorized);
  EXPECT_EQ(p.failuresForTesting(), 0);
}

TEST(PairingTest, WrongWrongRightResetsFailures) {
  Makers m;
  Pairing p = m.make(0);
  EXPECT_EQ(refusal(p, "000000", 1), PairingError::Case::unauthorized);
  // A code of the wrong length counts as a failure like any other wrong code.
  EXPECT_EQ(refusal(p, "11111", 2), PairingError::Case::unauthorized);
  EXPECT_EQ(p.failuresForTesting(), 2);
  EXPECT_NO_THROW(p.redeem("111111", 3));
  EXPECT_EQ(p.failuresForTesting(), 0);
}

TEST(PairingTest, ThreeWrongCodesLockForAMinute) {
  Makers m;
  Pairing p = m.make(0);
  for (double t : {1.0, 2.0}) EXPECT_EQ(refusal(p, "000000", t), PairingError::Case::unauthorized);
  EXPECT_EQ(refusal(p, "000000", 3), PairingError::Case::unauthorized);  // the third itself is unauthorized
  // The lock runs 60 s from the third failure: 3 + 60 = 63.
  EXPECT_EQ(p.lockedUntilForTesting(), 63);
  EXPECT_EQ(refusal(p, "111111", 62), PairingError::Case::locked);  // even the right code
  // The refusal at 62 came from the lock and was not counted as a fourth failure.
  EXPECT_EQ(p.failuresForTesting(), 3);
  // At exactly the end the lock clears, the counter restarts and the right code works.
  EXPECT_EQ(p.redeem("111111", 63), "token-1");
  EXPECT_EQ(p.lockedUntilForTesting(), std::nullopt);
}

TEST(PairingTest, LockOutSurvivesReissueAndCountsCarryOver) {
  Makers m;
  Pairing p = m.make(0);
  const std::string token = p.redeem("111111", 1);
  // Reissuing withdraws the token but keeps the last redeemed code, which is still a text to
  // redact.
  p.reissue(2);
  EXPECT_FALSE(p.accepts(token, 3));
  EXPECT_EQ(p.code(), "222222");
  EXPECT_EQ(p.redeemedCode(), "111111");
  // The third failure falls at 5, so the lock ends at 65. The reissue at 6 must not shorten it,
  // hence locked at 64 and accepted at 65.
  for (double t : {3.0, 4.0, 5.0}) EXPECT_EQ(refusal(p, "000000", t), PairingError::Case::unauthorized);
  const std::string idBefore = p.sessionId();
  p.reissue(6);
  EXPECT_NE(p.sessionId(), idBefore);
  EXPECT_EQ(refusal(p, "222222", 64), PairingError::Case::locked);
  EXPECT_EQ(p.redeem("222222", 65), "token-2");

  // Two wrong, reissue, one wrong at the new code: that is the third failure.
  Makers m2;
  Pairing q = m2.make(0);
  EXPECT_EQ(refusal(q, "000000", 1), PairingError::Case::unauthorized);
  EXPECT_EQ(refusal(q, "000000", 2), PairingError::Case::unauthorized);
  q.reissue(3);
  EXPECT_EQ(refusal(q, "000000", 4), PairingError::Case::unauthorized);
  // Failures at 1 and 2 survive the reissue at 3; the one at 4 is the third, so the lock ends at 4
  // + 60 = 64.
  EXPECT_EQ(q.lockedUntilForTesting(), 64);
  EXPECT_EQ(refusal(q, "222222", 5), PairingError::Case::locked);
}

TEST(PairingTest, TokenAcceptanceAndRevoke) {
  Makers m;
  Pairing p = m.make(0);
  EXPECT_FALSE(p.accepts("", 0));
  EXPECT_FALSE(p.accepts("token-1", 0));
  const std::string token = p.redeem("111111", 10);
  EXPECT_TRUE(p.accepts(token, 10 + 43200 - 0.001));
  EXPECT_FALSE(p.accepts(token, 10 + 43200));
  EXPECT_FALSE(p.accepts("token-2", 11));
  // A prefix of the real token must not pass.
  EXPECT_FALSE(p.accepts("token-", 11));
  const std::string id = p.sessionId();
  p.revoke();
  EXPECT_FALSE(p.accepts(token, 11));
  EXPECT_EQ(p.code(), std::nullopt);
  // Revoking withdraws code and token but leaves the session id and the redeemed code as they
  // were.
  EXPECT_EQ(p.sessionId(), id);
  EXPECT_EQ(p.redeemedCode(), "111111");

  Makers m2;
  Pairing r = m2.make(0);
  r.revoke();
  EXPECT_EQ(refusal(r, "111111", 1), PairingError::Case::unauthorized);
}

TEST(PairingTest, DefaultMakers) {
  Pairing p(0);
  ASSERT_TRUE(p.code());
  EXPECT_TRUE(std::regex_match(*p.code(), std::regex("[0-9]{6}")));
  const std::string token = p.redeem(*p.code(), 1);
  // 32 bytes are ten groups of three and two left over: 11 groups of four characters, the last
  // with one "=".
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9+/]{43}=")));
  // Leading zeros are kept: over many draws some code starts with 0, all are six digits.
  std::set<std::string> seen;
  bool leadingZero = false;
  // About one code in ten starts with 0, so 2000 draws without one are practically impossible.
  // Around two repeats are expected among a million values, which leaves the bound of 1900
  // distinct codes a wide margin.
  for (int i = 0; i < 2000; ++i) {
    std::string c = randomPairingCode();
    ASSERT_EQ(c.size(), 6u);
    leadingZero = leadingZero || c[0] == '0';
    seen.insert(c);
  }
  EXPECT_TRUE(leadingZero);
  EXPECT_GT(seen.size(), 1900u);
  EXPECT_NE(randomSessionToken(), randomSessionToken());
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

}  // namespace
}  // namespace quavel
