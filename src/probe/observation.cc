/*
 * Turns a posted body into a typed Observation, and an Observation or its record back into JSON.
 * Validation runs in three passes that must keep their order: key sets first, then the type of
 * each member, then bounds and the run id. The earliest failing pass thus decides which exception
 * the caller sees. One table of result names serves both directions, and the writer emits the same
 * key sets that the reader demands.
 */
#include "probe/observation.h"

#include <cmath>

#include "probe/http_message.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

using Json = nlohmann::json;
using Result = Observation::Fullscreen::Result;

// Both lookups below read this table, so a new enumerator needs a row here. Without one it would
// be written as "not_requested" and its own name would be refused on input.
constexpr std::pair<Result, std::string_view> kResultNames[] = {
    {Result::notRequested, "not_requested"}, {Result::entered, "entered"}, {Result::exited, "exited"},
    {Result::rejected, "rejected"},          {Result::unsupported, "unsupported"},
};

// The value as an object whose key set is exactly `keys`, or 422.
const Json& fields(const Json& value, const std::set<std::string>& keys) {
  // Equal sizes plus the membership test below prove the two key sets equal, because object keys
  // are unique. With {"type","x","y"} expected, a missing "y" fails on size, while "z" in place of
  // "y" fails in the loop.
  if (!value.is_object() || value.size() != keys.size()) throw HTTPFailure{422};
  for (const auto& [key, member] : value.items()) {
    (void)member;
    if (!keys.count(key)) throw HTTPFailure{422};
  }
  return value;
}

// Counts bytes, not characters, and both ends are inclusive.
bool withinBytes(const std::string& text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// The isfinite test is needed because infinity also passes value >= 0. Negative zero compares
// equal to zero and is accepted.
bool finiteNonNegative(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

std::string_view fullscreenResultName(Result result) {
  for (const auto& [r, name] : kResultNames) {
    if (r == result) return name;
  }
  return "not_requested";
}

// The match is exact and case-sensitive, so "Entered" gives nullopt, which validate turns into a
// decoding error.
std::optional<Result> fullscreenResultFromName(std::string_view name) {
  for (const auto& [r, n] : kResultNames) {
    if (n == name) return r;
  }
  return std::nullopt;
}

Observation Observation::validate(std::string_view body, const std::string& runId) {
  const Json root = parseStrictJSON(body);

  // These checks must precede the lookups: operator[] on a const JSON value requires the key to
  // exist. The root is checked before its members, and each member before its own keys are read.
  fields(root, {"runId", "viewport", "fullscreen", "pointer", "visibility", "timer"});
  fields(root["viewport"], {"innerWidth", "innerHeight", "devicePixelRatio"});
  fields(root["fullscreen"], {"supported", "active", "result"});
  const Json& pointer = fields(root["pointer"], {"supported", "count", "last"});
  // The key "last" must be present, but its value may be null, meaning no pointer event to report.
  if (!pointer["last"].is_null()) fields(pointer["last"], {"type", "x", "y"});
  fields(root["timer"], {"elapsedMs", "frames"});

  Observation o;
  o.runId = decodeString(root["runId"], "runId");
  const Json& viewport = root["viewport"];
  o.viewport.innerWidth = decodeDouble(viewport["innerWidth"], "innerWidth");
  o.viewport.innerHeight = decodeDouble(viewport["innerHeight"], "innerHeight");
  o.viewport.devicePixelRatio = decodeDouble(viewport["devicePixelRatio"], "devicePixelRatio");
  const Json& fullscreen = root["fullscreen"];
  o.fullscreen.supported = decodeBool(fullscreen["supported"], "supported");
  o.fullscreen.active = decodeBool(fullscreen["active"], "active");
  auto result = fullscreenResultFromName(decodeString(fullscreen["result"], "result"));
  // An unknown name counts as a decoding failure, like a wrong type, and not as a 422.
  if (!result) throw JSONDecodingError("Unknown value for \"result\"");
  o.fullscreen.result = *result;
  o.pointer.supported = decodeBool(pointer["supported"], "supported");
  o.pointer.count = decodeInt64(pointer["count"], "count");
  if (!pointer["last"].is_null()) {
    const Json& last = pointer["last"];
    o.pointer.last = Pointer::Last{decodeString(last["type"], "type"), decodeDouble(last["x"], "x"),
                                   decodeDouble(last["y"], "y")};
  }
  o.visibility = decodeString(root["visibility"], "visibility");
  const Json& timer = root["timer"];
  o.timer.elapsedMs = decodeDouble(timer["elapsedMs"], "elapsedMs");
  o.timer.frames = decodeInt64(timer["frames"], "frames");

  // From here on every member has its right type, so each remaining failure is a 422.
  if (o.pointer.last && !withinBytes(o.pointer.last->type, 1, 64)) throw HTTPFailure{422};
  if (o.runId != runId) throw HTTPFailure{422};
  for (double v : {o.viewport.innerWidth, o.viewport.innerHeight, o.viewport.devicePixelRatio,
                   o.timer.elapsedMs}) {
    if (!finiteNonNegative(v)) throw HTTPFailure{422};
  }
  if (o.pointer.last && (!finiteNonNegative(o.pointer.last->x) || !finiteNonNegative(o.pointer.last->y))) {
    throw HTTPFailure{422};
  }
  if (o.pointer.count < 0 || o.timer.frames < 0) throw HTTPFailure{422};
  if (!withinBytes(o.visibility, 1, 128)) throw HTTPFailure{422};
  return o;
}

nlohmann::ordered_json Observation::toJSON() const {
  nlohmann::ordered_json out;
  out["runId"] = runId;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, in
  // the order written.
  out["viewport"] = {{"innerWidth", viewport.innerWidth},
                     {"innerHeight", viewport.innerHeight},
                     {"devicePixelRatio", viewport.devicePixelRatio}};
  out["fullscreen"] = {{"supported", fullscreen.supported},
                       {"active", fullscreen.active},
                       {"result", std::string(fullscreenResultName(fullscreen.result))}};
  nlohmann::ordered_json p;
  p["supported"] = pointer.supported;
  p["count"] = pointer.count;
  if (pointer.last) {
    p["last"] = {{"type", pointer.last->type}, {"x", pointer.last->x}, {"y", pointer.last->y}};
  } else {
    // Leaving the key out would make the output fail the key check in validate.
    p["last"] = nullptr;
  }
  out["pointer"] = std::move(p);
  out["visibility"] = visibility;
  out["timer"] = {{"elapsedMs", timer.elapsedMs}, {"frames", timer.frames}};
  return out;
}

nlohmann::ordered_json ObservationRecord::toJSON() const {
  nlohmann::ordered_json out;
  out["scope"] = std::string(scope);
  out["receivedAt"] = receivedAt;
  out["observation"] = observation.toJSON();
  return out;
}

}  // namespace quavel
