/*
 * Turns signaling endpoints and errors into text and decides which address literals count as
 * explicit unicast IPv4. An error's text is composed once, in its constructor, so what() can hand
 * out a pointer into a stored string. The address check works on the characters alone and resolves
 * nothing.
 */
#include "signaling/signaling_types.h"

#include <vector>

namespace quavel {

std::string Endpoint::authority() const { return address + ":" + std::to_string(port); }

std::string Endpoint::origin() const { return "http://" + authority(); }

SignalingError::SignalingError(Case c, std::string payload) : case_(c), payload_(std::move(payload)) {
  // describe() reads case_ and payload_ back through the accessors, so both must be set before
  // this runs.
  text_ = describe(*this);
}

std::string describe(SignalingError::Case c) {
  switch (c) {
    case SignalingError::Case::bindFailed: return "bindFailed";
    case SignalingError::Case::missingResource: return "missingResource";
    case SignalingError::Case::invalidBinding: return "invalidBinding";
    case SignalingError::Case::alreadyRunning: return "alreadyRunning";
    case SignalingError::Case::notRunning: return "notRunning";
    case SignalingError::Case::stalePeer: return "stalePeer";
    case SignalingError::Case::helloNotSent: return "helloNotSent";
  }
  return "unknown";
}

std::string describe(const SignalingError& e) {
  auto name = describe(e.value());
  if (e.value() == SignalingError::Case::bindFailed || e.value() == SignalingError::Case::missingResource) {
    return name + "(\"" + e.payload() + "\")";
  }
  return name;
}

bool isExplicitUnicastIPv4(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    // A trailing dot yields an empty part: "1.2.3." splits into four, and the empty last one is
    // refused below.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  int first = -1;
  for (auto part : parts) {
    // Three digits at most keep value within 999, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (part.size() > 1 && part.front() == '0') return false;  // leading zeros are not canonical
    // -1 means not yet set, so a first part of 0 is kept and fails the range test.
    if (first < 0) first = value;
  }
  return first >= 1 && first <= 223;
}

}  // namespace quavel
