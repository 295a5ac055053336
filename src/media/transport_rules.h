#pragma once
// Value types and pure rules of the media transport: its errors, tuning and
// candidate policy, the reader of one SDP candidate line, the judgement of the
// browser's candidates, the video codec order, the filter applied to the host's
// own session description and the resolver of ".local" host names.
// Nothing here includes libwebrtc, so Qt and X11 code may include this header.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/asio.h"

namespace quavel {

// The transport's refusals; the payload of negotiationFailed and pathRejected is
// the only text they carry.
class TransportError : public std::exception {
 public:
  enum class Case { negotiationFailed, pathRejected, stalePeer, tooManyCandidates, pathUnverified, alreadyPrepared };

  static TransportError negotiationFailed(std::string what) { return {Case::negotiationFailed, std::move(what)}; }
  static TransportError pathRejected(std::string reason) { return {Case::pathRejected, std::move(reason)}; }
  static TransportError stalePeer() { return {Case::stalePeer, {}}; }
  static TransportError tooManyCandidates() { return {Case::tooManyCandidates, {}}; }
  static TransportError pathUnverified() { return {Case::pathUnverified, {}}; }
  static TransportError alreadyPrepared() { return {Case::alreadyPrepared, {}}; }

  Case kind() const { return kind_; }
  // The string of negotiationFailed / pathRejected; empty for the other cases.
  const std::string& payload() const { return payload_; }
  bool hasPayload() const { return kind_ == Case::negotiationFailed || kind_ == Case::pathRejected; }

  // Case name, or case name("payload") with backslash escapes.
  std::string describe() const;
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  TransportError(Case kind, std::string payload);
  Case kind_;
  std::string payload_;
  std::string text_;
};

const char* caseName(TransportError::Case c);

// Frame rate, bitrate and candidate limits of one transport.
struct TransportTuning {
  std::int64_t framesPerSecond;
  std::int64_t minBitrateBps;
  std::int64_t maxBitrateBps;
  double pathValidity;
  std::int64_t pendingCandidateLimit;
  std::int64_t maxCandidateBytes;

  // Clamps the rate to 1..60, the minimum bitrate to >= 0 and the maximum to >= the minimum.
  TransportTuning(std::int64_t framesPerSecond, std::int64_t minBitrateBps, std::int64_t maxBitrateBps,
                  double pathValidity, std::int64_t pendingCandidateLimit, std::int64_t maxCandidateBytes);

  // What the application gives every transport.
  static TransportTuning application() { return {60, 30'000'000, 100'000'000, 1.0, 64, 4096}; }
};

// The minimum bitrate the video encodings are given, as the link allows it. The
// configured floor holds while the congestion controller's estimate reaches it.
// While the estimate stays below, the floor would make the encoder send more than
// the link carries, so the minimum goes to half the estimate (following it down,
// never up) and the encoder follows the estimate; two readings in a row at or
// above the floor bring the floor back. A floor of 0 never moves.
class EncodingMinimum {
 public:
  explicit EncodingMinimum(std::int64_t floorBps);
  std::int64_t floor() const { return floor_; }
  std::int64_t current() const { return current_; }
  bool following() const { return current_ < floor_; }
  // The rate the estimate starts from: below the floor, the minimum starts as if
  // that estimate had been read.
  void beginAt(std::int64_t startBps);
  // One reading of the estimate in bit/s (nothing when the library has none);
  // returns the new minimum when it changes.
  std::optional<std::int64_t> observe(std::optional<double> estimateBps);

 private:
  std::int64_t floor_;
  std::int64_t current_;
  int readingsAtFloor_ = 0;
};

// The addresses the host may advertise, and the addresses at which the browser is
// known. Membership compares whole strings; nothing is normalised.
struct LocalCandidatePolicy {
  std::set<std::string> hostAddresses;
  std::set<std::string> remoteAddresses;
  friend bool operator==(const LocalCandidatePolicy&, const LocalCandidatePolicy&) = default;
};

// The verified candidate pair.
struct SelectedPath {
  std::string pairId;
  std::string localAddress;
  std::int64_t localPort = 0;
  std::string remoteAddress;
  std::int64_t remotePort = 0;
  double verifiedAt = 0;
  friend bool operator==(const SelectedPath&, const SelectedPath&) = default;
};

// One SDP candidate line, read loosely: address as written, port without range
// test, type as written, transport lower-cased.
struct ParsedCandidate {
  std::string address;
  std::int64_t port = 0;
  std::string type;
  std::string transport;

  // Nothing when the text is not a readable candidate line.
  static std::optional<ParsedCandidate> parse(std::string_view line);
  friend bool operator==(const ParsedCandidate&, const ParsedCandidate&) = default;
};

// The decision on a candidate received from the browser.
struct CandidateDecision {
  enum class Kind { accept, refuse };
  Kind kind;
  std::string value;  // accept: the address as written; refuse: the reason

  static CandidateDecision accept(std::string address) { return {Kind::accept, std::move(address)}; }
  static CandidateDecision refuse(std::string reason) { return {Kind::refuse, std::move(reason)}; }
  bool accepted() const { return kind == Kind::accept; }

  static CandidateDecision evaluateRemote(const ParsedCandidate& candidate);
  static bool isNonPublicAddress(std::string_view address);
  friend bool operator==(const CandidateDecision&, const CandidateDecision&) = default;
};

// The video codec order: H264 first, then VP9, VP8, AV1, then everything else.
struct CodecPreference {
  static const std::vector<std::string>& order();
  static std::int64_t rank(std::string_view name);

  // Stable by rank; works on any capability type with a `name` string member.
  template <class Capability>
  static std::vector<Capability> sorted(std::vector<Capability> capabilities) {
    std::stable_sort(capabilities.begin(), capabilities.end(),
                     [](const Capability& a, const Capability& b) { return rank(a.name) < rank(b.name); });
    return capabilities;
  }
};

// Resolves a host name to numeric IPv4 addresses; never fails (empty when nothing).
class MDNSResolving {
 public:
  virtual ~MDNSResolving() = default;
  virtual asio::awaitable<std::vector<std::string>> resolve(std::string name) = 0;
};

// The system resolver (getaddrinfo, IPv4, datagram), run off the caller's executor
// on a small shared pool so a slow lookup never blocks an actor.
class SystemMDNSResolver final : public MDNSResolving {
 public:
  asio::awaitable<std::vector<std::string>> resolve(std::string name) override;
  // The blocking lookup itself.
  static std::vector<std::string> lookup(const std::string& name);
};

// The address of a candidate to compare with the policy: numeric addresses and
// names not ending in ".local" unchanged; a ".local" name resolved, preferring an
// address the browser is known at, else the first; nothing when it does not resolve.
asio::awaitable<std::optional<std::string>> resolveCandidateAddress(ParsedCandidate candidate,
                                                                     LocalCandidatePolicy policy,
                                                                     std::shared_ptr<MDNSResolving> resolver);

// Whether the host may advertise this candidate: a UDP host candidate whose
// (resolved) address is one of the policy's host addresses.
bool admitsLocalCandidate(const ParsedCandidate& candidate, const std::optional<std::string>& resolved,
                          const LocalCandidatePolicy& policy);

// The host's session description with every candidate line removed that the
// policy does not admit; other lines (and their line ends) untouched.
asio::awaitable<std::string> filteredSDP(std::string sdp, LocalCandidatePolicy policy,
                                         std::shared_ptr<MDNSResolving> resolver);

// The diagnostic line written for a candidate of the browser.
std::string candidateLogLine(const std::optional<ParsedCandidate>& candidate, std::string_view direction,
                             std::string_view decision, const LocalCandidatePolicy& policy);

// Removes every "ufrag <value>" (and the white space before it) from a candidate text.
std::string withoutUfrag(std::string_view candidate);

// Names of the library's peer-connection states in texts; other numbers in decimal.
std::string connectionStateName(int state);

// True when QUAVEL_TRACE is "1"; read once per process.
bool transportTraceEnabled();
// One write to standard error.
void writeTraceLine(std::string_view line);

}  // namespace quavel
