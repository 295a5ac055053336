// Arbitrary configuration texts: only the configuration's own errors and the
// JSON reader's and decoder's errors may come out, and a loaded configuration
// keeps its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "probe/spike_plan.h"
#include "probe/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto c = quavel::SpikeConfiguration::parse(text, "/opt/probe/conf");
    if (c.aliasCandidates.empty()) std::abort();
    if (std::set<std::string>(c.aliasCandidates.begin(), c.aliasCandidates.end()).size() != c.aliasCandidates.size()) {
      std::abort();
    }
    for (const auto& a : c.aliasCandidates) {
      if (!quavel::isUnicastIPv4(a)) std::abort();
    }
    if (!c.webRoot.is_absolute() || !c.observationsDirectory.is_absolute()) std::abort();
  } catch (const quavel::SpikeError&) {
  } catch (const quavel::JSONSyntaxError&) {
  } catch (const quavel::JSONDecodingError&) {
  }
  return 0;
}
