// Feeds arbitrary bytes to the WebSocket frame reader in arbitrary pieces; every
// item must respect the reader's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "signaling/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quavel;
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 97;
  WsFrameReader reader(1024);
  for (std::size_t off = 1; off < size; off += piece) {
    std::size_t n = off + piece <= size ? piece : size - off;
    reader.append(data + off, n);
    while (true) {
      auto item = reader.next();
      using Kind = WsFrameReader::Item::Kind;
      if (item.kind == Kind::needMore) break;
      if (item.kind == Kind::text && item.payload.size() > 1024) std::abort();
      if ((item.kind == Kind::ping || item.kind == Kind::pong) && item.payload.size() > 125) std::abort();
      if (item.kind == Kind::protocolError) return 0;
    }
  }
  return 0;
}
