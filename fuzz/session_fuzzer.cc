// Feeds arbitrary bytes to the browser-message reader. Every message it accepts must
// survive being written back and read again unchanged; anything else aborts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/wire_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quavel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ClientMessage message;
  try {
    message = ClientMessage::decode(bytes);
  } catch (const ContractError&) {
    return 0;
  } catch (const WireReadError&) {
    return 0;
  }

  nlohmann::json object;
  message.encode(object);
  const std::string text = object.dump();
  // Numbers may come back in a longer form (1e5 as 100000.0), so a message right at
  // a byte limit can grow past it; the limits are about bytes, not content.
  const bool overLimit = text.size() > HostMessage::maxFrameBytes ||
                         (message.type == ClientMessageType::iceCandidate && text.size() > HostMessage::maxICEFrameBytes);
  if (overLimit) return 0;

  ClientMessage again;
  try {
    again = ClientMessage::decode(text);
  } catch (...) {
    std::abort();  // our own writing of an accepted message was refused
  }
  if (!(again == message)) std::abort();
  nlohmann::json second;
  again.encode(second);
  if (second.dump() != text) std::abort();
  return 0;
}
