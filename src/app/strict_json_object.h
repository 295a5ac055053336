#pragma once
// Strict reading of the JSON files this folder trusts only after checking: the
// application's Info file and the update feed. nlohmann's reader keeps the last
// of two equal keys without a word, so a SAX pass refuses them first.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quavel {

struct StrictJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One complete JSON text whose top level is an object; no repeated keys at any
// depth, strings valid UTF-8. Throws StrictJsonError saying what is wrong.
nlohmann::json readStrictJsonObject(std::string_view text);

}  // namespace quavel
