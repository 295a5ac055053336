#pragma once
// Strict JSON reading and the probe tool's JSON writing. nlohmann's reader keeps
// the last of two equal keys and turns over-long integers into floats without a
// word; the probe tool reads outside input, so a duplicate key is a syntax error
// here and integer fields are checked for their exact range.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quavel {

// A text that is not well-formed JSON (including one with a repeated key).
struct JSONSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A well-formed value of the wrong type for the field that holds it.
struct JSONDecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one complete JSON text; throws JSONSyntaxError.
nlohmann::json parseStrictJSON(std::string_view text);

// Typed field readers; each throws JSONDecodingError naming the field.
const nlohmann::json& requireMember(const nlohmann::json& object, const char* key);
std::string decodeString(const nlohmann::json& value, const char* field);
bool decodeBool(const nlohmann::json& value, const char* field);
// Integers only (no fraction, no exponent), within the signed 64-bit range.
std::int64_t decodeInt64(const nlohmann::json& value, const char* field);
// Any JSON number.
double decodeDouble(const nlohmann::json& value, const char* field);

// Compact output; with escapeSlashes every "/" inside strings is written "\/",
// which is how the server's JSON bodies and record files are written.
std::string encodeJSON(const nlohmann::ordered_json& value, bool escapeSlashes);

}  // namespace quavel
