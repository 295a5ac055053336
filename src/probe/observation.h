#pragma once
// What the probe page reports about the browser, the strict check every posted body
// passes before anything is stored, and the record written for an accepted one.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quavel {

struct Observation {
  struct Viewport {
    double innerWidth = 0;
    double innerHeight = 0;
    double devicePixelRatio = 0;
  };
  struct Fullscreen {
    enum class Result { notRequested, entered, exited, rejected, unsupported };
    bool supported = false;
    bool active = false;
    Result result = Result::notRequested;
  };
  struct Pointer {
    struct Last {
      std::string type;
      double x = 0;
      double y = 0;
    };
    bool supported = false;
    std::int64_t count = 0;
    std::optional<Last> last;
  };
  struct Timer {
    double elapsedMs = 0;
    std::int64_t frames = 0;
  };

  std::string runId;
  Viewport viewport;
  Fullscreen fullscreen;
  Pointer pointer;
  std::string visibility;
  Timer timer;

  // Returns the observation the body holds, or throws: JSONSyntaxError for a
  // malformed text, JSONDecodingError for a value of the wrong type, HTTPFailure 422
  // for a wrong shape, a value out of bounds or a foreign run id. No side effects.
  static Observation validate(std::string_view body, const std::string& runId);

  // Every key in field order; a missing `last` is written as null.
  nlohmann::ordered_json toJSON() const;
};

std::string_view fullscreenResultName(Observation::Fullscreen::Result result);
std::optional<Observation::Fullscreen::Result> fullscreenResultFromName(std::string_view name);

struct ObservationRecord {
  static constexpr std::string_view scope = "M1a-diagnostic";
  std::string receivedAt;  // e.g. 2025-03-01T12:34:56Z
  Observation observation;

  nlohmann::ordered_json toJSON() const;
};

}  // namespace quavel
