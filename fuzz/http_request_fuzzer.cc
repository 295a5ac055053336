// Feeds arbitrary bytes to the HTTP request reader in arbitrary pieces, then runs
// every request that comes out through the route helpers that read its fields.
// The first request must come out the same whether the bytes arrive at once or
// piece by piece: where a read ends must not change what the limits and the
// folding rule decide.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signaling/http_request.h"
#include "signaling/http_routes.h"

namespace {

using quavel::HttpRequest;
using quavel::HttpRequestParser;

struct First {
  HttpRequestParser::Status status = HttpRequestParser::Status::needMore;
  HttpRequest request;
};

First firstRequest(const std::string& input, std::size_t piece) {
  HttpRequestParser parser;
  First out;
  for (std::size_t off = 0; off < input.size(); off += piece) {
    auto n = std::min(piece, input.size() - off);
    auto r = parser.feed(input.data() + off, n);
    if (r.status == HttpRequestParser::Status::needMore) continue;
    out.status = r.status;
    if (r.status == HttpRequestParser::Status::complete) out.request = parser.take();
    return out;
  }
  return out;
}

bool same(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.fields == b.fields && a.body == b.body &&
         a.bodyTooLarge == b.bodyTooLarge && a.upgrade == b.upgrade && a.keepAlive == b.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quavel;
  if (size == 0) return 0;
  // The first byte picks the piece size, so requests split at every place.
  std::size_t piece = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = firstRequest(input, input.size() ? input.size() : 1);
  auto pieces = firstRequest(input, piece);
  // A body refused unread may stop at different places; everything else agrees.
  bool comparable = !(whole.request.bodyTooLarge || pieces.request.bodyTooLarge);
  if (comparable && whole.status != pieces.status) std::abort();
  if (comparable && whole.status == HttpRequestParser::Status::complete && !same(whole.request, pieces.request)) {
    std::abort();
  }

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
