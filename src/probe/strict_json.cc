/*
 * Reads JSON text strictly, converts single values to C++ types and writes compact JSON. Parsing
 * goes over the text twice: a SAX pass stops at the first syntax error or repeated key, and only
 * text that passes is built into a value. Faults in the text become JSONSyntaxError, while the
 * typed readers, which work on the finished value, throw JSONDecodingError.
 */
#include "probe/strict_json.h"

#include <limits>
#include <set>
#include <vector>

namespace quavel {
namespace {

// SAX pass that refuses repeated keys inside one object.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      duplicate_ = name;
      // Returning false ends the parse at once, without a call to parse_error.
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message_ = error.what();
    return false;
  }

  const std::string& duplicate() const { return duplicate_; }
  const std::string& message() const { return message_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
  std::string message_;
};

}  // namespace

nlohmann::json parseStrictJSON(std::string_view text) {
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check)) {
    // An empty message means that the key check stopped the parse. The stored key cannot serve as
    // the test, because "" is itself a legal key.
    if (!check.message().empty()) throw JSONSyntaxError(check.message());
    throw JSONSyntaxError("JSON object has a repeated key \"" + check.duplicate() + "\"");
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    throw JSONSyntaxError(error.what());
  }
}

const nlohmann::json& requireMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw JSONDecodingError(std::string("Expected an object holding \"") + key + "\"");
  auto it = object.find(key);
  if (it == object.end()) throw JSONDecodingError(std::string("Missing value for \"") + key + "\"");
  // The reference points into the caller's object and is valid only as long as that object is.
  return *it;
}

std::string decodeString(const nlohmann::json& value, const char* field) {
  if (!value.is_string()) throw JSONDecodingError(std::string("Expected a string for \"") + field + "\"");
  return value.get<std::string>();
}

bool decodeBool(const nlohmann::json& value, const char* field) {
  if (!value.is_boolean()) throw JSONDecodingError(std::string("Expected a Boolean for \"") + field + "\"");
  return value.get<bool>();
}

std::int64_t decodeInt64(const nlohmann::json& value, const char* field) {
  // nlohmann counts unsigned values as integers too, so they are excluded here and range-checked
  // below. Parsed text stores -1 as signed and 8080 as unsigned.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is out of range.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    throw JSONDecodingError(std::string("Number out of range for \"") + field + "\"");
  }
  // Besides 80.5 and 1e3, this catches integers too long for 64 bits, which the parser stores as
  // floats.
  if (value.is_number_float()) throw JSONDecodingError(std::string("Expected an integer for \"") + field + "\"");
  throw JSONDecodingError(std::string("Expected a number for \"") + field + "\"");
}

double decodeDouble(const nlohmann::json& value, const char* field) {
  if (!value.is_number()) throw JSONDecodingError(std::string("Expected a number for \"") + field + "\"");
  return value.get<double>();
}

std::string encodeJSON(const nlohmann::ordered_json& value, bool escapeSlashes) {
  // Invalid UTF-8 cannot reach here from our readers, but a replacement keeps the
  // writer total.
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (!escapeSlashes) return text;
  // Outside strings JSON has no "/", so every one found is inside a string.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // "/sbin/ip" becomes "\/sbin\/ip".
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quavel
