#pragma once
// Secrets and identifiers from the system's cryptographic random source (OpenSSL).
// A failing random source throws std::runtime_error: nothing falls back to a weaker
// generator.

#include <string>
#include <string_view>

namespace quavel {

// A random (version 4) UUID: 36 characters, hyphenated, upper-case hexadecimal.
std::string randomUUIDString();

// Six ASCII digits, uniform over 000000 ... 999999 (rejection sampling, no modulo bias).
std::string randomPairingCode();

// 32 random bytes as standard base64 with padding: 44 characters ending in "=".
std::string randomSessionToken();

// Equality in time that depends only on the lengths, not on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quavel
