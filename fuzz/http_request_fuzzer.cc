// Feeds arbitrary bytes to the HTTP request reader in arbitrary pieces, then runs
// every request that comes out through the route helpers that read its fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signaling/http_request.h"
#include "signaling/http_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quavel;
  if (size == 0) return 0;
  // The first byte picks the piece size, so requests split at every place.
  std::size_t piece = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpRequestParser parser;
  Endpoint endpoint{"127.0.0.1", 8766};
  std::string pending;
  for (std::size_t off = 0; off < input.size(); off += piece) {
    pending += input.substr(off, piece);
    while (!pending.empty()) {
      auto r = parser.feed(pending.data(), pending.size());
      if (r.status == HttpRequestParser::Status::failed) return 0;
      if (r.status == HttpRequestParser::Status::needMore) {
        pending.clear();
        break;
      }
      auto request = parser.take();
      (void)signaling_http::passesGuard(request, endpoint, true);
      (void)signaling_http::sessionCookie(request, endpoint.port);
      (void)signaling_http::decodePairCode(request.body);
      (void)signaling_http::decodeClientLog(request.body);
      if (request.upgrade || request.bodyTooLarge) return 0;
      pending.erase(0, r.consumed);
    }
  }
  return 0;
}
