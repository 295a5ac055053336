/*
 * Checks the transport's pure rules and the selected-pair reader against literal inputs and
 * expected values, so no peer connection is needed. Many tests walk a local table of cases; the
 * bitrate readings are different, since they share one object and depend on their order.
 * Coroutines are driven to completion by runSync on a private io_context, with TableResolver
 * answering for name lookups except where the system resolver itself is tested. The selected-pair
 * tests take a fresh complete report per case, change it and compare the resulting text. Refusal
 * reasons and log lines are compared as whole strings, so rewording one in the implementation
 * fails here.
 */
#include "media/transport_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "media/selected_path.h"

namespace quavel {
namespace {

// The fields are foundation, component, transport, priority, address, port, the word "typ" and the
// type, separated by runs of spaces or tabs. The forms differ in prefix, spacing, line end and
// trailing attributes but must give one equal value, with "UDP" lower-cased. Note that the
// expected value lists type before transport, unlike the line itself.
TEST(ParsedCandidateTest, ReadsTheFormsOfOneLine) {
  const ParsedCandidate expected{"192.168.2.10", 50000, "host", "udp"};
  for (const char* line : {
           "a=candidate:1 1 UDP 100 192.168.2.10 50000 typ host",
           "candidate:1 1 UDP 100 192.168.2.10 50000 typ host",
           "1 1 UDP 100 192.168.2.10 50000 typ host",
           "a=candidate:1\t1  UDP \t 100   192.168.2.10\t50000 typ host",
           "a=candidate:1 1 UDP 100 192.168.2.10 50000 typ host\r",
           "  candidate:1 1 udp 100 192.168.2.10 50000 typ host generation 0 ufrag abc\r\n",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParsedCandidate::parse(line), expected);
  }
}

// The port may carry one sign and must otherwise be all digits that fit in 64 bits: "+50000" reads
// as 50000, while "5x" and a lone "+" refuse the line. Values such as -1 or 70000 pass, so a
// caller that needs a usable port has to test the range itself. The address "h" passes as well,
// because the address text is not checked here.
TEST(ParsedCandidateTest, RefusesUnreadableLinesAndReadsPortsLoosely) {
  struct Case {
    const char* line;
    // Nothing means that the whole line is refused, not that a parsed candidate lacks a port.
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 100 192.168.2.10 50000 typ", std::nullopt},  // seven fields
      {"candidate:1 1 udp 100 192.168.2.10 50000 TYP host", std::nullopt},
      {"candidate:1 1 udp 100 192.168.2.10 abc typ host", std::nullopt},
      {"candidate:1 1 udp 100 192.168.2.10 5x typ host", std::nullopt},
      {"candidate:1 1 udp 100 192.168.2.10 + typ host", std::nullopt},
      {"", std::nullopt},
      {"candidate:1 1 udp 100 192.168.2.10 +50000 typ host", 50000},
      {"candidate:1 1 udp 100 192.168.2.10 -1 typ host", -1},
      {"candidate:1 1 udp 100 192.168.2.10 70000 typ host", 70000},
      {"candidate:1 1 udp 100 192.168.2.10 0 typ host", 0},
      {"candidate:1 1 udp 100 h 9223372036854775807 typ host", INT64_MAX},
      {"candidate:1 1 udp 100 h -9223372036854775808 typ host", INT64_MIN},
      {"candidate:1 1 udp 100 h 9223372036854775808 typ host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParsedCandidate::parse(c.line);
    // A mismatch ends the test here, which keeps the next step from reading an expected port that
    // is not there.
    ASSERT_EQ(parsed.has_value(), c.port.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->port, *c.port);
    }
  }
}

TEST(ParsedCandidateTest, PrefixesAreCaseSensitive) {
  // A stripped prefix leaves seven fields here; one that is not stripped counts as the foundation.
  EXPECT_EQ(ParsedCandidate::parse("a=candidate: 1 udp 100 10.0.0.1 5 typ host"), std::nullopt);
  EXPECT_EQ(ParsedCandidate::parse("Candidate: 1 udp 100 10.0.0.1 5 typ host"),
            (ParsedCandidate{"10.0.0.1", 5, "host", "udp"}));
  EXPECT_EQ(ParsedCandidate::parse("A=candidate: 1 udp 100 10.0.0.1 5 typ host"),
            (ParsedCandidate{"10.0.0.1", 5, "host", "udp"}));
}

// The related address and port after the type are ignored, so the result does not pick up
// 192.168.2.10. The refusal comes from the type: the same address is accepted in the next test
// when the type is prflx.
TEST(ParsedCandidateTest, ReflexiveCandidateKeepsItsOwnAddressAndIsRefused) {
  auto c = ParsedCandidate::parse("candidate:2 1 udp 90 203.0.113.5 61000 typ srflx raddr 192.168.2.10 rport 50000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->address, "203.0.113.5");
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(CandidateDecision::evaluateRemote(*c), CandidateDecision::refuse("non-host"));
}

// A prflx candidate passes whatever its address, while a host candidate needs a ".local" name, in
// either case, or a non-public address. Names are accepted as written, without being resolved. The
// type is compared with case, so "Host" is refused as non-host. The transport plays no part here,
// unlike in the filter for the host's own candidates, which demands UDP. "10.0.0" has three parts
// and counts as public, so an unreadable address is refused rather than let through.
TEST(CandidateDecisionTest, JudgesTheBrowsersCandidates) {
  struct Case {
    ParsedCandidate candidate;
    CandidateDecision decision;
  };
  const Case cases[] = {
      {{"203.0.113.5", 1, "prflx", "udp"}, CandidateDecision::accept("203.0.113.5")},
      {{"a1b2c3.local", 1, "host", "udp"}, CandidateDecision::accept("a1b2c3.local")},
      {{"A1B2C3.LOCAL", 1, "host", "udp"}, CandidateDecision::accept("A1B2C3.LOCAL")},
      {{"8.8.8.8", 1, "host", "udp"}, CandidateDecision::refuse("public address")},
      {{"192.168.2.20", 1, "Host", "udp"}, CandidateDecision::refuse("non-host")},
      {{"192.168.2.20", 1, "relay", "udp"}, CandidateDecision::refuse("non-host")},
      {{"192.168.2.20", 1, "host", "tcp"}, CandidateDecision::accept("192.168.2.20")},
      {{"10.0.0", 1, "host", "udp"}, CandidateDecision::refuse("public address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.address + " " + c.candidate.type);
    // Equality covers both the kind and the text, so the exact reason and the unchanged spelling
    // of the address are tested too.
    EXPECT_EQ(CandidateDecision::evaluateRemote(c.candidate), c.decision);
  }
}

TEST(CandidateDecisionTest, NonPublicAddressLists) {
  const std::map<std::string, bool> cases{
      // IPv4
      {"10.1.2.3", true}, {"127.0.0.1", true}, {"100.64.0.1", true}, {"100.127.255.255", true},
      {"169.254.9.9", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"192.168.0.1", true},
      {"192.0.0.8", true}, {"[10.0.0.1]", true}, {"010.0.0.1", true}, {"+10.0.0.1", true}, {"10.-0.0.1", true},
      {"100.63.255.255", false}, {"100.128.0.1", false}, {"169.253.1.1", false}, {"172.15.0.1", false},
      {"172.32.0.1", false}, {"192.0.1.1", false}, {"192.169.0.1", false}, {"0.0.0.0", false},
      {"255.255.255.255", false}, {"224.0.0.251", false}, {"198.18.0.1", false}, {"8.8.8.8", false},
      {"10.0.0", false}, {"10.0.0.1.5", false}, {"10..0.1", false}, {"10.0.0.256", false}, {"10.-1.0.1", false},
      {"10.+-1.0.1", false}, {"", false}, {"host.example", false},
      // IPv6
      {"::1", true}, {"[::1]", true}, {"fe80::1%en0", true}, {"FE80::1", true}, {"febf::1", true},
      {"fc00::1", true}, {"fd12:3456::1", true}, {"fc::1", true}, {"%fe80::1", true},
      {"fec0::1", false}, {"2001:db8::1", false}, {"::ffff:192.168.1.1", false}, {"::", false}, {"%", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(CandidateDecision::isNonPublicAddress(address), expected) << address;
  }
}

// The smallest kind of type that sorted accepts: the template reads nothing but the string member
// `name`.
struct Cap {
  std::string name;
  int id;
};

// The input has ranks 2, 0, 4, 1, 0, 3, 4. Sorting by rank alone puts H264 before h264 and XYZ
// before ABC, because equal ranks keep their input order. Ranking ignores case, but the names come
// back as they were written.
TEST(CodecPreferenceTest, OrdersH264FirstStably) {
  std::vector<Cap> in{{"VP8", 0}, {"H264", 1}, {"XYZ", 2}, {"VP9", 3}, {"h264", 4}, {"AV1", 5}, {"ABC", 6}};
  std::vector<std::string> names;
  for (const auto& c : CodecPreference::sorted(in)) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"H264", "h264", "VP9", "VP8", "AV1", "XYZ", "ABC"}));
  EXPECT_TRUE(CodecPreference::sorted(std::vector<Cap>{}).empty());
  EXPECT_EQ(CodecPreference::rank("av1"), 3);
  // The four listed codecs take ranks 0 to 3, so an unlisted name shares rank 4 with the other
  // unlisted ones.
  EXPECT_EQ(CodecPreference::rank("red"), 4);
}

// The minimum is clamped before the maximum is compared with it. For -5 and -9 the minimum first
// becomes 0, and the maximum is then raised to 0. For 100 and 50 the maximum rises to 100; the
// minimum is not lowered to meet it.
TEST(TransportTuningTest, Clamps) {
  struct Case {
    std::int64_t fps, minBps, maxBps;
    std::int64_t wantFps, wantMin, wantMax;
  };
  const Case cases[] = {
      {0, 1, 2, 1, 1, 2}, {120, 1, 2, 60, 1, 2}, {-7, 1, 2, 1, 1, 2}, {30, -5, 10, 30, 0, 10},
      {30, 100, 50, 30, 100, 100}, {30, -5, -9, 30, 0, 0}, {60, 30'000'000, 100'000'000, 60, 30'000'000, 100'000'000},
  };
  for (const auto& c : cases) {
    // The last three arguments are unusual on purpose, to show that the constructor passes them
    // through while it clamps the first three.
    TransportTuning t(c.fps, c.minBps, c.maxBps, -3.5, -1, 0);
    EXPECT_EQ(t.framesPerSecond, c.wantFps);
    EXPECT_EQ(t.minBitrateBps, c.wantMin);
    EXPECT_EQ(t.maxBitrateBps, c.wantMax);
    EXPECT_EQ(t.pathValidity, -3.5);  // stored without bounds
    EXPECT_EQ(t.pendingCandidateLimit, -1);
    EXPECT_EQ(t.maxCandidateBytes, 0);
  }
}

// Readings of the bandwidth estimate, one at a time, with the minimum each one
// leaves (nothing = unchanged).
TEST(EncodingMinimumTest, FollowsAnEstimateBelowTheFloorAndComesBack) {
  constexpr std::int64_t floor = 30'000'000;
  struct Step {
    std::optional<double> estimate;
    std::optional<std::int64_t> change;
    std::int64_t current;
  };
  // The steps feed one object, so reordering or removing one changes what the later ones expect.
  // Half of 29'999'999 is 14'999'999.5, cut to 14'999'000. A further drop must go below 0.8 of the
  // current minimum, here 11'999'200: an estimate of 24e6 gives 12'000'000 and changes nothing,
  // while 18e6 gives 9'000'000 and does. Half of 1500 is 750, which would cut to zero, so the
  // lower bound of 1000 applies.
  const Step steps[] = {
      {std::nullopt, std::nullopt, floor},        // no estimate yet
      {45e6, std::nullopt, floor},                // above: the floor holds
      {30e6, std::nullopt, floor},                // exactly the floor is enough
      {0, std::nullopt, floor},                   // the library reports nothing useful
      {29'999'999, 14'999'000, 14'999'000},       // below: half the estimate, whole kbit/s
      {26e6, std::nullopt, 14'999'000},           // half of it is not clearly lower
      {24e6, std::nullopt, 14'999'000},           // 12 Mbit/s is not below 0.8 of the minimum
      {18e6, 9'000'000, 9'000'000},               // clearly lower: follows down
      {29e6, std::nullopt, 9'000'000},            // higher but below the floor: never up
      {31e6, std::nullopt, 9'000'000},            // one reading at the floor is not enough
      {12e6, 6'000'000, 6'000'000},               // and a reading below starts the count again
      {31e6, std::nullopt, 6'000'000},
      {std::nullopt, std::nullopt, 6'000'000},    // a missing reading breaks the run too
      {31e6, std::nullopt, 6'000'000},
      {40e6, floor, floor},                       // two in a row: the floor is back
      {50e6, std::nullopt, floor},
      {1500, 1000, 1000},                         // a tiny estimate: at least 1 kbit/s
      {500, std::nullopt, 1000},
  };
  EncodingMinimum minimum(floor);
  EXPECT_EQ(minimum.floor(), floor);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    // Each call changes the object, so it is made once per step and before the two getters are
    // read.
    EXPECT_EQ(minimum.observe(step.estimate), step.change) << "step " << i;
    EXPECT_EQ(minimum.current(), step.current) << "step " << i;
    EXPECT_EQ(minimum.following(), step.current < floor) << "step " << i;
  }
}

// A start rate of 10'000'000 under a floor of 30'000'000 gives half of it, 5'000'000. A start
// equal to the floor leaves the floor in place, because only a lower rate counts. Zero stands for
// no known rate and is ignored, although it too is below the floor.
TEST(EncodingMinimumTest, StartsFromTheStartRate) {
  struct Case {
    std::int64_t floor, start, want;
  };
  const Case cases[] = {
      {30'000'000, 10'000'000, 5'000'000},   // below the floor: as if read
      {30'000'000, 30'000'000, 30'000'000},  // at the floor
      {1'000'000, 1'000'000, 1'000'000},     // a start at a low floor
      {30'000'000, 0, 30'000'000},           // no start rate
      {0, 10'000'000, 0},                    // no floor
  };
  for (const auto& c : cases) {
    EncodingMinimum minimum(c.floor);
    minimum.beginAt(c.start);
    EXPECT_EQ(minimum.current(), c.want) << c.floor << " " << c.start;
  }
  // From a start below the floor, two readings at the floor bring it back.
  EncodingMinimum minimum(30'000'000);
  minimum.beginAt(10'000'000);
  // The start rate does not count towards the run of two, so the first reading at or above the
  // floor still changes nothing.
  EXPECT_EQ(minimum.observe(35e6), std::nullopt);
  EXPECT_EQ(minimum.observe(35e6), std::optional<std::int64_t>(30'000'000));
}

// A negative floor is stored as 0. No positive estimate can lie below that, so there is nothing to
// follow down and nothing to restore.
TEST(EncodingMinimumTest, NoFloorNeverMoves) {
  for (std::int64_t configured : {std::int64_t{0}, std::int64_t{-5}}) {
    EncodingMinimum minimum(configured);
    EXPECT_EQ(minimum.floor(), 0);
    for (double estimate : {1e3, 1e6, 1e9}) EXPECT_EQ(minimum.observe(estimate), std::nullopt);
    EXPECT_EQ(minimum.current(), 0);
    EXPECT_FALSE(minimum.following());
  }
}

TEST(TransportErrorTest, TextualForm) {
  EXPECT_EQ(TransportError::stalePeer().describe(), "stalePeer");
  EXPECT_EQ(TransportError::alreadyPrepared().describe(), "alreadyPrepared");
  EXPECT_EQ(TransportError::pathRejected("public address").describe(), "pathRejected(\"public address\")");
  // Each quote and backslash in the payload gains a backslash in front, so the payload's end stays
  // recognisable in the text.
  EXPECT_EQ(TransportError::negotiationFailed("a \"b\"\\c").describe(), "negotiationFailed(\"a \\\"b\\\"\\\\c\")");
  EXPECT_EQ(TransportError::pathRejected("x"), TransportError::pathRejected("x"));
  EXPECT_FALSE(TransportError::pathRejected("x") == TransportError::pathRejected("y"));
  // Both payloads are empty, so the kind alone has to make these errors unequal.
  EXPECT_FALSE(TransportError::pathRejected("") == TransportError::negotiationFailed(""));
}

// A resolver with fixed answers that records every name it was asked.
class TableResolver final : public MDNSResolving {
 public:
  // A name without an entry resolves to an empty list, which is how the interface reports a failed
  // lookup.
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  asio::awaitable<std::vector<std::string>> resolve(std::string name) override {
    // Recorded before the table is searched, so names without an answer are listed as well, in the
    // order they were asked.
    asked.push_back(name);
    auto it = answers.find(name);
    co_return it == answers.end() ? std::vector<std::string>{} : it->second;
  }
};

// Runs one coroutine to its end on the calling thread and returns its value. The spawned coroutine
// counts as outstanding work, so run() also waits while a lookup is suspended on another thread
// pool. An exception is rethrown inside the completion handler, leaves through run() and reaches
// the test, so the result is read only after it has been set. The handler's references to locals
// stay valid because run() finishes first.
template <class T>
T runSync(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  io.run();
  return std::move(*result);
}

TEST(FilteredSDPTest, KeepsOnlyAdmittedHostCandidates) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->answers["mac.local"] = {"10.0.0.5", "192.168.2.1"};
  resolver->answers["other.local"] = {"192.168.2.1"};
  // The first set holds the host's addresses and the second the browser's; swapping them would
  // still compile.
  const LocalCandidatePolicy policy{{"192.168.2.1"}, {"192.168.2.20"}};
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 100 192.168.2.1 50000 typ host\r\n"
      "a=candidate:2 1 udp 100 10.0.0.5 50001 typ host\r\n"
      "a=candidate:3 1 tcp 100 192.168.2.1 9 typ host tcptype passive\r\n"
      "a=candidate:4 1 udp 90 192.168.2.1 50002 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:garbage\r\n"
      "a=candidate:5 1 udp 100 mac.local 50003 typ host\r\n"
      "a=candidate:6 1 udp 100 nothing.local 50004 typ host\r\n"
      "a=candidate:7 1 udp 100 other.local 50005 typ host\r\n"
      "a=end-of-candidates\r\n";
  // Candidate 7 keeps its ".local" name: the resolved address serves for the decision and is not
  // written into the description. The end-of-candidates line is not a candidate line, so it stays.
  const std::string want =
      "v=0\r\n"
      "a=candidate:1 1 udp 100 192.168.2.1 50000 typ host\r\n"
      "a=candidate:7 1 udp 100 other.local 50005 typ host\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(runSync(filteredSDP(sdp, policy, resolver)), want);
  // Only ".local" names reach the resolver, once each.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"mac.local", "nothing.local", "other.local"}));
}

TEST(FilteredSDPTest, LeavesOtherLinesAlone) {
  auto resolver = std::make_shared<TableResolver>();
  const std::string plain = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\n";
  EXPECT_EQ(runSync(filteredSDP(plain, {{"127.0.0.1"}, {}}, resolver)), plain);
  const std::string withCandidates = "v=0\na=candidate:1 1 udp 1 127.0.0.1 1 typ host\nm=video\n";
  // With no host addresses, even a loopback candidate is removed, and its line end goes with it,
  // so no blank line is left behind.
  EXPECT_EQ(runSync(filteredSDP(withCandidates, {{}, {}}, resolver)), "v=0\nm=video\n");
  EXPECT_EQ(runSync(filteredSDP("", {{}, {}}, resolver)), "");
}

TEST(ResolveCandidateTest, PrefersTheBrowsersAddressElseTheFirst) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->answers["a.local"] = {"10.0.0.5", "192.168.2.20", "192.168.2.1"};
  resolver->answers["b.local"] = {"10.0.0.5", "192.168.2.1"};
  const LocalCandidatePolicy policy{{"192.168.2.1"}, {"192.168.2.20"}};
  auto at = [&](std::string address) {
    return runSync(resolveCandidateAddress({address, 1, "host", "udp"}, policy, resolver));
  };
  EXPECT_EQ(at("a.local"), "192.168.2.20");
  EXPECT_EQ(at("b.local"), "10.0.0.5");
  EXPECT_EQ(at("c.local"), std::nullopt);
  EXPECT_EQ(at("8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(at("host.lan"), "host.lan");
  // The numeric address and host.lan are absent, which shows that they were returned without a
  // lookup.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"a.local", "b.local", "c.local"}));
}

TEST(SystemMDNSResolverTest, GivesOnlyIPv4AndNothingForUnknownNames) {
  SystemMDNSResolver resolver;
  auto local = runSync(resolver.resolve("localhost"));
  // Stops the test on an empty list, since front() below must not be called on one.
  ASSERT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_EQ(a.find(':'), std::string::npos) << a;
  EXPECT_EQ(local.front(), "127.0.0.1");
  EXPECT_TRUE(runSync(resolver.resolve("no-such-host.invalid")).empty());
  // One element is expected: asking for a single socket type keeps getaddrinfo from listing the
  // same address once per type.
  EXPECT_EQ(runSync(resolver.resolve("10.1.2.3")), std::vector<std::string>{"10.1.2.3"});
}

// The note about the signaling peer appears when the direction is "remote" or "remote-sdp", the
// candidate was parsed and the policy knows at least one browser address. With an empty remote set
// there is nothing to compare, so the line ends after the port. IPv6 addresses get no brackets:
// fe80::1 with port 9 is written fe80::1:9.
TEST(CandidateLogLineTest, AnnotatesRemoteCandidates) {
  const ParsedCandidate c{"192.168.2.20", 50000, "host", "udp"};
  const ParsedCandidate other{"192.168.2.21", 50000, "host", "udp"};
  const ParsedCandidate v6{"fe80::1", 9, "host", "udp"};
  const LocalCandidatePolicy known{{"192.168.2.1"}, {"192.168.2.20"}};
  const LocalCandidatePolicy unknown{{"192.168.2.1"}, {}};
  EXPECT_EQ(candidateLogLine(c, "remote", "accepted", known),
            "candidate remote accepted: udp host 192.168.2.20:50000 [= signaling peer]");
  EXPECT_EQ(candidateLogLine(other, "remote-sdp", "accepted", known),
            "candidate remote-sdp accepted: udp host 192.168.2.21:50000 [\u2260 signaling peer]");
  EXPECT_EQ(candidateLogLine(other, "remote", "accepted", unknown),
            "candidate remote accepted: udp host 192.168.2.21:50000");
  EXPECT_EQ(candidateLogLine(other, "local", "accepted", known), "candidate local accepted: udp host 192.168.2.21:50000");
  EXPECT_EQ(candidateLogLine(v6, "remote", "refused public address", unknown),
            "candidate remote refused public address: udp host fe80::1:9");
  EXPECT_EQ(candidateLogLine(std::nullopt, "remote", "refused unparsable", known),
            "candidate remote refused unparsable: (unparsable)");
}

// The word must stand alone and have a value after it, so "myufrag", "ufragment" and a final
// "ufrag" stay. The space before the word is removed and the one after the value is kept: "ufrag a
// b" becomes " b", and "a ufrag 1 ufrag 2 b" loses both pairs to become "a b".
TEST(WithoutUfragTest, RemovesTheWordItsValueAndTheSpaceBefore) {
  const std::map<std::string, std::string> cases{
      {"candidate:1 1 udp 1 10.0.0.1 5 typ host ufrag AbCd network-id 1",
       "candidate:1 1 udp 1 10.0.0.1 5 typ host network-id 1"},
      {"candidate:1 1 udp 1 10.0.0.1 5 typ host generation 0 ufrag x", "candidate:1 1 udp 1 10.0.0.1 5 typ host generation 0"},
      {"ufrag a b", " b"},
      {"x myufrag a", "x myufrag a"},
      {"x ufrag", "x ufrag"},
      {"x ufragment a", "x ufragment a"},
      {"a ufrag 1 ufrag 2 b", "a b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(withoutUfrag(in), out) << in;
}

TEST(ConnectionStateNameTest, NamesAndNumbers) {
  // The position in this array is the state's number, so the order must match the library's
  // enumeration.
  const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(connectionStateName(i), names[i]);
  EXPECT_EQ(connectionStateName(7), "7");
  EXPECT_EQ(connectionStateName(-1), "-1");
}

// ---- selected-pair reading -------------------------------------------------

StatsReport completeReport() {
  // Entries are keyed by id and hold text or numbers; ports and the writable flag are written as
  // doubles. T1 carries RTP and names T2 as its RTCP transport, which keeps T2 out of the count of
  // RTP transports. T1 leads to the pair P, and P leads to the candidates L and R.
  return {
      {"T1", {{"type", "transport"}, {"selectedCandidatePairId", "P"}, {"rtcpTransportStatsId", "T2"}}},
      {"T2", {{"type", "transport"}}},
      {"P", {{"type", "candidate-pair"}, {"state", "succeeded"}, {"writable", 1.0},
             {"localCandidateId", "L"}, {"remoteCandidateId", "R"}}},
      {"L", {{"type", "local-candidate"}, {"address", "192.168.2.1"}, {"port", 50000.0}, {"protocol", "udp"},
             {"candidateType", "host"}}},
      {"R", {{"type", "remote-candidate"}, {"address", "192.168.2.20"}, {"port", 61000.0}, {"protocol", "udp"},
             {"candidateType", "prflx"}}},
  };
}

TEST(SelectedPathTest, ReadsTheCompletePair) {
  auto report = completeReport();
  auto pair = selectedPair(report);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->pairId, "P");
  EXPECT_EQ(pair->local, (ParsedCandidate{"192.168.2.1", 50000, "host", "udp"}));
  EXPECT_EQ(pair->remote, (ParsedCandidate{"192.168.2.20", 61000, "prflx", "udp"}));
  EXPECT_EQ(selectionFailure(report), std::nullopt);

  // RTCP multiplexed on the one transport.
  report.erase("T2");
  // The reference has to go together with T2. Removing the reference alone would leave two
  // transports that both count as RTP, a case the next test expects to fail.
  report["T1"].erase("rtcpTransportStatsId");
  EXPECT_TRUE(selectedPair(report));
}

// The checks run in a fixed order: exactly one RTP transport, its pair id, the pair entry, state
// and writable, both candidate ids, then the local and the remote candidate. The first failure
// supplies the text, so with L and R both missing only L is named.
TEST(SelectedPathTest, ExplainsTheFirstFailingTest) {
  using Edit = std::function<void(StatsReport&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* text;
  };
  // An id must lead to an entry of the expected type: T2 used as a pair, or R as the local
  // candidate, reads as "not in report". Writable needs a nonzero number, so the text "true"
  // counts as false, and a missing state is shown as "?". An RTCP id stored as a number excludes
  // no transport. An empty address counts as a lacking one.
  const Case cases[] = {
      {"no transport", [](StatsReport& r) { r.erase("T1"); r.erase("T2"); }, "no RTP transport stat"},
      {"two RTP transports", [](StatsReport& r) { r["T1"].erase("rtcpTransportStatsId"); }, "2 RTP transports"},
      {"numeric RTCP id adds none", [](StatsReport& r) { r["T1"]["rtcpTransportStatsId"] = 2.0; }, "2 RTP transports"},
      {"no selected pair", [](StatsReport& r) { r["T1"].erase("selectedCandidatePairId"); },
       "transport has no selectedCandidatePairId"},
      {"pair missing", [](StatsReport& r) { r.erase("P"); }, "selected pair P not in report"},
      {"pair names a transport", [](StatsReport& r) { r["T1"]["selectedCandidatePairId"] = "T2"; },
       "selected pair T2 not in report"},
      {"pair without type", [](StatsReport& r) { r["P"].erase("type"); }, "selected pair P not in report"},
      {"in progress", [](StatsReport& r) { r["P"]["state"] = "in-progress"; },
       "selected pair state=in-progress writable=true"},
      {"not writable", [](StatsReport& r) { r["P"].erase("writable"); }, "selected pair state=succeeded writable=false"},
      {"writable 0", [](StatsReport& r) { r["P"]["writable"] = 0.0; }, "selected pair state=succeeded writable=false"},
      {"writable as text", [](StatsReport& r) { r["P"]["writable"] = "true"; },
       "selected pair state=succeeded writable=false"},
      {"no state", [](StatsReport& r) { r["P"].erase("state"); }, "selected pair state=? writable=true"},
      {"no remote id", [](StatsReport& r) { r["P"].erase("remoteCandidateId"); }, "selected pair lacks candidate ids"},
      {"local id names a remote", [](StatsReport& r) { r["P"]["localCandidateId"] = "R"; },
       "local candidate R not in report"},
      {"remote missing", [](StatsReport& r) { r.erase("R"); }, "remote candidate R not in report"},
      {"local lacks protocol", [](StatsReport& r) { r["L"].erase("protocol"); },
       "local candidate L lacks address/candidateType/protocol"},
      {"remote empty address", [](StatsReport& r) { r["R"]["address"] = ""; },
       "remote candidate R lacks address/candidateType/protocol"},
      {"local missing before remote missing", [](StatsReport& r) { r.erase("L"); r.erase("R"); },
       "local candidate L not in report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one edit cannot leak into the next.
    auto report = completeReport();
    c.edit(report);
    // Both functions are asked about the same report, because a failure text must go with the
    // absence of a pair.
    EXPECT_EQ(selectedPair(report), std::nullopt);
    EXPECT_EQ(selectionFailure(report), std::optional<std::string>(c.text));
  }
}

// A port that is missing or stored as text becomes 0 and does not reject the entry. Address,
// protocol and candidate type are required, and an address stored as a number counts as missing.
// The protocol is lower-cased, while the type keeps its spelling.
TEST(SelectedPathTest, CandidateFromItsEntry) {
  EXPECT_EQ(candidateFromStats({{"address", "10.0.0.1"}, {"protocol", "UDP"}, {"candidateType", "Host"}}),
            (ParsedCandidate{"10.0.0.1", 0, "Host", "udp"}));
  EXPECT_EQ(candidateFromStats({{"address", "10.0.0.1"}, {"port", "5"}, {"protocol", "tcp"}, {"candidateType", "host"}}),
            (ParsedCandidate{"10.0.0.1", 0, "host", "tcp"}));
  EXPECT_EQ(candidateFromStats({{"address", "10.0.0.1"}, {"port", 5.0}, {"protocol", "udp"}}), std::nullopt);
  EXPECT_EQ(candidateFromStats({{"address", 1.0}, {"port", 5.0}, {"protocol", "udp"}, {"candidateType", "host"}}),
            std::nullopt);
}

}  // namespace
}  // namespace quavel
