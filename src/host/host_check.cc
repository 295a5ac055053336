/*
 * Gathers what stands in the way of a start, writes the findings as JSON and reads them back, and
 * separately settles the address and port for a real start. report() and binding() ask similar
 * questions but fail differently: report() turns trouble into blockers with notes, while binding()
 * throws. canStart() then judges a finished report from its address and blockers, whether it came
 * from report() or from fromJSON(). The JSON writer and reader meet in the blocker names, which
 * both take from rawValue().
 */
#include "host/host_check.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quavel {

// These names are the stored form of a blocker: json() writes them and hostBlockerFromRaw()
// compares against them, so renaming one makes earlier reports unreadable.
std::string_view rawValue(HostBlocker blocker) {
  switch (blocker) {
    case HostBlocker::addressNotSelected: return "addressNotSelected";
    case HostBlocker::addressNotAssigned: return "addressNotAssigned";
    case HostBlocker::networkUnobservable: return "networkUnobservable";
    case HostBlocker::screenRecording: return "screenRecording";
    case HostBlocker::accessibility: return "accessibility";
    case HostBlocker::parkingEvidenceUnavailable: return "parkingEvidenceUnavailable";
  }
  // Reached just by a value outside the enumerators, for example one made by a cast.
  return "addressNotSelected";
}

// Inverts rawValue() by trying the listed enumerators in turn. A new enumerator must be added to
// this list as well, or json() would write a name that fromJSON() refuses. The match is exact,
// including case.
std::optional<HostBlocker> hostBlockerFromRaw(std::string_view raw) {
  for (auto b : {HostBlocker::addressNotSelected, HostBlocker::addressNotAssigned, HostBlocker::networkUnobservable,
                 HostBlocker::screenRecording, HostBlocker::accessibility, HostBlocker::parkingEvidenceUnavailable}) {
    if (rawValue(b) == raw) return b;
  }
  return std::nullopt;
}

// Rethrows the stored error so that the handlers can sort it by type. The pointer must hold an
// exception, as std::rethrow_exception() requires. HostConfigurationError derives from
// std::exception, so its handler has to come before the general one to be reached.
std::string printableDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SpikeError& e) {
    return e.describe();
  } catch (const HostConfigurationError& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The address and the blockers are both checked because fromJSON() does not compare them: a
// decoded report can carry an address together with addressNotAssigned.
bool HostCheckReport::canStart() const {
  if (!bindAddress) return false;
  for (auto b : blockers) {
    if (b == HostBlocker::addressNotAssigned || b == HostBlocker::addressNotSelected ||
        b == HostBlocker::networkUnobservable) {
      return false;
    }
  }
  return true;
}

namespace {

// Works on bytes and leaves UTF-8 validity to the caller. The loop variable is unsigned so that
// bytes from 0x80 up stay above 0x20 and pass through unchanged, where a signed char would be
// negative and land in the control-character branch.
void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The write callback must append exactly one value to the same string as out. The indents are
// fixed for a list that sits directly under a top-level key, so a nested list would need other
// widths.
template <class T, class Write>
void appendList(std::string& out, const std::vector<T>& items, Write write) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    ";
    write(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

// Text that is not valid UTF-8 cannot be encoded.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length. Zero marks a byte that cannot start a
    // character, such as a stray continuation byte 0x80 or 0xff.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For 0xc3
    // 0xa9 that is 3, then 3 * 64 + 41 = 233.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses forms longer than needed, values past the Unicode range and surrogates. For example
    // 0xc0 0x80 has a valid shape but decodes to 0, which fits in one byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// The key order comes from the order of these statements alone, so a new field has to be inserted
// at its alphabetical place. Throws std::invalid_argument when a text field is not UTF-8.
std::string HostCheckReport::json() const {
  // Written by hand: the exact spacing and the escaped slash are part of the
  // printed form that scripts compare.
  std::string out = "{\n";
  bool first = true;
  // Writes the separator before a key instead of after a value, so a skipped optional field leaves
  // no stray comma. One value must follow each call.
  auto key = [&](std::string_view name) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    appendString(out, name);
    out += " : ";
  };
  auto text = [&](std::string_view value) {
    if (!validUtf8(value)) throw std::invalid_argument("host check report text is not valid UTF-8");
    appendString(out, value);
  };
  if (bindAddress) {
    key("bindAddress");
    text(*bindAddress);
  }
  key("blockers");
  appendList(out, blockers, [&](HostBlocker b) { appendString(out, rawValue(b)); });
  key("ephemeralPort");
  out += ephemeralPort ? "true" : "false";
  if (interfaceName) {
    key("interfaceName");
    text(*interfaceName);
  }
  key("mode");
  text(mode);
  key("notes");
  appendList(out, notes, [&](const std::string& n) { text(n); });
  key("port");
  out += std::to_string(port);
  if (uplinkAddress) {
    key("uplinkAddress");
    text(*uplinkAddress);
  }
  if (uplinkInterface) {
    key("uplinkInterface");
    text(*uplinkInterface);
  }
  out += "\n}";
  return out;
}

// Unknown keys are ignored, and the numbers of blockers and notes are not compared.
HostCheckReport HostCheckReport::fromJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Translates the library's error so that malformed text raises the same exception type as a
    // wrong field.
    throw std::invalid_argument(std::string("host check report: ") + e.what());
  }
  if (!j.is_object()) throw std::invalid_argument("host check report: not an object");
  auto need = [&](const char* name) -> const nlohmann::json& {
    auto it = j.find(name);
    if (it == j.end()) throw std::invalid_argument(std::string("host check report: missing ") + name);
    return *it;
  };
  // An absent key means no value, but a key holding null is refused because null is not a string.
  auto optionalText = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("host check report: ") + name);
    return it->get<std::string>();
  };
  HostCheckReport r;
  const auto& mode = need("mode");
  const auto& port = need("port");
  const auto& ephemeral = need("ephemeralPort");
  const auto& blockers = need("blockers");
  const auto& notes = need("notes");
  // The parser stores non-negative integers as unsigned, so -1 and 80.0 fail here. The port is
  // compared at 64 bits before narrowing; 70000 cast straight to 16 bits would turn into 4464.
  if (!mode.is_string() || !port.is_number_unsigned() || port.get<std::uint64_t>() > 65535 ||
      !ephemeral.is_boolean() || !blockers.is_array() || !notes.is_array()) {
    throw std::invalid_argument("host check report: wrong field type");
  }
  r.mode = mode.get<std::string>();
  r.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  r.ephemeralPort = ephemeral.get<bool>();
  r.bindAddress = optionalText("bindAddress");
  r.interfaceName = optionalText("interfaceName");
  r.uplinkAddress = optionalText("uplinkAddress");
  r.uplinkInterface = optionalText("uplinkInterface");
  for (const auto& b : blockers) {
    auto blocker = b.is_string() ? hostBlockerFromRaw(b.get<std::string>()) : std::nullopt;
    if (!blocker) throw std::invalid_argument("host check report: unknown blocker");
    r.blockers.push_back(*blocker);
  }
  for (const auto& n : notes) {
    if (!n.is_string()) throw std::invalid_argument("host check report: note is not text");
    r.notes.push_back(n.get<std::string>());
  }
  return r;
}

namespace HostCheck {

namespace {
constexpr const char* kAddressRequired = "--bind-address is required; the host does not choose one";
}

HostCheckReport report(const HostConfiguration& configuration, const NetworkObserving& network,
                       const PermissionSnapshot& permissions, bool parkingResolved) {
  HostCheckReport r;
  // Adding to both lists in one place keeps notes[i] the explanation of blockers[i].
  auto block = [&](HostBlocker b, std::string note) {
    r.blockers.push_back(b);
    r.notes.push_back(std::move(note));
  };
  std::optional<NetworkSnapshot> snapshot;
  try {
    snapshot = network.snapshot();
  } catch (...) {
    block(HostBlocker::networkUnobservable,
          "local network could not be observed: " + printableDescription(std::current_exception()));
  }
  // With no snapshot a requested address cannot be judged, so it is not called unassigned; just a
  // missing one is reported as well.
  if (!snapshot) {
    if (!configuration.requestedAddress) block(HostBlocker::addressNotSelected, kAddressRequired);
  } else {
    r.uplinkAddress = snapshot->uplinkAddress;
    r.uplinkInterface = snapshot->uplinkInterface;
    if (!configuration.requestedAddress) {
      block(HostBlocker::addressNotSelected, kAddressRequired);
    } else if (auto it = snapshot->localAddresses.find(*configuration.requestedAddress);
               it != snapshot->localAddresses.end()) {
      r.bindAddress = it->first;
      r.interfaceName = it->second;
    } else {
      block(HostBlocker::addressNotAssigned, *configuration.requestedAddress + " is not assigned to any local interface");
    }
  }
  // An empty reason means no blocker. These checks run whatever the network gave, so one report
  // can show network and permission trouble together.
  if (auto why = reason(permissions.screenRecording)) block(HostBlocker::screenRecording, std::string(*why));
  if (auto why = reason(permissions.accessibility)) block(HostBlocker::accessibility, std::string(*why));
  if (!parkingResolved) {
    block(HostBlocker::parkingEvidenceUnavailable,
          "gear judgment is delegated to the vehicle browser; this host does not gate on it");
  }
  r.mode = std::string(rawValue(configuration.mode));
  r.port = configuration.port;
  r.ephemeralPort = configuration.ephemeralPortRequested;
  return r;
}

SignalingBinding binding(const HostConfiguration& configuration, const NetworkObserving& network) {
  // Checked first, so that a missing address is reported even where the network cannot be read.
  if (!configuration.requestedAddress) {
    throw HostConfigurationError::address("--bind-address is required before start");
  }
  const std::string& address = *configuration.requestedAddress;
  // Only whether the address is assigned here: a start needs no default route.
  const NetworkSnapshot snapshot = network.snapshotFor(address);
  if (!snapshot.localAddresses.count(address)) {
    throw HostConfigurationError::address(address + " is not assigned to any local interface");
  }
  // A port of 0 is handed on as it is; no actual port is chosen here.
  return SignalingBinding{address, configuration.port};
}

}  // namespace HostCheck
}  // namespace quavel
