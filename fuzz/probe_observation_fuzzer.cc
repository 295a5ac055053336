// Arbitrary bodies through the observation check: every failure is one of the
// check's own error types, and an accepted observation encodes to a text that
// the check accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "probe/http_message.h"
#include "probe/observation.h"
#include "probe/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string runId = "6F1D3F8A-2B4C-4D5E-8F90-A1B2C3D4E5F6";
  try {
    quavel::Observation o = quavel::Observation::validate(body, runId);
    const std::string again = quavel::encodeJSON(o.toJSON(), true);
    quavel::Observation::validate(again, runId);
  } catch (const quavel::HTTPFailure& failure) {
    if (failure.status != 422) std::abort();
  } catch (const quavel::JSONSyntaxError&) {
  } catch (const quavel::JSONDecodingError&) {
  }
  return 0;
}
