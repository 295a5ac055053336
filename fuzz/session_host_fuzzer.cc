// Feeds arbitrary bytes to the host-message reader (the browser's side of the
// contract). Every message it accepts must pass the writer's own validation and read
// back unchanged; anything else aborts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/wire_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quavel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HostMessage message;
  try {
    message = HostMessage::decode(bytes);
  } catch (const ContractError&) {
    return 0;
  } catch (const WireReadError&) {
    return 0;
  }

  // A decoded message is a valid one: writing it must not be refused on content.
  nlohmann::json object;
  try {
    message.encode(object);
  } catch (...) {
    std::abort();
  }
  const std::string text = object.dump();
  // Numbers may come back longer (1e5 as 100000.0), so the text may pass a byte limit.
  if (text.size() > HostMessage::maxFrameBytes ||
      (message.type == HostMessageType::iceCandidate && text.size() > HostMessage::maxICEFrameBytes))
    return 0;
  HostMessage again;
  try {
    again = HostMessage::decode(text);
  } catch (...) {
    std::abort();
  }
  if (!(again == message)) std::abort();
  if (again.encodeText() != text) std::abort();
  return 0;
}
