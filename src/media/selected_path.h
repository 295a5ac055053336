#pragma once
// Reading the candidate pair that carries the media out of a statistics report.
// A report maps statistics ids to entries; an entry maps keys to a string or a
// number, as the library delivers them. The operations are pure and never fail:
// an incomplete report gives no pair and a reason text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "async/asio.h"
#include "media/transport_rules.h"

namespace quavel {

using StatsValue = std::variant<std::string, double>;
using StatsEntry = std::map<std::string, StatsValue>;
using StatsReport = std::map<std::string, StatsEntry>;

// Where the transport reads a statistics report from. No error: an empty report
// stands for "nothing known".
class TransportStatisticsSource {
 public:
  virtual ~TransportStatisticsSource() = default;
  virtual asio::awaitable<StatsReport> statistics() = 0;
};

struct SelectedPair {
  std::string pairId;
  ParsedCandidate local;
  ParsedCandidate remote;
  friend bool operator==(const SelectedPair&, const SelectedPair&) = default;
};

std::optional<SelectedPair> selectedPair(const StatsReport& report);
// Nothing exactly when selectedPair() finds a pair in the same report.
std::optional<std::string> selectionFailure(const StatsReport& report);
// One candidate's entry read as a candidate line.
std::optional<ParsedCandidate> candidateFromStats(const StatsEntry& entry);

}  // namespace quavel
