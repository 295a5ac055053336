#pragma once
// Tests that need a real part (Xvfb, Chromium, a network namespace) skip when it is
// missing on a developer's machine, and fail instead when QUAVEL_REQUIRE_INTEGRATION=1
// (CI sets it), so CI can never pass by skipping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quavel::testing {
inline bool integrationRequired() {
  const char* v = std::getenv("QUAVEL_REQUIRE_INTEGRATION");
  return v && std::strcmp(v, "1") == 0;
}
}  // namespace quavel::testing

#define QUAVEL_REQUIRE_OR_SKIP(available, what)                                   \
  do {                                                                            \
    if (!(available)) {                                                           \
      if (::quavel::testing::integrationRequired()) {                             \
        FAIL() << "required for integration tests: " << (what);                   \
      } else {                                                                    \
        GTEST_SKIP() << "not available here: " << (what);                         \
      }                                                                           \
    }                                                                             \
  } while (0)
