// Feeds arbitrary bytes to the probe server's request parser in arbitrary chunks:
// it must refuse or accept, never crash, and a request it returns must keep its
// promises (target begins with "/", body within the limit, lower-case names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "probe/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, as reads arrive in pieces.
  const std::size_t chunk = 1 + data[0] % 64;
  quavel::HTTPParser parser;
  try {
    for (std::size_t at = 1; at < size; at += chunk) {
      const std::size_t n = at + chunk <= size ? chunk : size - at;
      auto request = parser.append(data + at, n);
      if (request) {
        if (request->path.empty() || request->path[0] != '/') std::abort();
        if (request->body.size() > static_cast<std::size_t>(quavel::HTTPParser::bodyLimit)) std::abort();
        for (const auto& [name, value] : request->headers) {
          for (char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
          }
        }
        // The connection reads nothing after a complete request.
        break;
      }
    }
  } catch (const quavel::HTTPFailure& failure) {
    if (failure.status != 400 && failure.status != 411 && failure.status != 413 && failure.status != 431) {
      std::abort();
    }
  }
  return 0;
}
