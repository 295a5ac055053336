/*
 * Turns bytes from OpenSSL's random source into UUID text, six-digit codes and base64 tokens, and
 * compares texts without stopping at the first difference. The generators draw through one helper
 * that throws on failure, so no value is built from an unfilled buffer.
 */
#include "session/secure_random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quavel {

namespace {
void fill(unsigned char* out, int n) {
  // RAND_bytes returns 1 on success; 0 and negative values both mean failure.
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("the system random source failed");
}
}  // namespace

std::string randomUUIDString() {
  std::array<unsigned char, 16> b{};
  fill(b.data(), static_cast<int>(b.size()));
  // The upper bits are replaced and the rest stay random: 0xA7 becomes 0x47 here, and 0xFF becomes
  // 0xBF in byte 8, whose first digit is thus 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string randomPairingCode() {
  constexpr std::uint64_t range = 1000000;
  // The largest multiple of the range below 2^32: draws at or above it are
  // discarded, so every code is equally likely.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % range);
  std::uint64_t value;
  // The limit works out at 4294000000, so about one draw in 4440 is repeated. A draw of 1234000042
  // gives "000042".
  do {
    std::uint32_t draw;
    fill(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
    value = draw;
  } while (value >= limit);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % range));
  return text;
}

std::string randomSessionToken() {
  std::array<unsigned char, 32> b{};
  fill(b.data(), static_cast<int>(b.size()));
  // 44 characters plus the terminating NUL that EVP_EncodeBlock writes; its return value does not
  // count the NUL.
  unsigned char out[45];
  const int n = EVP_EncodeBlock(out, b.data(), static_cast<int>(b.size()));
  // Unlike a plain memset, this wipe is not optimised away.
  OPENSSL_cleanse(b.data(), b.size());
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quavel
