/*
 * Decides which connection candidates the transport may use and holds its smaller rules.
 * ParsedCandidate::parse() turns a line into fields; evaluateRemote() judges a remote candidate by
 * type and address range, while filteredSDP() takes each local one through
 * resolveCandidateAddress() and admitsLocalCandidate(). EncodingMinimum is the part with a memory:
 * beginAt() sets its starting point and observe() moves it with each bandwidth estimate. Name
 * lookups block, so they run on a small thread pool. The rest ranks codecs and produces text for
 * errors, logs and traces.
 */
#include "media/transport_rules.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "async/blocking.h"

namespace quavel {

namespace {

// A fixed ASCII set: unlike std::isspace it ignores the locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr() cuts the count to what is there, so an s shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isDigits(std::string_view s) {
  // Empty text is no number; this is also what makes a lone sign fail in the two parsers below.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal signed 64-bit number: optional sign, then digits only.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!isDigits(s)) return std::nullopt;
  // Accumulate as a negative number so that the smallest value is reachable.
  std::int64_t value = 0;
  for (char c : s) {
    const int d = c - '0';
    // Tested before multiplying, so the next line cannot overflow. For d = 8 the limit is
    // -922337203685477580; a value of exactly that passes and becomes INT64_MIN, while d = 9 is
    // refused there.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is accepted only with a minus
    // sign.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// One IPv4 octet: optional single sign, decimal digits, 0..255; "-" only before zero.
std::optional<int> parseOctet(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!isDigits(s)) return std::nullopt;
  int value = 0;
  for (char c : s) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so long input cannot overflow. Leading zeros are allowed and stay
    // decimal: "010" is 10.
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      // The backslash is escaped as well, so an escaped quote can be told from a backslash
      // followed by the closing quote.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

const char* caseName(TransportError::Case c) {
  switch (c) {
    case TransportError::Case::negotiationFailed: return "negotiationFailed";
    case TransportError::Case::pathRejected: return "pathRejected";
    case TransportError::Case::stalePeer: return "stalePeer";
    case TransportError::Case::tooManyCandidates: return "tooManyCandidates";
    case TransportError::Case::pathUnverified: return "pathUnverified";
    case TransportError::Case::alreadyPrepared: return "alreadyPrepared";
  }
  // Reached only by a value outside the enum. With no default label above, a compiler can warn
  // when a new case is not handled.
  return "unknown";
}

// describe() reads kind_ and payload_, so it is called in the body, after both are set.
TransportError::TransportError(Case kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
  text_ = describe();
}

std::string TransportError::describe() const {
  std::string out = caseName(kind_);
  if (hasPayload()) out += "(\"" + escaped(payload_) + "\")";
  return out;
}

// A negative minimum becomes 0, and a maximum below the minimum is raised to it: 500 and 300 give
// 500 and 500. The maximum works from the parameters, not from minBitrateBps, and so does not
// depend on the order of the members. The last three values are taken as given.
TransportTuning::TransportTuning(std::int64_t fps, std::int64_t minBps, std::int64_t maxBps, double validity,
                                 std::int64_t pendingLimit, std::int64_t maxBytes)
    : framesPerSecond(std::clamp<std::int64_t>(fps, 1, 60)),
      minBitrateBps(std::max<std::int64_t>(minBps, 0)),
      maxBitrateBps(std::max(maxBps, std::max<std::int64_t>(minBps, 0))),
      pathValidity(validity),
      pendingCandidateLimit(pendingLimit),
      maxCandidateBytes(maxBytes) {}

namespace {
// Half an estimate below the floor, in whole kbit/s, at least 1.
std::int64_t halfOf(double estimateBps) {
  // Dividing by 2000 and cutting the fraction gives whole kbit/s: 1500999 becomes 750 and then
  // 750000. Estimates under 2000 would give 0 and are lifted to 1000.
  return std::max<std::int64_t>(static_cast<std::int64_t>(estimateBps / 2000) * 1000, 1000);
}
}  // namespace

// current_ is initialized from floor_, so floor_ must be declared first. A floor of 0 turns
// observe() off.
EncodingMinimum::EncodingMinimum(std::int64_t floorBps)
    : floor_(std::max<std::int64_t>(floorBps, 0)), current_(floor_) {}

void EncodingMinimum::beginAt(std::int64_t startBps) {
  readingsAtFloor_ = 0;
  // With a floor of 300000, a start at 200000 gives 100000. The cap matters for tiny floors: with
  // a floor of 500 and a start at 400, halfOf() returns 1000. A start of zero or less leaves the
  // floor in force.
  current_ = startBps > 0 && startBps < floor_ ? std::min(halfOf(static_cast<double>(startBps)), floor_) : floor_;
}

// Returns a value only when the minimum changes, and nothing when it stays. With a floor of
// 300000, an estimate of 200000 gives 100000; then 180000 changes nothing, since 90000 is not
// below 80000, while 150000 gives 75000. Two readings in a row at 300000 or more bring the floor
// back.
std::optional<std::int64_t> EncodingMinimum::observe(std::optional<double> estimateBps) {
  // Two readings a poll apart, so that one probe's peak does not bring the floor
  // back onto a link that cannot carry it.
  constexpr int readingsToRestore = 2;
  // A lower minimum is applied only when it is clearly lower: each change
  // reconfigures the encoder.
  constexpr double lowerStep = 0.8;
  if (floor_ == 0) return std::nullopt;
  // Written as !(x > 0) so that NaN is caught along with zero and negative values. Such a reading
  // also breaks a run of readings at the floor.
  if (!estimateBps || !(*estimateBps > 0)) {
    readingsAtFloor_ = 0;
    return std::nullopt;
  }
  const double estimate = *estimateBps;
  if (estimate >= static_cast<double>(floor_)) {
    // The counter moves only while following: the first reading makes it 1 and returns nothing,
    // the second makes it 2 and restores the floor.
    if (!following() || ++readingsAtFloor_ < readingsToRestore) return std::nullopt;
    readingsAtFloor_ = 0;
    current_ = floor_;
    return current_;
  }
  readingsAtFloor_ = 0;
  const std::int64_t half = halfOf(estimate);
  if (following() && static_cast<double>(half) >= lowerStep * static_cast<double>(current_)) return std::nullopt;
  // Matters for floors under 1000: with a floor of 800 and an estimate of 700, halfOf() gives
  // 1000, and the minimum must not rise above the floor.
  if (half >= current_) return std::nullopt;
  current_ = half;
  return current_;
}

std::optional<ParsedCandidate> ParsedCandidate::parse(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (startsWith(s, "a=")) s.remove_prefix(2);
  // Only the prefix goes; the text right after the colon becomes field 0, so the positions below
  // hold with or without it.
  if (startsWith(s, "candidate:")) s.remove_prefix(10);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  // The order is foundation, component, transport, priority, address, port, "typ", type. Further
  // fields are ignored.
  if (fields.size() < 8) return std::nullopt;
  if (fields[6] != "typ") return std::nullopt;
  auto port = parseInt64(fields[5]);
  if (!port) return std::nullopt;
  // Only the transport is lowercased; the type keeps its case, and later comparisons with "host"
  // are exact.
  return ParsedCandidate{std::string(fields[4]), *port, std::string(fields[7]), lower(fields[2])};
}

// A prflx candidate is accepted whatever its address. Of the others only host passes, so srflx and
// relay are refused before the address is looked at. A .local name is accepted here without a
// lookup.
CandidateDecision CandidateDecision::evaluateRemote(const ParsedCandidate& c) {
  if (c.type == "prflx") return accept(c.address);
  if (c.type != "host") return refuse("non-host");
  if (endsWith(lower(c.address), ".local")) return accept(c.address);
  if (isNonPublicAddress(c.address)) return accept(c.address);
  return refuse("public address");
}

bool CandidateDecision::isNonPublicAddress(std::string_view address) {
  while (!address.empty() && (address.front() == '[' || address.front() == ']')) address.remove_prefix(1);
  while (!address.empty() && (address.back() == '[' || address.back() == ']')) address.remove_suffix(1);
  const std::string text = lower(address);
  // A colon marks IPv6, which is judged by its leading text alone; anything else must read as four
  // IPv4 octets.
  if (text.find(':') != std::string::npos) {
    // Split once at the first '%', keeping the first non-empty piece.
    std::string_view v(text);
    std::string_view head, tail;
    if (auto p = v.find('%'); p != std::string_view::npos) {
      head = v.substr(0, p);
      tail = v.substr(p + 1);
    } else {
      head = v;
    }
    std::string_view ip = !head.empty() ? head : tail;
    if (ip == "::1") return true;
    // fe8 to feb cover link-local fe80::/10, whose ten fixed bits leave the third hex digit
    // between 8 and b; fc and fd cover unique local fc00::/7.
    for (std::string_view prefix : {"fe8", "fe9", "fea", "feb", "fc", "fd"})
      if (startsWith(ip, prefix)) return true;
    return false;
  }
  std::vector<int> octets;
  std::string_view v(text);
  while (true) {
    auto p = v.find('.');
    // For the last piece p is npos, and substr() then takes the rest, so that piece is checked
    // before the loop ends.
    auto piece = v.substr(0, p);
    auto octet = parseOctet(piece);
    // A host name ends here and counts as not non-public.
    if (!octet) return false;
    octets.push_back(*octet);
    if (p == std::string_view::npos) break;
    v.remove_prefix(p + 1);
  }
  if (octets.size() != 4) return false;
  const int a = octets[0], b = octets[1], c = octets[2];
  // Beside the private ranges these are loopback (127), shared address space (100.64 to 100.127),
  // link-local (169.254) and 192.0.0. The bounds are inclusive: 172.31 matches, 172.32 does not.
  switch (a) {
    case 10:
    case 127: return true;
    case 100: return b >= 64 && b <= 127;
    case 169: return b == 254;
    case 172: return b >= 16 && b <= 31;
    case 192: return b == 168 || (b == 0 && c == 0);
    default: return false;
  }
}

const std::vector<std::string>& CodecPreference::order() {
  static const std::vector<std::string> names{"H264", "VP9", "VP8", "AV1"};
  return names;
}

// The position in order(), whatever the case: "vp8" gives 2. Unknown names share the rank 4,
// behind all known ones.
std::int64_t CodecPreference::rank(std::string_view name) {
  const std::string up = upper(name);
  const auto& names = order();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == up) return static_cast<std::int64_t>(i);
  return static_cast<std::int64_t>(names.size());
}

namespace {

asio::thread_pool& lookupPool() {
  // Lookups are independent and may overlap; a few threads are plenty.
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

std::vector<std::string> SystemMDNSResolver::lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo() from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  // A failed lookup and one without results both give an empty list.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) return {};
  std::vector<std::string> out;
  std::vector<char> buffer(1025, 0);
  for (addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_family != AF_INET || r->ai_addr == nullptr) continue;
    std::fill(buffer.begin(), buffer.end(), 0);
    // NI_NUMERICHOST asks for the address as text and avoids a reverse lookup.
    if (getnameinfo(r->ai_addr, r->ai_addrlen, buffer.data(), static_cast<socklen_t>(buffer.size()), nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    out.emplace_back(buffer.data());
  }
  freeaddrinfo(results);
  return out;
}

// lookup() blocks its thread, so it runs on the pool while the coroutine waits. If runBlocking()
// brings back no value, the caller sees an empty list, as for an unknown name.
asio::awaitable<std::vector<std::string>> SystemMDNSResolver::resolve(std::string name) {
  auto op = runBlocking<std::vector<std::string>>(lookupPool(), [name = std::move(name)] { return lookup(name); });
  auto result = co_await std::move(op);
  co_return result ? std::move(*result) : std::vector<std::string>{};
}

asio::awaitable<std::optional<std::string>> resolveCandidateAddress(ParsedCandidate candidate,
                                                                     LocalCandidatePolicy policy,
                                                                     std::shared_ptr<MDNSResolving> resolver) {
  // An address that is no .local name is returned as it stands, without needing a resolver.
  if (!endsWith(lower(candidate.address), ".local")) co_return candidate.address;
  if (!resolver) co_return std::nullopt;
  auto lookup = resolver->resolve(candidate.address);
  std::vector<std::string> addresses = co_await std::move(lookup);
  if (addresses.empty()) co_return std::nullopt;
  // An address listed in the policy's remoteAddresses wins over the order of the lookup; the first
  // result is the fallback.
  for (const auto& a : addresses)
    if (policy.remoteAddresses.count(a)) co_return a;
  co_return addresses.front();
}

// The resolved address is compared, not the one in the candidate, so a .local name passes if it
// resolves to a listed host address. Without a resolved address the candidate is refused.
bool admitsLocalCandidate(const ParsedCandidate& candidate, const std::optional<std::string>& resolved,
                          const LocalCandidatePolicy& policy) {
  return candidate.type == "host" && candidate.transport == "udp" && resolved &&
         policy.hostAddresses.count(*resolved) > 0;
}

asio::awaitable<std::string> filteredSDP(std::string sdp, LocalCandidatePolicy policy,
                                         std::shared_ptr<MDNSResolving> resolver) {
  std::vector<std::string> pieces;
  {
    std::size_t start = 0;
    while (true) {
      // Splitting at '\n' alone leaves a '\r' at the end of its piece, so CRLF endings survive.
      // Text ending in a newline yields an empty last piece, which is kept and restores that
      // newline.
      auto p = sdp.find('\n', start);
      pieces.push_back(sdp.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  std::string out;
  bool first = true;
  for (auto& piece : pieces) {
    bool keep = true;
    if (piece.find("a=candidate:") != std::string::npos) {
      auto parsed = ParsedCandidate::parse(piece);
      if (!parsed) {
        // A candidate line that cannot be parsed is dropped, not passed on unchecked.
        keep = false;
      } else {
        auto op = resolveCandidateAddress(*parsed, policy, resolver);
        auto resolved = co_await std::move(op);
        keep = admitsLocalCandidate(*parsed, resolved, policy);
      }
    }
    if (!keep) continue;
    // Depends on first and not on out being empty, as a kept empty first line must still be
    // followed by its newline.
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  co_return out;
}

std::string candidateLogLine(const std::optional<ParsedCandidate>& candidate, std::string_view direction,
                             std::string_view decision, const LocalCandidatePolicy& policy) {
  std::string description = "(unparsable)";
  std::string annotation;
  if (candidate) {
    description = candidate->transport + " " + candidate->type + " " + candidate->address + ":" +
                  std::to_string(candidate->port);
    // The peer note appears only for remote directions and only when the policy lists peer
    // addresses to compare with.
    if (!policy.remoteAddresses.empty() && startsWith(direction, "remote")) {
      annotation = policy.remoteAddresses.count(candidate->address) ? " [= signaling peer]"
                                                                      : " [\xE2\x89\xA0 signaling peer]";
    }
  }
  std::string line = "candidate ";
  line += direction;
  line += ' ';
  line += decision;
  line += ": ";
  line += description;
  line += annotation;
  return line;
}

std::string withoutUfrag(std::string_view text) {
  // Same as removing every match of \s*\bufrag\s+\S+ .
  std::string out;
  std::size_t i = 0;
  auto isWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  // In "typ host ufrag abc generation 0" the match starts at the space after "host" and ends after
  // "abc", leaving "typ host generation 0". The space before the word goes, the one after the
  // value stays as separator.
  while (i < text.size()) {
    // Try a match starting at i: optional white space, then "ufrag" on a word boundary.
    std::size_t j = i;
    while (j < text.size() && isSpace(text[j])) ++j;
    // White space skipped above always makes a boundary; without it the preceding character
    // decides, so "myufrag x" is kept.
    bool boundary = (j == 0) || !isWord(text[j - 1]);
    if (boundary && text.substr(j, 5) == "ufrag") {
      std::size_t k = j + 5;
      std::size_t ws = k;
      while (k < text.size() && isSpace(text[k])) ++k;
      // Needs white space and a value after the word, so a "ufrag" at the end of the text stays.
      if (k > ws && k < text.size()) {
        std::size_t v = k;
        while (v < text.size() && !isSpace(text[v])) ++v;
        i = v;  // drop the whole match
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string connectionStateName(int state) {
  switch (state) {
    case 0: return "new";
    case 1: return "connecting";
    case 2: return "connected";
    case 3: return "disconnected";
    case 4: return "failed";
    case 5: return "closed";
    // A state outside 0 to 5 is shown as its number.
    default: return std::to_string(state);
  }
}

bool transportTraceEnabled() {
  // The variable is read on the first call only; later changes to the environment have no effect.
  // Only the exact value "1" turns tracing on.
  static const bool enabled = [] {
    const char* v = std::getenv("QUAVEL_TRACE");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void writeTraceLine(std::string_view line) {
  std::string text(line);
  // The newline joins the text before the call, so that a single write() carries the whole line.
  text += '\n';
  // One write per line so concurrent lines never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quavel
