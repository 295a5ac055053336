#pragma once
// Value types of the local signaling server that other subsystems see: the
// requested binding, the bound endpoint with its authority and origin, the
// server's errors, and the address rule for bind and peer addresses.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quavel {

// The requested listen address: a dotted-quad IPv4 literal and a port, where port
// 0 lets the kernel choose.
struct SignalingBinding {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const SignalingBinding&, const SignalingBinding&) = default;
};

// The address and port the listener really bound.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;

  // "192.168.2.1:8766": what the Host header must be, exactly.
  std::string authority() const;
  // "http://192.168.2.1:8766": what an Origin header must be, exactly.
  std::string origin() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The server's errors. They carry no texts of their own; bindFailed and
// missingResource carry what went wrong and the route of the missing file.
class SignalingError : public std::exception {
 public:
  enum class Case { bindFailed, missingResource, invalidBinding, alreadyRunning, notRunning, stalePeer, helloNotSent };

  SignalingError(Case c, std::string payload = {});
  static SignalingError bindFailed(std::string what) { return {Case::bindFailed, std::move(what)}; }
  static SignalingError missingResource(std::string route) { return {Case::missingResource, std::move(route)}; }
  static SignalingError invalidBinding() { return {Case::invalidBinding}; }
  static SignalingError alreadyRunning() { return {Case::alreadyRunning}; }
  static SignalingError notRunning() { return {Case::notRunning}; }
  static SignalingError stalePeer() { return {Case::stalePeer}; }
  static SignalingError helloNotSent() { return {Case::helloNotSent}; }

  Case value() const { return case_; }
  // The text of bindFailed or the route of missingResource; empty otherwise.
  const std::string& payload() const { return payload_; }
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const SignalingError& a, const SignalingError& b) {
    return a.case_ == b.case_ && a.payload_ == b.payload_;
  }

 private:
  Case case_;
  std::string payload_;
  std::string text_;
};

// Default textual form: `invalidBinding`, `bindFailed("Address already in use")`.
std::string describe(const SignalingError& e);
std::string describe(SignalingError::Case c);

// True exactly for a dotted quad of four canonical decimal parts (0..255, no
// leading zeros, ASCII digits only) whose first part is 1..223. Loopback,
// private and link-local addresses pass; 0.x, multicast and broadcast do not.
bool isExplicitUnicastIPv4(std::string_view text);

}  // namespace quavel
