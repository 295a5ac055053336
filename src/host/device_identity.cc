/*
 * Turns a machine-id file into an upper-case UUID and derives a salted SHA-256 digest from it. The
 * one-argument hash gets the UUID from platformUUID, which tries each file through
 * uuidFromMachineId, and passes it to the two-argument hash. Nothing is cached, so each call reads
 * the files again.
 */
#include "host/device_identity.h"

#include <openssl/sha.h>

#include <cctype>
#include <fstream>

namespace quavel {

std::string DeviceIdentity::hash(std::string_view platformUUID, std::string_view salt) {
  std::string text(salt);
  text += ':';
  for (char c : platformUUID) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // High half first: 0xa5 becomes "a5".
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

std::optional<std::string> DeviceIdentity::hash(std::string_view salt) {
  auto uuid = platformUUID();
  if (!uuid) return std::nullopt;
  return hash(*uuid, salt);
}

std::optional<std::string> DeviceIdentity::uuidFromMachineId(std::string_view content) {
  if (content.size() == 33 && content.back() == '\n') content.remove_suffix(1);
  if (content.size() != 32) return std::nullopt;
  bool allZero = true;
  std::string uuid;
  for (size_t i = 0; i < content.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(content[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    if (c != '0') allZero = false;
    // The dashes go in before digits 8, 12, 16 and 20, giving groups of 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += static_cast<char>(std::toupper(c));
  }
  if (allZero) return std::nullopt;
  return uuid;
}

std::optional<std::string> DeviceIdentity::platformUUID(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    // Longer than the 33 bytes allowed, so an overlong file still fails the length check.
    char buffer[64];
    in.read(buffer, sizeof buffer);
    if (auto uuid = uuidFromMachineId(std::string_view(buffer, static_cast<size_t>(in.gcount())))) return uuid;
  }
  return std::nullopt;
}

}  // namespace quavel
