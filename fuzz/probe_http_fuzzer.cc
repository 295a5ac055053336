// Feeds arbitrary bytes to the probe server's request parser in arbitrary chunks:
// it must refuse or accept, never crash, and a request it returns must keep its
// promises (target begins with "/", body within the limit, lower-case names).
// The parser keeps what it has parsed between chunks, so the same bytes in one
// chunk must give the same outcome: the same refusal, or the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "probe/http_message.h"

namespace {

// The outcome of feeding `data` in pieces of `chunk` bytes, stopping at the first
// complete request or refusal, as the connection does.
std::string outcome(const std::uint8_t* data, std::size_t size, std::size_t chunk, std::size_t* consumed) {
  quavel::HTTPParser parser;
  *consumed = size;
  try {
    for (std::size_t at = 0; at < size; at += chunk) {
      const std::size_t n = at + chunk <= size ? chunk : size - at;
      *consumed = at + n;
      auto request = parser.append(data + at, n);
      if (request) {
        if (request->path.empty() || request->path[0] != '/') std::abort();
        if (request->body.size() > static_cast<std::size_t>(quavel::HTTPParser::bodyLimit)) std::abort();
        std::string out = "request " + request->method + " " + request->path;
        for (const auto& [name, value] : request->headers) {
          for (char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
          }
          out += "\n" + name + ": " + value;
        }
        out += "\n\n" + std::string(request->body.begin(), request->body.end());
        return out;
      }
    }
  } catch (const quavel::HTTPFailure& failure) {
    if (failure.status != 400 && failure.status != 411 && failure.status != 413 && failure.status != 431) {
      std::abort();
    }
    return "refused " + std::to_string(failure.status);
  }
  *consumed = size;
  return "needs more";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, as reads arrive in pieces.
  const std::size_t chunk = 1 + data[0] % 64;
  std::size_t consumed = 0;
  const std::string pieces = outcome(data + 1, size - 1, chunk, &consumed);
  // The same bytes the connection had received by then, in one read.
  std::size_t ignored = 0;
  const std::string whole = outcome(data + 1, consumed, consumed == 0 ? 1 : consumed, &ignored);
  if (pieces != whole) std::abort();
  return 0;
}
