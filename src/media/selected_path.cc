/*
 * Follows ids through a statistics report: from the single RTP transport to its selected pair, and
 * from there to the local and the remote candidate. select() makes this walk and ends it with a
 * reason text at the first link that is missing or of the wrong type; selectedPair() and
 * selectionFailure() each run it afresh and return one half of the result. Candidate entries are
 * rewritten as candidate lines, so that ParsedCandidate::parse() is the one place that builds a
 * ParsedCandidate.
 */
#include "media/selected_path.h"

#include <cmath>
#include <vector>

namespace quavel {

namespace {

// Null when the key is absent and also when its value is a number. The result points into the
// entry and is valid only as long as the entry is.
const std::string* stringAt(const StatsEntry& e, const std::string& key) {
  auto it = e.find(key);
  if (it == e.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

const double* numberAt(const StatsEntry& e, const std::string& key) {
  auto it = e.find(key);
  if (it == e.end()) return nullptr;
  return std::get_if<double>(&it->second);
}

bool hasType(const StatsEntry& e, const char* type) {
  const std::string* t = stringAt(e, "type");
  return t && *t == type;
}

// One test sequence serves both the pair and its failure text, so the two can
// never disagree.
struct Selection {
  std::optional<SelectedPair> pair;
  std::optional<std::string> failure;
};

Selection select(const StatsReport& report) {
  std::vector<const std::pair<const std::string, StatsEntry>*> transports;
  std::vector<std::string> rtcpIds;
  for (const auto& item : report) {
    if (!hasType(item.second, "transport")) continue;
    transports.push_back(&item);
    if (const std::string* rtcp = stringAt(item.second, "rtcpTransportStatsId")) rtcpIds.push_back(*rtcp);
  }
  std::vector<const StatsEntry*> rtp;
  // A transport that another one names as its RTCP partner is left out. This takes a second pass,
  // because the partner's id may sort before that of the transport naming it.
  for (const auto* t : transports) {
    bool isRtcp = false;
    for (const auto& id : rtcpIds)
      if (id == t->first) isRtcp = true;
    if (!isRtcp) rtp.push_back(&t->second);
  }
  if (rtp.empty()) return {std::nullopt, "no RTP transport stat"};
  if (rtp.size() > 1) return {std::nullopt, std::to_string(rtp.size()) + " RTP transports"};
  const std::string* pairId = stringAt(*rtp.front(), "selectedCandidatePairId");
  if (!pairId) return {std::nullopt, "transport has no selectedCandidatePairId"};
  auto pairIt = report.find(*pairId);
  if (pairIt == report.end() || !hasType(pairIt->second, "candidate-pair"))
    return {std::nullopt, "selected pair " + *pairId + " not in report"};
  const StatsEntry& pair = pairIt->second;
  const std::string* state = stringAt(pair, "state");
  const double* writable = numberAt(pair, "writable");
  // A missing or non-numeric value counts as not writable. NaN needs its own test, as it compares
  // unequal to 0.
  const bool isWritable = writable && *writable != 0 && !std::isnan(*writable);
  if (!state || *state != "succeeded" || !isWritable)
    return {std::nullopt, "selected pair state=" + (state ? *state : std::string("?")) +
                              " writable=" + (isWritable ? "true" : "false")};
  const std::string* localId = stringAt(pair, "localCandidateId");
  const std::string* remoteId = stringAt(pair, "remoteCandidateId");
  if (!localId || !remoteId) return {std::nullopt, "selected pair lacks candidate ids"};
  auto localIt = report.find(*localId);
  if (localIt == report.end() || !hasType(localIt->second, "local-candidate"))
    return {std::nullopt, "local candidate " + *localId + " not in report"};
  auto remoteIt = report.find(*remoteId);
  if (remoteIt == report.end() || !hasType(remoteIt->second, "remote-candidate"))
    return {std::nullopt, "remote candidate " + *remoteId + " not in report"};
  auto local = candidateFromStats(localIt->second);
  if (!local) return {std::nullopt, "local candidate " + *localId + " lacks address/candidateType/protocol"};
  auto remote = candidateFromStats(remoteIt->second);
  if (!remote) return {std::nullopt, "remote candidate " + *remoteId + " lacks address/candidateType/protocol"};
  return {SelectedPair{*pairId, *local, *remote}, std::nullopt};
}

}  // namespace

std::optional<ParsedCandidate> candidateFromStats(const StatsEntry& entry) {
  const std::string* address = stringAt(entry, "address");
  const std::string* type = stringAt(entry, "candidateType");
  const std::string* protocol = stringAt(entry, "protocol");
  if (!address || !type || !protocol) return std::nullopt;
  std::int64_t port = 0;
  // The bound keeps the cast within int64, which ends near 9.22e18. A port that is missing or out
  // of bounds becomes 0 and does not fail the candidate.
  if (const double* p = numberAt(entry, "port"); p && std::isfinite(*p) && std::abs(*p) < 9.2e18)
    port = static_cast<std::int64_t>(*p);
  // parse() uses only protocol, address, port and type; the other fields are fillers that keep the
  // positions right, as in "candidate:0 1 udp 0 x.local 5000 typ host".
  return ParsedCandidate::parse("candidate:0 1 " + *protocol + " 0 " + *address + " " + std::to_string(port) +
                                " typ " + *type);
}

std::optional<SelectedPair> selectedPair(const StatsReport& report) { return select(report).pair; }

std::optional<std::string> selectionFailure(const StatsReport& report) { return select(report).failure; }

}  // namespace quavel
