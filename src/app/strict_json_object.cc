/*
 * Reads the text twice: a SAX pass looks for syntax errors and repeated keys, then an ordinary
 * parse builds the value. Failures of either pass, and a top level that is not an object, come out
 * as StrictJsonError.
 */
#include "app/strict_json_object.h"

#include <set>
#include <string>
#include <vector>

namespace quavel {
namespace {

// Keeps one set of names per open object, innermost last. In {"a":{"a":1},"a":2} the inner "a"
// goes into its own set, which is popped at the closing brace; the second outer "a" then meets the
// first and stops the pass.
class RepeatedKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      repeated_ = name;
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

  // Only meaningful after a failed pass: without a parser message, the stop came from key().
  std::string failure() const {
    if (!message_.empty()) return message_;
    return "the key \"" + repeated_ + "\" appears twice in one object";
  }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string repeated_;
  std::string message_;
};

}  // namespace

nlohmann::json readStrictJsonObject(std::string_view text) {
  RepeatedKeyCheck check;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check)) throw StrictJsonError(check.failure());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    throw StrictJsonError(error.what());
  }
  // Arrays and bare values such as 3 pass both reads, so they are refused here.
  if (!value.is_object()) throw StrictJsonError("the top level is not a JSON object");
  return value;
}

}  // namespace quavel
